#include "tracker/features/five_point.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <utility>

#include "tracker/features/cheirality_votes.h"
#include "tracker/features/cubic_monomials.h"
#include "tracker/features/five_point_kernels.h"
#include "tracker/features/polynomial_real_roots.h"
#include "util/cpu_features.h"

namespace tracker {
namespace {

// The essential matrix is sought in the four-dimensional null space of the
// epipolar constraints, E = x X + y Y + z Z + W. The nine trace constraints
// 2 E E^T E - tr(E E^T) E = 0 and det(E) = 0 are ten cubic equations in
// (x, y, z). Gauss-Jordan elimination of ten of their twenty monomials,
// those with x^2, y^2 or xy as a factor, leaves three pairs of equations
// whose leading monomials differ by a factor z (x^2 z and x^2, y^2 z and
// y^2, xyz and xy). Subtracting z times the second of a pair from the first
// leaves an equation linear in (x, y, 1) with coefficients polynomial in z,
// so the three make B(z) (x, y, 1)^T = 0: det B(z), of degree ten, vanishes
// at the z of every solution, and (x, y, 1) spans the null space of B(z).
// Only the real roots are wanted; a Sturm sequence finds them without the
// complex ones, which an eigenvalue method must compute as well.

static_assert(kMonomials == kSystemColumns, "the equations are over the cubic monomials");

// Polynomials in (x, y, z) as coefficients of the first 4 (degree one), 10
// (degree two) or 20 monomials.
using Linear = std::array<double, 4>;
using Quadratic = std::array<double, 10>;
using Cubic = std::array<double, kMonomials>;

// r += a b.
void addProduct(const Quadratic &a, const Linear &b, Cubic &r) {
  for (int i = 0; i < 10; ++i) {
    for (int j = 0; j < 4; ++j) r[kProducts.index[i][j]] += a[i] * b[j];
  }
}

// The 24 quadratic products the constraints need, computed four at a time
// (linearProducts()), as entries 3 i + j of E (row-major) on the left and
// on the right: E_ik E_jk for i <= j and each k, then the pairs of the first
// row's cofactors of det E, E_1a E_2b and E_1b E_2a.
constexpr int kProductPairs = 24;
struct PairTable {
  int left[kProductPairs] = {}, right[kProductPairs] = {};
  constexpr PairTable() {
    int p = 0;
    for (int i = 0; i < 3; ++i) {
      for (int j = i; j < 3; ++j) {
        for (int k = 0; k < 3; ++k, ++p) {
          left[p] = 3 * i + k;
          right[p] = 3 * j + k;
        }
      }
    }
    for (int j = 0; j < 3; ++j, p += 2) {
      const int a = (j + 1) % 3, b = (j + 2) % 3;
      left[p] = 3 + a;
      right[p] = 6 + b;
      left[p + 1] = 3 + b;
      right[p + 1] = 6 + a;
    }
  }
};
constexpr PairTable kPairs;

// The ten cubic equations, one per row, over the monomials (graded order).
Eigen::Matrix<double, 10, kMonomials> essentialConstraints(const Linear e[3][3]) {
  // The products of kPairs, their factors laid out lane by lane.
  double left[4 * kProductPairs], right[4 * kProductPairs], products[10 * kProductPairs];
#pragma GCC unroll 24
  for (int p = 0; p < kProductPairs; ++p) {
    const int a = kPairs.left[p], b = kPairs.right[p];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      left[16 * (p / 4) + 4 * c + p % 4] = e[a / 3][a % 3][c];
      right[16 * (p / 4) + 4 * c + p % 4] = e[b / 3][b % 3][c];
    }
  }
  linearProducts(left, right, kProductPairs / 4, products);
  // Coefficient c of product p.
  const auto product = [&products](int p, int c) { return products[40 * (p / 4) + 4 * c + p % 4]; };
  // M = 2 E E^T - tr(E E^T) I, so that the trace constraints are M E = 0.
  Quadratic m[3][3];
#pragma GCC unroll 6
  for (int q = 0; q < 6; ++q) {
    const int i = kPairs.left[3 * q] / 3, j = kPairs.right[3 * q] / 3;
    Quadratic sum{};
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
#pragma GCC unroll 10
      for (int c = 0; c < 10; ++c) sum[c] += product(3 * q + k, c);
    }
#pragma GCC unroll 10
    for (int c = 0; c < 10; ++c) m[i][j][c] = m[j][i][c] = 2.0 * sum[c];
  }
  Quadratic trace{};
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 10; ++c) trace[c] += 0.5 * m[i][i][c];
  }
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 10; ++c) m[i][i][c] -= trace[c];
  }
  // The nine entries of M E, three side by side (five_point_kernels.h).
  double flatM[3 * 3 * 10], flatE[3 * 3 * 4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      std::copy(m[i][j].begin(), m[i][j].end(), flatM + 10 * (3 * i + j));
      std::copy(e[i][j].begin(), e[i][j].end(), flatE + 4 * (3 * i + j));
    }
  }
  Eigen::Matrix<double, 10, kMonomials> equations;
  traceConstraints(flatM, flatE, equations.data());
  // det E by the first row's cofactors.
  Quadratic minors[3];
