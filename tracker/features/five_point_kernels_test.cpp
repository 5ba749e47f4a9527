#include "tracker/features/five_point_kernels.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "tracker/features/cubic_monomials.h"

namespace tracker {
namespace {

// The scalar loops the kernels must match bit for bit.
bool referenceElimination(double (&system)[kSystemRows][kSystemColumns]) {
  double largest = 0.0;
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) largest = std::max(largest, std::abs(system[r][c]));
  }
  const double negligible = 10.0 * std::numeric_limits<double>::epsilon() * largest;
  for (int k = 0; k < 10; ++k) {
    int pivot = k;
    for (int r = k + 1; r < 10; ++r) {
      if (std::abs(system[r][k]) > std::abs(system[pivot][k])) pivot = r;
    }
    if (!(std::abs(system[pivot][k]) > negligible)) return false;
    if (pivot != k) std::swap(system[pivot], system[k]);
    const double inverse = 1.0 / system[k][k];
    for (int c = k + 1; c < kSystemColumns; ++c) system[k][c] *= inverse;
    for (int r = 0; r < 10; ++r) {
      if (r == k) continue;
      const double factor = system[r][k];
      for (int c = k + 1; c < kSystemColumns; ++c) system[r][c] -= factor * system[k][c];
    }
  }
  return true;
}

void referenceProduct(const double *a, const double *b, bool absolute, double *out) {
  const auto term = [absolute](double x, double y) {
    return absolute ? std::abs(x) * std::abs(y) : x * y;
  };
  for (int r = 0; r < kSystemRows; ++r) out[r] = term(a[r], b[0]);
  for (int c = 1; c < kSystemColumns; ++c) {
    for (int r = 0; r < kSystemRows; ++r) out[r] = out[r] + term(a[kSystemRows * c + r], b[c]);
  }
}

// Entries of many magnitudes and signs, some zero, as the equations of
// real, scaled and degenerate samples have them.
double randomEntry(std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double x = u(rng);
  if (x > 0.9) return 0.0;
  return x * std::pow(10.0, 8.0 * u(rng));
}

TEST(FivePointKernelsTest, EliminationMatchesTheScalarLoopBitForBit) {
  std::mt19937 rng(4);
  int solved = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    double reference[kSystemRows][kSystemColumns];
    for (auto &row : reference) {
      for (double &entry : row) entry = randomEntry(rng);
    }
    // Some systems with dependent rows, whose pivots vanish.
    if (trial % 10 == 0) std::memcpy(reference[7], reference[2], sizeof(reference[2]));
    for (bool baseline : {false, true}) {
      alignas(32) double system[kSystemRows][kSystemColumns];
      std::memcpy(system, reference, sizeof(system));
      double *rows[kSystemRows];
      for (int r = 0; r < kSystemRows; ++r) rows[r] = system[r];
      double expected[kSystemRows][kSystemColumns];
      std::memcpy(expected, reference, sizeof(expected));
      const bool ok = referenceElimination(expected);
      ASSERT_EQ(baseline ? eliminateLeadingColumnsBaseline(rows) : eliminateLeadingColumns(rows),
                ok)
          << trial;
      if (!ok) continue;
      solved += baseline;
      for (int r = 0; r < kSystemRows; ++r) {
        EXPECT_EQ(std::memcmp(rows[r] + 10, expected[r] + 10, 10 * sizeof(double)), 0)
            << "trial " << trial << " row " << r << (baseline ? " baseline" : "");
      }
    }
  }
  EXPECT_GT(solved, 1000);
}

TEST(FivePointKernelsTest, ProductsMatchTheScalarLoopsBitForBit) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 500; ++trial) {
    double a[kSystemRows * kSystemColumns];
    for (double &entry : a) entry = randomEntry(rng);
    alignas(32) double padded[kPaddedSystemRows * kSystemColumns] = {};
    alignas(32) double absolute[kPaddedSystemRows * kSystemColumns] = {};
    for (int c = 0; c < kSystemColumns; ++c) {
      for (int r = 0; r < kSystemRows; ++r) {
        padded[kPaddedSystemRows * c + r] = a[kSystemRows * c + r];
        absolute[kPaddedSystemRows * c + r] = std::abs(a[kSystemRows * c + r]);
      }
    }
    double m[4][kSystemColumns];
    for (auto &vector : m) {
      for (double &entry : vector) entry = randomEntry(rng);
    }
    double expectedValues[kSystemRows], expectedTerms[kSystemRows], expectedJacobian[30];
    referenceProduct(a, m[0], false, expectedValues);
    referenceProduct(a, m[0], true, expectedTerms);
    for (int d = 0; d < 3; ++d) referenceProduct(a, m[1 + d], false, expectedJacobian + 10 * d);
    for (bool baseline : {false, true}) {
      double values[kSystemRows], terms[kSystemRows], jacobian[30];
      if (baseline) {
        equationValuesBaseline(padded, absolute, m[0], values, terms);
        equationJacobianBaseline(padded, m[1], m[2], m[3], jacobian);
      } else {
        equationValues(padded, absolute, m[0], values, terms);
        equationJacobian(padded, m[1], m[2], m[3], jacobian);
      }
      EXPECT_EQ(std::memcmp(values, expectedValues, sizeof(values)), 0) << trial;
      EXPECT_EQ(std::memcmp(terms, expectedTerms, sizeof(terms)), 0) << trial;
      EXPECT_EQ(std::memcmp(jacobian, expectedJacobian, sizeof(jacobian)), 0) << trial;
    }
  }
}

