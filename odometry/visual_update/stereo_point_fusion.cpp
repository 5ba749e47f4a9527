// Stereo-point fusion: the point of a track seen by both cameras of a stereo
// pair in its frames, as the information-weighted mean of the per-frame stereo
// points, with its exact derivatives.
//
// Each frame k contributes its stereo point s_k (inverse-depth form in its
// primary camera, with covariance Sigma_k), carried into the inverse-depth
// coordinates of one reference camera (the first pair's):
//   h_k = g(R_0 (W_k - c_0)),  W_k = c_k + R_k^T g(s_k),
// where g(a, b, c) = (a/c, b/c, 1/c) is its own inverse. With
// M_k = dh_k / ds_k and L_k = (M_k Sigma_k M_k^T)^-1, the fused point is
//   x = Lambda^-1 eta,  Lambda = sum L_k,  eta = sum L_k h_k,
// and X = c_0 + R_0^T g(x). Derivatives follow from those of eta and Lambda:
//   dx = Lambda^-1 (d eta - d Lambda x).
// A camera centre is held fixed when its orientation is perturbed. The
// derivatives of (eta, Lambda) along each pair's twelve perturbations (its
// centre, its rotation, the reference rotation, the time shift) are formed
// in stereo_fusion_lanes.cpp, several pairs side by side.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/stereo_fusion_lanes.h"
#include "odometry/visual_update/visual_update_workspace.h"
#include "parameters/parameters.h"
#include "util/filter_pose.h"

namespace odometry {

namespace {

// Everything the perturbations need about one pair, with the products that
// every perturbation of the pair reuses.
struct PairTerms {
  Eigen::Vector3d Pc;                 // g(s), the point in the pair's camera
  Eigen::Matrix3d G;                  // dg/ds at s
  std::array<Eigen::Matrix3d, 3> dG;  // dG/ds_m
  Eigen::Vector3d d;                  // W - c0
  Eigen::Vector3d h;                  // g(P0), P0 = R0 d
  Eigen::Matrix3d H;                  // dg/dP0
  std::array<Eigen::Matrix3d, 3> dH;  // dH/dP0_m
  Eigen::Matrix3d M;                  // H R0 Rk^T G = dh/ds
  Eigen::Matrix3d L;                  // information of h, (M Sigma M^T)^-1
  Eigen::Matrix3d RkTG;               // Rk^T G
  Eigen::Matrix3d R0RkTG;             // R0 Rk^T G
  Eigen::Matrix3d HR0;                // H R0
  Eigen::Matrix3d HR0RkT;             // H R0 Rk^T
  Eigen::Matrix3d SigmaMT;            // Sigma M^T
};

void putLane(double (*rows)[kFusionLanes], const double *values, int count, int lane) {
  for (int e = 0; e < count; ++e) rows[e][lane] = values[e];
}

void putLane(double (*rows)[kFusionLanes], const Eigen::Matrix3d &m, int lane) {
  putLane(rows, m.data(), 9, lane);
}

void putLane(double (*rows)[kFusionLanes], const Eigen::Vector3d &v, int lane) {
  putLane(rows, v.data(), 3, lane);
}

// Lane `lane` of the batch holds pair p (camera Rk) after this.
void putPair(const PairTerms &p, const TrailCameraPose &camera, const Eigen::Vector3d &ds,
             StereoFusionLanes &lanes, int lane) {
  putLane(lanes.Pc, p.Pc, lane);
  putLane(lanes.G, p.G, lane);
  putLane(lanes.d, p.d, lane);
  putLane(lanes.h, p.h, lane);
  putLane(lanes.H, p.H, lane);
  for (int m = 0; m < 3; ++m) {
    putLane(lanes.dG[m], p.dG[m], lane);
    putLane(lanes.dH[m], p.dH[m], lane);
  }
  putLane(lanes.L, p.L, lane);
  putLane(lanes.Rk, camera.worldToCamera, lane);
  for (int l = 0; l < 4; ++l) putLane(lanes.dRk[l], camera.rotationDerivatives[l], lane);
  putLane(lanes.RkTG, p.RkTG, lane);
  putLane(lanes.R0RkTG, p.R0RkTG, lane);
  putLane(lanes.HR0, p.HR0, lane);
  putLane(lanes.HR0RkT, p.HR0RkT, lane);
  putLane(lanes.SigmaMT, p.SigmaMT, lane);
  putLane(lanes.ds, ds, lane);
}

}  // namespace

TrackUpdateStatus VisualUpdateWorkspace::fuseStereoPoints(const TrackUpdateInput &input,
                                                          TriangulatedPoint &point,
                                                          DebugAPI *sink) {
  const std::vector<ObservationRef> &refs = input.observationRefs;
  const std::vector<TrailCameraPose> &cameras = *input.cameraPoses;
  const std::size_t n = refs.size();

  // A frame's first two observations form its pair: the primary camera's
  // view (whose camera the stereo point belongs to), then the partner's. A
  // frame seen once whose observation carries a stereo point (a stereo
  // observation kept as one observation with depth) is a pair of its own,
  // (i, i): its partner view is gone, its stereo point is not.
  stereoPairs.clear();
  pairedFrames.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const int frame = refs[i].frameIndex;
    if (std::find(pairedFrames.begin(), pairedFrames.end(), frame) != pairedFrames.end()) continue;
    std::size_t j = i + 1;
    while (j < n && refs[j].frameIndex != frame) ++j;
    if (j == n) {
      if (!checkedAt(cameras, i).hasStereoPoint) continue;
      j = i;
    }
    stereoPairs.emplace_back(static_cast<int64_t>(i), static_cast<int64_t>(j));
    pairedFrames.push_back(frame);
  }
  // Without a frame seen twice there is no stereo point to fuse.
  if (stereoPairs.empty()) return TrackUpdateStatus::ILL_CONDITIONED;

