#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_UPDATE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_UPDATE_H_

// The records through which one track's 3-D point is formed: what a
// triangulation reads, the point it yields with the point's derivatives with
// respect to the trail poses, and the outcome.

#include <Eigen/Core>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"

namespace odometry {

// The outcome of forming one track's point. The triangulations give 0, 2, 3,
// 4 or 6; the visual update step adds 1 and 5.
enum class TrackUpdateStatus : uint8_t {
  POINT_AVAILABLE = 0,
  POINT_KNOWN = 1,  // held in the filter state or a SLAM map point; no triangulation ran
  BEHIND_CAMERA = 2,
  // Ill-conditioned triangulation; also any triangulation whose point or
  // derivatives came out non-finite (NaN or infinity), so that such numbers
  // never reach the filter.
  ILL_CONDITIONED = 3,
  NOT_CONVERGED = 4,
  OUTSIDE_DISTANCE_LIMITS = 5,
  AT_CAMERA_CENTER = 6,
};

// A track's point with its dependence on the trail: one derivative per
// observation with respect to the position (3x3) and quaternion (3x4) of the
// trail pose of that observation, and with respect to the camera-IMU time
// shift. Both lists are empty for a point that does not depend on the trail
// (a filter-state point, a SLAM map point).
struct TriangulatedPoint {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world, metres
  std::vector<Eigen::Matrix3d> positionJacobians;
  std::vector<Eigen::Matrix<double, 3, 4>> orientationJacobians;
  Eigen::Vector3d timeShiftJacobian = Eigen::Vector3d::Zero();
};

// The input of one track's triangulation. The three pointed-to lists are
// parallel: entry i of each describes observation i.
struct TrackUpdateInput {
  std::vector<ObservationRef> observationRefs;
  const std::vector<Eigen::Vector2d> *observations = nullptr;  // normalised (x/z, y/z)
  // Image-plane velocity of each observation per second: a camera-IMU time
  // shift s moves observation i to z_i + s v_i.
  const std::vector<Eigen::Vector2d> *velocities = nullptr;
  const std::vector<TrailCameraPose> *cameraPoses = nullptr;
  // 1: the lists hold the track's frames twice, first with the primary
  // camera, then the same frames in the same order with the partner camera.
  int32_t pairedObservations = 0;
  bool allStereo = false;  // every listed frame carries a stereo point
  bool computeJacobians = false;
  bool withTimeShift = false;  // the filter state holds the time shift

  // The world point nearest to all observation rays in the least-squares
  // sense, closed form. With computeJacobians, one derivative per observation
  // (its camera centre held fixed when the orientation moves). Returns 0, 2
  // (behind a listed camera) or 3 (no unique point: parallel rays, a single
  // observation, non-finite input).
  TrackUpdateStatus intersectRays(TriangulatedPoint &point) const;
};

// std::vector::at with the engine's documented message.
template <typename T>
const T &checkedAt(const std::vector<T> &v, std::size_t i) {
  if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
  return v[i];
}

// True when every derivative of the point is finite.
bool jacobiansFinite(const TriangulatedPoint &point);

// True when X lies behind one of the cameras (negative or NaN depth; a point
// in a camera's image plane is not behind it).
bool behindAnyCamera(const std::vector<TrailCameraPose> &cameras, const Eigen::Vector3d &X);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_UPDATE_H_
