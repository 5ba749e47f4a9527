// The residual blocks of the map optimisation: every analytic Jacobian
// against central differences, and the special values each block must give.

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "slam/optimization/ceres_error_terms.h"
#include "slam/optimization/residual_support.h"
#include "slam/optimization/rotation_functions.h"
#include "testing/finite_difference.h"

namespace slam {
namespace optimization {
namespace {

using Residual = ProblemAdapter::ResidualBlock;
using Noise = ProblemAdapter::NoiseParameters;

// ---------------------------------------------------------------------------
// Random inputs.

class Random {
 public:
  // The seed fixes the inputs, so every run of a test sees the same draws.
  explicit Random(unsigned seed) : engine(seed) {}
  double normal() { return normalDistribution(engine); }
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine);
  }
  Eigen::VectorXd vector(int n, double scale = 1) {
    Eigen::VectorXd v(n);
    for (int i = 0; i < n; ++i) v(i) = scale * normal();
    return v;
  }
  // Normalising four independent normals gives a unit quaternion with w stored last, as the
  // identity (0, 0, 0, 1) in the rest test shows.
  Eigen::Vector4d quaternion() { return Eigen::Vector4d(vector(4)).normalized(); }
  template <std::size_t N>
  std::array<float, N> floats(double scale = 1) {
    std::array<float, N> values;
    // Scaled normals rounded to float, as the residual records store them.
    for (float &v : values) v = static_cast<float>(scale * normal());
    return values;
  }
  // An upper-triangular square-root information matrix with a dominant
  // diagonal, as weightFactor produces.
  template <int N>
  std::array<float, N * N> sqrtInformation() {
    // Zero-initialised so the lower triangle stays zero. The column-major index i + N·j with i ≤ j
    // fills only the upper triangle; for N = 2 that is w[0], w[2] and w[3], and w[1] stays 0.
    // Diagonals in [1, 3] keep the matrix invertible.
    std::array<float, N * N> w{};
    for (int j = 0; j < N; ++j) {
      for (int i = 0; i <= j; ++i) {
        w[i + N * j] = static_cast<float>(i == j ? uniform(1, 3) : 0.3 * normal());
      }
    }
    return w;
  }

 private:
  std::mt19937 engine;
  std::normal_distribution<double> normalDistribution;
};

template <std::size_t N>
std::array<double, N> toArray(const Eigen::VectorXd &v) {
  std::array<double, N> a;
  // Copies the first N entries; v must hold at least N.
  for (std::size_t i = 0; i < N; ++i) a[i] = v(static_cast<Eigen::Index>(i));
  return a;
}

std::array<float, 9> rotationFloats(const Eigen::Vector4d &q) {
  // The rotation is rounded to float and written column-major into nine values, the layout the
  // depth record's rayRotation uses.
  const Eigen::Matrix3f r = rotation(q).cast<float>();
  std::array<float, 9> a;
  Eigen::Map<Eigen::Matrix3f>(a.data()) = r;
  return a;
}

Noise defaultNoise() { return Noise::fromParameters(odometry::Parameters()); }

// ---------------------------------------------------------------------------
// The harness: residuals with and without Jacobians agree, and every block's
// Jacobian, requested alone or with the others, matches central differences.

using Blocks = std::vector<Eigen::VectorXd>;

// Passing nullptr for the Jacobians requests residuals only; a failed evaluation is reported
// through EXPECT but the residuals are still returned.
Eigen::VectorXd evaluateResiduals(const ceres::CostFunction &cost, const Blocks &blocks) {
  std::vector<const double *> pointers;
  for (const Eigen::VectorXd &b : blocks) pointers.push_back(b.data());
  Eigen::VectorXd residuals(cost.num_residuals());
  EXPECT_TRUE(cost.Evaluate(pointers.data(), residuals.data(), nullptr));
  return residuals;
}

void expectJacobiansMatchDifferences(const std::string &name, const ceres::CostFunction &cost,
                                     const Blocks &blocks, double tolerance = 1e-6) {
  SCOPED_TRACE(name);
  const std::vector<int32_t> &sizes = cost.parameter_block_sizes();
  // ASSERT returns from the harness when the block count or a block size disagrees with what the
  // cost function declares, since the pointers would then be misread.
  ASSERT_EQ(sizes.size(), blocks.size());
  const int m = cost.num_residuals();
  std::vector<const double *> pointers;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    ASSERT_EQ(blocks[b].size(), sizes[b]);
    pointers.push_back(blocks[b].data());
  }
  std::vector<Eigen::VectorXd> storage;
  std::vector<double *> jacobians;
  // Every Jacobian entry starts at 1e300, so an entry the cost function forgets to write stays
  // huge and fails the comparison below.
  for (int size : sizes) storage.emplace_back(Eigen::VectorXd::Constant(m * size, 1e300));
  for (Eigen::VectorXd &s : storage) jacobians.push_back(s.data());
  Eigen::VectorXd residuals(m);
  ASSERT_TRUE(cost.Evaluate(pointers.data(), residuals.data(), jacobians.data()));
  // Residuals computed alongside Jacobians must equal residuals computed alone. isApprox is
  // relative and fails on an exactly zero vector, hence the absolute isZero alternative.
  EXPECT_TRUE(residuals.isApprox(evaluateResiduals(cost, blocks)) || residuals.isZero(1e-12));

