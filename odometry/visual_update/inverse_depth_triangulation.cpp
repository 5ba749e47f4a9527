// Inverse-depth Gauss-Newton triangulation with exact derivatives.
//
// The point is theta = (a, b, rho): X_0 = (a, b, 1) / rho in the anchor camera
// (entry 0), X = c_0 + R_0^T X_0 in the world. In camera i the point, scaled
// by rho, is h_i = Q_i u + rho d_i with u = (a, b, 1), Q_i = R_i R_0^T and
// d_i = R_i (c_0 - c_i); the residual is r_i = z_i - (h_x, h_y) / h_z.
//
// Each pass takes the step theta' = theta - A^-1 g with A = sum J_i^T J_i,
// g = sum J_i^T r_i, J_i = dr_i / dtheta. Differentiating that step along a
// direction k (a trail pose entry or the time shift) gives
//   dtheta'_k = dtheta_k - A^-1 (dg_k - dA_k s),  s = A^-1 g,
// where dA_k and dg_k collect how every entry's J_i and r_i change, both
// through dtheta_k and directly through the pose or observation that
// direction moves. Both parts are linear, so the part through dtheta is
// summed over the entries once for three unit changes of theta and then
// applied to every direction, and the direct part only touches the entries
// that a direction moves: its own entry, and every entry for the anchor's
// directions. That keeps a pass linear in the number of observations. Only
// the products dA_k s are needed, never dA_k itself: they are formed entry
// by entry once the step s is known, in a second sweep over the entries.
//
// Direction 7i + m belongs to entry i: m = 0..2 its pose position (the
// camera centre moves one for one), m = 3..6 its quaternion (the rotation
// moves by D_k = dR/dq_k and the centre by -D_k^T t, t the IMU-to-camera
// translation). Direction 7n is the time shift, moving z_i by v_i.

#include "odometry/visual_update/inverse_depth_triangulation.h"

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <stdexcept>

#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/direction_derivative_step.h"
#include "odometry/visual_update/geometry_change_lanes.h"
#include "odometry/visual_update/inverse_depth_direction_terms.h"
#include "odometry/visual_update/inverse_depth_entry.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"
#include "util/filter_pose.h"

namespace odometry {

namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// A Gauss-Newton step this small relative to theta changes nothing but the
// last digits.
constexpr double kNegligibleStep = 1e-12;

using EntryTerms = InverseDepthEntry;

// The cameras' part of an entry, fixed for the track.
void entryGeometry(const TrailCameraPose &anchor, const TrailCameraPose &camera, EntryTerms &e) {
  e.Q = camera.worldToCamera * anchor.worldToCamera.transpose();
  e.d = camera.worldToCamera * (anchor.center - camera.center);
}

// The rest of the entry at theta.
void entryTerms(const Eigen::Vector2d &z, const Eigen::Vector3d &theta, EntryTerms &e) {
  const Eigen::Vector3d u(theta(0), theta(1), 1.0);
  e.h = e.Q * u + theta(2) * e.d;
  const double iz = 1.0 / e.h.z();
  e.r = z - e.h.head<2>() * iz;
  e.P << iz, 0.0, -e.h.x() * iz * iz,  //
      0.0, iz, -e.h.y() * iz * iz;
  e.B << e.Q.col(0), e.Q.col(1), e.d;
  e.J = -e.P * e.B;
}

// The entry as the direction-term kernels read it, with w = r - J s, s the
// pass's step.
DirectionTermEntry directionTermEntry(const EntryTerms &e, const Eigen::Vector2d &w,
                                      const Eigen::Vector3d &s) {
  DirectionTermEntry k;
  k.iz = e.P(0, 0);
  k.iz2 = k.iz * k.iz;
  k.twoHx = 2.0 * e.h.x();
  k.twoHy = 2.0 * e.h.y();
  k.p02 = e.P(0, 2);
  k.p12 = e.P(1, 2);
  Eigen::Map<Eigen::Matrix3d>(k.B) = e.B;
  Eigen::Map<Matrix23>(k.J) = e.J;
  Eigen::Map<Eigen::Vector2d>(k.w) = w;
  Eigen::Map<Eigen::Vector3d>(k.s) = s;
  return k;
}

// The rotation and centre change of a camera along its pose direction m.
void poseChange(const TrailCameraPose &camera, int m, Eigen::Matrix3d &dR, Eigen::Vector3d &dc) {
  if (m < 3) {
    dR.setZero();
    dc = Eigen::Vector3d::Unit(m);
  } else {
    dR = camera.rotationDerivatives[m - 3];
    dc = -dR.transpose() * camera.imuToCameraTranslation;
  }
}

class Refinement {
 public:
  Refinement(VisualUpdateWorkspace &workspace, const TrackUpdateInput &input)
      : workspace_(workspace),
        cameras_(*input.cameraPoses),
        observations_(*input.observations),
        velocities_(*input.velocities),
        n_(static_cast<int>(cameras_.size())),
        K_(7 * n_ + 1),
        withJacobians_(input.computeJacobians),
        withTimeShift_(input.withTimeShift),
        entries_(workspace.inverseDepthEntries) {
    if (entries_.size() < cameras_.size()) entries_.resize(cameras_.size());
    for (int i = 0; i < n_; ++i) entryGeometry(cameras_[0], cameras_[i], entries_[i]);
    if (withJacobians_) cacheGeometryChanges();
  }

