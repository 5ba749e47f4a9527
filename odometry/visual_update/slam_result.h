#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_SLAM_RESULT_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_SLAM_RESULT_H_

// What one mapping step gives back, as far as the odometry reads it. The
// mapping layer fills these records; the odometry owns their definition
// because it sits below mapping and reads them (result fusion, output).

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

namespace reconstruction {
struct Mesh;
}

namespace odometry {

struct SlamMapPointObservation {
  std::uint64_t keyFrameIndex = 0;
  std::uint64_t keyPointIndex = 0;
};

struct SlamMapPoint {
  std::int32_t id = 0;
  std::int32_t trackId = -1;                           // -1: not tied to an odometry track
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world
  std::vector<SlamMapPointObservation> observations;
};

struct SlamKeyFrame {
  std::int32_t frameId = 0;
  Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
  // Normalised image coordinates of the key frame's key points, in order.
  std::vector<Eigen::Vector2f> keyPoints;
};

struct SlamResult {
  // The mapping side is placed in its map (the result may correct the
  // odometry).
  bool valid = false;
  std::vector<SlamMapPoint> mapPoints;
  // The new key frame first, then its predecessors.
  std::vector<SlamKeyFrame> keyFrames;
  // ICP refined the new key frame's odometry constraint.
  bool icpSucceeded = false;
  // The dense reconstruction's latest mesh; empty without one.
  std::shared_ptr<const reconstruction::Mesh> mesh;
};

// A result key frame whose frame is still in the track window.
struct SlamKeyFrameMatch {
  std::int32_t windowIndex = 0;    // track-window entry (0 = newest)
  std::int64_t keyFrameIndex = 0;  // index into SlamResult::keyFrames
  std::int32_t frameId = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_SLAM_RESULT_H_
