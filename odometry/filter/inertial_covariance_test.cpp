/*
 * Checks InertialCovariance::propagate against plain Eigen products bit for bit, then checks that
 * transitionPattern covers every non-zero of the extended inertial model's transition. Helpers
 * build the parameters for each inertial size N, random F and G filled only in the blocks the
 * model uses, a diagonal Q, and covariances with chosen traits. Each covariance kind steers the
 * step into a different branch: the structured path, the mirrored cross path, or the dense
 * fallback. Every case builds a fresh InertialCovariance, so each propagate call builds its
 * patterns from scratch.
 */
#include "odometry/filter/inertial_covariance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "odometry/filter/ekf_inertial.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;

Parameters layoutParameters(int N, int trail, int points) {
  Parameters parameters;
  // N picks the optional states: an accelerometer scale for 19 and 20, a time shift for 17 and 20,
  // and neither for 16.
  parameters.odometry.accScaleStd = (N == 19 || N == 20) ? 0.01 : 0.0;
  parameters.odometry.estimateTimeShift = (N == 17 || N == 20);
  parameters.odometry.cameraTrailLength = trail;
  parameters.odometry.pointStateCount = points;
  return parameters;
}

// F and G with random values in the blocks the extended model fills.
void randomJacobians(const EkfStateLayout &layout, int N, bool moving, std::mt19937 &generator,
                     MatrixXd &F, MatrixXd &G) {
  std::normal_distribution<double> normal;
  auto fill = [&](MatrixXd &M, int row, int col, int rows, int cols) {
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) M(row + i, col + j) = normal(generator);
  };
  // Everything outside the filled blocks stays exactly identity or zero, as the patterns assume.
  F = MatrixXd::Identity(N, N);
  G = MatrixXd::Zero(N, 12);
  if (moving) {
    // POS <- VEL is dt times the identity, with dt 0.005.
    F.block(layout.pos, layout.vel, 3, 3) = 0.005 * Eigen::Matrix3d::Identity();
    fill(F, layout.vel, layout.ori, 3, 4);
    fill(F, layout.ori, layout.ori, 4, 4);
    fill(F, layout.vel, layout.bga, 3, 3);
    fill(F, layout.ori, layout.bga, 4, 3);
    fill(F, layout.vel, layout.baa, 3, 3);
    // The BAT block exists only when the layout places it (index >= 0).
    if (layout.bat >= 0) fill(F, layout.vel, layout.bat, 3, 3);
    fill(G, layout.vel, 0, 3, 6);
    fill(G, layout.ori, 3, 4, 3);
    // A structural entry that happens to be zero must still be read from F, not dropped from the
    // pattern.
    F(layout.vel, layout.baa) = 0.0;  // a structural entry may happen to be zero
  }
  // The bias random-walk columns are set whether moving or held, like noisePattern's BGA and BAA
  // rows.
  G.block(layout.bga, 6, 3, 3).setIdentity();
  G.block(layout.baa, 9, 3, 3).setIdentity();
}

MatrixXd noise() {
  VectorXd q(12);
  // The zeros at inputs 6 to 8 keep Q diagonal but add zero-valued noise terms to the sums.
  q << 1e-3, 1e-3, 1e-3, 2e-4, 2e-4, 2e-4, 0.0, 0.0, 0.0, 3e-6, 3e-6, 3e-6;
  return q.asDiagonal();
}

// The dense products the structured step must reproduce.
void denseStep(const MatrixXd &F, const MatrixXd &G, const MatrixXd &Q, int N, MatrixXd &P) {
  // P[X,I] is updated before P[I,X], each from its own old value, in the same order as
  // propagateDense.
  const int rest = static_cast<int>(P.rows()) - N;
  const MatrixXd block = F * P.topLeftCorner(N, N);
  P.topLeftCorner(N, N).noalias() = block * F.transpose();
  const MatrixXd noiseWork = G * Q;
  P.topLeftCorner(N, N).noalias() += noiseWork * G.transpose();
  if (rest <= 0) return;
  const MatrixXd work = P.bottomLeftCorner(rest, N) * F.transpose();
  P.bottomLeftCorner(rest, N) = work;
  const MatrixXd crossWork = F * P.topRightCorner(N, rest);
  P.topRightCorner(N, rest) = crossWork;
}

