#include "odometry/visual_update/visual_update_workspace.h"

#include "parameters/parameters.h"

namespace odometry {

VisualUpdateWorkspace::VisualUpdateWorkspace(const OdometryParameters &parameters)
    : parameters(&parameters) {
  const Eigen::Index L = parameters.cameraTrailLength > 0 ? parameters.cameraTrailLength : 0;
  gradientDerivatives.setZero(3, 14 * L + 15);
  normalMatrixDerivatives.setZero(3, 42 * L + 45);
}

}  // namespace odometry
