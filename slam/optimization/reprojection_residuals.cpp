/*
 * Evaluates the reprojection residuals and their analytic Jacobians for the solver. The two
 * projection paths share transformPoint, which carries the map point through the key-frame pose
 * and the camera extrinsic into the camera frame. They also share writeGeometricJacobians, which
 * chains a 2×3 derivative G through both rotations to the five geometric blocks. The
 * variable-camera path puts the supplied projection's point Jacobian into G and writes the
 * intrinsics block itself. The depth path turns its record into DepthReprojectionConstants,
 * evaluates from those, and runs an AVX2 kernel for the Jacobian products on x86-64 builds whose
 * Eigen uses SSE2 without AVX or FMA.
 */
#include "slam/optimization/reprojection_residuals.h"

#include "slam/optimization/depth_jacobian_avx2.h"
#include "slam/optimization/residual_support.h"
#include "slam/optimization/rotation_functions.h"

namespace slam {
namespace optimization {
namespace {

using Residual = ProblemAdapter::ResidualBlock;
using Matrix23d = Eigen::Matrix<double, 2, 3>;

// The point in the body and camera frames, with the rotations and the two
// orientations (whose derivatives are formed only for a wanted Jacobian).
struct CameraPoint {
  Eigen::Vector4d keyFrameOrientation;
  Eigen::Vector4d cameraOrientation;
  Eigen::Vector3d difference;  // X − p
  Eigen::Vector3d body;        // y_b = R(q)ᵀ·(X − p)
  Eigen::Vector3d camera;      // y = R(r)·y_b + c
  Eigen::Matrix3d keyFrameRotation;
  Eigen::Matrix3d cameraRotation;
};

// Parameter order is key-frame position, key-frame orientation, map point, camera position, camera
// orientation. The quaternions are copied into `out` so that writeGeometricJacobians can form
// their derivatives later, and only when it is asked to.
void transformPoint(const double *const *parameters, CameraPoint &out) {
  const ConstVectorMap<3> position(parameters[0]);
  const ConstVectorMap<3> point(parameters[2]);
  const ConstVectorMap<3> cameraPosition(parameters[3]);
  out.keyFrameOrientation = ConstVectorMap<4>(parameters[1]);
  out.cameraOrientation = ConstVectorMap<4>(parameters[4]);
  out.keyFrameRotation = rotation(out.keyFrameOrientation);
  out.cameraRotation = rotation(out.cameraOrientation);
  out.difference = point - position;
  out.body = out.keyFrameRotation.transpose() * out.difference;
  out.camera = out.cameraRotation * out.body + cameraPosition;
}

// Jacobians of the five geometric blocks, given G = W·J_π·∂n/∂y (2×3).
void writeGeometricJacobians(const CameraPoint &p, const Matrix23d &g, double **jacobians) {
  // G·R(r) is the derivative with respect to y_b, which the map point, key-frame position and
  // key-frame orientation blocks all share.
  const Matrix23d gr = g * p.cameraRotation;
  if (jacobians[0] != nullptr || jacobians[2] != nullptr) {
    // y_b depends on X and p only through X − p, so the point and position Jacobians are one
    // matrix with opposite signs. It is formed once when either block is wanted.
    const Matrix23d dPoint = gr * p.keyFrameRotation.transpose();
    if (jacobians[0] != nullptr) jacobianBlock<2, 3>(jacobians[0]) = -dPoint;
    if (jacobians[2] != nullptr) jacobianBlock<2, 3>(jacobians[2]) = dPoint;
  }
  if (jacobians[1] != nullptr) {
    // Derivative of R(q)ᵀ·(X − p) with respect to the four quaternion components, chained through
    // gr.
    jacobianBlock<2, 4>(jacobians[1]) =
        gr * transposedRotationDerivativesTimes(p.keyFrameOrientation, p.difference);
  }
  // The camera position is added to y, so its Jacobian is G itself.
  if (jacobians[3] != nullptr) jacobianBlock<2, 3>(jacobians[3]) = g;
  if (jacobians[4] != nullptr) {
    // The camera orientation acts on y_b directly, so G chains with the derivative of R(r)·y_b and
    // not with gr.
    jacobianBlock<2, 4>(jacobians[4]) = g * rotationDerivativesTimes(p.cameraOrientation, p.body);
  }
}

// ∂n/∂y for n = (y₁/y₃, y₂/y₃).
Matrix23d normalizationJacobian(const Eigen::Vector3d &y, const Eigen::Vector2d &n) {
  // For y = (0.3, −0.2, 2), n = (0.15, −0.1), so the rows are (0.5, 0, −0.075) and (0, 0.5, 0.05).
  Matrix23d d;
  d << 1, 0, -n(0), 0, 1, -n(1);
  return d / y(2);
}

bool anyWanted(double **jacobians, int count) {
  // A null array means residuals only. `count` limits the scan to the geometric blocks, so an
  // intrinsics pointer in slot 5 does not trigger them.
  if (jacobians == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    if (jacobians[i] != nullptr) return true;
  }
  return false;
}

}  // namespace

bool evaluate(const Residual::ReprojectionError &block, const double *const *parameters,
              double *residuals, double **jacobians) {
  CameraPoint p;
  transformPoint(parameters, p);
  // No depth test: y₃ ≤ 0 still divides, and y₃ = 0 gives infinities.
  const Eigen::Vector2d n = p.camera.head<2>() / p.camera(2);
  const Eigen::Matrix2d w = widen<2, 2>(block.sqrtInformation);
  residualVector<2>(residuals) = w * (n - widenVector<2>(block.observation));
  if (anyWanted(jacobians, 5)) {
    writeGeometricJacobians(p, w * normalizationJacobian(p.camera, n), jacobians);
  }
  return true;
}

bool evaluateWithCamera(const std::array<float, 2> &observation,
                        const std::array<float, 4> &sqrtInformation, int intrinsicCount,
                        const CameraProjectionFunction &projection, const double *const *parameters,
                        double *residuals, double **jacobians) {
  CameraPoint p;
  transformPoint(parameters, p);
  const Eigen::Vector2d n = p.camera.head<2>() / p.camera(2);

  const bool geometric = anyWanted(jacobians, 5);
  // Decides whether the projection has to produce its intrinsics derivative and whether that block
  // gets written.
  const bool intrinsic = jacobianWanted(jacobians, 5);
  Eigen::Vector2d measurement;
  Eigen::Matrix2d pointJacobian;  // column-major, as the projection writes it
  Eigen::Matrix<double, 2, 4> intrinsicsJacobian;
  // The projection fills the point Jacobian only when some Jacobian is needed, and the intrinsics
  // Jacobian only for the sixth block; nullptr tells it to skip. A false return fails the
  // evaluation before any residual is written.
  if (!projection(n.data(), parameters[5], measurement.data(),
                  geometric || intrinsic ? pointJacobian.data() : nullptr,
                  intrinsic ? intrinsicsJacobian.data() : nullptr)) {
    return false;
  }
  const Eigen::Matrix2d w = widen<2, 2>(sqrtInformation);
  residualVector<2>(residuals) = w * (measurement - widenVector<2>(observation));
  if (geometric) {
    // The chain is W · ∂f/∂n · ∂n/∂y, and it goes through the same block writer as the plain
    // residual.
    writeGeometricJacobians(p, w * pointJacobian * normalizationJacobian(p.camera, n), jacobians);
  }
  if (intrinsic) {
    // The solver's block is row-major 2×intrinsicCount. A 3-intrinsic projection writes a
    // column-major 2×3 into the first six doubles, which are exactly leftCols(3) of the 2×4
    // buffer.
    Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>> j(jacobians[5], 2,
                                                                            intrinsicCount);
    j = w * intrinsicsJacobian.leftCols(intrinsicCount);
  }
  return true;
}

DepthReprojectionConstants depthReprojectionConstants(
    const Residual::ReprojectionErrorWithDepth &block) {
  DepthReprojectionConstants constants;
  constants.rayRotation = widen<3, 3>(block.rayRotation);
  constants.sqrtInformation = widen<3, 3>(block.sqrtInformation);
  constants.extrinsicRotation = rotation(vector<4>(block.extrinsicOrientation));
  constants.extrinsicPosition = vector<3>(block.extrinsicPosition);
  constants.inverseDepth = block.inverseDepth;
  // Row-major copies are kept for the AVX2 kernel and made here once, not on every evaluation.
  constants.rayRotationRows = constants.rayRotation;
  constants.sqrtInformationRows = constants.sqrtInformation;
  constants.extrinsicRotationRows = constants.extrinsicRotation;
  return constants;
}

bool evaluate(const Residual::ReprojectionErrorWithDepth &block, const double *const *parameters,
              double *residuals, double **jacobians) {
  // Rebuilds the constants on every call; ReprojectionErrorWithDepthTerm keeps them instead.
  return evaluate(depthReprojectionConstants(block), parameters, residuals, jacobians);
}

bool evaluate(const DepthReprojectionConstants &constants, const double *const *parameters,
              double *residuals, double **jacobians, bool vectorJacobian) {
  const ConstVectorMap<3> position(parameters[0]);
  const ConstVectorMap<4> orientation(parameters[1]);
  const ConstVectorMap<3> point(parameters[2]);
  const Eigen::Matrix3d r = rotation(orientation);
  const Eigen::Matrix3d &extrinsicRotation = constants.extrinsicRotation;
  const Eigen::Matrix3d &a = constants.rayRotation;
  const Eigen::Matrix3d &w = constants.sqrtInformation;

  const Eigen::Vector3d difference = point - position;
  const Eigen::Vector3d y =
      extrinsicRotation * (r.transpose() * difference) + constants.extrinsicPosition;
  const Eigen::Vector3d z = a * y;
  // The single-precision constant, compared so that a NaN depth also clamps.
  constexpr double kMinDepth = 0.001f;
  // Written as a negated comparison so that a NaN z₃ also takes the clamp. For example, z₃ = −1
  // gives the depth double(0.001f) ≈ 0.0010000000475 and an inverse of about 999.99995.
  const bool clamped = !(z(2) > kMinDepth);
  const double depth = clamped ? kMinDepth : z(2);
  // These quotients are reused for the Jacobian, so residual and derivative come from the same
  // bits.
  const double n0 = z(0) / depth, n1 = z(1) / depth, inverse = 1 / depth;
  residualVector<3>(residuals) = w * Eigen::Vector3d(n0, n1, inverse - constants.inverseDepth);
  if (!anyWanted(jacobians, 3)) return true;

  // ∂(z₁/d, z₂/d, 1/d)/∂z: the diagonal 1/d and, unclamped (d = z₃), the
  // third column (−z₁/z₃, −z₂/z₃, −1/z₃)/z₃ from the residual's quotients. A
  // quotient's sign flips with its numerator's, so these are the bits of
  // dividing the negated numerators; the zeros stay exact zeros.
  Eigen::Matrix3d e = Eigen::Matrix3d::Zero();
  e(0, 0) = e(1, 1) = inverse;
  if (!clamped) {
    // −n0/z₃ equals −(z₁/z₃)/z₃ bit for bit, because negation is exact.
    e(0, 2) = -n0 / z(2);
    e(1, 2) = -n1 / z(2);
    e(2, 2) = -inverse / z(2);
  }
  // The kernel keeps the addition order of Eigen's SSE2 products; a build
  // whose Eigen vectorises otherwise keeps to its own products.
#if defined(__x86_64__) && defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX) && \
    !defined(EIGEN_VECTORIZE_FMA)
  if (vectorJacobian && depthJacobianAvx2Available()) {
    const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> eRows = e;
    // `d` is filled only when the orientation Jacobian is requested.
    Eigen::Matrix<double, 3, 4, Eigen::RowMajor> d;
    if (jacobians[1] != nullptr) d = transposedRotationDerivativesTimes(orientation, difference);
    depthJacobiansAvx2(constants.sqrtInformationRows.data(), eRows.data(),
                       constants.rayRotationRows.data(), constants.extrinsicRotationRows.data(),
                       r.data(), d.data(), jacobians[0], jacobians[1], jacobians[2]);
    // Returns here so the scalar products below do not write the blocks again.
    return true;
  }
#endif
  // Chain from the residual through z = A·y to y_b: W·E·A·R_extrinsic.
  const Eigen::Matrix3d g = w * e * a * extrinsicRotation;
  if (jacobians[0] != nullptr || jacobians[2] != nullptr) {
    // As in writeGeometricJacobians: the point and key-frame position Jacobians differ only in
    // sign.
    const Eigen::Matrix3d dPoint = g * r.transpose();
    if (jacobians[0] != nullptr) jacobianBlock<3, 3>(jacobians[0]) = -dPoint;
    if (jacobians[2] != nullptr) jacobianBlock<3, 3>(jacobians[2]) = dPoint;
  }
  if (jacobians[1] != nullptr) {
    jacobianBlock<3, 4>(jacobians[1]) =
        g * transposedRotationDerivativesTimes(orientation, difference);
  }
  return true;
}

}  // namespace optimization
}  // namespace slam
