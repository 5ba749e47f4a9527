#include "odometry/filter/column_kernels.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "odometry/filter/covariance_kernels.h"

namespace odometry {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// The same bits in every entry, except that a NaN need only meet a NaN: the
// compiler may swap the operands of an addition, and with them which of two
// NaNs the sum passes on.
bool sameEntries(const MatrixXd &a, const MatrixXd &b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Index i = 0; i < a.size(); ++i) {
    const double x = a.data()[i], y = b.data()[i];
    if (std::isnan(x) ? !std::isnan(y) : std::memcmp(&x, &y, sizeof x) != 0) return false;
  }
  return true;
}

// Random entries in [-1, 1] with the values that test an order of operations
// or a sign: a NaN, infinities, negative zeros and a huge entry, placed by
// the seed.
MatrixXd randomEntries(Index rows, Index cols, unsigned seed, bool extremes) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  MatrixXd M = MatrixXd::NullaryExpr(rows, cols, [&] { return uniform(random); });
  if (extremes && M.size() > 0) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             -0.0,
                             1e300,
                             -0.0};
    std::uniform_int_distribution<Index> at(0, M.size() - 1);
    for (double v : values) M.data()[at(random)] = v;
  }
  return M;
}

// ---- Sums of scaled columns ----

struct ColumnSumShape {
  Index n, count;
  bool extremes;
};

// Row counts around the kernel's strips of 32, 16 and 4 rows, the filter's
// state size and cross block, no rows, no terms, and terms past the portable
// path's four per pass.
const ColumnSumShape kColumnSumShapes[] = {
    {0, 3, false},   {5, 0, false},  {1, 1, false},    {3, 2, true},
    {4, 4, false},   {7, 5, true},   {15, 9, false},   {16, 8, true},
    {17, 1, false},  {31, 3, true},  {32, 6, false},   {33, 4, true},
    {140, 11, true}, {157, 8, true}, {157, 11, false}, {158, 3, false}};

struct ColumnSumCase {
  MatrixXd P;  // the columns, in a matrix with a row of padding
  std::vector<const double *> columns;
  std::vector<double> values;
  explicit ColumnSumCase(const ColumnSumShape &s)
      : P(randomEntries(s.n + 1, s.count + 2, static_cast<unsigned>(31 * s.n + s.count),
                        s.extremes)) {
    std::mt19937 random(static_cast<unsigned>(s.n + 7 * s.count));
    std::uniform_int_distribution<Index> pick(0, P.cols() - 1);
    const VectorXd v = randomEntries(s.count, 1, static_cast<unsigned>(s.count), s.extremes);
    for (Index e = 0; e < s.count; ++e) {
      columns.push_back(P.col(pick(random)).data());  // columns may repeat
      values.push_back(v(e));
    }
  }
};

// The order the filter's column loop used: a zeroed column, then one pass
// per term.
VectorXd onePassPerTerm(const ColumnSumCase &c, Index n) {
  VectorXd out = VectorXd::Zero(n);
  for (std::size_t e = 0; e < c.columns.size(); ++e) {
    for (Index row = 0; row < n; ++row) out(row) += c.values[e] * c.columns[e][row];
  }
  return out;
}

TEST(ColumnKernels, SumOfScaledColumnsKeepsTheOrderOfTheTerms) {
  for (const ColumnSumShape &s : kColumnSumShapes) {
    SCOPED_TRACE(::testing::Message() << "n " << s.n << " terms " << s.count);
    const ColumnSumCase c(s);
    const VectorXd expected = onePassPerTerm(c, s.n);
    VectorXd chosen = VectorXd::Constant(s.n, 5.0);
    sumScaledColumns(c.columns.data(), c.values.data(), s.count, s.n, chosen.data());
    EXPECT_TRUE(sameEntries(chosen, expected));
    if (!avxKernelsTaken()) continue;
    VectorXd wide = VectorXd::Constant(s.n, 5.0);
    avx::sumScaledColumns(c.columns.data(), c.values.data(), s.count, s.n, wide.data());
    EXPECT_TRUE(sameEntries(wide, expected));
  }
}