// Row 3 i + j of the trace constraints as the scalar products gave it:
// sum over k of M_ik E_kj, from zero, each product's terms in the order of
// the monomials of M_ik, then of E_kj.
void referenceTraceConstraints(const double *m, const double *e, double *equations) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double constraint[kMonomials] = {};
      for (int k = 0; k < 3; ++k) {
        const double *a = m + 10 * (3 * i + k);
        const double *b = e + 4 * (3 * k + j);
        for (int p = 0; p < 10; ++p) {
          for (int q = 0; q < 4; ++q) constraint[kProducts.index[p][q]] += a[p] * b[q];
        }
      }
      for (int c = 0; c < kMonomials; ++c) equations[kSystemRows * c + 3 * i + j] = constraint[c];
    }
  }
}

// Entries of all magnitudes, zeros of both signs and a few non-finite ones;
// row 9, which the constraints do not own, must come back untouched.
TEST(FivePointKernelsTest, TraceConstraintsMatchTheScalarProductsBitForBit) {
  std::mt19937 rng(15);
  for (int trial = 0; trial < 2000; ++trial) {
    double m[90], e[36];
    for (double &entry : m) entry = randomEntry(rng);
    for (double &entry : e) entry = randomEntry(rng);
    if (trial % 4 == 1) e[trial % 36] = -0.0;
    if (trial % 50 == 7) m[trial % 90] = std::numeric_limits<double>::infinity();
    if (trial % 50 == 21) e[trial % 36] = std::nan("");
    double expected[kSystemRows * kMonomials];
    for (int c = 0; c < kMonomials; ++c) expected[kSystemRows * c + 9] = 1000.0 + c;
    referenceTraceConstraints(m, e, expected);
    for (bool baseline : {false, true}) {
      double equations[kSystemRows * kMonomials];
      for (int c = 0; c < kMonomials; ++c) equations[kSystemRows * c + 9] = 1000.0 + c;
      if (baseline) {
        traceConstraintsBaseline(m, e, equations);
      } else {
        traceConstraints(m, e, equations);
      }
      EXPECT_EQ(std::memcmp(equations, expected, sizeof(equations)), 0)
          << "trial " << trial << (baseline ? " baseline" : "");
    }
  }
}

// The quadratic products of linear polynomials as the scalar loop gave them:
// from +0, terms (i, j) in increasing order. Entries of all magnitudes,
// denormals, zeros of both signs (-0 times a positive term must come out +0)
// and non-finite ones, over one to six quads. Where two NaNs meet, which one
// an addition passes on is the compiler's choice of operand order in either
// form, so a NaN need only stay a NaN. (The solver's entries are those of
// orthonormal columns, so no NaN reaches these products there.)
TEST(FivePointKernelsTest, LinearProductsMatchTheScalarLoopBitForBit) {
  std::mt19937 rng(23);
  const double specials[] = {-0.0,
                             0.0,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::min() / 3.0,
                             std::numeric_limits<double>::infinity(),
                             std::nan(""),
                             1e300};
  for (int trial = 0; trial < 4000; ++trial) {
    const int quads = 1 + trial % 6;
    double a[4 * 24], b[4 * 24];
    for (int k = 0; k < 16 * quads; ++k) {
      a[k] = randomEntry(rng);
      b[k] = randomEntry(rng);
      if (rng() % 16 == 0) a[k] = specials[rng() % 7];
      if (rng() % 16 == 0) b[k] = specials[rng() % 7];
    }
    double expected[10 * 24] = {};
    for (int p = 0; p < 4 * quads; ++p) {
      const int q = p / 4, l = p % 4;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          expected[40 * q + 4 * kProducts.index[i][j] + l] +=
              a[16 * q + 4 * i + l] * b[16 * q + 4 * j + l];
        }
      }
    }
    for (bool baseline : {false, true}) {
      double products[10 * 24];
      if (baseline) {
        linearProductsBaseline(a, b, quads, products);
      } else {
        linearProducts(a, b, quads, products);
      }
      for (int k = 0; k < 40 * quads; ++k) {
        if (std::isnan(expected[k])) {
          EXPECT_TRUE(std::isnan(products[k])) << "trial " << trial << " entry " << k;
        } else {
          EXPECT_EQ(std::memcmp(&products[k], &expected[k], sizeof(double)), 0)
              << "trial " << trial << " entry " << k << (baseline ? " baseline" : "");
        }
      }
    }
  }
}