  int directions() const { return K_; }

  // One Gauss-Newton pass at theta: builds A and g, factorises A and returns
  // the cost sum of squared residuals before the step. theta and the
  // derivatives are moved by the step, which is returned in `step`. The
  // derivatives need the step itself (dg_k - dA_k s), so they take a second
  // sweep over the entries once it is known.
  double pass(Eigen::Vector3d &theta, Eigen::Vector3d &step) {
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    double S = 0.0;
    for (int i = 0; i < n_; ++i) {
      EntryTerms &e = entries_[i];
      entryTerms(observations_[i], theta, e);
      A.noalias() += e.J.transpose() * e.J;
      g.noalias() += e.J.transpose() * e.r;
      S += e.r.squaredNorm();
    }
    ldlt_.compute(A);
    step = ldlt_.solve(g);
    if (withJacobians_) moveDerivatives(theta, step);
    theta -= step;
    return S;
  }

  double rcond() const { return ldlt_.rcond(); }

 private:
  // dtheta'_k = dtheta_k - A^-1 (dg_k - dA_k s) for every direction k, at
  // the theta before the step, whose entry terms the pass has just formed.
  // The part through dtheta is linear in it: the right-hand sides of the
  // three unit changes of theta, summed over the entries, form a 3x3 matrix
  // M whose product with dtheta gives that part for all directions at once.
  void moveDerivatives(const Eigen::Vector3d &theta, const Eigen::Vector3d &s) {
    Eigen::MatrixXd &rhs = workspace_.gradientDerivatives;
    // Lane by lane over the entries, in the lanes of an entry other than the
    // anchor: the anchor's position and quaternion take terms from every
    // entry, and so do theta's unit changes (M); summed from zero in the
    // entries' order. Every other pose column takes the terms of its own
    // entry alone, written as they come.
    alignas(64) double sums[3][kDirectionLanes] = {};
    Eigen::Vector3d timeShiftColumn = Eigen::Vector3d::Zero();
    for (int i = 0; i < n_; ++i) {
      const EntryTerms &e = entries_[i];
      const Eigen::Vector2d w = e.r - e.J * s;
      const DirectionTermEntry terms = directionTermEntry(e, w, s);
      if (i == 0) {
        addAnchorEntryTerms(terms, theta, e.geometry, sums);
      } else {
        const OwnColumns own{rhs.col(7 * i).data(), 7, 3};
        addEntryDirectionTerms(terms, theta, e.geometry, kEntryLanes, sums, own);
      }
      // Along the time shift only the residual moves: r_i by v_i, so dA = 0
      // and dg = J^T v_i.
      if (withTimeShift_) timeShiftColumn += e.J.transpose() * velocities_[i];
    }
    Eigen::Matrix3d M;
    for (int r = 0; r < 3; ++r) {
      for (int m = 0; m < 3; ++m) {
        rhs(r, m) = sums[r][kPositionLanes + m];
        M(r, m) = sums[r][kEntryLanes + m];
      }
      for (int k = 0; k < 4; ++k) rhs(r, 3 + k) = sums[r][kAnchorTurnLanes + k];
    }
    rhs.col(7 * n_) = timeShiftColumn;
    // dTheta_k -= A^-1 (rhs_k + M dTheta_k), one column at a time: rhs
    // (three rows, like dTheta) is not needed afterwards.
    util::GrowOnlyMatrix &dTheta = workspace_.pointJacobian;
    const Eigen::Matrix3d inverse = ldlt_.solve(Eigen::Matrix3d::Identity());
    stepDirectionDerivatives(M, inverse, rhs.data(), dTheta.data(), K_);
  }

