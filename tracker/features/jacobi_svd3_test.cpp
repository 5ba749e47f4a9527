/*
 * Checks that jacobiSvd3() gives exactly the bits of Eigen's JacobiSVD with full U and V. It also
 * checks that non-finite entries are refused and leave identities, and that every batch path
 * gives, matrix by matrix, the bytes of single decompositions whatever the batch lengths.
 * testMatrix() picks one of eight kinds of matrix from the trial number. All generators have fixed
 * seeds, so a failing trial number repeats from run to run.
 */
#include "tracker/features/jacobi_svd3.h"

#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tracker {
namespace {

// Normal components normalized give a direction uniform on the sphere.
Eigen::Vector3f randomUnitRay(std::mt19937 &rng) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  return Eigen::Vector3f(n(rng), n(rng), n(rng)).normalized();
}

// Matrices of every kind the rotation fit and its degenerate samples give,
// and others: sums of ray pairs b a^T (one pair: rank one; two: the
// sample's), random full ones over sixty orders of magnitude, diagonal and
// permuted ones with equal singular values, zero and denormal entries, and
// negative determinants.
Eigen::Matrix3f testMatrix(int trial, std::mt19937 &rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Eigen::Matrix3f m = Eigen::Matrix3f::Zero();
  switch (trial % 8) {
    case 0:
    case 1:
    case 2: {
      // Kinds 0 to 2 take 1 + trial % 3 pairs, plus 100 when trial % 24 == 2: trial 0 gives one
      // pair, trial 1 two, trial 8 three, and trial 2 gives 103.
      const int pairs = 1 + trial % 3 + (trial % 24 == 2 ? 100 : 0);
      for (int k = 0; k < pairs; ++k) m += randomUnitRay(rng) * randomUnitRay(rng).transpose();
      break;
    }
    case 3:
      // Each entry is below one in size times 10 to a power in (-30, 30), so one matrix mixes
      // widely different scales and tests the scaling by the largest entry.
      for (int i = 0; i < 9; ++i) m.data()[i] = u(rng) * std::pow(10.0f, 30.0f * u(rng));
      break;
    case 4:
      // When trial % 3 == 0 and the third entry is -1, all three singular values equal one (trial
      // 12: diag(1, 1, -1)). When trial % 5 == 0 the third entry is zero (trial 20).
      m.diagonal() << (trial % 3 == 0 ? 1.0f : u(rng)), 1.0f, (trial % 5 == 0 ? 0.0f : -1.0f);
      // For trials 4, 20, 36 and so on, swapping columns 0 and 2 gives a permuted rather than a
      // diagonal matrix.
      if (trial % 16 == 4) m.col(0).swap(m.col(2));
      break;
    case 5:
      for (int i = 0; i < 9; ++i) {
        // Three entries are zero, at (i + trial) % 3 == 0, and the others lie below the smallest
        // normal float, so they are denormal.
        m.data()[i] = (i + trial) % 3 == 0 ? 0.0f : u(rng) * std::numeric_limits<float>::min();
      }
      break;
    case 6:
      // A rank-one matrix scaled by up to 10 to the power of plus or minus 20. One entry, at row
      // trial % 3 and column (trial / 3) % 3, is then made negative zero, whose sign bit the
      // comparison must reproduce.
      m = randomUnitRay(rng) * randomUnitRay(rng).transpose() * std::pow(10.0f, 20.0f * u(rng));
      m(trial % 3, (trial / 3) % 3) = -0.0f;
      break;
    default:
      for (int i = 0; i < 9; ++i) m.data()[i] = u(rng);
      // Negating one row flips the determinant's sign compared with the uniform draw.
      m.row(2) = -m.row(2);
      break;
  }
  return m;
}

TEST(JacobiSvd3Test, SingularVectorsMatchEigensJacobiSvdBitForBit) {
  std::mt19937 rng(41);
  // 40000 trials give 5000 of each of the eight kinds.
  for (int trial = 0; trial < 40000; ++trial) {
    const Eigen::Matrix3f m = testMatrix(trial, rng);
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3f u, v;
    ASSERT_TRUE(jacobiSvd3(m, &u, &v));
    // memcmp compares bits, so even +0 against -0 or the last rounding bit counts as a mismatch.
    ASSERT_EQ(std::memcmp(u.data(), svd.matrixU().data(), sizeof(u)), 0)
        << "trial " << trial << "\n"
        << m << "\n"
        << u << "\n"
        << svd.matrixU();
    ASSERT_EQ(std::memcmp(v.data(), svd.matrixV().data(), sizeof(v)), 0)
        << "trial " << trial << "\n"
        << m << "\n"
        << v << "\n"
        << svd.matrixV();
  }
}