#pragma GCC unroll 3
  for (int j = 0; j < 3; ++j) {
#pragma GCC unroll 10
    for (int c = 0; c < 10; ++c) minors[j][c] = product(18 + 2 * j, c) - product(19 + 2 * j, c);
  }
  Cubic det{};
  for (int j = 0; j < 3; ++j) addProduct(minors[j], e[0][j], det);
  for (int c = 0; c < kMonomials; ++c) equations(9, c) = det[c];
  return equations;
}

// The eliminated monomials, in the order that puts each pair's two
// equations next to each other: xxx, yyy, xxy, xyy, then the pairs (xxz,
// xx), (yyz, yy), (xyz, xy).
constexpr int kEliminated[10] = {
    monomialIndex(3, 0, 0), monomialIndex(0, 3, 0), monomialIndex(2, 1, 0), monomialIndex(1, 2, 0),
    monomialIndex(2, 0, 1), monomialIndex(2, 0, 0), monomialIndex(0, 2, 1), monomialIndex(0, 2, 0),
    monomialIndex(1, 1, 1), monomialIndex(1, 1, 0)};
// The remaining ones: x z^k, y z^k (k = 2, 1, 0) and z^k (k = 3 .. 0).
constexpr int kRemaining[10] = {
    monomialIndex(1, 0, 2), monomialIndex(1, 0, 1), monomialIndex(1, 0, 0), monomialIndex(0, 1, 2),
    monomialIndex(0, 1, 1), monomialIndex(0, 1, 0), monomialIndex(0, 0, 3), monomialIndex(0, 0, 2),
    monomialIndex(0, 0, 1), monomialIndex(0, 0, 0)};

// One row of B(z): the coefficients of x, y and 1, each a polynomial in z
// (increasing powers).
struct HiddenRow {
  double x[4], y[4], one[5];
};

// Row `pair` of B(z) from the eliminated equations m_a + r_a . rest = 0 and
// m_b + r_b . rest = 0 with m_a = z m_b: r_a . rest - z r_b . rest.
HiddenRow hiddenRow(double *const reduced[kSystemRows], int pair) {
  const double *a = reduced[4 + 2 * pair] + 10;
  const double *b = reduced[5 + 2 * pair] + 10;
  HiddenRow row;
  for (int v = 0; v < 2; ++v) {
    double *p = v == 0 ? row.x : row.y;
    const int o = 3 * v;  // columns of (x or y) times z^2, z, 1
    p[0] = a[o + 2];
    p[1] = a[o + 1] - b[o + 2];
    p[2] = a[o] - b[o + 1];
    p[3] = -b[o];
  }
  row.one[0] = a[9];
  row.one[1] = a[8] - b[9];
  row.one[2] = a[7] - b[8];
  row.one[3] = a[6] - b[7];
  row.one[4] = -b[6];
  return row;
}

// det B(z), degree ten, by the cofactors of the x column: the three terms
// side by side (cofactorTerms()), then summed from zero in row order.
std::array<double, 11> hiddenDeterminant(const HiddenRow rows[3]) {
  alignas(32) double x[16] = {}, nextY[16] = {}, afterOne[20] = {}, afterY[16] = {},
                     nextOne[20] = {}, terms[44];
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    const HiddenRow &r1 = rows[(i + 1) % 3];
    const HiddenRow &r2 = rows[(i + 2) % 3];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      x[4 * k + i] = rows[i].x[k];
      nextY[4 * k + i] = r1.y[k];
      afterY[4 * k + i] = r2.y[k];
    }
