#ifndef ORVANDEL_ODOMETRY_FILTER_COUNTED_COVARIANCE_H_
#define ORVANDEL_ODOMETRY_FILTER_COUNTED_COVARIANCE_H_

// The filter's covariance with a count of the times it was handed out for
// writing. The matrix is reached only through read() and write(), and
// write() counts before it hands the matrix out, so two equal counts mean no
// path could have changed it in between: products formed from it are still
// its products, with nothing kept or compared but the count.

#include <Eigen/Core>
#include <cstdint>

namespace odometry {

class CountedCovariance {
 public:
  const Eigen::MatrixXd &read() const { return P_; }
  Eigen::MatrixXd &write() {
    ++writes_;
    return P_;
  }
  std::uint64_t writes() const { return writes_; }

 private:
  Eigen::MatrixXd P_;
  std::uint64_t writes_ = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_COUNTED_COVARIANCE_H_