  for (std::size_t b = 0; b < blocks.size(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    // The solver's Jacobian layout is row-major, m rows by the block size.
    const Eigen::MatrixXd analytic =
        Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            storage[b].data(), m, sizes[b]);
    // Only block b moves; the other blocks stay at their base values, so the difference isolates
    // that block's columns.
    const auto f = [&](const Eigen::VectorXd &x) {
      Blocks moved = blocks;
      moved[b] = x;
      return evaluateResiduals(cost, moved);
    };
    // Central differences with a step of 1e-6 on every coordinate of block b.
    const Eigen::MatrixXd numeric = ::testing_support::numericJacobian(f, blocks[b], 1e-6);
    // Each row against its own scale, so that a large residual elsewhere
    // cannot hide a wrong small entry.
    for (int i = 0; i < m; ++i) {
      // The allowed error scales with the row: if the largest analytic entry in a row is 250, a
      // deviation up to 2.5e-4 passes, while a row of small entries is held to 1e-6.
      const double scale =
          std::max({1.0, analytic.row(i).cwiseAbs().maxCoeff(), std::abs(residuals(i))});
      EXPECT_LE((analytic.row(i) - numeric.row(i)).cwiseAbs().maxCoeff(), tolerance * scale)
          << "row " << i << "\nanalytic\n"
          << analytic << "\nnumeric\n"
          << numeric;
    }

    // The same block requested alone.
    std::vector<double *> only(blocks.size(), nullptr);
    // Only block b's pointer is set and the others are null. This exercises the branches that skip
    // unwanted blocks, which must still write the same values.
    Eigen::VectorXd alone(m * sizes[b]);
    only[b] = alone.data();
    ASSERT_TRUE(cost.Evaluate(pointers.data(), residuals.data(), only.data()));
    EXPECT_TRUE(alone.isApprox(storage[b]) || (alone - storage[b]).isZero(1e-12));
  }
}

// Pinhole (fx, fy, cx, cy) and BAL (f, k1, k2) projections with Jacobians,
// as the camera models supply them.
bool pinholeProjection(const double *n, const double *k, double *out, double *dPoint,
                       double *dIntrinsics) {
  // Pinhole: u = fx·n₁ + cx and v = fy·n₂ + cy. The point Jacobian is diag(fx, fy), written
  // column-major as evaluateWithCamera reads it.
  out[0] = k[0] * n[0] + k[2];
  out[1] = k[1] * n[1] + k[3];
  if (dPoint != nullptr) {
    Eigen::Map<Eigen::Matrix2d>(dPoint) << k[0], 0, 0, k[1];
  }
  if (dIntrinsics != nullptr) {
    // The comma initializer fills row by row, giving rows (n₁, 0, 1, 0) and (0, n₂, 0, 1) for (fx,
    // fy, cx, cy). The map stores them column-major.
    Eigen::Map<Eigen::Matrix<double, 2, 4>>(dIntrinsics) << n[0], 0, 1, 0, 0, n[1], 0, 1;
  }
  return true;
}

bool balProjection(const double *n, const double *k, double *out, double *dPoint,
                   double *dIntrinsics) {
  // BAL: the radial factor is d = 1 + k1·r² + k2·r⁴ and out = f·d·n.
  const double r2 = n[0] * n[0] + n[1] * n[1];
  const double d = 1 + k[1] * r2 + k[2] * r2 * r2;
  out[0] = k[0] * d * n[0];
  out[1] = k[0] * d * n[1];
  if (dPoint != nullptr) {
    // gx = ∂d/∂n₁ and gy = ∂d/∂n₂. The product rule then gives ∂(f·d·n₁)/∂n₁ = f·(n₁·gx + d).
    const double gx = (2 * k[1] + 4 * k[2] * r2) * n[0];
    const double gy = (2 * k[1] + 4 * k[2] * r2) * n[1];
    Eigen::Map<Eigen::Matrix2d>(dPoint) << k[0] * (n[0] * gx + d), k[0] * n[0] * gy,
        k[0] * n[1] * gx, k[0] * (n[1] * gy + d);
  }
  if (dIntrinsics != nullptr) {
    // A 2×3 map over the same 2×4 buffer, so the three columns land where leftCols(3) reads them.
    Eigen::Map<Eigen::Matrix<double, 2, 3>>(dIntrinsics) << d * n[0], k[0] * r2 * n[0],
        k[0] * r2 * r2 * n[0], d * n[1], k[0] * r2 * n[1], k[0] * r2 * r2 * n[1];
  }
  return true;
}

// A key-frame pose, camera extrinsic and map point with the point at the
// given camera-frame position.
struct ProjectionSetup {
  Eigen::VectorXd position, orientation, point, cameraPosition, cameraOrientation;
};

// Inverts the point transform: body = R(r)ᵀ·(inCamera − c) and X = p + R(q)·body. The residual's
// forward transform therefore returns inCamera up to rounding.
ProjectionSetup projectionSetup(Random &random, const Eigen::Vector3d &inCamera) {
  ProjectionSetup s;
  s.position = random.vector(3, 2);
  s.orientation = random.quaternion();
  // A camera offset of scale 0.1 against a key-frame position of scale 2.
  s.cameraPosition = random.vector(3, 0.1);
  s.cameraOrientation = random.quaternion();
  const Eigen::Vector3d body =
      rotation(s.cameraOrientation).transpose() * (inCamera - Eigen::Vector3d(s.cameraPosition));
  s.point = Eigen::Vector3d(s.position) + rotation(s.orientation) * body;
  return s;
}

// ---------------------------------------------------------------------------

