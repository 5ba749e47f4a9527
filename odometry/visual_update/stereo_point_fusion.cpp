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
// A camera centre is held fixed when its orientation is perturbed.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/visual_update_workspace.h"
#include "parameters/parameters.h"
#include "util/filter_pose.h"

namespace odometry {

namespace {

// Everything the perturbation rule needs about one pair, with the products
// that every perturbation of the pair reuses.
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
  const Eigen::Matrix3d *Rk = nullptr;
  const Eigen::Matrix3d *R0 = nullptr;
  Eigen::Matrix3d RkTG;     // Rk^T G
  Eigen::Matrix3d R0RkTG;   // R0 Rk^T G
  Eigen::Matrix3d HR0;      // H R0
  Eigen::Matrix3d HR0RkT;   // H R0 Rk^T
  Eigen::Matrix3d SigmaMT;  // Sigma M^T
};

Eigen::Matrix3d along(const std::array<Eigen::Matrix3d, 3> &derivatives, const Eigen::Vector3d &v) {
  return v(0) * derivatives[0] + v(1) * derivatives[1] + v(2) * derivatives[2];
}

// The change of (eta, Lambda) contributed by one pair when its stereo point
// moves by ds, its camera centre by dck, its rotation by dRk or the
// reference rotation by dR0 (null: no change). A move dc0 of the reference
// centre is the opposite of a move of the pair's centre, so it needs no
// argument of its own.
//   dW  = dck + dRk^T Pc + Rk^T G ds,   dP0 = dR0 d + R0 dW,   dh = H dP0,
//   dM  = dH R0 Rk^T G + H dR0 Rk^T G + H R0 dRk^T G + H R0 Rk^T dG,
//   dC  = dM Sigma M^T + M Sigma dM^T,  dL = -L dC L,  d eta = dL h + L dh,
// the two terms of dC being each other's transpose (Sigma is symmetric).
void perturb(const PairTerms &p, const Eigen::Vector3d *ds, const Eigen::Vector3d *dck,
             const Eigen::Matrix3d *dRk, const Eigen::Matrix3d *dR0, Eigen::Vector3d &dEta,
             Eigen::Matrix3d &dLambda) {
  const Eigen::Matrix3d &Rk = *p.Rk;
  const Eigen::Matrix3d &R0 = *p.R0;
  Eigen::Vector3d dW = Eigen::Vector3d::Zero();
  if (ds != nullptr) dW += Rk.transpose() * (p.G * *ds);
  if (dck != nullptr) dW += *dck;
  if (dRk != nullptr) dW += dRk->transpose() * p.Pc;
  Eigen::Vector3d dP0 = R0 * dW;
  if (dR0 != nullptr) dP0 += *dR0 * p.d;
  const Eigen::Vector3d dh = p.H * dP0;
  Eigen::Matrix3d dM = along(p.dH, dP0) * p.R0RkTG;
  if (dR0 != nullptr) dM += p.H * *dR0 * p.RkTG;
  if (dRk != nullptr) dM += p.HR0 * dRk->transpose() * p.G;
  if (ds != nullptr) dM += p.HR0RkT * along(p.dG, *ds);
  const Eigen::Matrix3d half = dM * p.SigmaMT;
  dLambda = -p.L * (half + half.transpose()) * p.L;
  dEta = dLambda * p.h + p.L * dh;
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

  for (Eigen::Index k = 0; k < pairCount; ++k) {
    const auto [i, j] = stereoPairs[static_cast<std::size_t>(k)];
    const TrailCameraPose &camera = checkedAt(cameras, static_cast<std::size_t>(i));
    if (!camera.hasStereoPoint) continue;
    PairTerms p;
    p.Rk = &camera.worldToCamera;
    p.R0 = &R0;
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

    Eigen::Vector3d dEta;
    Eigen::Matrix3d dLambda;
    for (int t = 0; t < 3; ++t) {
      const Eigen::Vector3d dc = Eigen::Vector3d::Unit(t);
      perturb(p, nullptr, &dc, nullptr, nullptr, dEta, dLambda);
      setColumn(7 * k + t, dEta, dLambda);
      // Moving the reference centre instead moves d the opposite way.
      addColumn(t, -dEta, -dLambda);
    }
    for (int l = 0; l < 4; ++l) {
      perturb(p, nullptr, nullptr, &camera.rotationDerivatives[l], nullptr, dEta, dLambda);
      setColumn(7 * k + 3 + l, dEta, dLambda);
    }
    for (int l = 0; l < 4; ++l) {
      perturb(p, nullptr, nullptr, nullptr, &reference.rotationDerivatives[l], dEta, dLambda);
      addColumn(3 + l, dEta, dLambda);
    }
    if (withTimeShift) {
      // For a pair of its own the partner view moves with the primary one.
      const Eigen::Vector2d &vi = checkedAt(*input.velocities, static_cast<std::size_t>(i));
      const Eigen::Vector2d &vj = checkedAt(*input.velocities, static_cast<std::size_t>(j));
      const Eigen::Vector3d ds =
          camera.stereoPointJacobian * Eigen::Vector4d(vi.x(), vi.y(), vj.x(), vj.y());
      perturb(p, &ds, nullptr, nullptr, nullptr, dEta, dLambda);
      addColumn(timeShiftColumn, dEta, dLambda);
    }
  }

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