#pragma GCC unroll 5
    for (int k = 0; k < 5; ++k) {
      afterOne[4 * k + i] = r2.one[k];
      nextOne[4 * k + i] = r1.one[k];
    }
  }
  cofactorTerms(x, nextY, afterOne, afterY, nextOne, terms);
  std::array<double, 11> det{};
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
#pragma GCC unroll 11
    for (int k = 0; k < 11; ++k) det[k] += terms[4 * k + i];
  }
  return det;
}

double evaluate(const double *c, int degree, double t) {
  double value = c[degree];
  for (int i = degree - 1; i >= 0; --i) value = value * t + c[i];
  return value;
}

// (x, y) with B(z) (x, y, 1)^T = 0: the cross product of the two rows that
// give the largest one. False when the null vector has no finite (x, y).
bool nullVector(const HiddenRow rows[3], double z, double *x, double *y) {
  Eigen::Vector3d b[3];
  for (int i = 0; i < 3; ++i) {
    b[i] << evaluate(rows[i].x, 3, z), evaluate(rows[i].y, 3, z), evaluate(rows[i].one, 4, z);
  }
  Eigen::Vector3d best = b[0].cross(b[1]);
  for (const Eigen::Vector3d &candidate : {b[0].cross(b[2]), b[1].cross(b[2])}) {
    if (candidate.squaredNorm() > best.squaredNorm()) best = candidate;
  }
  if (!(std::abs(best.z()) > 1e-12 * best.norm())) return false;
  *x = best.x() / best.z();
  *y = best.y() / best.z();
  return true;
}

// The monomials at (x, y, z) and their derivatives in x, y and z: value[i]
// and gradient[d][i] for monomial i, each a product of powers taken in the
// order x, y, z (the exponent as a factor first), unrolled at compile time.
struct MonomialValues {
  double value[kMonomials];
  double gradient[3][kMonomials];
};

template <int I>
void monomialAndDerivatives(const double (&powers)[3][4], MonomialValues &m) {
  constexpr Exponent k = kExponents[I];
  const double px = powers[0][k.x], py = powers[1][k.y], pz = powers[2][k.z];
  m.value[I] = px * py * pz;
  m.gradient[0][I] = m.gradient[1][I] = m.gradient[2][I] = 0.0;
  if constexpr (k.x > 0) m.gradient[0][I] = k.x * powers[0][k.x - 1] * py * pz;
  if constexpr (k.y > 0) m.gradient[1][I] = k.y * px * powers[1][k.y - 1] * pz;
  if constexpr (k.z > 0) m.gradient[2][I] = k.z * px * py * powers[2][k.z - 1];
}

template <std::size_t... I>
void monomialsAndDerivatives(const double (&powers)[3][4], MonomialValues &m,
                             std::index_sequence<I...>) {
  (monomialAndDerivatives<static_cast<int>(I)>(powers, m), ...);
}

MonomialValues monomialsAndDerivatives(double x, double y, double z) {
  const double powers[3][4] = {
      {1.0, x, x * x, x * x * x}, {1.0, y, y * y, y * y * y}, {1.0, z, z * z, z * z * z}};
  MonomialValues m;
  monomialsAndDerivatives(powers, m, std::make_index_sequence<kMonomials>());
  return m;
}

// Gauss-Newton steps on the ten equations from (x, y, z) until their
// residual is at the level of rounding in their terms, at most three, each
// kept only when it lowers the residual. For some samples the determinant of
// B(z) loses digits to cancellation and its root is off in the last few
// digits of the solution; this restores the accuracy of a root of the
// equations themselves.
void polishSolution(const double *a, const double *absolute, double &x, double &y, double &z) {
  constexpr double kRounding = 64.0 * std::numeric_limits<double>::epsilon();
  Eigen::Vector3d point(x, y, z), previous = point;
  double previousResidual = std::numeric_limits<double>::infinity();
  for (int step = 0; step <= 3; ++step) {
    const MonomialValues m = monomialsAndDerivatives(point.x(), point.y(), point.z());
    Eigen::Matrix<double, 10, 1> values;
    double terms[kSystemRows];
    equationValues(a, absolute, m.value, values.data(), terms);
    const double residual = values.squaredNorm();
    if (!(residual < previousResidual)) {
      point = previous;
      break;
    }
    const double largestTerms = *std::max_element(terms, terms + kSystemRows);
    if (values.cwiseAbs().maxCoeff() <= kRounding * largestTerms || step == 3) break;
    Eigen::Matrix<double, 10, 3> jacobian;
    equationJacobian(a, m.gradient[0], m.gradient[1], m.gradient[2], jacobian.data());
    Eigen::Vector3d change;
    gaussNewtonChange(jacobian.data(), values.data(), change.data());
    if (!change.allFinite()) break;
    previous = point;
    previousResidual = residual;
    point += change;
  }
  x = point.x();
  y = point.y();
  z = point.z();
}