TEST(ResidualJacobianTest, EveryBlockMatchesCentralDifferences) {
  const Noise noise = defaultNoise();
  const CameraProjectionFunction pinhole = pinholeProjection;
  const CameraProjectionFunction bal = balProjection;
  // Five seeds, each drawing fresh records and blocks for every residual type.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    Random random(seed);
    // Each call draws a new position and quaternion, so different residuals never share a pose.
    const auto pose = [&] { return Blocks{random.vector(3, 2), random.quaternion()}; };

    Residual::AbsolutePositionPrior absolute;
    absolute.position = toArray<3>(random.vector(3));
    absolute.offset = random.floats<3>(0.5);
    absolute.sqrtInformation = random.sqrtInformation<3>();
    expectJacobiansMatchDifferences(
        "AbsolutePositionPrior",
        GenericCeresErrorTerm<Residual::AbsolutePositionPrior, 3, 4>(absolute), pose());

    Residual::GravityPrior gravity;
    gravity.projection = random.floats<6>();
    gravity.direction = {0, 0, 1};
    gravity.sqrtInformation = random.sqrtInformation<2>();
    expectJacobiansMatchDifferences("GravityPrior",
                                    GenericCeresErrorTerm<Residual::GravityPrior, 4>(gravity),
                                    {random.quaternion()});

    Residual::GaugeFixConstraint gauge;
    const Eigen::Vector4f reference = random.quaternion().cast<float>();
    gauge.orientation = {reference(0), reference(1), reference(2), reference(3)};
    expectJacobiansMatchDifferences(
        "GaugeFixConstraint",
        GenericCeresErrorTermWithNoiseParameters<Residual::GaugeFixConstraint, 4>(gauge, &noise),
        {random.quaternion()});

    Residual::PosePrior prior;
    prior.position = toArray<3>(random.vector(3));
    prior.orientation = toArray<4>(random.quaternion());
    prior.sqrtInformation = random.sqrtInformation<6>();
    expectJacobiansMatchDifferences(
        "PosePrior", GenericCeresErrorTerm<Residual::PosePrior, 3, 4>(prior), pose());

    Residual::PoseGraphConstraint graph;
    graph.relativePosition = toArray<3>(random.vector(3));
    graph.relativeOrientation = toArray<4>(random.quaternion());
    graph.sqrtInformation = random.sqrtInformation<6>();
    // Two independent poses make the four blocks A position, A orientation, B position, B
    // orientation.
    Blocks twoPoses = pose();
    for (const Eigen::VectorXd &b : pose()) twoPoses.push_back(b);
    expectJacobiansMatchDifferences(
        "PoseGraphConstraint",
        GenericCeresErrorTerm<Residual::PoseGraphConstraint, 3, 4, 3, 4>(graph), twoPoses);

    Residual::RobustPoseGraphConstraint robust;
    robust.relativePosition = graph.relativePosition;
    robust.relativeOrientation = graph.relativeOrientation;
    robust.sqrtInformation = graph.sqrtInformation;
    robust.switchOffWeight = 31.6f;
    Blocks withWeight = twoPoses;
    // The switch variable is drawn from (0.1, 0.9), away from both ends of that range.
    withWeight.push_back(Eigen::VectorXd::Constant(1, random.uniform(0.1, 0.9)));
    expectJacobiansMatchDifferences(
        "RobustPoseGraphConstraint",
        GenericCeresErrorTerm<Residual::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>(robust),
        withWeight);

    // A camera-frame depth of 2 to 5 keeps the point in front and well away from y₃ = 0.
    const ProjectionSetup s = projectionSetup(
        random, Eigen::Vector3d(random.normal(), random.normal(), random.uniform(2, 5)));
    const Blocks projectionBlocks = {s.position, s.orientation, s.point, s.cameraPosition,
                                     s.cameraOrientation};
    Residual::ReprojectionError reprojection;
    reprojection.observation = random.floats<2>(0.3);
    reprojection.sqrtInformation = random.sqrtInformation<2>();
    expectJacobiansMatchDifferences(
        "ReprojectionError",
        GenericCeresErrorTerm<Residual::ReprojectionError, 3, 4, 3, 3, 4>(reprojection),
        projectionBlocks);

    Residual::ReprojectionErrorWithVariableCamera variable;
    // Scale 100 is the same order as the pinhole outputs, with fx about 400 and centre (320, 240).
    variable.observation = random.floats<2>(100);
    variable.sqrtInformation = random.sqrtInformation<2>();
    variable.intrinsicCount = 4;
    variable.cameraProjection = &pinhole;
    Blocks withPinhole = projectionBlocks;
    withPinhole.push_back(Eigen::Vector4d(400 + 10 * random.normal(), 410, 320, 240));
    expectJacobiansMatchDifferences("ReprojectionErrorWithVariableCamera<4>",
                                    ReprojectionErrorWithVariableCamera<4>(variable), withPinhole);
    variable.intrinsicCount = 3;
    variable.cameraProjection = &bal;
    Blocks withBal = projectionBlocks;
    // f = 400 with small k1 and k2, so the radial factor stays near 1.
    withBal.push_back(Eigen::Vector3d(400, 0.1 * random.normal(), 0.01 * random.normal()));
    expectJacobiansMatchDifferences("ReprojectionErrorWithVariableCamera<3>",
                                    ReprojectionErrorWithVariableCamera<3>(variable), withBal);

    // Depth: the point is put where the ray rotation carries it to z, once in
    // front (z₃ = 3) and once behind the camera, where the depth clamps.
    for (const double depth : {3.0, -1.0}) {
      Residual::ReprojectionErrorWithDepth withDepth;
      const Eigen::Vector4d rayOrientation = random.quaternion();
      withDepth.rayRotation = rotationFloats(rayOrientation);
      withDepth.inverseDepth = 0.4f;
      withDepth.sqrtInformation = random.sqrtInformation<3>();
      // y = Aᵀ·z, so A·y returns z up to float rounding of A. A depth of 3 stays unclamped, while
      // −1 drives z₃ below 0.001 and exercises the clamped branch.
      const Eigen::Vector3d z(0.2 * random.normal(), 0.2 * random.normal(), depth);
      const Eigen::Vector3d y = Eigen::Map<const Eigen::Matrix3f>(withDepth.rayRotation.data())
                                    .cast<double>()
                                    .transpose() *
                                z;
      const ProjectionSetup d = projectionSetup(random, y);
      withDepth.extrinsicPosition = toArray<3>(d.cameraPosition);
      withDepth.extrinsicOrientation = toArray<4>(d.cameraOrientation);
      expectJacobiansMatchDifferences(
          depth > 0 ? "ReprojectionErrorWithDepth" : "ReprojectionErrorWithDepth behind",
          ReprojectionErrorWithDepthTerm(withDepth), {d.position, d.orientation, d.point});
    }

    const auto inertialState = [&] {
      // Position, unit quaternion and a nine-vector. The ImuFactor test reads the nine-vector as
      // velocity (0–2), gyroscope bias (3–5) and accelerometer bias (6–8).
      return Blocks{random.vector(3, 2), random.quaternion(), random.vector(9, 0.5)};
    };
    Blocks states = inertialState();
    for (const Eigen::VectorXd &b : inertialState()) states.push_back(b);

    // Weights of order one, so that differences resolve every entry.
    Noise moderate = noise;
    moderate.positionWeight = 3;
    moderate.velocityWeight = 2;
    moderate.rotationWeight = 5;
    moderate.accelerometerBiasNoise = 0.5;
    moderate.gyroscopeBiasNoise = 0.25;
    Residual::ImuFactor imu;
    imu.dt = 0.1f;
    imu.gyroscope = random.floats<3>(0.5);
    imu.accelerometer = random.floats<3>(5);
    expectJacobiansMatchDifferences(
        "ImuFactor",
        GenericCeresErrorTermWithNoiseParameters<Residual::ImuFactor, 3, 4, 9, 3, 4, 9>(imu,
                                                                                        &moderate),
        states);

    auto imuBlock = std::make_unique<ImuBlock<nextGen::NonLinearRecoveredImuFactor>>();
    // Random reference rotation, gravity projection, linear map and offset: the harness checks
    // derivatives, so the values need no meaning.
    imuBlock->referenceRotation = toArray<4>(random.quaternion());
    imuBlock->gravityProjection = toArray<6>(random.vector(6));
    for (double &v : imuBlock->linearMap) v = random.normal();
    for (double &v : imuBlock->offset) v = random.normal();
    imuBlock->dt = 0.1f;
    expectJacobiansMatchDifferences(
        "ImuBlock",
        GenericCeresErrorTerm<ImuBlock<nextGen::NonLinearRecoveredImuFactor>, 3, 4, 9, 3, 4, 9>(
            *imuBlock),
        states);

    auto vio = std::make_unique<Residual::VioFactor>();
    vio->referenceRotation = toArray<4>(random.quaternion());
    vio->gravityProjection = toArray<6>(random.vector(6));
    for (double &v : vio->linearMap) v = random.normal();
    for (double &v : vio->offset) v = random.normal();
    expectJacobiansMatchDifferences(
        "VioFactor", GenericCeresErrorTerm<Residual::VioFactor, 3, 4, 9, 3, 4, 9>(*vio), states);
  }
}