// ---- Matrix times vector ----

struct ProductShape {
  Index rows, cols;
  Index extraRows;  // column stride beyond the rows
  Index xStride;
  bool extremes;
};

// Row counts around the strips of 32, 16 and 4 rows and the single rows,
// depths below, at and past the 128 columns where Eigen restarts its sums
// every 16 columns (or every 4 when the column stride passes 32000 bytes),
// and empty products.
const ProductShape kProductShapes[] = {
    {0, 4, 0, 1, false},       {2, 0, 0, 1, true},     {2, 1, 0, 1, false},
    {3, 3, 1, 2, true},        {4, 5, 0, 1, false},    {7, 8, 0, 3, true},
    {16, 2, 0, 1, false},      {17, 3, 5, 1, true},    {33, 40, 0, 1, false},
    {157, 3, 0, 59, true},     {157, 71, 0, 3, false}, {158, 127, 0, 1, true},
    {157, 128, 0, 1, true},    {19, 300, 0, 2, false}, {6, 131, 4000, 1, true},
    {40, 129, 4100, 1, false}, {64, 9, 0, 1, true},    {95, 130, 0, 2, true}};

struct ProductCase {
  MatrixXd A, X, res;
  explicit ProductCase(const ProductShape &s)
      : A(randomEntries(s.rows + s.extraRows, s.cols, static_cast<unsigned>(3 * s.rows + s.cols),
                        s.extremes)),
        X(randomEntries(s.xStride, s.cols, static_cast<unsigned>(s.cols), s.extremes)),
        res(randomEntries(s.rows, 1, static_cast<unsigned>(s.rows), s.extremes)) {
    if (res.size() > 0) res(0) = -0.0;  // 0 + -0 is +0: the empty sum must still be added
  }
  Eigen::Block<MatrixXd> a() { return A.topRows(res.rows()); }
  Eigen::Map<const VectorXd, 0, Eigen::InnerStride<>> x() const {
    return {X.data(), X.cols(), Eigen::InnerStride<>(X.rows())};
  }
};

MatrixXd eigenProduct(ProductCase c) {
  c.res.col(0).noalias() += c.a() * c.x();
  return c.res;
}

TEST(ColumnKernels, MatrixVectorProductGivesEigensBits) {
  for (const ProductShape &s : kProductShapes) {
    SCOPED_TRACE(::testing::Message()
                 << "rows " << s.rows << " cols " << s.cols << " stride " << s.rows + s.extraRows);
    const MatrixXd expected = eigenProduct(ProductCase(s));
    ProductCase chosen(s);
    addMatrixVectorProduct(chosen.a(), chosen.x(), chosen.res.col(0));
    EXPECT_TRUE(sameEntries(chosen.res, expected));
    if (!avxKernelsTaken() || s.rows < 2) continue;
    ProductCase wide(s);
    avx::addMatrixVectorProduct(wide.A.data(), wide.A.outerStride(), s.rows, s.cols, wide.X.data(),
                                wide.X.rows(), wide.res.data());
    EXPECT_TRUE(sameEntries(wide.res, expected));
  }
}

// The same product with A's columns read through pointers, from storage
// where they lie in another order (the filter's columns of P at a track's
// used states): the bits of the product of the matrix they form.
TEST(ColumnKernels, ColumnListProductGivesTheMatrixProductsBits) {
  for (const ProductShape &s : kProductShapes) {
    SCOPED_TRACE(::testing::Message()
                 << "rows " << s.rows << " cols " << s.cols << " stride " << s.rows + s.extraRows);
    const MatrixXd expected = eigenProduct(ProductCase(s));
    for (bool avxPath : {false, true}) {
      if (avxPath && (!avxKernelsTaken() || s.rows < 2)) continue;
      ProductCase c(s);
      MatrixXd scattered = MatrixXd::Constant(s.rows, 2 * s.cols + 1, 7.0);
      std::vector<const double *> columns;
      for (Index j = 0; j < s.cols; ++j) {
        const Index at = 2 * (s.cols - 1 - j) + 1;
        scattered.col(at) = c.A.col(j).head(s.rows);
        columns.push_back(scattered.col(at).data());
      }
      const Index lda = c.A.outerStride();
      if (avxPath) {
        avx::addColumnListProduct(columns.data(), lda, s.rows, s.cols, c.X.data(), c.X.rows(),
                                  c.res.data());
      } else {
        std::vector<double> gathered;
        addColumnListProduct(columns.data(), lda, s.rows, s.cols, c.X.data(), c.X.rows(),
                             c.res.data(), gathered);
      }
      EXPECT_TRUE(sameEntries(c.res, expected)) << (avxPath ? "AVX" : "chosen");
    }
  }
}

