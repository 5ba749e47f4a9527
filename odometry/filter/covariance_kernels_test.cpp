#include "odometry/filter/covariance_kernels.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

using Eigen::MatrixXd;

struct RankUpdateShape {
  Eigen::Index n, m;
  Eigen::Index extraRows;  // storage rows beyond n: column strides larger than n
};

// Every kind of row group of Eigen's kernel (n mod 4 = 0..3: groups of four,
// a pair, a single row), depths below, at and past its unrolling by eight,
// the filter's own sizes, and empty products.
const RankUpdateShape kShapes[] = {
    {0, 3, 0},    {4, 0, 0},    {0, 0, 2},    {1, 1, 0},   {2, 3, 0},   {3, 8, 1},
    {4, 7, 0},    {5, 9, 0},    {6, 16, 3},   {7, 17, 0},  {11, 1, 0},  {13, 24, 5},
    {30, 2, 0},   {31, 40, 0},  {33, 15, 2},  {64, 8, 0},  {97, 31, 0}, {157, 84, 0},
    {157, 20, 3}, {158, 33, 0}, {159, 42, 1}, {200, 40, 0}};

// A random symmetric P (the upper triangle too, which must stay untouched)
// and a random G, each a block of a larger matrix when the shape asks for
// longer columns.
struct RankUpdateCase {
  MatrixXd P, G;
  explicit RankUpdateCase(const RankUpdateShape &s) {
    std::mt19937 random(static_cast<unsigned>(1000 * s.n + s.m));
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const Eigen::Index rows = s.n + s.extraRows;
    P = MatrixXd::NullaryExpr(rows, s.n, [&] { return uniform(random); });
    P.topRows(s.n) = (P.topRows(s.n) + P.topRows(s.n).transpose()).eval();
    G = MatrixXd::NullaryExpr(rows, s.m, [&] { return uniform(random); });
  }
  Eigen::Block<MatrixXd> p() { return P.topRows(P.cols()); }
  Eigen::Block<MatrixXd> g() { return G.topRows(P.cols()); }
};

bool sameBits(const MatrixXd &a, const MatrixXd &b) {
  // Empty matrices may have no data, which memcmp may not be given.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(),
                                       sizeof(double) * static_cast<std::size_t>(a.size())) == 0);
}

// The reference is the expression the filter ran before the kernels existed.
// Eigen's product and solve kernels bind a reference to the first entry even
// of an empty operand, which has no data: an empty case, which changes
// nothing, is not given to them.
MatrixXd eigenRankUpdate(RankUpdateCase c, double alpha) {
  if (c.P.size() > 0 && c.G.size() > 0) {
    c.p().selfadjointView<Eigen::Lower>().rankUpdate(c.g(), alpha);
  }
  return c.P;
}

TEST(CovarianceKernels, RankUpdateGivesEigensBits) {
  for (const RankUpdateShape &s : kShapes) {
    for (double alpha : {-1.0, 0.37}) {
      SCOPED_TRACE(::testing::Message() << "n " << s.n << " m " << s.m << " alpha " << alpha);
      RankUpdateCase chosen(s);
      std::vector<double> work;
      lowerRankUpdate(chosen.p(), chosen.g(), alpha, work);
      EXPECT_TRUE(sameBits(chosen.P, eigenRankUpdate(RankUpdateCase(s), alpha)));
    }
  }
}

TEST(CovarianceKernels, AvxRankUpdateGivesEigensBits) {
  if (!avxKernelsTaken()) GTEST_SKIP() << "no AVX kernels on this processor or build";
  for (const RankUpdateShape &s : kShapes) {
    for (double alpha : {-1.0, 0.37}) {
      SCOPED_TRACE(::testing::Message() << "n " << s.n << " m " << s.m << " alpha " << alpha);
      RankUpdateCase avx(s);
      std::vector<double> packed(static_cast<std::size_t>(s.n * s.m));
      avx::lowerRankUpdate(avx.P.data(), avx.P.outerStride(), avx.G.data(), avx.G.outerStride(),
                           s.n, s.m, alpha, packed.data());
      EXPECT_TRUE(sameBits(avx.P, eigenRankUpdate(RankUpdateCase(s), alpha)));
    }
  }
}

