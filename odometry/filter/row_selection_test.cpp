#include "odometry/filter/row_selection.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace odometry {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Triplet = Eigen::Triplet<double>;

Eigen::SparseMatrix<double> sparseOf(Index n, const std::vector<Triplet> &entries) {
  Eigen::SparseMatrix<double> M(n, n);
  M.setFromTriplets(entries.begin(), entries.end());
  return M;
}

// Selection maps of the filter's kinds and a few beyond: a shift that
// copies a block (two rows read one entry) and drops another (a column read
// by none), a removal with empty rows, values other than 1, and the empty
// and one-entry cases. Each is applied in runs of consecutive sources.
std::vector<Eigen::SparseMatrix<double>> selectionMaps() {
  std::vector<Eigen::SparseMatrix<double>> maps;
  std::vector<Triplet> shift;  // like a trail shift of a 17-entry state
  for (int k = 0; k < 3; ++k) shift.emplace_back(k, k, 1.0);
  for (int k = 0; k < 3; ++k) shift.emplace_back(3 + k, k, 1.0);
  for (int k = 3; k < 9; ++k) shift.emplace_back(k + 3, k, 1.0);
  for (int k = 12; k < 17; ++k) shift.emplace_back(k, k, 1.0);
  maps.push_back(sparseOf(17, shift));
  std::vector<Triplet> removal;  // rows 6..8 empty
  for (int k = 0; k < 6; ++k) removal.emplace_back(k, k + 3, 1.0);
  for (int k = 9; k < 11; ++k) removal.emplace_back(k, k, 1.0);
  maps.push_back(sparseOf(11, removal));
  maps.push_back(sparseOf(5, {{0, 4, -2.0}, {1, 1, 0.5}, {2, 0, -1.0}, {4, 4, 3.0}}));
  // Sources that go on in order past an empty row: two runs, not one.
  maps.push_back(sparseOf(6, {{0, 0, 1.0}, {1, 1, 1.0}, {3, 2, 1.0}, {4, 3, 2.0}, {5, 5, 1.0}}));
  maps.push_back(sparseOf(1, {{0, 0, 1.0}}));
  maps.push_back(sparseOf(3, {}));
  return maps;
}

// A random symmetric P and x with a NaN, infinities and negative zeros,
// which Eigen's products turn into +0 (0 + -0).
void randomState(Index n, unsigned seed, MatrixXd &P, VectorXd &x) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  P = MatrixXd::NullaryExpr(n, n, [&] { return uniform(random); });
  P = (P + P.transpose()).eval();
  x = VectorXd::NullaryExpr(n, [&] { return uniform(random); });
  const double extremes[] = {-0.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -0.0};
  std::uniform_int_distribution<Index> at(0, n * n - 1);
  for (double v : extremes) {
    P.data()[at(random)] = v;
    x(at(random) % n) = v;
  }
}