  const Eigen::Index pairCount = static_cast<Eigen::Index>(stereoPairs.size());
  const Eigen::Index K = 7 * pairCount + 1;
  const Eigen::Index timeShiftColumn = K - 1;
  // The work matrices keep their capacity from track to track.
  if (fusionVectorJacobian.cols() < K) fusionVectorJacobian.resize(3, K);
  if (fusionMatrixJacobian.cols() < 3 * K) fusionMatrixJacobian.resize(3, 3 * K);
  fusionVectorJacobian.leftCols(K).setZero();
  fusionMatrixJacobian.leftCols(3 * K).setZero();
  auto setColumn = [this](Eigen::Index theta, const Eigen::Vector3d &dEta,
                          const Eigen::Matrix3d &dLambda) {
    fusionVectorJacobian.col(theta) = dEta;
    fusionMatrixJacobian.block<3, 3>(0, 3 * theta) = dLambda;
  };
  auto addColumn = [this](Eigen::Index theta, const Eigen::Vector3d &dEta,
                          const Eigen::Matrix3d &dLambda) {
    fusionVectorJacobian.col(theta) += dEta;
    fusionMatrixJacobian.block<3, 3>(0, 3 * theta) += dLambda;
  };

  const TrailCameraPose &reference =
      checkedAt(cameras, static_cast<std::size_t>(stereoPairs.front().first));
  const Eigen::Vector3d &c0 = reference.center;
  const Eigen::Matrix3d &R0 = reference.worldToCamera;
  const bool withTimeShift = parameters->estimateTimeShift;
  Eigen::Matrix3d Lambda = Eigen::Matrix3d::Zero();
  Eigen::Vector3d eta = Eigen::Vector3d::Zero();

  // The pairs' perturbations are formed a batch at a time, one lane per pair,
  // and written to their columns in pair order: the shared columns (the
  // reference pose's and the time shift's) sum the pairs in that order.
  StereoFusionLanes &lanes = fusionLanes;
  std::copy(R0.data(), R0.data() + 9, lanes.R0);
  for (int l = 0; l < 4; ++l) {
    const double *derivative = reference.rotationDerivatives[l].data();
    std::copy(derivative, derivative + 9, lanes.dR0[l]);
  }
  Eigen::Index lanePairs[kFusionLanes];
  int filled = 0;
  auto change = [&lanes](int slot, int lane, Eigen::Vector3d &dEta, Eigen::Matrix3d &dLambda) {
    for (int r = 0; r < 3; ++r) dEta(r) = lanes.dEta[slot][r][lane];
    for (int e = 0; e < 9; ++e) dLambda.data()[e] = lanes.dLambda[slot][e][lane];
  };
  auto writeBatch = [&]() {
    if (filled == 0) return;
    stereoFusionPerturbations(lanes, filled, withTimeShift);
    Eigen::Vector3d dEta;
    Eigen::Matrix3d dLambda;
    for (int lane = 0; lane < filled; ++lane) {
      const Eigen::Index k = lanePairs[lane];
      for (int t = 0; t < 3; ++t) {
        change(kCenterPerturbations + t, lane, dEta, dLambda);
        setColumn(7 * k + t, dEta, dLambda);
        // Moving the reference centre instead moves d the opposite way.
        addColumn(t, -dEta, -dLambda);
      }
      for (int l = 0; l < 4; ++l) {
        change(kOwnRotationPerturbations + l, lane, dEta, dLambda);
        setColumn(7 * k + 3 + l, dEta, dLambda);
      }
      for (int l = 0; l < 4; ++l) {
        change(kReferenceRotationPerturbations + l, lane, dEta, dLambda);
        addColumn(3 + l, dEta, dLambda);
      }
      if (withTimeShift) {
        change(kTimeShiftPerturbation, lane, dEta, dLambda);
        addColumn(timeShiftColumn, dEta, dLambda);
      }
    }
    filled = 0;
  };

