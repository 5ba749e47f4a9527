/*
 * Fills the twelve rows of an entry's geometry lanes, one lane per pose direction: rows 0..8 hold
 * dQ in column-major order and rows 9..11 hold dd. AnchorChanges holds the anchor's part, which
 * every entry of a track shares. entryGeometryChanges then takes one of two paths. The portable
 * path evaluates each lane with Eigen. The wide path writes the three position lanes the same way
 * and the eight quaternion lanes with AVX-512.
 */
#include "odometry/visual_update/geometry_change_lanes.h"

#include <Eigen/Dense>

#include "util/cpu_features.h"

namespace odometry {

void storeGeometryLane(GeometryLanes &lanes, int lane, const Eigen::Matrix3d &dQ,
                       const Eigen::Vector3d &dd) {
  // Row 3j + c takes dQ(c, j), because Eigen stores a fixed 3x3 matrix column-major.
  for (int r = 0; r < 9; ++r) lanes.rows[r][lane] = dQ.data()[r];
  for (int r = 0; r < 3; ++r) lanes.rows[9 + r][lane] = dd(r);
}

AnchorChanges::AnchorChanges(const TrailCameraPose &anchor) : anchor(anchor) {
  for (int k = 0; k < 4; ++k) {
    centerChanges[k] = -anchor.rotationDerivatives[k].transpose() * anchor.imuToCameraTranslation;
  }
  // Lanes 0..3 repeat R_0 so that one AVX-512 multiply pattern gives D_i,k R_0^T in the own lanes
  // and R_i D_0,k^T in the anchor's lanes; only the left factor differs by lane.
  for (int e = 0; e < 9; ++e) {
    // Row 3j + c: R_0(c, j), the entry (c, j) of R_0 in column-major order.
    for (int k = 0; k < 4; ++k) {
      factors[e][k] = anchor.worldToCamera.data()[e];
      factors[e][4 + k] = anchor.rotationDerivatives[k].data()[e];
    }
  }
  // Lanes 0..3 are never read: the wide path blends its own centre moves into them.
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) {
      centerRows[r][k] = 0.0;
      centerRows[r][4 + k] = centerChanges[k](r);
    }
  }
}

void entryGeometryChangesPortable(const AnchorChanges &anchor, const TrailCameraPose &camera,
                                  const Eigen::Vector3d &baseline, GeometryLanes &lanes) {
  const Eigen::Matrix3d &R0 = anchor.anchor.worldToCamera;
  const Eigen::Matrix3d &Ri = camera.worldToCamera;
  // Moving the anchor position along e_m leaves Q unchanged and moves d by column m of R_i.
  for (int m = 0; m < 3; ++m) {
    storeGeometryLane(lanes, kPositionLanes + m, Eigen::Matrix3d::Zero(), Ri.col(m));
  }
  for (int k = 0; k < 4; ++k) {
    const Eigen::Matrix3d &Di = camera.rotationDerivatives[k];
    // How this camera's centre moves on its lever arm as its own quaternion component k changes.
    const Eigen::Vector3d dci = -Di.transpose() * camera.imuToCameraTranslation;
    storeGeometryLane(lanes, kOwnTurnLanes + k, Di * R0.transpose(), Di * baseline - Ri * dci);
    storeGeometryLane(lanes, kAnchorTurnLanes + k,
                      Ri * anchor.anchor.rotationDerivatives[k].transpose(),
                      Ri * anchor.centerChanges[k]);
  }
}

// The quaternion lanes in AVX-512 (geometry_change_lanes_avx512.cpp).
void entryGeometryChangesAvx512(const AnchorChanges &anchor, const TrailCameraPose &camera,
                                const Eigen::Vector3d &baseline, GeometryLanes &lanes);

void entryGeometryChangesWide(const AnchorChanges &anchor, const TrailCameraPose &camera,
                              const Eigen::Vector3d &baseline, GeometryLanes &lanes) {
  const Eigen::Matrix3d &Ri = camera.worldToCamera;
  for (int m = 0; m < 3; ++m) {
    storeGeometryLane(lanes, kPositionLanes + m, Eigen::Matrix3d::Zero(), Ri.col(m));
  }
  entryGeometryChangesAvx512(anchor, camera, baseline, lanes);
}

bool entryGeometryChangesHasWidePath() {
  // The CPU query runs on the first call only; later calls reuse the stored answer.
  static const bool runs = util::cpuHasAvx512F();
  return runs;
}

void entryGeometryChanges(const AnchorChanges &anchor, const TrailCameraPose &camera,
                          const Eigen::Vector3d &baseline, GeometryLanes &lanes) {
  if (entryGeometryChangesHasWidePath()) {
    entryGeometryChangesWide(anchor, camera, baseline, lanes);
  } else {
    entryGeometryChangesPortable(anchor, camera, baseline, lanes);
  }
}

}  // namespace odometry
