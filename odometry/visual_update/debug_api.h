#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_DEBUG_API_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_DEBUG_API_H_

// A host's optional debug receiver for the odometry. The engine holds no
// implementation: whoever connects one supplies it, and nobody here owns it.
// Every operation is a notification without a result; the default bodies do
// nothing, so a receiver overrides only what it wants to see. Calls come from
// the odometry thread.

#include <Eigen/Core>

namespace odometry {

class DebugAPI {
 public:
  virtual ~DebugAPI() = default;

  // A candidate or intermediate world point of a triangulation.
  virtual void addTriangulationEstimate(const Eigen::Vector3f &point) { (void)point; }
  // A track's final world point.
  virtual void addTriangulatedPoint(const Eigen::Vector3f &point) { (void)point; }
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_DEBUG_API_H_