// ---- Mirror ----

// Several products over the same columns at once (the filter's G = P C',
// one product per row of C): each result has the bits of its own product,
// whatever the number of products the kernel groups in a pass.
TEST(ColumnKernels, ColumnListProductsGiveEachProductsBits) {
  for (const ProductShape &s : kProductShapes) {
    for (Index count : {1, 2, 3, 4, 5, 7}) {
      SCOPED_TRACE(::testing::Message() << "rows " << s.rows << " cols " << s.cols << " stride "
                                        << s.rows + s.extraRows << " products " << count);
      const MatrixXd A = randomEntries(s.rows + s.extraRows, s.cols,
                                       static_cast<unsigned>(5 * s.rows + s.cols), s.extremes);
      const MatrixXd X =
          randomEntries(count + 1, s.cols, static_cast<unsigned>(count + s.cols), s.extremes);
      MatrixXd start = randomEntries(s.rows + 2, count, static_cast<unsigned>(s.rows), s.extremes);
      if (s.rows > 0) start.row(0).setConstant(-0.0);
      MatrixXd expected = start;
      // Without columns nothing is added (and X, without data, has no rows
      // to take).
      for (Index t = 0; t < count && s.cols > 0; ++t) {
        expected.col(t).head(s.rows).noalias() += A.topRows(s.rows) * X.row(t).transpose();
      }
      std::vector<const double *> columns;
      for (Index j = 0; j < s.cols; ++j) columns.push_back(A.col(j).data());
      for (int path : {0, 1, 2}) {
        if (path > 0 && (!avxKernelsTaken() || s.rows < 2)) continue;
        if (path > 1 && !avx512KernelsTaken()) continue;
        MatrixXd res = start;
        if (path == 1) {
          avx::addColumnListProducts(columns.data(), A.outerStride(), s.rows, s.cols, X.data(),
                                     X.rows(), count, res.data(), res.outerStride());
        } else if (path == 2) {
          avx512::addColumnListProducts(columns.data(), A.outerStride(), s.rows, s.cols, X.data(),
                                        X.rows(), count, res.data(), res.outerStride());
        } else {
          std::vector<double> gathered;
          addColumnListProducts(columns.data(), A.outerStride(), s.rows, s.cols, X.data(), X.rows(),
                                count, res.data(), res.outerStride(), gathered);
        }
        const char *const names[] = {"chosen", "AVX", "AVX-512"};
        EXPECT_TRUE(sameEntries(res, expected)) << names[path];
      }
    }
  }
}

