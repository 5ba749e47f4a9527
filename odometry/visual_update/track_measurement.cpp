#include "odometry/visual_update/track_measurement.h"

#include <algorithm>
#include <stdexcept>

#include "odometry/filter/ekf_state_layout.h"
#include "odometry/filter/sparse_products.h"

namespace odometry {

namespace {

int poseIndexOf(const ObservationRef &ref) { return ref.frameIndex - 1; }

// allFinite() of a matrix that keeps its entries contiguously, tested as one
// column.
template <typename Matrix>
bool everyEntryFinite(const Matrix &M) {
  return allFinite(M.data(), M.size(), M.size(), 1);
}

// Columns 0 .. width - 1 cover every state entry the track's rows touch.
int compactWidth(const TrackMeasurementInput &input, const EkfStateLayout &layout) {
  if (input.pointIndex >= 1) return input.pointIndex + 3;
  int width = 0;
  for (const ObservationRef &ref : *input.observationRefs) {
    const int pose = poseIndexOf(ref);
    width = std::max(
        {width, layout.posePositionIndex(pose) + 3, layout.poseOrientationIndex(pose) + 4});
  }
  return width;
}

// With `through` given, H receives only the direct terms and the point's
// part is kept in factors (through = dh/dX, pointJacobian = dX/d(state));
// without it that part is chained into H.
template <typename Jacobian, typename Through, typename PointJacobian, typename Prediction>
int predictInto(const TrackMeasurementInput &input, Jacobian &H, Through *through,
                PointJacobian &pointJacobian, Prediction &h, const EkfStateLayout &layout) {
  const TriangulatedPoint &point = *input.point;
  const std::vector<TrailCameraPose> &cameras = *input.cameraPoses;
  const std::vector<ObservationRef> &refs = *input.observationRefs;
  const Eigen::Index n = static_cast<Eigen::Index>(cameras.size());
  const bool dependsOnTrail = !point.positionJacobians.empty();
  const int shiftColumn = layout.sft;
  const bool withShift = input.withTimeShift && dependsOnTrail && shiftColumn >= 0;

  int width = input.compact ? compactWidth(input, layout) : input.stateSize;
  // A track seen only from the current pose would otherwise leave the
  // time-shift column outside a compact H.
  if (withShift) width = std::max(width, shiftColumn + 1);
  H.setZero(2 * n, width);
  h.setZero(2 * n);
  // Every column the rows touch must lie inside H.
  auto requireColumns = [width](int first, int count) {
    if (first < 0 || first + count > width) throw std::out_of_range("invalid vector subscript");
  };
  for (const ObservationRef &ref : refs) {
    requireColumns(layout.posePositionIndex(poseIndexOf(ref)), 3);
    requireColumns(layout.poseOrientationIndex(poseIndexOf(ref)), 4);
  }
  if (withShift) requireColumns(shiftColumn, 1);
  if (input.pointIndex > 0) requireColumns(input.pointIndex, 3);

  // The point's own dependence on the state, dX / d(state) over the first
  // `width` columns: through the trail poses of its observations and the
  // time shift, or directly when it is a block of the state.
  const bool factored = through != nullptr;
  const bool pointDependsOnState = dependsOnTrail || input.pointIndex > 0;
  if (factored) through->setZero(2 * n, pointDependsOnState ? 3 : 0);
  if (pointDependsOnState) {
    pointJacobian.setZero(3, width);
    if (dependsOnTrail) {
      for (Eigen::Index j = 0; j < n; ++j) {
        const std::size_t jj = static_cast<std::size_t>(j);
        const int pose = poseIndexOf(checkedAt(refs, jj));
        pointJacobian.template middleCols<3>(layout.posePositionIndex(pose)) +=
            checkedAt(point.positionJacobians, jj);
        pointJacobian.template middleCols<4>(layout.poseOrientationIndex(pose)) +=
            checkedAt(point.orientationJacobians, jj);
      }
    }
    if (withShift) pointJacobian.col(shiftColumn) += point.timeShiftJacobian;
    if (input.pointIndex > 0) pointJacobian.template middleCols<3>(input.pointIndex).setIdentity();
  }

  const Eigen::Vector3d &X = point.position;
  for (Eigen::Index i = 0; i < n; ++i) {
    const TrailCameraPose &camera = cameras[static_cast<std::size_t>(i)];
    const int pose = poseIndexOf(checkedAt(refs, static_cast<std::size_t>(i)));
    const int a = layout.posePositionIndex(pose);
    const int b = layout.poseOrientationIndex(pose);
    const Eigen::Matrix3d &M = camera.worldToCamera;

    const Eigen::Vector3d d = X - camera.center;
    const Eigen::Vector3d y = M * d;
    // Written so that a NaN depth fails as well.
    if (!(y.z() > 0.0)) return y.z() == 0.0 ? kPointInCameraPlane : kPointBehindCamera;
    h.template segment<2>(2 * i) = y.head<2>() / y.z();
    // Derivative of the projection (y_x / y_z, y_y / y_z).
    Eigen::Matrix<double, 2, 3> D;
    D << 1.0 / y.z(), 0.0, -y.x() / (y.z() * y.z()),  //
        0.0, 1.0 / y.z(), -y.y() / (y.z() * y.z());
    const Eigen::Matrix<double, 2, 3> DM = D * M;

    // The point moves the prediction through DM.
    if (pointDependsOnState) {
      if (factored) {
        through->template middleRows<2>(2 * i) = DM;
      } else {
        H.template middleRows<2>(2 * i).noalias() += DM * pointJacobian;
      }
    }
    // y = M (X - p) + M M^T t: the pose position enters through -M p, the
    // quaternion through M and through the centre's lever arm M^T t.
    H.template block<2, 3>(2 * i, a) -= DM;
    for (int k = 0; k < 4; ++k) {
      const Eigen::Matrix3d &G = camera.rotationDerivatives[k];
      H.template block<2, 1>(2 * i, b + k) +=
          D * (G * d + M * G.transpose() * camera.imuToCameraTranslation);
    }
    // The observation moves with the time shift as z + s v.
    if (withShift) {
      H.template block<2, 1>(2 * i, shiftColumn) -=
          checkedAt(*input.velocities, static_cast<std::size_t>(i));
    }
  }
  if (!everyEntryFinite(h) || !everyEntryFinite(H)) return kMeasurementNotFinite;
  // A point that does not move with the state has no derivative here: the
  // reused buffer still holds the previous track's, which must not decide.
  if (factored &&
      (!everyEntryFinite(*through) || (pointDependsOnState && !everyEntryFinite(pointJacobian)))) {
    return kMeasurementNotFinite;
  }
  return kMeasurementAvailable;
}

}  // namespace

int predictTrackMeasurement(const TrackMeasurementInput &input, Eigen::MatrixXd &H,
                            Eigen::VectorXd &h, const EkfStateLayout &layout) {
  Eigen::Matrix<double, 3, Eigen::Dynamic> pointJacobian;
  return predictInto(input, H, static_cast<Eigen::MatrixXd *>(nullptr), pointJacobian, h, layout);
}

namespace {

template <typename Prediction>
int predictFactored(const TrackMeasurementInput &input, FactoredJacobian &H, Prediction &h,
                    const EkfStateLayout &layout) {
  const int result = predictInto(input, H.direct, &H.through, H.inner, h, layout);
  if (H.through.cols() == 0) H.inner.resize(0, H.direct.cols());
  return result;
}

}  // namespace

int predictTrackMeasurement(const TrackMeasurementInput &input, FactoredJacobian &H,
                            Eigen::VectorXd &h, const EkfStateLayout &layout) {
  return predictFactored(input, H, h, layout);
}

int predictTrackMeasurement(const TrackMeasurementInput &input, FactoredJacobian &H,
                            util::GrowOnlyVector &h, const EkfStateLayout &layout) {
  return predictFactored(input, H, h, layout);
}

}  // namespace odometry