// The last four columns of Q of the QR decomposition of the 9x5 constraint
// matrix (column-major, decomposed in place), Q = H0 H1 H2 H3 H4
// (Householder reflectors): the reflectors applied to the last four unit
// vectors, without forming all of Q (householderNullSpace()).
Eigen::Matrix<double, 9, 4> nullSpaceOf(double *constraints) {
  double tau[5], rows[9 * 4];
  householderQr9x5(constraints, tau);
  householderNullSpace(constraints, tau, rows);
  Eigen::Matrix<double, 9, 4> q;
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 4; ++c) q(r, c) = rows[4 * r + c];
  }
  return q;
}

}  // namespace

bool fivePointEssentialMatrices(const Eigen::Vector2d first[5], const Eigen::Vector2d second[5],
                                std::vector<Eigen::Matrix3d> *essentials) {
  essentials->clear();
  for (int k = 0; k < 5; ++k) {
    if (!first[k].allFinite() || !second[k].allFinite()) return false;
  }
  // (q, 1)^T E (p, 1) = sum q_i p_j E_ij: one row per correspondence over the
  // row-major entries of E. The null space of these five rows is the
  // orthogonal complement of their span: with the rows as the columns of
  // C = Q R (Householder QR, Q orthogonal 9x9), the last four columns of Q.
  // This is far cheaper than a full SVD and as accurate for a sample of rank
  // five; for a rank-deficient sample the four columns still lie in the (then
  // larger) null space, as the SVD's would.
  double constraints[9 * 5];
  for (int k = 0; k < 5; ++k) {
    const double p[3] = {first[k].x(), first[k].y(), 1.0};
    const double q[3] = {second[k].x(), second[k].y(), 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) constraints[9 * k + 3 * i + j] = q[i] * p[j];
    }
  }
  const Eigen::Matrix<double, 9, 4> v = nullSpaceOf(constraints);

  // E_ij as a polynomial: W + x X + y Y + z Z.
  Linear e[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int r = 3 * i + j;
      e[i][j] = {v(r, 3), v(r, 0), v(r, 1), v(r, 2)};
    }
  }
  const Eigen::Matrix<double, 10, kMonomials> equations = essentialConstraints(e);

  // The ten equations over the eliminated monomials, then the remaining ones.
  alignas(32) double system[kSystemRows][kSystemColumns];
  double *rows[kSystemRows];
  for (int r = 0; r < kSystemRows; ++r) {
    rows[r] = system[r];
    for (int c = 0; c < 10; ++c) {
      system[r][c] = equations(r, kEliminated[c]);
      system[r][10 + c] = equations(r, kRemaining[c]);
    }
  }
  if (!eliminateLeadingColumns(rows)) return false;
  HiddenRow hidden[3];
  for (int pair = 0; pair < 3; ++pair) hidden[pair] = hiddenRow(rows, pair);
  const std::array<double, 11> determinant = hiddenDeterminant(hidden);
  double roots[10];
  const int count = polynomialRealRoots(determinant.data(), 10, roots);
  if (count == 0) return false;
  // The equations and their absolute values as the polish's products take
  // them: column-major with the rows padded to whole vectors.
  alignas(32) double padded[kPaddedSystemRows * kMonomials];
  alignas(32) double absolute[kPaddedSystemRows * kMonomials];
  for (int c = 0; c < kMonomials; ++c) {
    for (int r = 0; r < kSystemRows; ++r) {
      padded[kPaddedSystemRows * c + r] = equations(r, c);
      absolute[kPaddedSystemRows * c + r] = std::abs(equations(r, c));
    }
    for (int r = kSystemRows; r < kPaddedSystemRows; ++r) {
      padded[kPaddedSystemRows * c + r] = absolute[kPaddedSystemRows * c + r] = 0.0;
    }
  }
  for (int k = 0; k < count; ++k) {
    double x, y, z = roots[k];
    if (!nullVector(hidden, z, &x, &y)) continue;
    polishSolution(padded, absolute, x, y, z);
    Eigen::Matrix<double, 9, 1> flat = x * v.col(0) + y * v.col(1) + z * v.col(2) + v.col(3);
    flat.normalize();
    Eigen::Matrix3d essential;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) essential(i, j) = flat(3 * i + j);
    }
    if (!essential.allFinite()) continue;
    essentials->push_back(essential);
  }
  return !essentials->empty();
}