  for (Eigen::Index k = 0; k < pairCount; ++k) {
    const auto [i, j] = stereoPairs[static_cast<std::size_t>(k)];
    const TrailCameraPose &camera = checkedAt(cameras, static_cast<std::size_t>(i));
    if (!camera.hasStereoPoint) continue;
    PairTerms p;
    const Eigen::Vector3d &s = camera.stereoPoint;
    p.Pc = util::inverseDepthProjection(s, p.G, &p.dG);
    if (p.Pc.squaredNorm() < 1e-5) continue;
    const Eigen::Vector3d W = camera.center + camera.worldToCamera.transpose() * p.Pc;
    if (sink != nullptr) sink->addTriangulationEstimate(W.cast<float>());
    p.d = W - c0;
    p.h = util::inverseDepthProjection(R0 * p.d, p.H, &p.dH);
    p.RkTG = camera.worldToCamera.transpose() * p.G;
    p.R0RkTG = R0 * p.RkTG;
    p.HR0 = p.H * R0;
    p.HR0RkT = p.HR0 * camera.worldToCamera.transpose();
    p.M = p.H * p.R0RkTG;
    p.SigmaMT = camera.stereoPointCovariance * p.M.transpose();
    const Eigen::Matrix3d C = p.M * p.SigmaMT;
    if (C.norm() < 1e-10) continue;
    p.L = C.inverse();
    eta += p.L * p.h;
    Lambda += p.L;

    Eigen::Vector3d ds = Eigen::Vector3d::Zero();
    if (withTimeShift) {
      // For a pair of its own the partner view moves with the primary one.
      const Eigen::Vector2d &vi = checkedAt(*input.velocities, static_cast<std::size_t>(i));
      const Eigen::Vector2d &vj = checkedAt(*input.velocities, static_cast<std::size_t>(j));
      ds = camera.stereoPointJacobian * Eigen::Vector4d(vi.x(), vi.y(), vj.x(), vj.y());
    }
    putPair(p, camera, ds, lanes, filled);
    lanePairs[filled++] = k;
    if (filled == kFusionLanes) writeBatch();
  }
  writeBatch();

  if (Lambda.norm() < 1e-10) return TrackUpdateStatus::ILL_CONDITIONED;
  const Eigen::Matrix3d LambdaInverse = Lambda.inverse();
  const Eigen::Vector3d x = LambdaInverse * eta;
  Eigen::Matrix3d Jx;
  const Eigen::Vector3d Q = util::inverseDepthProjection(x, Jx);
  const Eigen::Vector3d X = c0 + R0.transpose() * Q;
  // A singular Lambda or a fused inverse depth of 0 leaves nothing to use;
  // the point is left untouched.
  if (!X.allFinite()) return TrackUpdateStatus::ILL_CONDITIONED;
  point.position = X;
  if (behindAnyCamera(cameras, point.position)) return TrackUpdateStatus::BEHIND_CAMERA;

  point.positionJacobians.assign(n, Eigen::Matrix3d::Zero());
  point.orientationJacobians.assign(n, Eigen::Matrix<double, 3, 4>::Zero());
  const Eigen::Matrix3d toWorld = R0.transpose() * Jx;
  const Eigen::Matrix3d toWorldOfFused = toWorld * LambdaInverse;
  // Fixed-size operands throughout: a dynamic column of the work matrix in
  // the expression made Eigen evaluate it into a heap temporary, once per
  // derivative direction of every track.
  auto pointChange = [&](Eigen::Index theta) {
    const Eigen::Vector3d dEta = fusionVectorJacobian.col(theta);
    const Eigen::Vector3d dLambdaX = fusionMatrixJacobian.block<3, 3>(0, 3 * theta) * x;
    return Eigen::Vector3d(toWorldOfFused * (dEta - dLambdaX));
  };
  for (Eigen::Index k = 0; k < pairCount; ++k) {
    const std::size_t first =
        static_cast<std::size_t>(stereoPairs[static_cast<std::size_t>(k)].first);
    for (int u = 0; u < 7; ++u) {
      Eigen::Vector3d dX = pointChange(7 * k + u);
      if (k == 0) {
        // X = c0 + R0^T Q also moves directly with the reference pose.
        dX += u < 3 ? Eigen::Vector3d(Eigen::Vector3d::Unit(u))
                    : Eigen::Vector3d(reference.rotationDerivatives[u - 3].transpose() * Q);
      }
      if (u < 3) {
        point.positionJacobians[first].col(u) = dX;
      } else {
        point.orientationJacobians[first].col(u - 3) = dX;
      }
    }
  }
  point.timeShiftJacobian = pointChange(timeShiftColumn);
  if (!jacobiansFinite(point)) {
    point.positionJacobians.clear();
    point.orientationJacobians.clear();
    return TrackUpdateStatus::ILL_CONDITIONED;
  }
  if (sink != nullptr) sink->addTriangulatedPoint(point.position.cast<float>());
  return TrackUpdateStatus::POINT_AVAILABLE;
}

}  // namespace odometry