  // The anchor entry's terms, first in the sums: its geometry lanes are its
  // quaternion's, then theta's.
  static void addAnchorEntryTerms(const DirectionTermEntry &terms, const Eigen::Vector3d &theta,
                                  const GeometryLanes &geometry,
                                  double (&sums)[3][kDirectionLanes]) {
    double out[3][kDirectionLanes];
    entryDirectionTerms(terms, theta, geometry, kAnchorEntryLanes, out);
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 4; ++k) sums[r][kAnchorTurnLanes + k] += out[r][k];
      for (int m = 0; m < kThetaLanes; ++m) {
        sums[r][kEntryLanes + m] += out[r][kAnchorEntryLanes + m];
      }
    }
  }

  // How Q_i and d_i move along the directions of the cameras' poses
  // depends on the cameras only, not on theta: it is formed once per track,
  // not per pass, into each entry's lanes (see InverseDepthEntry::geometry).
  void cacheGeometryChanges() {
    const TrailCameraPose &anchor = cameras_[0];
    const Eigen::Matrix3d &R0 = anchor.worldToCamera;
    for (int k = 0; k < 4; ++k) {
      // The anchor is both cameras: d = R_0 (c_0 - c_0) stays 0 and only
      // Q = R_0 R_0^T moves, with the quaternion.
      const Eigen::Matrix3d &D = anchor.rotationDerivatives[k];
      storeGeometryLane(entries_[0].geometry, k, D * R0.transpose() + R0 * D.transpose(),
                        Eigen::Vector3d::Zero());
    }
    const AnchorChanges anchorChanges(anchor);
    for (int i = 1; i < n_; ++i) {
      const TrailCameraPose &camera = cameras_[i];
      entryGeometryChanges(anchorChanges, camera, anchor.center - camera.center,
                           entries_[i].geometry);
    }
  }

  VisualUpdateWorkspace &workspace_;
  const std::vector<TrailCameraPose> &cameras_;
  const std::vector<Eigen::Vector2d> &observations_;
  const std::vector<Eigen::Vector2d> &velocities_;
  const int n_;
  const int K_;
  const bool withJacobians_;
  const bool withTimeShift_;
  std::vector<EntryTerms> &entries_;
  Eigen::LDLT<Eigen::Matrix3d> ldlt_;
};

Eigen::Vector3f toFloat(const Eigen::Vector3d &v) { return v.cast<float>(); }

Eigen::Vector3d inverseDepth(const Eigen::Vector3d &v) {
  Eigen::Matrix3d unused;
  return util::inverseDepthProjection(v, unused);
}

void clearJacobians(TriangulatedPoint &point) {
  point.positionJacobians.clear();
  point.orientationJacobians.clear();
}

// dX / d direction for every direction, from dtheta: X = c_0 + R_0^T g(theta)
// moves through theta, and directly with the anchor's own pose, whose
// quaternion turns R_0 and also swings the centre c_0 = p_0 - R_0^T t_0 on
// its lever arm, as it does for every entry inside the refinement.
void pointDerivatives(VisualUpdateWorkspace &workspace, const TrailCameraPose &anchor,
                      const Eigen::Vector3d &theta, int n, TriangulatedPoint &point) {
  Eigen::Matrix3d G;
  const Eigen::Vector3d anchorPoint = util::inverseDepthProjection(theta, G);
  util::GrowOnlyMatrix &dX = workspace.pointJacobian;
  // Column by column in place: each column of the product reads only its
  // own column of dX.
  const Eigen::Matrix3d L = anchor.worldToCamera.transpose() * G;
  transformDirectionDerivatives(L, dX.data(), dX.cols());
  for (int m = 0; m < 7; ++m) {
    Eigen::Matrix3d dR;
    Eigen::Vector3d dc;
    poseChange(anchor, m, dR, dc);
    dX.col(m) += dc + dR.transpose() * anchorPoint;
  }
  for (int i = 0; i < n; ++i) {
    point.positionJacobians.push_back(dX.middleCols<3>(7 * i));
    point.orientationJacobians.push_back(dX.middleCols<4>(7 * i + 3));
  }
  point.timeShiftJacobian = dX.col(7 * n);
}

void checkInput(const TrackUpdateInput &input, std::size_t n, std::size_t last) {
  if (input.cameraPoses == nullptr || input.observations == nullptr ||
      input.velocities == nullptr) {
    throw std::invalid_argument("triangulation input lists missing");
  }
  if (n == 0 || last >= n || input.observations->size() < n || input.velocities->size() < n) {
    throw std::out_of_range("invalid vector subscript");
  }
}

}  // namespace