void decomposeEssentialMatrix(const Eigen::Matrix3d &essential, Eigen::Matrix3d rotations[4],
                              Eigen::Vector3d translations[4]) {
  // t^T E = 0: t is orthogonal to every column of E, along the largest cross
  // product of two of them.
  Eigen::Vector3d t = essential.col(0).cross(essential.col(1));
  for (const Eigen::Vector3d &candidate :
       {essential.col(0).cross(essential.col(2)), essential.col(1).cross(essential.col(2))}) {
    if (candidate.squaredNorm() > t.squaredNorm()) t = candidate;
  }
  const double length = t.norm();
  const double scale = std::sqrt(2.0) / essential.norm();
  if (!(length > 0.0) || !std::isfinite(scale)) {
    rotations[0] = rotations[1] = rotations[2] = rotations[3] = Eigen::Matrix3d::Identity();
    translations[0] = translations[1] = translations[2] = translations[3] = Eigen::Vector3d::Zero();
    return;
  }
  t /= length;
  // Scaled to E = +-[t]x R (|[t]x R| = sqrt(2) |t|). Then the cofactor
  // matrix is cof(E) = cof([t]x) cof(R) = t t^T R and [t]x E = +-(t t^T - I) R,
  // so R = cof(E) -+ [t]x E: the two rotations of the decomposition, without
  // an SVD (the cofactor matrix does not change with the sign of E).
  const Eigen::Matrix3d e = scale * essential;
  Eigen::Matrix3d cofactors;
  cofactors.row(0) = e.row(1).cross(e.row(2));
  cofactors.row(1) = e.row(2).cross(e.row(0));
  cofactors.row(2) = e.row(0).cross(e.row(1));
  Eigen::Matrix3d skew;
  skew << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
  const Eigen::Matrix3d skewTimesE = skew * e;
  rotations[0] = rotations[1] = cofactors - skewTimesE;
  rotations[2] = rotations[3] = cofactors + skewTimesE;
  translations[0] = translations[2] = t;
  translations[1] = translations[3] = -t;
}

double squaredSampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &first,
                              const Eigen::Vector2d &second) {
  const Eigen::Vector3d p(first.x(), first.y(), 1.0);
  const Eigen::Vector3d q(second.x(), second.y(), 1.0);
  const Eigen::Vector3d ep = essential * p;
  const Eigen::Vector3d etq = essential.transpose() * q;
  const double numerator = q.dot(ep);
  const double denominator =
      ep.x() * ep.x() + ep.y() * ep.y() + etq.x() * etq.x() + etq.y() * etq.y();
  if (!(denominator > 0.0)) return std::numeric_limits<double>::max();
  return numerator * numerator / denominator;
}

bool inFrontOfBothCameras(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                          const Eigen::Vector2d &first, const Eigen::Vector2d &second) {
  // Depths d1, d2 of d2 q = d1 R p + t in the least-squares sense.
  const Eigen::Vector3d a = rotation * Eigen::Vector3d(first.x(), first.y(), 1.0);
  const Eigen::Vector3d b(second.x(), second.y(), 1.0);
  Eigen::Matrix<double, 3, 2> m;
  m.col(0) = a;
  m.col(1) = -b;
  const Eigen::Matrix2d normal = m.transpose() * m;
  const double determinant = normal.determinant();
  if (std::abs(determinant) < 1e-14) return false;
  const Eigen::Vector2d depths = normal.inverse() * (m.transpose() * -translation);
  return depths(0) > 0.0 && depths(1) > 0.0;
}

