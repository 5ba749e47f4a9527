/*
 * Evaluates three kinds of residual between two inertial states, each over the six parameter
 * blocks p₁, q₁, vb₁, p₂, q₂, vb₂. The single-sample IMU residual is written out directly, along
 * with the Jacobian of each requested block. The two affine factors share one path: evaluateAffine
 * has relativeState build the relative-state vector x, placed according to a StateLayout. When any
 * Jacobian is wanted, relativeState also builds ∂x with respect to all 32 stacked parameter
 * columns. evaluateAffine then applies linearMap and offset and cuts the product map·∂x into one
 * row-major Jacobian per block. Every evaluate returns true.
 */
#include "slam/optimization/inertial_residuals.h"

#include "slam/optimization/residual_support.h"
#include "slam/optimization/rotation_functions.h"

namespace slam {
namespace optimization {
namespace {

using Residual = ProblemAdapter::ResidualBlock;

// Sizes and column offsets of the six blocks in a stacked Jacobian.
constexpr std::array<int, 6> kBlockSizes = {3, 4, 9, 3, 4, 9};
// Offsets are running sums of kBlockSizes: 0, 3, 3+4=7, 7+9=16, 16+3=19, 19+4=23, and 23+9=32
// gives kStackedColumns.
constexpr std::array<int, 6> kBlockOffsets = {0, 3, 7, 16, 19, 23};
constexpr int kStackedColumns = 32;

// Where the entries of a relative-state vector start (-1: absent).
struct StateLayout {
  // Each field is the index of a segment's first entry in x; gravity spans 2 entries and every
  // other segment spans 3.
  int gravity;
  int rotation;
  int position;  // R₁ᵀ·(p₂ − p₁ − dt·v₁)
  int velocityChange;
  int velocity;
  int gyroscopeBias1;
  int accelerometerBias1;
  int gyroscopeBias2;
  int accelerometerBias2;
};

// With velocity absent, the segments fill 0–22 (2 + 7·3 = 23 entries), matching evaluateAffine<15,
// 23>.
constexpr StateLayout kImuBlockLayout = {0, 2, 5, 8, -1, 11, 14, 17, 20};
// Velocity sits at 8 here, giving 2 + 8·3 = 26 entries. This layout is evaluated with dt = 0, so
// the position segment becomes R₁ᵀ·(p₂ − p₁).
constexpr StateLayout kVioFactorLayout = {0, 11, 2, 5, 8, 14, 17, 20, 23};

// The relative-state vector x and its Jacobian with respect to the stacked
// blocks (columns as kBlockOffsets).
template <int N>
void relativeState(const StateLayout &layout, const std::array<double, 4> &referenceRotation,
                   const std::array<double, 6> &gravityProjection, double dt,
                   const double *const *parameters, Eigen::Matrix<double, N, 1> &x,
                   Eigen::Matrix<double, N, kStackedColumns> *jacobian) {
  const ConstVectorMap<3> p1(parameters[0]);
  const ConstVectorMap<4> q1(parameters[1]);
  const ConstVectorMap<9> vb1(parameters[2]);
  const ConstVectorMap<3> p2(parameters[3]);
  const ConstVectorMap<4> q2(parameters[4]);
  const ConstVectorMap<9> vb2(parameters[5]);

  std::array<Eigen::Matrix3d, 4> dR;
  // dR receives ∂R/∂q_k for the four quaternion components; their transposes give the q₁ columns
  // of every R₁ᵀ·v term.
  const Eigen::Matrix3d r1T = rotationAndDerivatives(q1, dR).transpose();
  // gravityProjection is read as a row-major 2×3 matrix.
  Eigen::Matrix<double, 2, 3> g;
  g << gravityProjection[0], gravityProjection[1], gravityProjection[2], gravityProjection[3],
      gravityProjection[4], gravityProjection[5];
  const Eigen::Vector3d down(0, 0, -1);
  const Eigen::Vector3d positionChange = p2 - p1 - dt * vb1.head<3>();
  const Eigen::Vector3d velocityChange = vb2.head<3>() - vb1.head<3>();
  const Eigen::Vector4d q1Inverse = conjugate(q1);
  Matrix34d dh;
  // dh receives ∂h/∂u (3×4), where u is the relative quaternion q₁⁻¹⊗q₂.
  const Eigen::Vector3d h =
      halfRotationError(quaternionProduct(q1Inverse, q2), vector<4>(referenceRotation), &dh);

  x.template segment<2>(layout.gravity) = g * (r1T * down);
  x.template segment<3>(layout.rotation) = h;
  x.template segment<3>(layout.position) = r1T * positionChange;
  x.template segment<3>(layout.velocityChange) = r1T * velocityChange;
  if (layout.velocity >= 0) x.template segment<3>(layout.velocity) = r1T * vb1.head<3>();
  x.template segment<3>(layout.gyroscopeBias1) = vb1.segment<3>(3);
  x.template segment<3>(layout.accelerometerBias1) = vb1.segment<3>(6);
  x.template segment<3>(layout.gyroscopeBias2) = vb2.segment<3>(3);
  x.template segment<3>(layout.accelerometerBias2) = vb2.segment<3>(6);
  // With no Jacobian requested, only x is filled.
  if (jacobian == nullptr) return;

  Eigen::Matrix<double, N, kStackedColumns> &j = *jacobian;
  // Only the nonzero blocks are written below, so every other entry (for example the p₁ and p₂
  // columns of the bias rows) must start at zero.
  j.setZero();
  const int q1Column = kBlockOffsets[1];
  const int vb1Column = kBlockOffsets[2];
  const int q2Column = kBlockOffsets[4];
  const int vb2Column = kBlockOffsets[5];
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  // The vectors multiplied by R₁ᵀ do not depend on q₁, so column k of ∂(R₁ᵀ·v)/∂q₁ is dR[k]ᵀ·v.
  for (int k = 0; k < 4; ++k) {
    const Eigen::Matrix3d dRT = dR[k].transpose();
    j.template block<2, 1>(layout.gravity, q1Column + k) = g * (dRT * down);
    j.template block<3, 1>(layout.position, q1Column + k) = dRT * positionChange;
    j.template block<3, 1>(layout.velocityChange, q1Column + k) = dRT * velocityChange;
    if (layout.velocity >= 0) {
      j.template block<3, 1>(layout.velocity, q1Column + k) = dRT * vb1.head<3>();
    }
  }
  // h depends on u = conj(q₁)⊗q₂ = M(q₂)·C·q₁ = L(conj(q₁))·q₂.
  j.template block<3, 4>(layout.rotation, q1Column) =
      dh * rightProductMatrix(q2) * conjugationMatrix();
  // By the same product, ∂u/∂q₂ = L(conj(q₁)), the left-product matrix.
  j.template block<3, 4>(layout.rotation, q2Column) = dh * leftProductMatrix(q1Inverse);
  j.template block<3, 3>(layout.position, kBlockOffsets[0]) = -r1T;
  j.template block<3, 3>(layout.position, kBlockOffsets[3]) = r1T;
  // This is the −dt·v₁ term; v₁ occupies the first three columns of vb₁.
  j.template block<3, 3>(layout.position, vb1Column) = -dt * r1T;
  j.template block<3, 3>(layout.velocityChange, vb1Column) = -r1T;
  j.template block<3, 3>(layout.velocityChange, vb2Column) = r1T;
  if (layout.velocity >= 0) j.template block<3, 3>(layout.velocity, vb1Column) = r1T;
  // The bias segments copy entries 3–5 (gyroscope) and 6–8 (accelerometer) of a
  // velocity-and-biases block, so their derivatives are identities at those column offsets.
  j.template block<3, 3>(layout.gyroscopeBias1, vb1Column + 3) = identity;
  j.template block<3, 3>(layout.accelerometerBias1, vb1Column + 6) = identity;
  j.template block<3, 3>(layout.gyroscopeBias2, vb2Column + 3) = identity;
  j.template block<3, 3>(layout.accelerometerBias2, vb2Column + 6) = identity;
}

// residuals = linearMap·x + offset, Jacobians linearMap·∂x.
template <int R, int N>
bool evaluateAffine(const StateLayout &layout, const double *linearMap, const double *offset,
                    const std::array<double, 4> &referenceRotation,
                    const std::array<double, 6> &gravityProjection, double dt,
                    const double *const *parameters, double *residuals, double **jacobians) {
  const Eigen::Map<const Eigen::Matrix<double, R, N>> map(linearMap);
  Eigen::Matrix<double, N, 1> x;
  bool anyJacobian = false;
  // Either the jacobians array or any of its entries may be null; ∂x is computed only when at
  // least one block is wanted.
  for (int i = 0; jacobians != nullptr && i < 6; ++i) anyJacobian |= jacobians[i] != nullptr;
  Eigen::Matrix<double, N, kStackedColumns> stateJacobian;
  relativeState<N>(layout, referenceRotation, gravityProjection, dt, parameters, x,
                   anyJacobian ? &stateJacobian : nullptr);
  Eigen::Map<Eigen::Matrix<double, R, 1>> out(residuals);
  out = map * x + ConstVectorMap<R>(offset);
  if (!anyJacobian) return true;
  // Gives an R×32 matrix. For example, the ImuBlock's vb₁ Jacobian is its 15×9 slice at columns
  // 7–15.
  const Eigen::Matrix<double, R, kStackedColumns> stacked = map * stateJacobian;
  for (int i = 0; i < 6; ++i) {
    if (jacobians[i] == nullptr) continue;
    // Each block's output is written row-major as R rows by kBlockSizes[i] columns.
    Eigen::Map<Eigen::Matrix<double, R, Eigen::Dynamic, Eigen::RowMajor>>(
        jacobians[i], R, kBlockSizes[i]) = stacked.middleCols(kBlockOffsets[i], kBlockSizes[i]);
  }
  return true;
}

}  // namespace

bool evaluate(const Residual::ImuFactor &block, const ProblemAdapter::NoiseParameters &noise,
              const double *const *parameters, double *residuals, double **jacobians) {
  const ConstVectorMap<3> p1(parameters[0]);
  const ConstVectorMap<4> q1(parameters[1]);
  const ConstVectorMap<9> vb1(parameters[2]);
  const ConstVectorMap<3> p2(parameters[3]);
  const ConstVectorMap<4> q2(parameters[4]);
  const ConstVectorMap<9> vb2(parameters[5]);
  const double dt = block.dt;
  // Because dt divides the weights and the velocity difference, block.dt must be nonzero.
  const double positionWeight = noise.positionWeight / dt;
  const double velocityWeight = noise.velocityWeight;
  const double rotationWeight = noise.rotationWeight / dt;
  const double accelerometerBiasWeight = 1.0 / noise.accelerometerBiasNoise;
  const double gyroscopeBiasWeight = 1.0 / noise.gyroscopeBiasNoise;

  // R(q₂) is differentiated only when q₂'s Jacobian is requested; otherwise only the rotation
  // itself is built.
  const bool wantsQ2 = jacobianWanted(jacobians, 4);
  std::array<Eigen::Matrix3d, 4> dR2;
  const Eigen::Matrix3d r2 = wantsQ2 ? rotationAndDerivatives(q2, dR2) : rotation(q2);
  const Eigen::Vector3d specificForce = widenVector<3>(block.accelerometer) - vb1.segment<3>(6);
  const Eigen::Vector3d worldAcceleration =
      r2 * specificForce - Eigen::Vector3d(0, 0, static_cast<double>(noise.gravity));
  const Eigen::Vector4d q1Inverse = conjugate(q1);
  Matrix34d dLog;
  // dLog feeds the rotation rows of both the q₁ and q₂ Jacobians, so it is needed when either is
  // requested.
  const bool wantsRotation = jacobianWanted(jacobians, 1) || wantsQ2;
  const Eigen::Vector3d rotationVector =
      quaternionLog(quaternionProduct(q1Inverse, q2), wantsRotation ? &dLog : nullptr);

  Eigen::Map<Eigen::Matrix<double, 15, 1>> r(residuals);
  r.segment<3>(0) = positionWeight * (p2 - p1 - dt * vb1.head<3>());
  r.segment<3>(3) = velocityWeight * ((vb2.head<3>() - vb1.head<3>()) / dt - worldAcceleration);
  r.segment<3>(6) = rotationWeight *
                    (rotationVector - (widenVector<3>(block.gyroscope) - vb1.segment<3>(3)) * dt);
  r.segment<3>(9) = accelerometerBiasWeight * (vb2.segment<3>(6) - vb1.segment<3>(6));
  r.segment<3>(12) = gyroscopeBiasWeight * (vb2.segment<3>(3) - vb1.segment<3>(3));
  // With no Jacobian array, only the 15 residuals are written.
  if (jacobians == nullptr) return true;

  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  if (jacobians[0] != nullptr) {
    JacobianMap<15, 3> j(jacobians[0]);
    j.setZero();
    j.block<3, 3>(0, 0) = -positionWeight * identity;
  }
  if (jacobians[1] != nullptr) {
    JacobianMap<15, 4> j(jacobians[1]);
    j.setZero();
    // Uses the same chain as relativeState: u = conj(q₁)⊗q₂ = M(q₂)·C·q₁.
    j.block<3, 4>(6, 0) = rotationWeight * dLog * rightProductMatrix(q2) * conjugationMatrix();
  }
  if (jacobians[2] != nullptr) {
    JacobianMap<15, 9> j(jacobians[2]);
    j.setZero();
    j.block<3, 3>(0, 0) = -positionWeight * dt * identity;
    // The velocity residual holds −v₁/dt, and its −a_w term holds −R₂·(a − b_a1), which gives
    // +velocityWeight·R₂ on the b_a1 columns.
    j.block<3, 3>(3, 0) = -velocityWeight / dt * identity;
    j.block<3, 3>(3, 6) = velocityWeight * r2;
    // The rotation residual subtracts (ω − b_g1)·dt, so b_g1 enters with +dt.
    j.block<3, 3>(6, 3) = rotationWeight * dt * identity;
    j.block<3, 3>(9, 6) = -accelerometerBiasWeight * identity;
    j.block<3, 3>(12, 3) = -gyroscopeBiasWeight * identity;
  }
  if (jacobians[3] != nullptr) {
    JacobianMap<15, 3> j(jacobians[3]);
    j.setZero();
    j.block<3, 3>(0, 0) = positionWeight * identity;
  }
  if (wantsQ2) {
    JacobianMap<15, 4> j(jacobians[4]);
    j.setZero();
    // a_w depends on q₂ only through R₂, and the residual subtracts it, so column k is
    // −velocityWeight·dR₂[k]·(a − b_a1).
    for (int k = 0; k < 4; ++k) j.block<3, 1>(3, k) = -velocityWeight * (dR2[k] * specificForce);
    j.block<3, 4>(6, 0) = rotationWeight * dLog * leftProductMatrix(q1Inverse);
  }
  if (jacobians[5] != nullptr) {
    JacobianMap<15, 9> j(jacobians[5]);
    j.setZero();
    j.block<3, 3>(3, 0) = velocityWeight / dt * identity;
    j.block<3, 3>(9, 6) = accelerometerBiasWeight * identity;
    j.block<3, 3>(12, 3) = gyroscopeBiasWeight * identity;
  }
  return true;
}

bool evaluate(const ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block,
              const double *const *parameters, double *residuals, double **jacobians) {
  // Fifteen residuals from the 23-entry ImuBlock state, using the block's own dt.
  return evaluateAffine<15, 23>(kImuBlockLayout, block.linearMap.data(), block.offset.data(),
                                block.referenceRotation, block.gravityProjection, block.dt,
                                parameters, residuals, jacobians);
}

bool evaluate(const Residual::VioFactor &block, const double *const *parameters, double *residuals,
              double **jacobians) {
  // A square 26×26 map over the VioFactor state.
  return evaluateAffine<26, 26>(kVioFactorLayout, block.linearMap.data(), block.offset.data(),
                                block.referenceRotation, block.gravityProjection, 0.0, parameters,
                                residuals, jacobians);
}

}  // namespace optimization
}  // namespace slam
