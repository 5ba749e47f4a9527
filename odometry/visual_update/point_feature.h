#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_POINT_FEATURE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_POINT_FEATURE_H_

// One 3-D point listed with an output. The visual update fills the list of a
// frame; the output record (odometry/pipeline/output.h) carries it on.

#include <Eigen/Core>
#include <cstdint>

namespace odometry {

struct PointFeature {
  std::int32_t id = 0;  // track id, or the negated map-point id
  // 1 triangulated during this frame's visual update, 2 held in the filter
  // state, 3 mapping point, 4 rejected by the update gate.
  std::int32_t kind = 0;
  // Pixel of the track in one of the two newest frames; -1, -1 when none.
  float pixelX = -1.0f;
  float pixelY = -1.0f;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_POINT_FEATURE_H_