// Every row count up to 41 (each way the AVX-512 kernels split rows below a
// diagonal block: sixteen, eight and four rows from a multiple of eight or of
// four, a pair, a single row) and the filter's state sizes, each with depths
// around the unrolling by eight and some columns longer than n. Depths that
// leave one, two or three columns after the last panel of four take the
// narrow last panel in groups of 32, 8 and 4 rows and row by row.
std::vector<RankUpdateShape> wideKernelShapes() {
  std::vector<Eigen::Index> rows;
  for (Eigen::Index n = 0; n <= 41; ++n) rows.push_back(n);
  for (Eigen::Index n : {63, 64, 65, 157, 158, 159}) rows.push_back(n);
  std::vector<RankUpdateShape> shapes;
  for (Eigen::Index n : rows) {
    for (Eigen::Index m : {1, 4, 8, 9, 17, 23, 40, 42}) shapes.push_back({n, m, (n + m) % 3});
  }
  return shapes;
}

// The same bits in every entry, except that a NaN need only meet a NaN: the
// compiler may swap the operands of an addition, and with them which of two
// NaNs the sum passes on.
bool sameBitsNaNsAlike(const MatrixXd &a, const MatrixXd &b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    const double x = a.data()[i], y = b.data()[i];
    if (std::isnan(x) ? !std::isnan(y) : std::memcmp(&x, &y, sizeof x) != 0) return false;
  }
  return true;
}

// The AVX-512 and the AVX rank updates of one case; the bits must agree.
void expectAvx512RankUpdateBitsOfAvx(const RankUpdateCase &input, const RankUpdateShape &s,
                                     double alpha) {
  RankUpdateCase wide = input, avx = input;
  std::vector<double> packed8(static_cast<std::size_t>(avx512::rankUpdatePackedSize(s.n, s.m)));
  std::vector<double> packed4(static_cast<std::size_t>(s.n * s.m));
  avx512::lowerRankUpdate(wide.P.data(), wide.P.outerStride(), wide.G.data(), wide.G.outerStride(),
                          s.n, s.m, alpha, packed8.data());
  avx::lowerRankUpdate(avx.P.data(), avx.P.outerStride(), avx.G.data(), avx.G.outerStride(), s.n,
                       s.m, alpha, packed4.data());
  EXPECT_TRUE(sameBitsNaNsAlike(wide.P, avx.P));
}

TEST(CovarianceKernels, Avx512RankUpdateGivesTheBitsOfAvxAndEigen) {
  if (!avx512KernelsTaken()) GTEST_SKIP() << "no AVX-512 kernels on this processor or build";
  for (const RankUpdateShape &s : wideKernelShapes()) {
    for (double alpha : {-1.0, 0.37}) {
      SCOPED_TRACE(::testing::Message() << "n " << s.n << " m " << s.m << " alpha " << alpha);
      expectAvx512RankUpdateBitsOfAvx(RankUpdateCase(s), s, alpha);
      RankUpdateCase wide(s);
      std::vector<double> work;
      lowerRankUpdate(wide.p(), wide.g(), alpha, work);
      EXPECT_TRUE(sameBits(wide.P, eigenRankUpdate(RankUpdateCase(s), alpha)));
    }
  }
}

// A non-finite entry of G (a filter gone bad) must spoil exactly the entries
// it spoils in Eigen's update, and leave every other entry's bits alone.
TEST(CovarianceKernels, RankUpdateSpreadsNonFiniteEntriesAsEigenDoes) {
  const RankUpdateShape s{157, 20, 0};
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(::testing::Message() << "bad entry " << bad);
    RankUpdateCase chosen(s), reference(s);
    chosen.G(37, 5) = reference.G(37, 5) = bad;
    std::vector<double> work;
    lowerRankUpdate(chosen.p(), chosen.g(), -1.0, work);
    const MatrixXd expected = eigenRankUpdate(reference, -1.0);
    for (Eigen::Index j = 0; j < s.n; ++j) {
      for (Eigen::Index i = 0; i < s.n; ++i) {
        const double a = chosen.P(i, j), b = expected(i, j);
        if (std::isnan(b)) {
          EXPECT_TRUE(std::isnan(a)) << i << ", " << j;
        } else {
          EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i << ", " << j;
        }
      }
    }
  }
}

// Past Eigen's depth block the sum is split in passes the kernel does not
// follow: the portable path must take over and give the same bits.
TEST(CovarianceKernels, RankUpdateDeeperThanOnePassGivesEigensBits) {
  const RankUpdateShape s{9, 1200, 0};
  RankUpdateCase chosen(s);
  std::vector<double> work;
  lowerRankUpdate(chosen.p(), chosen.g(), -1.0, work);
  EXPECT_TRUE(sameBits(chosen.P, eigenRankUpdate(RankUpdateCase(s), -1.0)));
}