// ---------------------------------------------------------------------------
// Noise parameters and the pose blocks' special values.

TEST(NoiseParametersTest, DefaultsAsDerivedFromTheOdometryNoise) {
  const Noise n = defaultNoise();
  struct Row {
    const char *name;
    float value;
    double expected;
  };
  // Each value is compared relative to its expectation, with a tolerance of 1e-5.
  const Row rows[] = {{"huberScale", n.huberScale, 1.5},
                      {"reprojectionNoise", n.reprojectionNoise, 0.012},
                      {"gravity", n.gravity, 9.819},
                      {"positionWeight", n.positionWeight, 10000 / (109.91376 * 0.00017)},
                      {"velocityWeight", n.velocityWeight, 3.03268},
                      {"rotationWeight", n.rotationWeight, 53.5179},
                      {"accelerometerBiasNoise", n.accelerometerBiasNoise, 0.0109914},
                      {"gyroscopeBiasNoise", n.gyroscopeBiasNoise, 5.49569e-5},
                      {"velocityPriorWeight", n.velocityPriorWeight, 0.0909804},
                      {"accelerometerBiasPriorWeight", n.accelerometerBiasPriorWeight, 9.09804},
                      {"gyroscopeBiasPriorWeight", n.gyroscopeBiasPriorWeight, 0.909804},
                      {"gaugeWeight", n.gaugeWeight, 0.143853},
                      {"orientationPriorWeight", n.orientationPriorWeight, 0.143853},
                      {"auxiliaryPriorWeight", n.auxiliaryPriorWeight, 9.09804e6}};
  for (const Row &row : rows) {
    EXPECT_NEAR(row.value, row.expected, 1e-5 * row.expected) << row.name;
  }
  // noiseScale = 109.91376: the rotation weight is 1 / (noiseScale · 0.00017).
  EXPECT_NEAR(1 / (n.rotationWeight * 0.00017), 109.91376, 1e-3);
}

TEST(PoseResidualTest, GaugeFixMeasuresOnlyTheHeading) {
  const Noise noise = defaultNoise();
  Random random(11);
  const Eigen::Vector4d reference = random.quaternion();
  Residual::GaugeFixConstraint gauge;
  for (int i = 0; i < 4; ++i) gauge.orientation[i] = static_cast<float>(reference(i));
  // The reference is rounded through float exactly as the record stores it, so the residual at g
  // is exactly zero.
  const Eigen::Vector4d g = reference.cast<float>().cast<double>();
  const auto residual = [&](const Eigen::Vector4d &q) {
    const double *parameters[] = {q.data()};
    double r = 0;
    evaluate(gauge, noise, parameters, &r, nullptr);
    return r;
  };
  EXPECT_NEAR(residual(g), 0, 1e-12);
  for (const double angle : {0.1, 1.0, -2.0}) {
    const auto about = [&](const Eigen::Vector3d &axis) {
      const Eigen::Quaterniond e(Eigen::AngleAxisd(angle, axis));
      // e⊗g turns the stored orientation by `angle` about `axis`.
      return quaternionProduct(e.coeffs(), g);
    };
    // A turn about z shows up as gaugeWeight·sin(angle/2); for angle 1.0 that is
    // gaugeWeight·0.479. A turn about the horizontal axis (1, 2, 0)/√5 gives zero.
    EXPECT_NEAR(residual(about(Eigen::Vector3d::UnitZ())), noise.gaugeWeight * std::sin(angle / 2),
                1e-7);
    EXPECT_NEAR(residual(about(Eigen::Vector3d(1, 2, 0).normalized())), 0, 1e-7);
  }
}

TEST(PoseResidualTest, GravityPriorIgnoresHeading) {
  Random random(12);
  Residual::GravityPrior prior;
  prior.projection = random.floats<6>();
  prior.direction = {0, 0, 1};
  prior.sqrtInformation = {100, 0, 0, 100};
  const Eigen::Vector4d q = random.quaternion();
  const auto residual = [&](const Eigen::Vector4d &orientation) {
    const double *parameters[] = {orientation.data()};
    Eigen::Vector2d r;
    evaluate(prior, parameters, r.data(), nullptr);
    return r;
  };
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(1.2, Eigen::Vector3d::UnitZ()));
  // Left-multiplying by a yaw of 1.2 rad about z must leave both gravity residuals unchanged.
  EXPECT_TRUE(residual(quaternionProduct(yaw.coeffs(), q)).isApprox(residual(q), 1e-9));
}

