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

void putLane(double (*rows)[kFusionLanes], const double *values, int count, int lane) {
  for (int e = 0; e < count; ++e) rows[e][lane] = values[e];
}

void putLane(double (*rows)[kFusionLanes], const Eigen::Matrix3d &m, int lane) {
  putLane(rows, m.data(), 9, lane);
}

void putLane(double (*rows)[kFusionLanes], const Eigen::Vector3d &v, int lane) {
  putLane(rows, v.data(), 3, lane);
}

void takeLane(const double (*rows)[kFusionLanes], int lane, double *values, int count) {
  for (int e = 0; e < count; ++e) values[e] = rows[e][lane];
}

// The observation pairs of w.stereoPairs and their frames.
void findStereoPairs(VisualUpdateWorkspace &w, const std::vector<ObservationRef> &refs,
                     const std::vector<TrailCameraPose> &cameras) {
  const std::size_t n = refs.size();
  // A frame's first two observations form its pair: the primary camera's
  // view (whose camera the stereo point belongs to), then the partner's. A
  // frame seen once whose observation carries a stereo point (a stereo
  // observation kept as one observation with depth) is a pair of its own,
  // (i, i): its partner view is gone, its stereo point is not.
  w.stereoPairs.clear();
  auto addPair = [&](std::size_t i, std::size_t j) {
    w.stereoPairs.emplace_back(static_cast<int64_t>(i), static_cast<int64_t>(j));
  };
  // Window entries are small non-negative numbers: the first two observations
  // of each come from a table indexed by entry, filled in one pass (entries
  // stamped by an older call count as unseen).
  const bool smallFrames = std::all_of(refs.begin(), refs.end(), [](const ObservationRef &ref) {
    return ref.frameIndex >= 0 && ref.frameIndex < VisualUpdateWorkspace::kTabledFrames;
  });
  if (smallFrames) {
    ++w.fusionCall;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t frame = static_cast<std::size_t>(refs[i].frameIndex);
      if (w.fusionFramesSeen.size() <= frame) w.fusionFramesSeen.resize(frame + 1);
      VisualUpdateWorkspace::FrameSeen &seen = w.fusionFramesSeen[frame];
      if (seen.call != w.fusionCall) {
        seen = {w.fusionCall, static_cast<int64_t>(i), -1};
      } else if (seen.second < 0) {
        seen.second = static_cast<int64_t>(i);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const VisualUpdateWorkspace::FrameSeen &seen =
          w.fusionFramesSeen[static_cast<std::size_t>(refs[i].frameIndex)];
      if (seen.first != static_cast<int64_t>(i)) continue;
      if (seen.second >= 0) {
        addPair(i, static_cast<std::size_t>(seen.second));
      } else if (checkedAt(cameras, i).hasStereoPoint) {
        addPair(i, i);
      }
    }
  } else {
    // Only this search reads the frames paired so far.
    w.pairedFrames.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const int frame = refs[i].frameIndex;
      if (std::find(w.pairedFrames.begin(), w.pairedFrames.end(), frame) != w.pairedFrames.end()) {
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && refs[j].frameIndex != frame) ++j;
      if (j < n) {
        addPair(i, j);
      } else if (checkedAt(cameras, i).hasStereoPoint) {
        addPair(i, i);
      } else {
        continue;
      }
      w.pairedFrames.push_back(frame);
    }
  }
}

// The shared directions: the reference pose's 7 (centre, then rotation) and
// the time shift. Each sums the pairs' shares in pair order; the first pair
// (lane 0 of the first batch) sets the reference pose's own directions before
// it adds its share, a move of the reference centre being the opposite of a
// move of the pair's.
struct SharedDirections {
  static constexpr int kTimeShift = 7;
  double dEta[kTimeShift + 1][3] = {};
  double dLambda[kTimeShift + 1][9] = {};

  // Adds the shares of the batch's lanes `sharing` (count of them, in pair
  // order); `setsReference` when the first of them is the first pair.
  void add(const StereoFusionChanges &changes, const int *sharing, int count, bool setsReference,
           bool withTimeShift) {
    if (setsReference) {
      for (int u = 0; u < kOwnDirections; ++u) setColumn(u, changes, u);
    }
    for (int q = 0; q < count; ++q) {
      const int lane = sharing[q];
      for (int t = 0; t < 3; ++t) addColumn(t, changes, kCenterPerturbations + t, lane, true);
      for (int l = 0; l < 4; ++l) {
        addColumn(3 + l, changes, kReferenceRotationPerturbations + l, lane, false);
      }
      if (withTimeShift) addColumn(kTimeShift, changes, kTimeShiftPerturbation, lane, false);
    }
  }