// X (n x m) and the Cholesky factor L of a random m x m covariance, each a
// block of a larger matrix when the shape asks for longer columns.
struct SolveCase {
  MatrixXd X, L;
  Eigen::Index n;
  explicit SolveCase(const RankUpdateShape &s) : n(s.n) {
    std::mt19937 random(static_cast<unsigned>(7 * s.n + 1000 * s.m));
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    X = MatrixXd::NullaryExpr(s.n + s.extraRows, s.m, [&] { return uniform(random); });
    const MatrixXd A = MatrixXd::NullaryExpr(s.m, s.m, [&] { return uniform(random); });
    const MatrixXd S = A * A.transpose() + 0.1 * MatrixXd::Identity(s.m, s.m);
    L = MatrixXd::NullaryExpr(s.m + s.extraRows, s.m, [&] { return uniform(random); });
    L.topRows(s.m) = S.llt().matrixLLT();  // its upper triangle holds S: unread
  }
  Eigen::Block<MatrixXd> x() { return X.topRows(n); }
  Eigen::Block<MatrixXd> l() { return L.topRows(L.cols()); }
};

MatrixXd eigenSolve(SolveCase c) {
  if (c.X.size() > 0 && c.L.size() > 0) {
    c.l().transpose().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(c.x());
  }
  return c.X;
}

TEST(CovarianceKernels, SolveOnTheRightGivesEigensBits) {
  for (const RankUpdateShape &s : kShapes) {
    SCOPED_TRACE(::testing::Message() << "n " << s.n << " m " << s.m);
    SolveCase chosen(s);
    upperSolveOnRight(chosen.l(), chosen.x());
    EXPECT_TRUE(sameBits(chosen.X, eigenSolve(SolveCase(s))));
  }
}

TEST(CovarianceKernels, AvxSolveOnTheRightGivesEigensBits) {
  if (!avxKernelsTaken()) GTEST_SKIP() << "no AVX kernels on this processor or build";
  for (const RankUpdateShape &s : kShapes) {
    SCOPED_TRACE(::testing::Message() << "n " << s.n << " m " << s.m);
    SolveCase avx(s);
    avx::upperSolveOnRight(avx.L.data(), avx.L.outerStride(), avx.X.data(), avx.X.outerStride(),
                           s.n, s.m);
    EXPECT_TRUE(sameBits(avx.X, eigenSolve(SolveCase(s))));
  }
}

TEST(CovarianceKernels, Avx512SolveOnTheRightGivesTheBitsOfAvxAndEigen) {
  if (!avx512KernelsTaken()) GTEST_SKIP() << "no AVX-512 kernels on this processor or build";
  for (const RankUpdateShape &s : wideKernelShapes()) {
    SCOPED_TRACE(::testing::Message() << "n " << s.n << " m " << s.m);
    SolveCase wide(s), avx(s), chosen(s);
    avx512::upperSolveOnRight(wide.L.data(), wide.L.outerStride(), wide.X.data(),
                              wide.X.outerStride(), s.n, s.m);
    avx::upperSolveOnRight(avx.L.data(), avx.L.outerStride(), avx.X.data(), avx.X.outerStride(),
                           s.n, s.m);
    EXPECT_TRUE(sameBits(wide.X, avx.X));
    upperSolveOnRight(chosen.l(), chosen.x());
    EXPECT_TRUE(sameBits(chosen.X, eigenSolve(SolveCase(s))));
  }
}