TEST(PoseResidualTest, PriorsAndConstraintsVanishAtTheirMeasurement) {
  Random random(13);
  const Eigen::Vector3d p = random.vector(3), pB = random.vector(3);
  const Eigen::Vector4d q = random.quaternion(), qB = random.quaternion();
  // q and −q are the same rotation, so the prior and the constraint must vanish for either sign.
  for (const double sign : {1.0, -1.0}) {
    Residual::PosePrior prior;
    prior.position = toArray<3>(p);
    prior.orientation = toArray<4>(q);
    prior.sqrtInformation = random.sqrtInformation<6>();
    const Eigen::Vector4d stored = sign * q;
    const double *parameters[] = {p.data(), stored.data()};
    Eigen::Matrix<double, 6, 1> r;
    evaluate(prior, parameters, r.data(), nullptr);
    EXPECT_TRUE(r.isZero(1e-12)) << sign;

    // Pose of A in B's frame.
    Residual::PoseGraphConstraint graph;
    // B's rotation transposed brings A's offset into B's frame, and conj(qB)⊗q is A's orientation
    // relative to B.
    graph.relativePosition = toArray<3>(rotation(qB).transpose() * (p - pB));
    graph.relativeOrientation = toArray<4>(quaternionProduct(conjugate(qB), q));
    graph.sqrtInformation = prior.sqrtInformation;
    const double *two[] = {p.data(), stored.data(), pB.data(), qB.data()};
    evaluate(graph, two, r.data(), nullptr);
    EXPECT_TRUE(r.isZero(1e-12)) << sign;
  }
}

TEST(PoseResidualTest, RobustConstraintSwitchesBetweenFullAndOff) {
  Random random(14);
  Residual::PoseGraphConstraint graph;
  graph.relativePosition = toArray<3>(random.vector(3));
  graph.relativeOrientation = toArray<4>(random.quaternion());
  graph.sqrtInformation = random.sqrtInformation<6>();
  Residual::RobustPoseGraphConstraint robust;
  robust.relativePosition = graph.relativePosition;
  robust.relativeOrientation = graph.relativeOrientation;
  robust.sqrtInformation = graph.sqrtInformation;
  robust.switchOffWeight = 31.62f;
  const Eigen::Vector3d pA = random.vector(3), pB = random.vector(3);
  const Eigen::Vector4d qA = random.quaternion(), qB = random.quaternion();
  Eigen::Matrix<double, 6, 1> plain;
  const double *four[] = {pA.data(), qA.data(), pB.data(), qB.data()};
  evaluate(graph, four, plain.data(), nullptr);
  for (const double s : {1.0, 0.0}) {
    // s = 1 keeps the full constraint and s = 0 switches it off.
    const double *five[] = {pA.data(), qA.data(), pB.data(), qB.data(), &s};
    Eigen::Matrix<double, 7, 1> r;
    Eigen::Matrix<double, 7, 3, Eigen::RowMajor> dPositionA;
    double *jacobians[] = {dPositionA.data(), nullptr, nullptr, nullptr, nullptr};
    evaluate(robust, five, r.data(), jacobians);
    // The first six entries scale with s, and isApprox cannot compare against the zero vector at s
    // = 0, hence the isZero branch. The seventh entry is (1 − s)·switchOffWeight.
    EXPECT_TRUE(r.head<6>().isApprox(s * plain) || (s == 0 && r.head<6>().isZero()));
    EXPECT_FLOAT_EQ(r(6), (1 - s) * 31.62f);
    if (s == 0) {
      EXPECT_TRUE(dPositionA.isZero());
    }
  }
}

TEST(PoseResidualTest, AbsolutePositionPriorWithoutOffsetIgnoresOrientation) {
  Random random(15);
  Residual::AbsolutePositionPrior prior;
  prior.position = toArray<3>(random.vector(3));
  prior.sqrtInformation = random.sqrtInformation<3>();
  const Eigen::Vector3d p = random.vector(3);
  const Eigen::Vector4d q = random.quaternion();
  const double *parameters[] = {p.data(), q.data()};
  Eigen::Vector3d r;
  Eigen::Matrix<double, 3, 4, Eigen::RowMajor> dq;
  double *jacobians[] = {nullptr, dq.data()};
  evaluate(prior, parameters, r.data(), jacobians);
  // The record's offset is not set here, and the orientation Jacobian must still be exactly zero.
  EXPECT_TRUE(dq.isZero());
  EXPECT_TRUE(
      r.isApprox(Eigen::Map<const Eigen::Matrix3f>(prior.sqrtInformation.data()).cast<double>() *
                 (p - Eigen::Vector3d(prior.position[0], prior.position[1], prior.position[2]))));
}

// ---------------------------------------------------------------------------
// Reprojection.

TEST(ReprojectionResidualTest, ZeroAtTheObservationAndPlainErrorWithIdentityWeight) {
  Random random(21);
  // In camera coordinates (0.3, −0.2, 2) the point projects to n = (0.15, −0.1), equal to the
  // first observation. The observation (0.1, 0) then gives n − observation = (0.05, −0.1).
  const Eigen::Vector3d inCamera(0.3, -0.2, 2.0);
  const ProjectionSetup s = projectionSetup(random, inCamera);
  const double *parameters[] = {s.position.data(), s.orientation.data(), s.point.data(),
                                s.cameraPosition.data(), s.cameraOrientation.data()};
  Residual::ReprojectionError block;
  block.sqrtInformation = {1, 0, 0, 1};
  block.observation = {0.15f, -0.1f};
  Eigen::Vector2d r;
  evaluate(block, parameters, r.data(), nullptr);
  EXPECT_TRUE(r.isZero(1e-7));
  block.observation = {0.1f, 0.0f};
  evaluate(block, parameters, r.data(), nullptr);
  EXPECT_TRUE(r.isApprox(Eigen::Vector2d(0.05, -0.1), 1e-6));
}