bool RelativePoseEstimator::estimateModel(const std::vector<FeatureCorrespondence> &data,
                                          std::vector<RelativePose> *models) const {
  models->clear();
  if (data.size() < 5) return false;
  Eigen::Vector2d first[5];
  Eigen::Vector2d second[5];
  for (int i = 0; i < 5; ++i) {
    first[i] = data[i].first;
    second[i] = data[i].second;
  }
  if (!fivePointEssentialMatrices(first, second, &essentials_)) return false;
  double x[5], y[5], u[5], v[5];
  for (int i = 0; i < 5; ++i) {
    x[i] = first[i].x();
    y[i] = first[i].y();
    u[i] = second[i].x();
    v[i] = second[i].y();
  }
  for (const Eigen::Matrix3d &essential : essentials_) {
    Eigen::Matrix3d rotations[4];
    Eigen::Vector3d translations[4];
    decomposeEssentialMatrix(essential, rotations, translations);
    // The poses (R, t) and (R, -t) put a point at opposite depths, so one
    // pass per rotation scores both; the test is that of
    // inFrontOfBothCameras() by the signs of Cramer's numerators.
    double rowMajor[18];
    for (int r = 0; r < 2; ++r) {
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) rowMajor[9 * r + 3 * i + j] = rotations[2 * r](i, j);
      }
    }
    int counts[4];
    cheiralityVotes(rowMajor, translations[0].data(), x, y, u, v, counts);
    int best = 0;
    for (int k = 1; k < 4; ++k) {
      if (counts[k] > counts[best]) best = k;
    }
    RelativePose pose;
    pose.essential = essential;
    pose.rotation = rotations[best];
    pose.translation = translations[best];
    models->push_back(pose);
  }
  return !models->empty();
}

double RelativePoseEstimator::error(const FeatureCorrespondence &datum,
                                    const RelativePose &model) const {
  if (!inFrontOfBothCameras(model.rotation, model.translation, datum.first, datum.second)) {
    return std::numeric_limits<double>::max();
  }
  return squaredSampsonDistance(model.essential, datum.first, datum.second);
}

void RelativePoseEstimator::prepareData(const std::vector<FeatureCorrespondence> &data) const {
  const std::size_t n = data.size();
  // resize() keeps the capacity, so that estimations with varying numbers of
  // correspondences reuse the memory.
  for (std::vector<double> *column : {&x_, &y_, &u_, &v_, &secondNorms_}) column->resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FeatureCorrespondence &c = data[i];
    x_[i] = c.first.x();
    y_[i] = c.first.y();
    u_[i] = c.second.x();
    v_[i] = c.second.y();
    secondNorms_[i] = (u_[i] * u_[i] + v_[i] * v_[i]) + 1.0;
  }
  preparedData_ = data.data();
  preparedSize_ = n;
}

namespace {

// Two doubles in one register: the compiler's generic vectors, SSE2 on
// x86-64 and a pair of scalar operations where there is no vector unit.
using DoublePair = double __attribute__((vector_size(16)));
// Four in one AVX register, only in the function compiled for AVX. Values
// of this type are never passed or returned by value (the calling convention
// of such a function would depend on the target): the helpers below take and
// give them by reference.
using DoubleQuad = double __attribute__((vector_size(32)));

#define ORVANDEL_RESIDUAL_INLINE inline __attribute__((always_inline))

// `value` in every lane: value - 0 is value itself, a negative zero too.
template <typename T>
ORVANDEL_RESIDUAL_INLINE void broadcastInto(T &out, double value) {
  out = value - T{};
}

#if defined(__x86_64__)
// A quad by a register broadcast, the same bits as value - 0 (which leaves
// every value but a signalling NaN as it is). Built lane by lane, the model's
// entries were paired into 16-byte halves and stored as such, and the first
// 32-byte loads of them in the residual loop waited on those two stores at
// every call.
__attribute__((target("avx"))) ORVANDEL_RESIDUAL_INLINE void broadcastQuad(DoubleQuad &out,
                                                                           double value) {
  out = _mm256_set1_pd(value);
}
#endif

template <typename T>
ORVANDEL_RESIDUAL_INLINE void loadLanes(T &out, const double *p) {
  std::memcpy(&out, p, sizeof(T));
}

template <typename T>
ORVANDEL_RESIDUAL_INLINE void storeLanes(const T &lanes, double *p) {
  std::memcpy(p, &lanes, sizeof(T));
}

// The entries of the model that the residual needs, as scalars, pairs or
// quads.
template <typename T>
struct ResidualModel {
  T r[9], e[9], t[3];
  ResidualModel() = default;
  explicit ResidualModel(const RelativePose &model) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        broadcastInto(r[3 * i + j], model.rotation(i, j));
        broadcastInto(e[3 * i + j], model.essential(i, j));
      }
      broadcastInto(t[i], model.translation(i));
    }
  }
};

