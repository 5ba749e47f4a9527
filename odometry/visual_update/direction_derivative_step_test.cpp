#include "odometry/visual_update/direction_derivative_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "util/grow_only_matrix.h"

namespace odometry {
namespace {

// The expressions the kernel replaces, on the storage types of the
// triangulation's workspace.
void byExpressions(const Eigen::Matrix3d &M, const Eigen::Matrix3d &inverse,
                   Eigen::MatrixXd &gradient, util::GrowOnlyMatrix &dTheta, Eigen::Index columns) {
  auto rhs = gradient.leftCols(columns);
  rhs.noalias() += M * dTheta;
  dTheta.noalias() -= inverse * rhs;
}

// Entry for entry the same bits, except that a NaN matches any NaN: which
// operand of a sum of two NaNs passes its sign and payload on is the
// compiler's choice (it may swap the operands of an addition), and it
// differs between optimisation levels for the expressions themselves.
bool sameBitsOrBothNaN(const double *a, const double *b, Eigen::Index n) {
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(a + i, b + i, sizeof(double)) != 0) return false;
  }
  return true;
}

// Bit for bit against the expressions on every path, over widths of both
// parities, a gradient matrix wider than the columns used (so columns past
// an offset start remain), and special values.
TEST(DirectionDerivativeStep, SameBitsAsTheExpressions) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> pick(0, 15);
  const double specials[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             1e-310,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  // Mostly ordinary values, now and then a special one.
  const auto draw = [&]() {
    const int k = pick(random);
    return k < 10 && pick(random) == 0 ? specials[k] : normal(random) * std::exp(normal(random));
  };
  for (int round = 0; round < 400; ++round) {
    const Eigen::Index columns = 1 + round % 160;
    Eigen::Matrix3d M, inverse;
    for (int k = 0; k < 9; ++k) {
      M.data()[k] = draw();
      inverse.data()[k] = draw();
    }
    Eigen::MatrixXd gradient(3, columns + 3);
    for (Eigen::Index k = 0; k < gradient.size(); ++k) gradient.data()[k] = draw();
    util::GrowOnlyMatrix dTheta;
    dTheta.resize(3, columns);
    for (Eigen::Index k = 0; k < dTheta.size(); ++k) dTheta.data()[k] = draw();

    util::GrowOnlyMatrix portable = dTheta;
    util::GrowOnlyMatrix wide = dTheta;
    util::GrowOnlyMatrix dispatched = dTheta;
    const Eigen::MatrixXd gradientBefore = gradient;
    byExpressions(M, inverse, gradient, dTheta, columns);
    stepDirectionDerivativesPortable(M, inverse, gradientBefore.data(), portable.data(), columns);
    ASSERT_TRUE(sameBitsOrBothNaN(portable.data(), dTheta.data(), 3 * columns))
        << "round " << round << ", " << columns << " columns";
    stepDirectionDerivatives(M, inverse, gradientBefore.data(), dispatched.data(), columns);
    ASSERT_TRUE(sameBitsOrBothNaN(dispatched.data(), dTheta.data(), 3 * columns))
        << "round " << round << ", " << columns << " columns";
    if (!stepDirectionDerivativesHasWidePath()) continue;
    stepDirectionDerivativesWide(M, inverse, gradientBefore.data(), wide.data(), columns);
    ASSERT_TRUE(sameBitsOrBothNaN(wide.data(), dTheta.data(), 3 * columns))
        << "round " << round << ", " << columns << " columns";
    // Columns starting off the 16-byte boundary, in the gradient, in the
    // derivatives, or both: the wide path against the portable one.
    for (const int offset : {1, 2, 3}) {
      const Eigen::Index gradientOffset = offset & 1, thetaOffset = offset >> 1;
      if (columns <= thetaOffset) continue;
      const Eigen::Index n = columns - thetaOffset;
      portable = dispatched;
      wide = dispatched;
      const double *g = gradientBefore.data() + 3 * gradientOffset;
      stepDirectionDerivativesPortable(M, inverse, g, portable.data() + 3 * thetaOffset, n);
      stepDirectionDerivativesWide(M, inverse, g, wide.data() + 3 * thetaOffset, n);
      ASSERT_TRUE(sameBitsOrBothNaN(wide.data(), portable.data(), 3 * columns))
          << "round " << round << ", " << columns << " columns, offset " << offset;
    }
  }
}

// The chain rule's product on every path against the expression it replaces
// (a product into a buffer of its own), over widths of both parities and
// starts off the 16-byte boundary, where it must not change.
TEST(DirectionDerivativeStep, TransformSameBitsAsTheProduct) {
  std::mt19937_64 random(12);
  std::normal_distribution<double> normal;
  for (int round = 0; round < 300; ++round) {
    const Eigen::Index columns = 1 + round % 120;
    Eigen::Matrix3d L;
    for (int k = 0; k < 9; ++k) L.data()[k] = normal(random) * std::exp(normal(random));
    util::GrowOnlyMatrix dTheta;
    dTheta.resize(3, columns);
    for (Eigen::Index k = 0; k < dTheta.size(); ++k) {
      dTheta.data()[k] = round % 7 == 0 && k % 5 == 0 ? -0.0 : normal(random);
    }
    util::GrowOnly<Eigen::Matrix<double, 3, Eigen::Dynamic>> moved;
    moved.resize(3, columns);
    moved.noalias() = L * dTheta;
    util::GrowOnlyMatrix portable = dTheta;
    util::GrowOnlyMatrix dispatched = dTheta;
    transformDirectionDerivativesPortable(L, portable.data(), columns);
    ASSERT_TRUE(sameBitsOrBothNaN(portable.data(), moved.data(), 3 * columns)) << round;
    transformDirectionDerivatives(L, dispatched.data(), columns);
    ASSERT_TRUE(sameBitsOrBothNaN(dispatched.data(), moved.data(), 3 * columns)) << round;
    if (!stepDirectionDerivativesHasWidePath() || columns < 2) continue;
    // From the second column on: its start is off the boundary.
    util::GrowOnlyMatrix wide = dTheta;
    portable = dTheta;
    transformDirectionDerivativesPortable(L, portable.data() + 3, columns - 1);
    transformDirectionDerivativesWide(L, wide.data() + 3, columns - 1);
    ASSERT_TRUE(sameBitsOrBothNaN(wide.data(), portable.data(), 3 * columns)) << round;
  }
}

}  // namespace
}  // namespace odometry