TEST(ReprojectionResidualTest, DepthResidualAlongTheObservedRay) {
  Random random(22);
  const Eigen::Vector3d ray = Eigen::Vector3d(0.2, -0.3, 1).normalized();
  // A carries the observed ray onto the optical axis.
  const Eigen::Quaterniond toAxis =
      Eigen::Quaterniond::FromTwoVectors(ray, Eigen::Vector3d::UnitZ());
  Residual::ReprojectionErrorWithDepth block;
  block.rayRotation = rotationFloats(toAxis.coeffs());
  block.inverseDepth = 0.5f;
  block.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto residualAt = [&](const Eigen::Vector3d &inCamera) {
    const ProjectionSetup s = projectionSetup(random, inCamera);
    block.extrinsicPosition = toArray<3>(s.cameraPosition);
    block.extrinsicOrientation = toArray<4>(s.cameraOrientation);
    const double *parameters[] = {s.position.data(), s.orientation.data(), s.point.data()};
    Eigen::Vector3d r;
    EXPECT_TRUE(evaluate(block, parameters, r.data(), nullptr));
    return r;
  };
  // At 2·ray, z = (0, 0, 2) and 1/2 − 0.5 = 0. At 4·ray, 1/4 − 0.5 = −0.25. Behind the camera, z₃
  // < 0.001 clamps to the float constant, whose double value the literal spells out.
  EXPECT_TRUE(residualAt(2.0 * ray).isZero(1e-6));
  EXPECT_TRUE(residualAt(4.0 * ray).isApprox(Eigen::Vector3d(0, 0, -0.25), 1e-5));
  const Eigen::Vector3d behind = residualAt(-1.0 * ray);
  EXPECT_TRUE(behind.allFinite());
  EXPECT_NEAR(behind(2), 1 / 0.0010000000474974513 - 0.5, 1e-6);
}

// The residual with depth and its Jacobians written out as the formulas
// read: the record widened and the extrinsic rotated on every call, each
// Jacobian entry divided by z₃ as a whole matrix.
void textbookDepthResidual(const Residual::ReprojectionErrorWithDepth &block,
                           const double *const *parameters, double *residuals, double **jacobians) {
  const ConstVectorMap<3> position(parameters[0]);
  const ConstVectorMap<4> orientation(parameters[1]);
  const ConstVectorMap<3> point(parameters[2]);
  const Eigen::Matrix3d r = rotation(orientation);
  const Eigen::Matrix3d extrinsicRotation = rotation(vector<4>(block.extrinsicOrientation));
  const Eigen::Matrix3d a = widen<3, 3>(block.rayRotation);
  const Eigen::Matrix3d w = widen<3, 3>(block.sqrtInformation);
  const Eigen::Vector3d difference = point - position;
  const Eigen::Vector3d y =
      extrinsicRotation * (r.transpose() * difference) + vector<3>(block.extrinsicPosition);
  const Eigen::Vector3d z = a * y;
  // The same negated comparison as the cost function, so a NaN depth clamps here too.
  const bool clamped = !(z(2) > double(0.001f));
  const double depth = clamped ? double(0.001f) : z(2);
  residualVector<3>(residuals) =
      w * Eigen::Vector3d(z(0) / depth, z(1) / depth, 1 / depth - block.inverseDepth);
  Eigen::Matrix3d e = Eigen::Matrix3d::Zero();
  if (clamped) {
    e(0, 0) = e(1, 1) = 1 / depth;
  } else {
    // After the division by z₃ the third column is (−z₁/z₃², −z₂/z₃², −1/z₃²). The cost function
    // reaches the same bits from its shared quotients.
    e << 1, 0, -z(0) / z(2), 0, 1, -z(1) / z(2), 0, 0, -1 / z(2);
    e /= z(2);
  }
  const Eigen::Matrix3d g = w * e * a * extrinsicRotation;
  const Eigen::Matrix3d dPoint = g * r.transpose();
  jacobianBlock<3, 3>(jacobians[0]) = -dPoint;
  jacobianBlock<3, 3>(jacobians[2]) = dPoint;
  jacobianBlock<3, 4>(jacobians[1]) =
      g * transposedRotationDerivativesTimes(orientation, difference);
}

// The cost function keeps the record's constants and shares divisions
// between residual and Jacobian: it must still give the formulas' bits, in
// front of the camera, behind it (clamped) and at a NaN depth.
TEST(ReprojectionResidualTest, DepthTermGivesTheBitsOfTheFormulas) {
  Random random(31);
  for (int trial = 0; trial < 200; ++trial) {
    Residual::ReprojectionErrorWithDepth block;
    block.rayRotation = rotationFloats(random.quaternion());
    block.inverseDepth = static_cast<float>(random.uniform(0.1, 2));
    block.sqrtInformation = random.sqrtInformation<3>();
    // Every tenth trial has a NaN depth. The rest draw from (−1, 6), which covers both the clamped
    // and the unclamped branch.
    const double depth = trial % 10 == 9 ? std::nan("") : random.uniform(-1, 6);
    const ProjectionSetup s =
        projectionSetup(random, Eigen::Vector3d(random.normal(), random.normal(), depth));
    block.extrinsicPosition = toArray<3>(s.cameraPosition);
    block.extrinsicOrientation = toArray<4>(s.cameraOrientation);
    const double *parameters[] = {s.position.data(), s.orientation.data(), s.point.data()};
    // Layout of both buffers: 3 residuals, then the 3×3 position, 3×4 orientation and 3×3 point
    // Jacobians, 33 doubles in all.
    double expected[3 + 9 + 12 + 9], actual[3 + 9 + 12 + 9];
    double *expectedJacobians[] = {expected + 3, expected + 12, expected + 24};
    double *actualJacobians[] = {actual + 3, actual + 12, actual + 24};
    textbookDepthResidual(block, parameters, expected, expectedJacobians);
    // The cost function (vector Jacobian where the processor has it), then
    // the scalar products.
    for (const bool vector : {true, false}) {
      // The cost function uses the default vectorJacobian = true; the false branch forces the
      // scalar products.
      if (vector) {
        ASSERT_TRUE(
            ReprojectionErrorWithDepthTerm(block).Evaluate(parameters, actual, actualJacobians));
      } else {
        ASSERT_TRUE(evaluate(depthReprojectionConstants(block), parameters, actual, actualJacobians,
                             false));
      }
      for (int i = 0; i < 33; ++i) {
        // Equal bits: equal values or both NaN (a NaN's payload is the FPU's).
        if (std::isnan(expected[i])) {
          EXPECT_TRUE(std::isnan(actual[i])) << "trial " << trial << " entry " << i;
        } else {
          // The sign bit is compared as well, because == treats +0 and −0 as equal.
          EXPECT_EQ(std::signbit(actual[i]), std::signbit(expected[i]));
          EXPECT_EQ(actual[i], expected[i])
              << "trial " << trial << " entry " << i << (vector ? " vector" : " scalar");
        }
      }
    }
  }
}