TEST(JacobiSvd3Test, NonFiniteEntriesAreRefused) {
  // Each of NaN, +inf and -inf goes into one off-diagonal entry of the identity, and the outputs
  // must be the exact identity.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Eigen::Matrix3f m = Eigen::Matrix3f::Identity();
    m(1, 2) = bad;
    Eigen::Matrix3f u, v;
    EXPECT_FALSE(jacobiSvd3(m, &u, &v));
    EXPECT_TRUE(u.isIdentity(0.0f));
    EXPECT_TRUE(v.isIdentity(0.0f));
  }
}

// Batches of every length up to three groups of eight and a rest, of the
// matrices above with non-finite ones among them: each matrix's U and V are
// those of jacobiSvd3() (the identity where it refuses), whichever group of
// lanes it falls into.
TEST(JacobiSvd3Test, BatchesGiveTheBitsOfSingleDecompositions) {
  std::mt19937 rng(43);
  constexpr int kMatrices = 4000;
  std::vector<float> matrices(9 * kMatrices);
  for (int k = 0; k < kMatrices; ++k) {
    Eigen::Map<Eigen::Matrix3f>(matrices.data() + 9 * k) = testMatrix(k, rng);
    // Entry k % 9 becomes NaN where k % 97 == 50 (k = 50: entry 5), and -inf where k % 89 == 30.
    // This puts refused matrices into groups of eight, so a kernel's fallback for its whole group
    // runs too.
    if (k % 97 == 50) matrices[9 * k + k % 9] = std::numeric_limits<float>::quiet_NaN();
    if (k % 89 == 30) matrices[9 * k + k % 9] = -std::numeric_limits<float>::infinity();
  }
  std::vector<float> expectedU(matrices.size()), expectedV(matrices.size());
  for (int k = 0; k < kMatrices; ++k) {
    Eigen::Matrix3f u, v;
    // The return value is not needed: a refused matrix leaves identities, and those are what every
    // batch path must write as well.
    jacobiSvd3(Eigen::Map<const Eigen::Matrix3f>(matrices.data() + 9 * k), &u, &v);
    std::memcpy(expectedU.data() + 9 * k, u.data(), sizeof(u));
    std::memcpy(expectedV.data() + 9 * k, v.data(), sizeof(v));
  }
  using Batch = bool (*)(const float *, int, float *, float *);
  const struct {
    const char *name;
    Batch batch;
  } kernels[] = {{"AVX-512VL", jacobiSvd3BatchAvx512Vl},
                 {"AVX", jacobiSvd3BatchAvx},
                 {"dispatch", [](const float *m, int count, float *u, float *v) {
                    jacobiSvd3Batch(m, count, u, v);
                    return true;
                  }}};
  for (const auto &kernel : kernels) {
    std::vector<float> u(matrices.size()), v(matrices.size());
    // A call with count zero probes for the instruction set: false means the processor lacks it
    // and nothing was written.
    if (!kernel.batch(matrices.data(), 0, u.data(), v.data())) {
      std::printf("skipped: this processor has no %s\n", kernel.name);
      continue;
    }
    int begin = 0;
    // Batch lengths cycle 0, 1, …, 26, 0, …, so each cycle covers 351 matrices and includes empty
    // batches. Lengths up to 26 give up to three groups of eight plus a rest of two, at offsets
    // not aligned to eight. The loop stops before a length would run past the end.
    for (int length = 0; begin + length <= kMatrices; begin += length, length = (length + 1) % 27) {
      kernel.batch(matrices.data() + 9 * begin, length, u.data() + 9 * begin, v.data() + 9 * begin);
    }
    // The last call takes whatever the cycle of lengths left over.
    kernel.batch(matrices.data() + 9 * begin, kMatrices - begin, u.data() + 9 * begin,
                 v.data() + 9 * begin);
    for (int k = 0; k < kMatrices; ++k) {
      ASSERT_EQ(std::memcmp(u.data() + 9 * k, expectedU.data() + 9 * k, 9 * sizeof(float)), 0)
          << kernel.name << " " << k;
      ASSERT_EQ(std::memcmp(v.data() + 9 * k, expectedV.data() + 9 * k, 9 * sizeof(float)), 0)
          << kernel.name << " " << k;
    }
  }
  // The baseline is checked once, in a single call over all matrices.
  std::vector<float> u(matrices.size()), v(matrices.size());
  jacobiSvd3BatchBaseline(matrices.data(), kMatrices, u.data(), v.data());
  EXPECT_EQ(std::memcmp(u.data(), expectedU.data(), u.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(v.data(), expectedV.data(), v.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace tracker