// Entries that are NaN (with a payload and either sign), infinite, huge,
// subnormal or a negative zero, in G of the rank update and X of the solve:
// in a diagonal block or panel, a sixteen-row group, the four rows before one
// and the last row. The AVX-512 path must give the AVX path's bits (a NaN
// where it has one).
TEST(CovarianceKernels, Avx512KernelsKeepSpecialValuesBits) {
  if (!avx512KernelsTaken()) GTEST_SKIP() << "no AVX-512 kernels on this processor or build";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double specials[] = {nan,
                             -nan,
                             std::nan("0x5a5"),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e300,
                             std::numeric_limits<double>::denorm_min(),
                             -0.0};
  const RankUpdateShape s{41, 17, 2};
  const Eigen::Index places[][2] = {{1, 0}, {6, 8}, {13, 16}, {21, 3}, {40, 9}};
  for (const double special : specials) {
    SCOPED_TRACE(::testing::Message() << "special " << special);
    RankUpdateCase update(s);
    SolveCase wide(s), avx(s);
    for (const auto &place : places) {
      update.G(place[0], place[1]) = special;
      wide.X(place[0], place[1]) = avx.X(place[0], place[1]) = special;
    }
    for (double alpha : {-1.0, 0.37}) expectAvx512RankUpdateBitsOfAvx(update, s, alpha);
    avx512::upperSolveOnRight(wide.L.data(), wide.L.outerStride(), wide.X.data(),
                              wide.X.outerStride(), s.n, s.m);
    avx::upperSolveOnRight(avx.L.data(), avx.L.outerStride(), avx.X.data(), avx.X.outerStride(),
                           s.n, s.m);
    EXPECT_TRUE(sameBitsNaNsAlike(wide.X, avx.X));
  }
}

// A random covariance of size m (its diagonal raised by `lift`; a negative
// lift leaves it indefinite), a block of a larger matrix when asked.
MatrixXd choleskyInput(Eigen::Index m, Eigen::Index extraRows, double lift) {
  std::mt19937 random(static_cast<unsigned>(11 * m + extraRows));
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const MatrixXd A = MatrixXd::NullaryExpr(m, m, [&] { return uniform(random); });
  MatrixXd S = MatrixXd::NullaryExpr(m + extraRows, m, [&] { return uniform(random); });
  S.topRows(m) = A * A.transpose() + lift * MatrixXd::Identity(m, m);
  return S;
}

// Factors S's top m rows both ways: the same success, and where it
// succeeds the same bits (NaN meeting NaN).
void expectEigensCholesky(const MatrixXd &S, Eigen::Index m) {
  const Eigen::LLT<MatrixXd> eigen(S.topRows(m));
  MatrixXd chosen = S;
  std::vector<double> work;
  const bool factored = lowerCholeskyInPlace(chosen.topRows(m), work);
  EXPECT_EQ(factored, eigen.info() == Eigen::Success);
  if (!factored) return;
  MatrixXd expected = S;
  expected.topRows(m) = eigen.matrixLLT();
  for (Eigen::Index i = 0; i < S.size(); ++i) {
    const double a = chosen.data()[i], b = expected.data()[i];
    if (std::isnan(b)) {
      EXPECT_TRUE(std::isnan(a)) << i;
    } else {
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
    }
  }
}

// Sizes that Eigen factors column by column (below 32) and in blocks of 8,
// 16 and 32 rows with a full or a partial last block; indefinite matrices
// whose failure comes in the first block or a later one; a NaN entry, which
// Eigen's test of the pivots lets through.
TEST(CovarianceKernels, CholeskyFactorGivesEigensBits) {
  struct Case {
    Eigen::Index m, extraRows;
    double lift;
  };
  const Case cases[] = {{0, 0, 0.1},   {1, 0, 0.1},   {5, 2, 0.1},   {31, 0, 0.1},  {32, 0, 0.1},
                        {33, 1, 0.1},  {40, 0, 0.1},  {59, 0, 0.1},  {64, 3, 0.1},  {157, 0, 0.1},
                        {300, 0, 0.1}, {6, 0, -50.0}, {40, 0, -4.0}, {90, 0, -30.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << " lift " << c.lift);
    expectEigensCholesky(choleskyInput(c.m, c.extraRows, c.lift), c.m);
  }
  MatrixXd broken = choleskyInput(40, 0, 0.1);
  broken(35, 3) = std::numeric_limits<double>::quiet_NaN();
  expectEigensCholesky(broken, 40);
}

TEST(CovarianceKernels, KernelsRefuseMismatchedShapes) {
  MatrixXd P = MatrixXd::Zero(4, 4), G = MatrixXd::Zero(5, 2), Q = MatrixXd::Zero(4, 3);
  std::vector<double> work;
  EXPECT_THROW(lowerRankUpdate(P, G, 1.0, work), std::invalid_argument);
  EXPECT_THROW(lowerRankUpdate(Q, G.topRows(4), 1.0, work), std::invalid_argument);
  EXPECT_THROW(upperSolveOnRight(P, Q), std::invalid_argument);
  EXPECT_THROW(lowerCholeskyInPlace(Q, work), std::invalid_argument);
}

}  // namespace
}  // namespace odometry