// The residual of prepared correspondences (p = (x, y, 1), q = (u, v, 1)),
// of one point (T = double) or of two or four at once (T = DoublePair or
// DoubleQuad): the same operations in the same order, so that all give the
// same bits. The order is that of the column-wise products this replaced
// (rows 0 and 1 of a 3x3 matrix times a point summed left to right, row 2 as
// a + (b + c)), with which the estimates and the recorded trajectories were
// made.
template <typename T>
ORVANDEL_RESIDUAL_INLINE void relativePoseResidual(const ResidualModel<T> &m, const T &x,
                                                   const T &y, const T &u, const T &v,
                                                   const T &secondNorm, T &residual) {
  const T *r = m.r, *e = m.e, *t = m.t;
  // Cheirality as in inFrontOfBothCameras(): with a = R p and b = q the
  // depths of d2 b = d1 a + t in the least-squares sense solve
  // [a.a, -a.b; -a.b, b.b] (d1, d2) = (-a.t, b.t); their signs are those of
  // the numerators of Cramer's rule, the determinant being positive.
  const T a0 = (r[0] * x + r[1] * y) + r[2];
  const T a1 = (r[3] * x + r[4] * y) + r[5];
  const T a2 = r[6] * x + (r[7] * y + r[8]);
  const T aa = (a0 * a0 + a1 * a1) + a2 * a2;
  const T bb = secondNorm;
  const T ab = (a0 * u + a1 * v) + a2;
  const T at = (t[0] * a0 + t[1] * a1) + t[2] * a2;
  const T bt = (t[0] * u + t[1] * v) + t[2];
  // Squared Sampson distance: (q^T E p)^2 over the squared first two entries
  // of E p and E^T q.
  const T l0 = (e[0] * x + e[1] * y) + e[2];
  const T l1 = (e[3] * x + e[4] * y) + e[5];
  const T l2 = e[6] * x + (e[7] * y + e[8]);
  const T m0 = (e[0] * u + e[3] * v) + e[6];
  const T m1 = (e[1] * u + e[4] * v) + e[7];
  const T numerator = (u * l0 + v * l1) + l2;
  const T denominator = (l0 * l0 + l1 * l1) + (m0 * m0 + m1 * m1);
  const T determinant = aa * bb - ab * ab;
  // |determinant| >= 1e-14 without a branch; NaN fails every test.
  const auto valid = ((determinant >= 1e-14) | (determinant <= -1e-14)) &
                     ((ab * bt - bb * at) > 0.0) & ((aa * bt - ab * at) > 0.0) &
                     (denominator > 0.0);
  T invalid;
  broadcastInto(invalid, std::numeric_limits<double>::max());
  residual = valid ? numerator * numerator / denominator : invalid;
}

template <typename T>
ORVANDEL_RESIDUAL_INLINE void residualLanes(const ResidualModel<T> &model, const double *x,
                                            const double *y, const double *u, const double *v,
                                            const double *norms, double *residuals) {
  T lanes[5], residual;
  loadLanes(lanes[0], x);
  loadLanes(lanes[1], y);
  loadLanes(lanes[2], u);
  loadLanes(lanes[3], v);
  loadLanes(lanes[4], norms);
  relativePoseResidual(model, lanes[0], lanes[1], lanes[2], lanes[3], lanes[4], residual);
  storeLanes(residual, residuals);
}

#if defined(__x86_64__)
// ResidualModel's constructor for quads, with broadcastQuad.
__attribute__((target("avx"))) ORVANDEL_RESIDUAL_INLINE void broadcastModel(
    const RelativePose &model, ResidualModel<DoubleQuad> &quads) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      broadcastQuad(quads.r[3 * i + j], model.rotation(i, j));
      broadcastQuad(quads.e[3 * i + j], model.essential(i, j));
    }
    broadcastQuad(quads.t[i], model.translation(i));
  }
}

// The residuals of the first multiple of four of n points, four at a time;
// returns that multiple.
__attribute__((target("avx"))) std::size_t relativePoseResidualQuadsAvx(
    const RelativePose &model, const double *x, const double *y, const double *u, const double *v,
    const double *norms, std::size_t n, double *residuals) {
  ResidualModel<DoubleQuad> quadModel;
  broadcastModel(model, quadModel);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    residualLanes(quadModel, x + i, y + i, u + i, v + i, norms + i, residuals + i);
  }
  return i;
}
#endif