// Each kind targets one branch or check of the structured step.
enum class Kind {
  Random,
  Symmetric,
  SymmetricNegativeZeros,
  NegativeZeros,
  NanInBlock,
  NanInCross,
  InfInCross,
  Overflow,
  NanInF,
  SymmetricNanInCross,         // mirrored, and not finite
  SymmetricInfInCrossColumns,  // P[I,X] alone not finite, so not mirrored
  SymmetricMismatchFirst,      // one ulp apart at the first cross entry
  SymmetricMismatchLast        // and at the last, past the 4 x 4 tiles
};

MatrixXd covarianceOf(Kind kind, int N, int size, std::mt19937 &generator) {
  std::normal_distribution<double> normal;
  MatrixXd P(size, size);
  for (int j = 0; j < size; ++j)
    for (int i = 0; i < size; ++i) P(i, j) = normal(generator);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  switch (kind) {
    case Kind::Symmetric:
      // eval() keeps P from aliasing its own transpose.
      P = (0.5 * (P + P.transpose())).eval();
      break;
    case Kind::SymmetricNegativeZeros:
      P = (0.5 * (P + P.transpose())).eval();
      // Every third row and column is -0, so the blocks still mirror each other but the products
      // meet signed zeros.
      for (int j = 0; j < size; j += 3) {
        P.col(j).setConstant(-0.0);
        P.row(j).setConstant(-0.0);
      }
      break;
    case Kind::NegativeZeros:
      // -0 columns without symmetry make P[I,X] differ from P[X,I]', so the unmirrored cross path
      // runs.
      for (int j = 0; j < size; j += 2) P.col(j).setConstant(-0.0);
      break;
    case Kind::NanInBlock:
      // A NaN in P[I,I] fails the finiteness check, so the dense products run.
      P(N - 1, 2) = nan;
      break;
    case Kind::NanInCross:
      // The guard matters when size equals N: then there are no cross blocks to corrupt.
      if (size > N) P(size - 1, N / 2) = nan;
      if (size > N) P(1, size - 1) = nan;
      break;
    case Kind::InfInCross:
      if (size > N) P(size - 1, 3) = std::numeric_limits<double>::infinity();
      break;
    case Kind::SymmetricNanInCross:
      P = (0.5 * (P + P.transpose())).eval();
      if (size > N) P(size - 1, N - 1) = P(N - 1, size - 1) = nan;
      break;
    case Kind::SymmetricInfInCrossColumns:
      P = (0.5 * (P + P.transpose())).eval();
      // Only P[I,X] gets -inf, so the blocks stop mirroring and the separate finiteness test on
      // P[I,X] decides.
      if (size > N) P(N - 1, size - 1) = -std::numeric_limits<double>::infinity();
      break;
    case Kind::SymmetricMismatchFirst:
      P = (0.5 * (P + P.transpose())).eval();
      // nextafter toward 1e9 moves the entry one ulp up, just enough to break the mirror.
      if (size > N) P(0, N) = std::nextafter(P(0, N), 1e9);
      break;
    case Kind::SymmetricMismatchLast:
      P = (0.5 * (P + P.transpose())).eval();
      if (size > N) P(N - 1, size - 1) = std::nextafter(P(N - 1, size - 1), 1e9);
      break;
    case Kind::Overflow:
      // Both entries are finite, but their products summed in F P[I,I] reach inf, so the check
      // after the first product falls back to dense.
      P(7, 7) = 1.7e308;  // finite, but F P[I,I] overflows
      P(8, 7) = 1.7e308;
      break;
    default:
      break;
  }
  return P;
}