TrackUpdateStatus triangulateInverseDepth(VisualUpdateWorkspace &workspace,
                                          const TrackUpdateInput &input, TriangulatedPoint &point,
                                          DebugAPI *debug) {
  const OdometryParameters &parameters = *workspace.parameters;
  const std::vector<TrailCameraPose> &cameras = *input.cameraPoses;
  const std::size_t n = cameras.size();
  // The partner view of the two-view start: the last listed frame, in the
  // paired layout the primary camera's observation of that frame.
  const std::size_t listed = input.pairedObservations == 1 ? n / 2 : n;
  const std::size_t last = listed - 1;  // wraps for an empty list
  checkInput(input, n, last);

  TwoViewTriangulationInput twoView;
  twoView.cameraA = &cameras[0];
  twoView.cameraB = &cameras[last];
  twoView.observationA = &(*input.observations)[0];
  twoView.observationB = &(*input.observations)[last];
  twoView.velocityA = &(*input.velocities)[0];
  twoView.velocityB = &(*input.velocities)[last];
  twoView.computeJacobian = input.computeJacobians;
  twoView.withTimeShift = input.withTimeShift;
  TwoViewJacobian T;
  const Eigen::Vector3d anchorStart = triangulateTwoViews(twoView, &T);
  point.position = anchorStart;

  Eigen::Matrix3d G0;
  Eigen::Vector3d theta = util::inverseDepthProjection(anchorStart, G0);
  const TrailCameraPose &anchor = cameras[0];
  auto worldPoint = [&anchor](const Eigen::Vector3d &th) {
    return Eigen::Vector3d(anchor.center + anchor.worldToCamera.transpose() * inverseDepth(th));
  };
  if (debug != nullptr) debug->addTriangulationEstimate(toFloat(worldPoint(theta)));

  Refinement refinement(workspace, input);
  const int K = refinement.directions();
  if (input.computeJacobians) {
    clearJacobians(point);
    if (workspace.gradientDerivatives.cols() < K) workspace.gradientDerivatives.setZero(3, K);
    util::GrowOnlyMatrix &dTheta = workspace.pointJacobian;
    dTheta.setZero(3, K);
    dTheta.leftCols<7>() = G0 * T.leftCols<7>();
    dTheta.middleCols<7>(7 * static_cast<Eigen::Index>(last)) = G0 * T.middleCols<7>(7);
    dTheta.col(K - 1) = G0 * T.col(14);
  }

  const double costScale = parameters.triangulationCostScale;
  double previousCost = 1e10;
  bool converged = false;
  for (uint32_t iteration = 0; iteration < parameters.triangulationMaxIterations; ++iteration) {
    Eigen::Vector3d step;
    const double S = refinement.pass(theta, step);
    if (debug != nullptr) debug->addTriangulationEstimate(toFloat(worldPoint(theta)));
    const double cost = 0.5 * S / (costScale * costScale);
    const double relativeChange = std::abs((cost - previousCost) / cost);
    previousCost = cost;
    // Converged when the cost has settled, or when the step no longer moves
    // theta: with exact observations the cost is rounding noise whose
    // relative changes never settle, although the point is exact. A NaN
    // cost or step passes neither test.
    if (relativeChange < parameters.triangulationConvergence ||
        step.norm() <= kNegligibleStep * (1.0 + theta.norm())) {
      converged = true;
      break;
    }
  }
  if (!converged) return TrackUpdateStatus::NOT_CONVERGED;
  if (refinement.rcond() < parameters.triangulationMinConditioning) {
    return TrackUpdateStatus::ILL_CONDITIONED;
  }

  const Eigen::Vector3d X = worldPoint(theta);
  // A non-finite point is never written: position keeps the two-view start.
  if (!X.allFinite()) return TrackUpdateStatus::ILL_CONDITIONED;
  point.position = X;
  if (X == anchor.center) return TrackUpdateStatus::AT_CAMERA_CENTER;
  if (input.computeJacobians) {
    pointDerivatives(workspace, anchor, theta, static_cast<int>(n), point);
    if (!jacobiansFinite(point)) {
      clearJacobians(point);
      return TrackUpdateStatus::ILL_CONDITIONED;
    }
  }
  if (behindAnyCamera(cameras, X)) return TrackUpdateStatus::BEHIND_CAMERA;
  if (debug != nullptr) debug->addTriangulatedPoint(toFloat(X));
  return TrackUpdateStatus::POINT_AVAILABLE;
}

}  // namespace odometry