// r = a b as the scalar loop took it: from +0, i then j increasing.
template <int A, int B>
void referencePolynomialProduct(const double *a, const double *b, double *r) {
  for (int k = 0; k < A + B - 1; ++k) r[k] = 0.0;
  for (int i = 0; i < A; ++i) {
    for (int j = 0; j < B; ++j) r[i + j] += a[i] * b[j];
  }
}

// The cofactor terms of det B(z) lane by lane against the scalar products,
// on coefficients of all magnitudes with zeros of both signs, denormals and
// non-finite ones (a NaN need only stay a NaN, as above).
TEST(FivePointKernelsTest, CofactorTermsMatchTheScalarProductsBitForBit) {
  std::mt19937 rng(29);
  const double specials[] = {-0.0,
                             0.0,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             std::nan(""),
                             -1e250};
  for (int trial = 0; trial < 4000; ++trial) {
    double lanes[5][20];
    const int sizes[5] = {4, 4, 5, 4, 5};
    for (int s = 0; s < 5; ++s) {
      for (int k = 0; k < 4 * sizes[s]; ++k) {
        lanes[s][k] = randomEntry(rng);
        if (rng() % 32 == 0) lanes[s][k] = specials[rng() % 6];
      }
    }
    double expected[44];
    for (int l = 0; l < 4; ++l) {
      double in[5][5];
      for (int s = 0; s < 5; ++s) {
        for (int k = 0; k < sizes[s]; ++k) in[s][k] = lanes[s][4 * k + l];
      }
      double plus[8], minus[8], cofactor[8], term[11];
      referencePolynomialProduct<4, 5>(in[1], in[2], plus);
      referencePolynomialProduct<4, 5>(in[3], in[4], minus);
      for (int k = 0; k < 8; ++k) cofactor[k] = plus[k] - minus[k];
      referencePolynomialProduct<4, 8>(in[0], cofactor, term);
      for (int k = 0; k < 11; ++k) expected[4 * k + l] = term[k];
    }
    for (bool baseline : {false, true}) {
      double terms[44];
      if (baseline) {
        cofactorTermsBaseline(lanes[0], lanes[1], lanes[2], lanes[3], lanes[4], terms);
      } else {
        cofactorTerms(lanes[0], lanes[1], lanes[2], lanes[3], lanes[4], terms);
      }
      for (int k = 0; k < 44; ++k) {
        if (std::isnan(expected[k])) {
          EXPECT_TRUE(std::isnan(terms[k])) << "trial " << trial << " entry " << k;
        } else {
          EXPECT_EQ(std::memcmp(&terms[k], &expected[k], sizeof(double)), 0)
              << "trial " << trial << " entry " << k << (baseline ? " baseline" : "");
        }
      }
    }
  }
}

// The reflectors applied to the last four unit vectors one column at a time,
// as the solver did before, on reflector entries and coefficients of all
// magnitudes with zeros of both signs, denormals and non-finite ones.
TEST(FivePointKernelsTest, HouseholderNullSpaceMatchesTheScalarLoopBitForBit) {
  std::mt19937 rng(37);
  const double specials[] = {-0.0,
                             0.0,
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(),
                             std::nan(""),
                             2.0};
  for (int trial = 0; trial < 4000; ++trial) {
    double packed[45], tau[5];
    for (double &entry : packed) {
      entry = rng() % 32 == 0 ? specials[rng() % 6] : randomEntry(rng) * 1e-4;
    }
    for (double &t : tau)
      t = rng() % 32 == 0 ? specials[rng() % 6] : 1.0 + 0.999 * randomEntry(rng) * 1e-8;
    double expected[9][4];
    for (int r = 0; r < 9; ++r) {
      for (int c = 0; c < 4; ++c) expected[r][c] = r == 5 + c ? 1.0 : 0.0;
    }
    for (int k = 4; k >= 0; --k) {
      for (int c = 0; c < 4; ++c) {
        double dot = expected[k][c];
        for (int r = k + 1; r < 9; ++r) dot += packed[9 * k + r] * expected[r][c];
        dot *= tau[k];
        expected[k][c] -= dot;
        for (int r = k + 1; r < 9; ++r) expected[r][c] -= dot * packed[9 * k + r];
      }
    }
    for (bool baseline : {false, true}) {
      double q[36];
      if (baseline) {
        householderNullSpaceBaseline(packed, tau, q);
      } else {
        householderNullSpace(packed, tau, q);
      }
      for (int k = 0; k < 36; ++k) {
        const double want = expected[k / 4][k % 4];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(q[k])) << "trial " << trial << " entry " << k;
        } else {
          EXPECT_EQ(std::memcmp(&q[k], &want, sizeof(double)), 0)
              << "trial " << trial << " entry " << k << (baseline ? " baseline" : "");
        }
      }
    }
  }
}