// The structured step against the dense products, bit for bit, over every
// layout size, the stationary hold, state sizes whose cross blocks Eigen
// splits differently, covariances whose cross blocks mirror each other or
// not, and ones with -0, inf and NaN entries.
TEST(InertialCovariance, MatchesDenseProductsBitForBit) {
  std::mt19937 generator(5);
  const MatrixXd Q = noise();
  // Each pair is {cameraTrailLength, pointStateCount}; together they set the state sizes beyond N.
  const int sizes[][2] = {{0, 0}, {0, 1}, {3, 1}, {20, 1}, {18, 2}, {40, 60}, {80, 30}};
  for (int N : {16, 17, 19, 20}) {
    for (bool moving : {true, false}) {
      for (const auto &size : sizes) {
        for (Kind kind :
             {Kind::Random, Kind::Symmetric, Kind::SymmetricNegativeZeros, Kind::NegativeZeros,
              Kind::NanInBlock, Kind::NanInCross, Kind::InfInCross, Kind::Overflow, Kind::NanInF,
              Kind::SymmetricNanInCross, Kind::SymmetricInfInCrossColumns,
              Kind::SymmetricMismatchFirst, Kind::SymmetricMismatchLast}) {
          const Parameters parameters = layoutParameters(N, size[0], size[1]);
          const EkfStateLayout layout(parameters);
          const int n = static_cast<int>(layout.size());
          SCOPED_TRACE(testing::Message() << "N " << N << " moving " << moving << " size " << n
                                          << " kind " << static_cast<int>(kind));
          MatrixXd F, G;
          randomJacobians(layout, N, moving, generator, F, G);
          // A NaN in F fails F's finiteness check before any structured product runs.
          if (kind == Kind::NanInF) F(layout.ori + 1, layout.ori + 2) = std::nan("");
          MatrixXd expected = covarianceOf(kind, N, n, generator);
          MatrixXd actual = expected;
          denseStep(F, G, Q, N, expected);
          InertialCovariance step(N, n);
          step.propagate(F, G, Q, layout, moving, actual);
          // memcmp compares bits, so -0 against +0 counts as a mismatch, and equal NaNs count as
          // equal, unlike a == comparison.
          EXPECT_EQ(std::memcmp(actual.data(), expected.data(), sizeof(double) * actual.size()), 0);
        }
      }
    }
  }
}

// The patterns must hold every entry the extended model can make non-zero.
TEST(InertialCovariance, PatternsCoverTheModelsTransition) {
  for (int N : {16, 17, 19, 20}) {
    for (bool moving : {true, false}) {
      SCOPED_TRACE(testing::Message() << "N " << N << " moving " << moving);
      Parameters parameters = layoutParameters(N, 3, 1);
      // With the hold enabled, passing !moving as the stationary flag gives the identity
      // transition that the hold pattern expects.
      parameters.odometry.holdStateWhenStationary = true;
      const EkfStateLayout layout(parameters);
      const int n = static_cast<int>(layout.size());
      MatrixXd P = MatrixXd::Identity(n, n);
      VectorXd x = VectorXd::Zero(n);
      x(layout.ori) = 1.0;
      x.segment<3>(layout.bga) << 0.01, -0.02, 0.03;
      x.segment<3>(layout.baa) << 0.1, 0.2, -0.1;
      if (layout.bat >= 0) x.segment<3>(layout.bat).setOnes();
      auto model = createExtendedInertial(parameters, P, N);
      model->propagate(0.005, Vector3d(0.4, -0.7, 0.3), Vector3d(0.5, 1.2, 9.6), !moving, x, P,
                       layout);
      const MatrixXd F = model->transitionMatrix().topLeftCorner(N, N);
      SparseRows pattern;
      // An all-ones F yields the pattern's positions no matter what values the model puts there.
      transitionPattern(MatrixXd::Ones(N, N), layout, moving, pattern);
      MatrixXd outside = F;
      // Clearing the pattern's positions leaves only entries the model set outside it; any such
      // entry fails the test.
      for (int i = 0; i < N; ++i)
        for (int e = pattern.start[i]; e < pattern.start[i + 1]; ++e)
          outside(i, pattern.column[e]) = 0.0;
      EXPECT_TRUE(outside.isZero(0.0)) << outside;
    }
  }
}

}  // namespace
}  // namespace odometry