// A column of P H': the sum of scaled columns, then G b added as a product.
TEST(ColumnKernels, SumOfScaledColumnsPlusProductGivesTheBitsOfBothSteps) {
  for (const ColumnSumShape &s : kColumnSumShapes) {
    for (Index r : {0, 1, 2, 3, 5, 127, 128}) {
      SCOPED_TRACE(::testing::Message() << "n " << s.n << " terms " << s.count << " r " << r);
      const ColumnSumCase c(s);
      const MatrixXd G = randomEntries(s.n + 3, r, static_cast<unsigned>(r + s.n), s.extremes);
      const MatrixXd b = randomEntries(2, r, static_cast<unsigned>(r + 1), s.extremes);
      VectorXd expected = onePassPerTerm(c, s.n);
      if (r > 0) expected.noalias() += G.topRows(s.n) * b.row(0).transpose();
      using Kernel = void (*)(const double *const *, const double *, Index, Index, const double *,
                              Index, Index, const double *, Index, double *);
      const bool wide = s.n >= 2 && r > 0 && r < 128;
      const struct {
        const char *name;
        Kernel kernel;
        bool taken;
      } paths[] = {{"chosen", sumScaledColumnsPlusProduct, true},
                   {"AVX", avx::sumScaledColumnsPlusProduct, wide && avxKernelsTaken()},
                   {"AVX-512", avx512::sumScaledColumnsPlusProduct, wide && avx512KernelsTaken()}};
      for (const auto &path : paths) {
        if (!path.taken) continue;
        VectorXd out = VectorXd::Constant(s.n, 5.0);
        path.kernel(c.columns.data(), c.values.data(), s.count, s.n, G.data(), G.outerStride(), r,
                    b.data(), b.outerStride(), out.data());
        EXPECT_TRUE(sameEntries(out, expected)) << path.name;
      }
    }
  }
}

// Two such columns over shared scaled columns: the bits of one call each.
TEST(ColumnKernels, SumOfScaledColumnsPlusProductPairGivesTheBitsOfSingleCalls) {
  for (const ColumnSumShape &s : kColumnSumShapes) {
    for (Index r : {0, 1, 3, 128}) {
      SCOPED_TRACE(::testing::Message() << "n " << s.n << " terms " << s.count << " r " << r);
      const ColumnSumCase c(s);
      const VectorXd second = randomEntries(s.count, 1, static_cast<unsigned>(s.count + 9), true);
      const MatrixXd G = randomEntries(s.n + 3, r, static_cast<unsigned>(r + s.n), s.extremes);
      // At least one column, so that b.data() + 1 points into it also for r = 0.
      const MatrixXd b =
          randomEntries(2, std::max<Index>(r, 1), static_cast<unsigned>(r + 1), s.extremes);
      MatrixXd expected = MatrixXd::Constant(s.n, 2, 5.0);
      sumScaledColumnsPlusProduct(c.columns.data(), c.values.data(), s.count, s.n, G.data(),
                                  G.outerStride(), r, b.data(), b.outerStride(), expected.data());
      sumScaledColumnsPlusProduct(c.columns.data(), second.data(), s.count, s.n, G.data(),
                                  G.outerStride(), r, b.data() + 1, b.outerStride(),
                                  expected.col(1).data());
      const bool wide = s.n >= 2 && r > 0 && r < 128;
      for (bool avx512Path : {false, true}) {
        if (avx512Path && !(wide && avx512KernelsTaken())) continue;
        MatrixXd out = MatrixXd::Constant(s.n, 2, 5.0);
        (avx512Path ? avx512::sumScaledColumnsPlusProductPair : sumScaledColumnsPlusProductPair)(
            c.columns.data(), c.values.data(), second.data(), s.count, s.n, G.data(),
            G.outerStride(), r, b.data(), b.data() + 1, b.outerStride(), out.data(),
            out.col(1).data());
        EXPECT_TRUE(sameEntries(out, expected)) << (avx512Path ? "AVX-512" : "chosen");
      }
    }
  }
}

TEST(ColumnKernels, MirrorCopiesTheLowerTriangleExactly) {
  for (Index n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 157, 158}) {
    for (Index extraRows : {0, 3}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " stride " << n + extraRows);
      const MatrixXd original = randomEntries(n + extraRows, n, static_cast<unsigned>(n), true);
      MatrixXd expected = original, chosen = original;
      expected.topRows(n).triangularView<Eigen::StrictlyUpper>() = expected.topRows(n).transpose();
      mirrorLowerTriangle(chosen.topRows(n));
      EXPECT_TRUE(sameEntries(chosen, expected));
      if (!avxKernelsTaken()) continue;
      MatrixXd wide = original;
      avx::mirrorLowerTriangle(wide.data(), wide.outerStride(), n);
      EXPECT_TRUE(sameEntries(wide, expected));
    }
  }
}