TEST(ReprojectionResidualTest, FailingProjectionFailsTheEvaluation) {
  const CameraProjectionFunction failing = [](const double *, const double *, double *, double *,
                                              double *) { return false; };
  Residual::ReprojectionErrorWithVariableCamera block;
  block.intrinsicCount = 3;
  block.cameraProjection = &failing;
  const ReprojectionErrorWithVariableCamera<3> cost(block);
  Random random(23);
  const ProjectionSetup s = projectionSetup(random, Eigen::Vector3d(0, 0, 2));
  const Eigen::Vector3d intrinsics(1, 0, 0);
  const double *parameters[] = {
      s.position.data(),       s.orientation.data(),       s.point.data(),
      s.cameraPosition.data(), s.cameraOrientation.data(), intrinsics.data()};
  double r[2];
  EXPECT_FALSE(cost.Evaluate(parameters, r, nullptr));
}

// ---------------------------------------------------------------------------
// Inertial.

// The six blocks of two states, kept together so the pointers stay valid.
struct States {
  // The vectors live inside the struct, so the pointers from pointers() stay valid as long as the
  // object does.
  Eigen::Vector3d p1, p2;
  Eigen::Vector4d q1, q2;
  Eigen::Matrix<double, 9, 1> vb1, vb2;
  std::array<const double *, 6> pointers() const {
    return {p1.data(), q1.data(), vb1.data(), p2.data(), q2.data(), vb2.data()};
  }
};

TEST(InertialResidualTest, ImuFactorIsZeroOnExactData) {
  const Noise noise = defaultNoise();
  Random random(31);
  Residual::ImuFactor block;
  block.dt = 0.005f;
  block.gyroscope = {0.3f, -0.2f, 0.5f};
  block.accelerometer = {0.4f, 0.1f, 9.9f};
  States s;
  s.p1 = random.vector(3);
  s.q1 = random.quaternion();
  // Random velocity, gyroscope bias (0.01, −0.02, 0.005) and accelerometer bias (0.03, 0.01,
  // −0.02).
  s.vb1 << random.vector(3), 0.01, -0.02, 0.005, 0.03, 0.01, -0.02;
  const double dt = block.dt;
  const Eigen::Vector3d omega = widenVector<3>(block.gyroscope) - s.vb1.segment<3>(3);
  const Eigen::Vector3d rotationVector = omega * dt;
  // q2 is q1 followed by the rotation vector (gyroscope − bias)·dt. The velocity and position
  // steps below use that orientation and v1.
  const Eigen::Quaterniond step(
      Eigen::AngleAxisd(rotationVector.norm(), rotationVector.normalized()));
  s.q2 = quaternionProduct(s.q1, step.coeffs());
  const Eigen::Vector3d worldAcceleration =
      rotation(s.q2) * (widenVector<3>(block.accelerometer) - s.vb1.segment<3>(6)) -
      Eigen::Vector3d(0, 0, static_cast<double>(noise.gravity));
  s.p2 = s.p1 + dt * s.vb1.head<3>();
  s.vb2 = s.vb1;
  s.vb2.head<3>() += dt * worldAcceleration;
  Eigen::Matrix<double, 15, 1> r;
  evaluate(block, noise, s.pointers().data(), r.data(), nullptr);
  // The weights reach 1e8 here, so "zero" is relative to them.
  EXPECT_TRUE(r.isZero(1e-4)) << r.transpose();

  // A bias step of 0.001 in b_a2 shows in residuals 10–12 only.
  s.vb2(7) += 0.001;
  evaluate(block, noise, s.pointers().data(), r.data(), nullptr);
  EXPECT_NEAR(r(10), 0.001 * 90.98, 0.01);
  EXPECT_NEAR(r(9), 0, 1e-4);

  // At rest with identity orientations the accelerometer reads gravity.
  States rest;
  rest.p1 = rest.p2 = Eigen::Vector3d(1, 2, 3);
  rest.q1 = rest.q2 = Eigen::Vector4d(0, 0, 0, 1);
  rest.vb1.setZero();
  rest.vb2.setZero();
  // An accelerometer reading of +g at rest with identity orientations cancels gravity, so
  // residuals 3–5 vanish.
  block.accelerometer = {0, 0, noise.gravity};
  evaluate(block, noise, rest.pointers().data(), r.data(), nullptr);
  EXPECT_TRUE(r.segment<3>(3).isZero(1e-9));
}