// Entries the library-equivalence tests scatter into their inputs.
const double kLibrarySpecials[] = {-0.0,
                                   0.0,
                                   std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::min(),
                                   1e-160,
                                   std::numeric_limits<double>::infinity(),
                                   std::nan(""),
                                   1.0};

// Equal bits, or NaN on both sides (which NaN follows operand order).
bool sameBitsOrBothNaN(double a, double b) {
  return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof(double)) == 0;
}

// The decomposition the solver took from the library before: the same
// matrix and coefficients, entry by entry, on the epipolar constraint
// matrices of random samples and on matrices of all magnitudes with zero,
// tiny, repeated and non-finite columns and entries.
TEST(FivePointKernelsTest, HouseholderQrMatchesTheLibraryBitForBit) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 20000; ++trial) {
    Eigen::Matrix<double, 9, 5> matrix;
    const int kind = trial % 4;
    for (int k = 0; k < 5; ++k) {
      // (q, 1) (p, 1)^T row-major, as the solver's constraint rows.
      const double p[3] = {u(rng), u(rng), 1.0}, q[3] = {u(rng), u(rng), 1.0};
      for (int r = 0; r < 9; ++r) {
        matrix(r, k) = kind == 0 ? q[r / 3] * p[r % 3] : randomEntry(rng);
        if (kind == 2 && rng() % 16 == 0) matrix(r, k) = kLibrarySpecials[rng() % 8];
      }
    }
    if (kind == 3) {
      // A column repeated, one zeroed below a row, one of tiny entries.
      matrix.col(rng() % 5) = matrix.col(rng() % 5);
      const int zeroed = static_cast<int>(rng() % 5);
      matrix.col(zeroed).tail(static_cast<int>(rng() % 9)).setZero();
      if (rng() % 2 == 0) matrix.col(rng() % 5) *= 1e-170;
    }
    const Eigen::HouseholderQR<Eigen::Matrix<double, 9, 5>> qr(matrix);
    double packed[45], tau[5];
    std::memcpy(packed, matrix.data(), sizeof(packed));
    householderQr9x5(packed, tau);
    for (int k = 0; k < 45; ++k) {
      EXPECT_TRUE(sameBitsOrBothNaN(qr.matrixQR().data()[k], packed[k]))
          << "trial " << trial << " entry " << k << ": " << qr.matrixQR().data()[k] << " "
          << packed[k];
    }
    for (int k = 0; k < 5; ++k) {
      EXPECT_TRUE(sameBitsOrBothNaN(qr.hCoeffs()(k), tau[k])) << "trial " << trial << " tau " << k;
    }
  }
}

// The step the polish took from the library before, on Jacobians of all
// magnitudes, rank-deficient and zero ones, and ones with tiny, infinite and
// not-a-number entries.
TEST(FivePointKernelsTest, GaussNewtonChangeMatchesTheLibraryBitForBit) {
  std::mt19937 rng(43);
  for (int trial = 0; trial < 40000; ++trial) {
    Eigen::Matrix<double, 10, 3> jacobian;
    Eigen::Matrix<double, 10, 1> values;
    const int kind = trial % 5;
    for (int r = 0; r < 10; ++r) {
      for (int c = 0; c < 3; ++c) jacobian(r, c) = randomEntry(rng);
      values(r) = randomEntry(rng);
      if (kind == 1) {
        for (int c = 0; c < 3; ++c) {
          if (rng() % 12 == 0) jacobian(r, c) = kLibrarySpecials[rng() % 8];
        }
        if (rng() % 12 == 0) values(r) = kLibrarySpecials[rng() % 8];
      }
    }
    if (kind == 2) jacobian.col(rng() % 3) = jacobian.col(rng() % 3) * (rng() % 2 ? 1.0 : -2.0);
    if (kind == 3) jacobian.col(rng() % 3).setZero();
    if (kind == 4) {
      // Columns of very different sizes, so that every pivot order occurs.
      for (int c = 0; c < 3; ++c)
        jacobian.col(c) *= std::pow(10.0, static_cast<int>(rng() % 9) - 4);
    }
    const Eigen::Vector3d expected =
        (jacobian.transpose() * jacobian).ldlt().solve(-jacobian.transpose() * values);
    double change[3];
    gaussNewtonChange(jacobian.data(), values.data(), change);
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(sameBitsOrBothNaN(expected(k), change[k]))
          << "trial " << trial << " entry " << k << ": " << expected(k) << " " << change[k];
    }
  }
}

}  // namespace
}  // namespace tracker
