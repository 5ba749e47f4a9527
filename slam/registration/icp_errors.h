#ifndef ORVANDEL_SLAM_REGISTRATION_ICP_ERRORS_H_
#define ORVANDEL_SLAM_REGISTRATION_ICP_ERRORS_H_

// The two ways a registration run can fail inside the ICP chain. They never
// leave the registration library: the registration turns them into results.

#include <stdexcept>
#include <string>

namespace slam {

// The run cannot converge to a trustworthy answer: nothing to match or
// minimise, a non-finite step, or a correction beyond the bounds.
class IcpConvergenceError : public std::runtime_error {
 public:
  explicit IcpConvergenceError(const std::string &what) : std::runtime_error(what) {}
};

// A transformation that is not rigid was to be applied.
class IcpTransformationError : public std::runtime_error {
 public:
  explicit IcpTransformationError(const std::string &what) : std::runtime_error(what) {}
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_REGISTRATION_ICP_ERRORS_H_