// Adds the costs of n residuals, first to last, by the rule of the
// maximum-likelihood score: the residual when below the threshold (an
// inlier), else the threshold, so that one that is not a number costs the
// threshold.
template <int N>
ORVANDEL_RESIDUAL_INLINE void addTruncated(const double *residuals, double threshold, double &cost,
                                           int &inliers) {
  for (int l = 0; l < N; ++l) {
    const bool inlier = residuals[l] < threshold;
    inliers += inlier;
    cost += inlier ? residuals[l] : threshold;
  }
}

#if defined(__x86_64__)
// The truncated cost of the first multiple of four of n points, four at a
// time, added to `cost` and `inliers` until the cost is no longer below
// `bound`; returns the number of points scored.
__attribute__((target("avx"))) std::size_t truncatedCostQuadsAvx(const RelativePose &model,
                                                                 const double *x, const double *y,
                                                                 const double *u, const double *v,
                                                                 const double *norms, std::size_t n,
                                                                 double threshold, double bound,
                                                                 double &cost, int &inliers) {
  ResidualModel<DoubleQuad> quadModel;
  broadcastModel(model, quadModel);
  std::size_t i = 0;
  for (; i + 4 <= n && cost < bound; i += 4) {
    double residuals[4];
    residualLanes(quadModel, x + i, y + i, u + i, v + i, norms + i, residuals);
    addTruncated<4>(residuals, threshold, cost, inliers);
  }
  return i;
}
#endif

#undef ORVANDEL_RESIDUAL_INLINE

}  // namespace

void RelativePoseEstimator::residualsOfRange(const std::vector<FeatureCorrespondence> &data,
                                             const RelativePose &model, std::size_t begin,
                                             std::size_t end, double *residuals) const {
  if (data.data() != preparedData_ || data.size() != preparedSize_) {
    Estimator::residualsOfRange(data, model, begin, end, residuals);
    return;
  }
  const std::size_t n = end - begin;
  const double *x = x_.data() + begin, *y = y_.data() + begin, *u = u_.data() + begin,
               *v = v_.data() + begin, *norms = secondNorms_.data() + begin;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (util::cpuHasAvx()) i = relativePoseResidualQuadsAvx(model, x, y, u, v, norms, n, residuals);
#endif
  if (i + 2 <= n) {
    const ResidualModel<DoublePair> pairModel(model);
    for (; i + 2 <= n; i += 2) {
      residualLanes(pairModel, x + i, y + i, u + i, v + i, norms + i, residuals + i);
    }
  }
  if (i < n) {
    residualLanes(ResidualModel<double>(model), x + i, y + i, u + i, v + i, norms + i,
                  residuals + i);
  }
}

bool RelativePoseEstimator::truncatedCost(const std::vector<FeatureCorrespondence> &data,
                                          const RelativePose &model, double threshold, double bound,
                                          double *cost, int *inlierCount) const {
  if (data.data() != preparedData_ || data.size() != preparedSize_) return false;
  const std::size_t n = data.size();
  const double *x = x_.data(), *y = y_.data(), *u = u_.data(), *v = v_.data(),
               *norms = secondNorms_.data();
  double sum = 0.0;
  int inliers = 0;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (util::cpuHasAvx()) {
    i = truncatedCostQuadsAvx(model, x, y, u, v, norms, n, threshold, bound, sum, inliers);
  }
#endif
  // The rest in pairs and a last one alone, whose residuals have the bits of
  // the quads' (residualsOfRange()).
  if (i + 2 <= n && sum < bound) {
    const ResidualModel<DoublePair> pairModel(model);
    for (; i + 2 <= n && sum < bound; i += 2) {
      double residuals[2];
      residualLanes(pairModel, x + i, y + i, u + i, v + i, norms + i, residuals);
      addTruncated<2>(residuals, threshold, sum, inliers);
    }
  }
  if (i + 1 == n && sum < bound) {
    double residual;
    residualLanes(ResidualModel<double>(model), x + i, y + i, u + i, v + i, norms + i, &residual);
    addTruncated<1>(&residual, threshold, sum, inliers);
  }
  *cost = sum;
  *inlierCount = inliers;
  return true;
}

}  // namespace tracker