template <typename A, typename B>
bool sameBits(const A &a, const B &b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

TEST(RowSelection, GivesTheBitsOfEigensSparseProducts) {
  unsigned seed = 1;
  for (const Eigen::SparseMatrix<double> &M : selectionMaps()) {
    const Index n = M.rows();
    SCOPED_TRACE(::testing::Message() << "n " << n << " entries " << M.nonZeros());
    const RowSelection selection = RowSelection::of(M);
    ASSERT_FALSE(selection.empty());
    MatrixXd P;
    VectorXd x;
    randomState(n, seed++, P, x);
    VectorXd expectedX(n), chosenX;
    expectedX.noalias() = M * x;
    selection.apply(x, chosenX);
    EXPECT_TRUE(sameBits(chosenX, expectedX));
    MatrixXd work(n, n), expectedP(n, n), chosenP;
    work.noalias() = M * P;
    expectedP.noalias() = work * M.transpose();
    selection.applyBothSides(P, chosenP);
    EXPECT_TRUE(sameBits(chosenP, expectedP));
  }
}

// The two passes the single pass replaced: work = M P row by row, then out's
// column i = value[i] times work's column source[i], each entry 0 + value x.
MatrixXd twoPassBothSides(const RowSelection &selection, const MatrixXd &P) {
  const Index n = selection.rows();
  MatrixXd work(n, n), out(n, n);
  for (Index r = 0; r < n; ++r) {
    const int s = selection.source[static_cast<std::size_t>(r)];
    for (Index c = 0; c < n; ++c) {
      work(r, c) = s < 0 ? 0.0 : 0.0 + selection.value[static_cast<std::size_t>(r)] * P(s, c);
    }
  }
  for (Index i = 0; i < n; ++i) {
    const int s = selection.source[static_cast<std::size_t>(i)];
    for (Index c = 0; c < n; ++c) {
      out(c, i) = s < 0 ? 0.0 : 0.0 + selection.value[static_cast<std::size_t>(i)] * work(c, s);
    }
  }
  return out;
}

// P's entries include zeros of both signs, NaN and infinities, and the maps'
// values zeros and infinities, so that an empty row meeting an infinite
// value (0 + inf 0), inf 0 inside a product, and a -0 product must come out
// as the two passes made them. No map value is NaN: where a NaN value meets
// a NaN entry, which of the two NaNs a product returns depends on the
// operand order the compiler picks for the multiply, in either form (the
// filter's maps hold ones). Sizes from 1 to 40;
// sources in long runs (trail shifts) and at random (repeated sources,
// columns read by none, runs of one).
TEST(RowSelection, BothSidesKeepsTheBitsOfTheTwoPassForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, nan, inf, -inf, -1.0, 1.0, 2.5};
  const double specialValues[] = {0.0, -0.0, inf, -inf, -1.0, 1.0, 2.5, 1.0};
  struct Case {
    Index n;
    bool runs;
    unsigned seed;
  };
  const Case cases[] = {{1, true, 1},   {1, false, 2},  {2, false, 3},  {5, true, 4},
                        {5, false, 5},  {17, true, 6},  {17, false, 7}, {40, true, 8},
                        {40, false, 9}, {23, false, 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " runs " << c.runs << " seed " << c.seed);
    std::mt19937 random(c.seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 9), special(0, 7);
    std::uniform_int_distribution<int> column(0, static_cast<int>(c.n) - 1);
    auto entry = [&] { return pick(random) < 3 ? specials[special(random)] : uniform(random); };
    auto mapValue = [&] {
      return pick(random) < 3 ? specialValues[special(random)] : uniform(random);
    };
    MatrixXd P = MatrixXd::NullaryExpr(c.n, c.n, entry);  // not symmetric: a transpose shows
    std::vector<Triplet> entries;
    int shift = column(random);
    for (Index r = 0; r < c.n; ++r) {
      if (pick(random) == 0) continue;  // an empty row
      if (c.runs && pick(random) == 0) shift = column(random);
      const int s = c.runs ? static_cast<int>((r + shift) % c.n) : column(random);
      entries.emplace_back(static_cast<int>(r), s, mapValue());
    }
    const RowSelection selection = RowSelection::of(sparseOf(c.n, entries));
    if (entries.empty()) continue;  // nothing selected: no selection to apply
    ASSERT_FALSE(selection.empty());
    MatrixXd out;
    selection.applyBothSides(P, out);
    EXPECT_TRUE(sameBits(out, twoPassBothSides(selection, P)));
  }
}

TEST(RowSelection, IsEmptyForARowOfTwoEntriesAndRefusesMismatchedShapes) {
  EXPECT_TRUE(RowSelection::of(sparseOf(3, {{0, 0, 1.0}, {1, 0, 1.0}, {1, 2, 1.0}})).empty());
  // A wide map would select columns beyond an x of its row count.
  Eigen::SparseMatrix<double> wide(2, 5);
  const std::vector<Triplet> far = {{0, 4, 1.0}, {1, 3, 2.0}};
  wide.setFromTriplets(far.begin(), far.end());
  EXPECT_TRUE(RowSelection::of(wide).empty());
  const RowSelection selection = RowSelection::of(sparseOf(3, {{0, 0, 1.0}}));
  VectorXd x = VectorXd::Zero(4), out;
  MatrixXd P = MatrixXd::Zero(3, 4), result;
  EXPECT_THROW(selection.apply(x, out), std::invalid_argument);
  EXPECT_THROW(selection.applyBothSides(P, result), std::invalid_argument);
  // Written in place, a later column would read a column already replaced.
  MatrixXd square = MatrixXd::Identity(3, 3);
  EXPECT_THROW(selection.applyBothSides(square, square), std::invalid_argument);
}

}  // namespace
}  // namespace odometry