TEST(ColumnKernels, MirrorCopiesTheUpperTriangleExactly) {
  for (Index n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 61, 158}) {
    for (Index extraRows : {0, 3}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " stride " << n + extraRows);
      const MatrixXd original = randomEntries(n + extraRows, n, static_cast<unsigned>(n + 1), true);
      MatrixXd expected = original, chosen = original;
      expected.topRows(n).triangularView<Eigen::StrictlyLower>() = expected.topRows(n).transpose();
      mirrorUpperTriangle(chosen.topRows(n));
      EXPECT_TRUE(sameEntries(chosen, expected));
      if (!avxKernelsTaken()) continue;
      MatrixXd wide = original;
      avx::mirrorUpperTriangle(wide.data(), wide.outerStride(), n);
      EXPECT_TRUE(sameEntries(wide, expected));
    }
  }
}

// Random entries with a NaN, infinities (an infinity meeting its negative
// across the diagonal gives NaN), -0 and a huge entry.
TEST(ColumnKernels, SymmetrizeInPlaceGivesTheBitsOfTheAverageWithTheTranspose) {
  for (Index n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 157, 158}) {
    for (Index extraRows : {0, 3}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " stride " << n + extraRows);
      const MatrixXd original = randomEntries(n + extraRows, n, static_cast<unsigned>(n + 5), true);
      MatrixXd expected = original;
      expected.topRows(n) = 0.5 * (original.topRows(n) + original.topRows(n).transpose());
      MatrixXd chosen = original;
      symmetrizeInPlace(chosen.topRows(n));
      EXPECT_TRUE(sameEntries(chosen, expected));
      if (!avxKernelsTaken()) continue;
      MatrixXd wide = original;
      avx::symmetrizeInPlace(wide.data(), wide.outerStride(), n);
      EXPECT_TRUE(sameEntries(wide, expected));
    }
  }
}

// ---- Transposition and sparse rows times a transposed matrix ----

TEST(ColumnKernels, TransposeCopiesEveryEntry) {
  for (Index rows : {0, 1, 3, 4, 5, 8, 157}) {
    for (Index cols : {0, 1, 4, 7, 60}) {
      SCOPED_TRACE(::testing::Message() << rows << " x " << cols);
      const MatrixXd X = randomEntries(rows + 2, cols, static_cast<unsigned>(rows + cols), true);
      const MatrixXd expected = X.topRows(rows).transpose();
      MatrixXd chosen = MatrixXd::Constant(cols + 1, rows, 7.0);
      transposeInto(X.data(), X.outerStride(), rows, cols, chosen.data(), chosen.outerStride());
      EXPECT_TRUE(sameEntries(chosen.topRows(cols), expected));
      if (!avxKernelsTaken()) continue;
      MatrixXd wide = MatrixXd::Constant(cols + 1, rows, 7.0);
      avx::transposeInto(X.data(), X.outerStride(), rows, cols, wide.data(), wide.outerStride());
      EXPECT_TRUE(sameEntries(wide, chosen));
    }
  }
}