TEST(InertialResidualTest, RelativeStateEntriesInTheirPlaces) {
  Random random(33);
  States s;
  s.p1 = random.vector(3);
  s.p2 = random.vector(3);
  s.q1 = random.quaternion();
  s.q2 = random.quaternion();
  s.vb1 = random.vector(9);
  s.vb2 = random.vector(9);
  const Eigen::Vector4d reference = random.quaternion();
  const Eigen::Matrix<double, 6, 1> projection = random.vector(6);
  // The expected entries are built in state 1's frame through R(q1)ᵀ.
  const Eigen::Matrix3d r1T = rotation(s.q1).transpose();
  const Eigen::Vector3d down = r1T * Eigen::Vector3d(0, 0, -1);
  // Down (0, 0, −1) in state 1's frame, dotted with the two rows of the gravity projection.
  const Eigen::Vector2d gravity(projection.head<3>().dot(down), projection.tail<3>().dot(down));
  const Eigen::Vector3d h = halfRotationError(quaternionProduct(conjugate(s.q1), s.q2), reference);
  const double dt = 0.25;

  // VioFactor with linearMap = I returns x itself.
  auto vio = std::make_unique<Residual::VioFactor>();
  vio->referenceRotation = toArray<4>(reference);
  vio->gravityProjection = toArray<6>(projection);
  // With 26 rows column-major, index 27·i = i + 26·i is the diagonal, so the map is the identity.
  for (int i = 0; i < 26; ++i) vio->linearMap[i * 27] = 1;
  Eigen::Matrix<double, 26, 1> x;
  evaluate(*vio, s.pointers().data(), x.data(), nullptr);
  Eigen::Matrix<double, 26, 1> expected;
  // Sizes 2 + 3·8 = 26: gravity, Δp, Δv, v1 in frame 1, h, then both states' gyroscope and
  // accelerometer biases.
  expected << gravity, r1T * (s.p2 - s.p1), r1T * (s.vb2.head<3>() - s.vb1.head<3>()),
      r1T * s.vb1.head<3>(), h, s.vb1.segment<3>(3), s.vb1.segment<3>(6), s.vb2.segment<3>(3),
      s.vb2.segment<3>(6);
  EXPECT_TRUE(x.isApprox(expected, 1e-12)) << x.transpose() << "\n" << expected.transpose();

  // ImuBlock: its 23 entries read through two 15-row selections.
  Eigen::Matrix<double, 23, 1> expectedImu;
  expectedImu << gravity, h, r1T * (s.p2 - s.p1 - dt * s.vb1.head<3>()),
      r1T * (s.vb2.head<3>() - s.vb1.head<3>()), s.vb1.segment<3>(3), s.vb1.segment<3>(6),
      s.vb2.segment<3>(3), s.vb2.segment<3>(6);
  for (const int first : {0, 8}) {
    auto imu = std::make_unique<ImuBlock<nextGen::NonLinearRecoveredImuFactor>>();
    imu->referenceRotation = vio->referenceRotation;
    imu->gravityProjection = vio->gravityProjection;
    imu->dt = static_cast<float>(dt);
    // Column-major with 15 rows, this sets row i, column first + i, so the residual picks entries
    // first … first + 14. first = 0 selects entries 0–14 and first = 8 selects entries 8–22.
    for (int i = 0; i < 15; ++i) imu->linearMap[i + 15 * (first + i)] = 1;
    Eigen::Matrix<double, 15, 1> selected;
    evaluate(*imu, s.pointers().data(), selected.data(), nullptr);
    EXPECT_TRUE(selected.isApprox(expectedImu.segment<15>(first), 1e-12)) << first;
  }
}

TEST(InertialResidualTest, AffineFactorsGiveOffsetAndVanishAtTheirReferenceState) {
  Random random(32);
  States s;
  s.p1 = random.vector(3);
  s.p2 = random.vector(3);
  s.q1 = random.quaternion();
  s.q2 = random.quaternion();
  s.vb1 = random.vector(9);
  s.vb2 = random.vector(9);

  auto vio = std::make_unique<Residual::VioFactor>();
  vio->referenceRotation = toArray<4>(random.quaternion());
  vio->gravityProjection = toArray<6>(random.vector(6));
  for (double &v : vio->offset) v = random.normal();
  Eigen::Matrix<double, 26, 1> r;
  evaluate(*vio, s.pointers().data(), r.data(), nullptr);
  // With the map left as it is, the residual equals the offset.
  EXPECT_TRUE(r.isApprox(Eigen::Map<const Eigen::Matrix<double, 26, 1>>(vio->offset.data())));

  // Offset = −linearMap·x₀, with x₀ read back as the residual of map = I.
  for (int i = 0; i < 26; ++i) vio->linearMap[i * 27] = 1;
  vio->offset.fill(0);
  Eigen::Matrix<double, 26, 1> x0;
  evaluate(*vio, s.pointers().data(), x0.data(), nullptr);
  Eigen::Map<Eigen::Matrix<double, 26, 26>> map(vio->linearMap.data());
  map = Eigen::MatrixXd(random.vector(26 * 26)).reshaped(26, 26);
  // Residual = map·x + offset = map·x₀ − map·x₀ = 0 at the state x₀, whatever the map.
  Eigen::Map<Eigen::Matrix<double, 26, 1>>(vio->offset.data()) = -map * x0;
  evaluate(*vio, s.pointers().data(), r.data(), nullptr);
  EXPECT_TRUE(r.isZero(1e-9));

  // The rotation entries (12–14) vanish when q₁⁻¹⊗q₂ is the reference and
  // do not change when either quaternion is negated.
  auto imu = std::make_unique<ImuBlock<nextGen::NonLinearRecoveredImuFactor>>();
  // Entry (row i, column 2 + i mod 3) is set to 1 for i < 3 and to 0 otherwise, so rows 0–2 pick
  // entries 2–4, the rotation error h.
  for (int i = 0; i < 15; ++i) imu->linearMap[(2 + i % 3) * 15 + i] = i < 3 ? 1 : 0;
  imu->referenceRotation = toArray<4>(quaternionProduct(conjugate(s.q1), s.q2));
  Eigen::Matrix<double, 15, 1> h;
  evaluate(*imu, s.pointers().data(), h.data(), nullptr);
  EXPECT_TRUE(h.head<3>().isZero(1e-12));
  imu->referenceRotation = toArray<4>(random.quaternion());
  evaluate(*imu, s.pointers().data(), h.data(), nullptr);
  EXPECT_FALSE(h.head<3>().isZero(1e-6));
  States negated = s;
  // Negating q1 gives the same rotation, so every entry must stay the same.
  negated.q1 = -s.q1;
  Eigen::Matrix<double, 15, 1> hNegated;
  evaluate(*imu, negated.pointers().data(), hNegated.data(), nullptr);
  EXPECT_TRUE(hNegated.isApprox(h, 1e-12));
}

}  // namespace
}  // namespace optimization
}  // namespace slam