 private:
  // The first pair, lane 0, sets the column from its own direction `slot`.
  void setColumn(int column, const StereoFusionChanges &changes, int slot) {
    for (int r = 0; r < 3; ++r) dEta[column][r] = changes.dEta[slot][r][0];
    for (int e = 0; e < 9; ++e) dLambda[column][e] = changes.dLambda[slot][e][0];
  }

  void addColumn(int column, const StereoFusionChanges &changes, int slot, int lane, bool negate) {
    for (int r = 0; r < 3; ++r) {
      const double value = changes.dEta[slot][r][lane];
      dEta[column][r] += negate ? -value : value;
    }
    for (int e = 0; e < 9; ++e) {
      const double value = changes.dLambda[slot][e][lane];
      dLambda[column][e] += negate ? -value : value;
    }
  }
};

}  // namespace

TrackUpdateStatus VisualUpdateWorkspace::fuseStereoPoints(const TrackUpdateInput &input,
                                                          TriangulatedPoint &point,
                                                          DebugAPI *sink) {
  const std::vector<ObservationRef> &refs = input.observationRefs;
  const std::vector<TrailCameraPose> &cameras = *input.cameraPoses;
  const std::size_t n = refs.size();

  findStereoPairs(*this, refs, cameras);
  // Without a frame seen twice there is no stereo point to fuse.
  if (stereoPairs.empty()) return TrackUpdateStatus::ILL_CONDITIONED;

  const std::size_t pairCount = stereoPairs.size();
  const TrailCameraPose &reference =
      checkedAt(cameras, static_cast<std::size_t>(stereoPairs.front().first));
  const Eigen::Vector3d &c0 = reference.center;
  const Eigen::Matrix3d &R0 = reference.worldToCamera;
  const bool withTimeShift = parameters->estimateTimeShift;
  Eigen::Matrix3d Lambda = Eigen::Matrix3d::Zero();
  Eigen::Vector3d eta = Eigen::Vector3d::Zero();

  // Each pair changes (eta, Lambda) along its own pose's 7 directions (centre,
  // then rotation), and along the shared directions. The first pair's own
  // directions are the reference pose's. A pair that gives no information
  // changes nothing: its directions hold +0.
  // The perturbations are formed a batch of pairs at a time, one lane per
  // pair: pair k is lane fusionPairLanes[k] counted over the batches.
  StereoFusionLanes &lanes = fusionLanes;
  std::copy(c0.data(), c0.data() + 3, lanes.c0);
  std::copy(R0.data(), R0.data() + 9, lanes.R0);
  for (int l = 0; l < 4; ++l) {
    const double *derivative = reference.rotationDerivatives[l].data();
    std::copy(derivative, derivative + 9, lanes.dR0[l]);
  }
  fusionPairLanes.assign(pairCount, -1);
  SharedDirections shared;
  // The pair of each lane of the batch.
  std::size_t lanePairs[kFusionLanes];
  int filled = 0, usedLanes = 0;
  std::size_t batch = 0;
  auto formBatch = [&]() {
    if (filled == 0) return;
    stereoFusionPairTerms(lanes, filled);
    // In pair order: a pair whose stereo point is at its camera, or whose h
    // has a negligible covariance, gives no information and adds nothing.
    for (int lane = 0; lane < filled; ++lane) {
      Eigen::Vector3d Pc, W;
      takeLane(lanes.Pc, lane, Pc.data(), 3);
      if (Pc.squaredNorm() < 1e-5) continue;
      if (sink != nullptr) {
        takeLane(lanes.W, lane, W.data(), 3);
        sink->addTriangulationEstimate(W.cast<float>());
      }
      if (lanes.normC[lane] < 1e-10) continue;
      // eta += L h, Lambda += L.
      for (int r = 0; r < 3; ++r) eta(r) += lanes.Lh[r][lane];
      for (int e = 0; e < 9; ++e) Lambda.data()[e] += lanes.L[e][lane];
      const std::size_t k = lanePairs[lane];
      if (withTimeShift) {
        // For a pair of its own the partner view moves with the primary one.
        const auto [i, j] = stereoPairs[k];
        const Eigen::Vector2d &vi = checkedAt(*input.velocities, static_cast<std::size_t>(i));
        const Eigen::Vector2d &vj = checkedAt(*input.velocities, static_cast<std::size_t>(j));
        const TrailCameraPose &camera = cameras[static_cast<std::size_t>(i)];
        const Eigen::Vector3d ds =
            camera.stereoPointJacobian * Eigen::Vector4d(vi.x(), vi.y(), vj.x(), vj.y());
        putLane(lanes.ds, ds, lane);
      }
      fusionPairLanes[k] = static_cast<int>(batch) * kFusionLanes + lane;
    }
    if (fusionChanges.size() <= batch) fusionChanges.resize(batch + 1);
    const StereoFusionChanges &changes = fusionChanges[batch];
    stereoFusionPerturbations(lanes, filled, withTimeShift, fusionChanges[batch]);
    // The lanes of the pairs that give information, in pair order.
    int sharing[kFusionLanes], sharingCount = 0;
    for (int lane = 0; lane < filled; ++lane) {
      if (fusionPairLanes[lanePairs[lane]] >= 0) sharing[sharingCount++] = lane;
    }
    const bool setsReference = batch == 0 && lanePairs[0] == 0 && fusionPairLanes[0] == 0;
    shared.add(changes, sharing, sharingCount, setsReference, withTimeShift);
    ++batch;
    filled = 0;
  };

  for (std::size_t k = 0; k < pairCount; ++k) {
    const TrailCameraPose &camera =
        checkedAt(cameras, static_cast<std::size_t>(stereoPairs[k].first));
    if (!camera.hasStereoPoint) continue;
    putLane(lanes.s, camera.stereoPoint, filled);
    putLane(lanes.center, camera.center, filled);
    putLane(lanes.Rk, camera.worldToCamera, filled);
    for (int l = 0; l < 4; ++l) putLane(lanes.dRk[l], camera.rotationDerivatives[l], filled);
    putLane(lanes.Sigma, camera.stereoPointCovariance, filled);
    lanePairs[filled] = k;
    ++usedLanes;
    if (++filled == kFusionLanes) formBatch();
  }
  formBatch();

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
  // dX = toWorld Lambda^-1 (d eta - d Lambda x) along one direction: the
  // pairs' own directions lane by lane, the shared ones (which are the first
  // pair's own) and those of a pair without information (all +0) here.
  for (std::size_t b = 0; b < batch; ++b) {
    const int count = std::min(kFusionLanes, usedLanes - static_cast<int>(b) * kFusionLanes);
    stereoFusionPointChanges(fusionChanges[b], count, x.data(), toWorldOfFused.data());
  }
  Eigen::Vector3d dEta;
  Eigen::Matrix3d dLambda;
  auto pointChange = [&]() {
    const Eigen::Vector3d dLambdaX = dLambda * x;
    return Eigen::Vector3d(toWorldOfFused * (dEta - dLambdaX));
  };
  auto loadShared = [&](int column) {
    dEta = Eigen::Map<const Eigen::Vector3d>(shared.dEta[column]);
    dLambda = Eigen::Map<const Eigen::Matrix3d>(shared.dLambda[column]);
  };
  dEta.setZero();
  dLambda.setZero();
  const Eigen::Vector3d noChange = pointChange();
  for (std::size_t k = 0; k < pairCount; ++k) {
    const std::size_t first = static_cast<std::size_t>(stereoPairs[k].first);
    const int lane = fusionPairLanes[k];
    for (int u = 0; u < kOwnDirections; ++u) {
      Eigen::Vector3d dX;
      if (k == 0) {
        loadShared(u);
        // X = c0 + R0^T Q also moves directly with the reference pose.
        dX = pointChange();
        dX += u < 3 ? Eigen::Vector3d(Eigen::Vector3d::Unit(u))
                    : Eigen::Vector3d(reference.rotationDerivatives[u - 3].transpose() * Q);
      } else if (lane < 0) {
        dX = noChange;
      } else {
        const StereoFusionChanges &changes =
            fusionChanges[static_cast<std::size_t>(lane / kFusionLanes)];
        for (int r = 0; r < 3; ++r) dX(r) = changes.dX[u][r][lane % kFusionLanes];
      }
      if (u < 3) {
        point.positionJacobians[first].col(u) = dX;
      } else {
        point.orientationJacobians[first].col(u - 3) = dX;
      }
    }
  }
  loadShared(SharedDirections::kTimeShift);
  point.timeShiftJacobian = pointChange();
  if (!jacobiansFinite(point)) {
    point.positionJacobians.clear();
    point.orientationJacobians.clear();
    return TrackUpdateStatus::ILL_CONDITIONED;
  }
  if (sink != nullptr) sink->addTriangulatedPoint(point.position.cast<float>());
  return TrackUpdateStatus::POINT_AVAILABLE;
}

}  // namespace odometry
