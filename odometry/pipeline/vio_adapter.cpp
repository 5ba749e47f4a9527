#include "odometry/pipeline/vio_adapter.h"

#include "parameters/parameters.h"

namespace odometry {

bool trackPointInRange(const VioAdapter &adapter, int trackId, const Parameters &parameters,
                       bool forbidTriangulation, Eigen::Vector3d &worldPoint) {
  const OdometryParameters &o = parameters.odometry;
  const bool allowTriangulation = !parameters.tracker.useStereo && !forbidTriangulation;
  return adapter.trackPoint(trackId, allowTriangulation, o.triangulationMinDistance,
                            o.triangulationMinDistance, o.triangulationMaxDistance, worldPoint);
}

}  // namespace odometry