// Sparse rows of 0 to 9 non-zeros at random columns (repeats included)
// against the loop the factored projection used, row by row.
TEST(ColumnKernels, SparseRowsTimesTransposedKeepsTheOrderOfTheNonZeros) {
  for (Index m : {0, 1, 3, 4, 5, 8, 9, 61}) {
    SCOPED_TRACE(::testing::Message() << "m " << m);
    const Index n = 23;
    std::mt19937 random(static_cast<unsigned>(m));
    std::uniform_int_distribution<Index> count(0, 9), column(0, n - 1);
    std::vector<Index> start{0}, columns;
    for (Index r = 0; r < m; ++r) {
      const Index c = count(random);
      for (Index e = 0; e < c; ++e) columns.push_back(column(random));
      start.push_back(start.back() + c);
    }
    const MatrixXd values = randomEntries(static_cast<Index>(columns.size()), 1, 5, true);
    const MatrixXd X = randomEntries(m + 3, n, static_cast<unsigned>(9 * m), true);
    MatrixXd expected = MatrixXd::Constant(m + 1, m, 3.0);
    for (Index r = 0; r < m; ++r) {
      for (Index i = 0; i <= r; ++i) {
        double sum = 0.0;
        for (Index e = start[r]; e < start[r + 1]; ++e) sum += values(e) * X(i, columns[e]);
        expected(i, r) = sum;
      }
    }
    MatrixXd chosen = MatrixXd::Constant(m + 1, m, 3.0);
    sparseRowsTimesTransposed(start.data(), columns.data(), values.data(), m, X.data(),
                              X.outerStride(), chosen.data(), chosen.outerStride());
    EXPECT_TRUE(sameEntries(chosen, expected));
    if (!avxKernelsTaken()) continue;
    MatrixXd wide = MatrixXd::Constant(m + 1, m, 3.0);
    avx::sparseRowsTimesTransposed(start.data(), columns.data(), values.data(), m, X.data(),
                                   X.outerStride(), wide.data(), wide.outerStride());
    EXPECT_TRUE(sameEntries(wide, expected));
  }
}

// ---- Non-zero rows ----

// Columns of every length around the groups of four, sparse and dense, with
// entries that a test for non-zero can get wrong: -0.0 (zero), NaN, the
// smallest subnormal and infinity (non-zero).
TEST(ColumnKernels, NonZeroRowsFindsEveryNonZeroInOrder) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> columns = {
      {},
      {0.0},
      {-0.0, 2.0, 0.0},
      {0.0, 0.0, 0.0, 0.0},
      {nan, -0.0, tiny, 0.0, -inf},
      {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0},
      {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, -3.5},
      {0.0, 0.0, 0.0, 0.0, 0.1, -0.2, 0.3, 0.4, -0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
       tiny}};
  // Runs of sixteen and the groups after them: a single non-zero of any
  // kind at each place of a long column, and a column of signed zeros.
  for (double v : {nan, -nan, tiny, -tiny, 1.0, -inf}) {
    for (std::size_t at : {0, 3, 15, 16, 31, 37, 80, 83, 84}) {
      std::vector<double> column(85, 0.0);
      for (std::size_t i = 1; i < column.size(); i += 2) column[i] = -0.0;
      column[at] = v;
      columns.push_back(column);
    }
  }
  columns.push_back(std::vector<double>(157, -0.0));
  for (const std::vector<double> &column : columns) {
    const Index n = static_cast<Index>(column.size());
    SCOPED_TRACE(::testing::Message() << "length " << n);
    std::vector<Index> expected;
    for (Index i = 0; i < n; ++i) {
      if (!(column[static_cast<std::size_t>(i)] == 0.0)) expected.push_back(i);
    }
    std::vector<Index> chosen(column.size());
    chosen.resize(static_cast<std::size_t>(nonZeroRows(column.data(), n, chosen.data())));
    EXPECT_EQ(chosen, expected);
    if (!avxKernelsTaken()) continue;
    std::vector<Index> wide(column.size());
    wide.resize(static_cast<std::size_t>(avx::nonZeroRows(column.data(), n, wide.data())));
    EXPECT_EQ(wide, expected);
  }
}

TEST(ColumnKernels, KernelsRefuseMismatchedShapes) {
  MatrixXd A = MatrixXd::Zero(4, 3), P = MatrixXd::Zero(4, 3);
  VectorXd x = VectorXd::Zero(2), res = VectorXd::Zero(4);
  EXPECT_THROW(addMatrixVectorProduct(A, x, res), std::invalid_argument);
  VectorXd y = VectorXd::Zero(3), shortRes = VectorXd::Zero(3);
  EXPECT_THROW(addMatrixVectorProduct(A, y, shortRes), std::invalid_argument);
  EXPECT_THROW(mirrorLowerTriangle(P), std::invalid_argument);
  EXPECT_THROW(mirrorUpperTriangle(P), std::invalid_argument);
}

}  // namespace
}  // namespace odometry
