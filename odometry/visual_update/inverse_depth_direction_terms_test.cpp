#include "odometry/visual_update/inverse_depth_direction_terms.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace odometry {
namespace {

using Matrix23 = Eigen::Matrix<double, 2, 3>;

// One entry with everything the single-direction form reads.
struct Entry {
  Eigen::Vector3d h;
  Matrix23 P;
  Eigen::Matrix3d B;
  Matrix23 J;
  Eigen::Vector2d w;
  Eigen::Vector3d s;
};

// The single-direction form, written with Eigen's fixed-size expressions as
// the triangulation formed each direction on its own: the lanes must give
// its bits.
Eigen::Vector3d referenceTerm(const Entry &e, const Eigen::Vector3d &dh,
                              const Eigen::Matrix3d *dB) {
  const double iz = e.P(0, 0);
  const double iz2 = iz * iz;
  const double dDiagonal = -dh.z() * iz2;
  const double d02 = -dh.x() * iz2 + 2.0 * e.h.x() * dh.z() * iz2 * iz;
  const double d12 = -dh.y() * iz2 + 2.0 * e.h.y() * dh.z() * iz2 * iz;
  Matrix23 dJ;
  dJ.row(0) = -(dDiagonal * e.B.row(0) + d02 * e.B.row(2));
  dJ.row(1) = -(dDiagonal * e.B.row(1) + d12 * e.B.row(2));
  if (dB != nullptr) {
    dJ.row(0) -= iz * dB->row(0) + e.P(0, 2) * dB->row(2);
    dJ.row(1) -= iz * dB->row(1) + e.P(1, 2) * dB->row(2);
  }
  const Eigen::Vector2d dr(-(iz * dh.x() + e.P(0, 2) * dh.z()),
                           -(iz * dh.y() + e.P(1, 2) * dh.z()));
  return dJ.transpose() * e.w + e.J.transpose() * (dr - dJ * e.s);
}

DirectionTermEntry kernelEntry(const Entry &e) {
  DirectionTermEntry k;
  k.iz = e.P(0, 0);
  k.iz2 = k.iz * k.iz;
  k.twoHx = 2.0 * e.h.x();
  k.twoHy = 2.0 * e.h.y();
  k.p02 = e.P(0, 2);
  k.p12 = e.P(1, 2);
  Eigen::Map<Eigen::Matrix3d>(k.B) = e.B;
  Eigen::Map<Matrix23>(k.J) = e.J;
  Eigen::Map<Eigen::Vector2d>(k.w) = e.w;
  Eigen::Map<Eigen::Vector3d>(k.s) = e.s;
  return k;
}

// The same bits, or both NaN: which NaN an operation passes on when both
// operands are NaN depends on the order the compiler puts commutative
// operands in, which no source order fixes. A NaN term ends the
// triangulation as ill-conditioned either way.
bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Random values over many magnitudes, with a share of the awkward ones:
// signed zeros, subnormals, huge values, infinities and NaN.
class Values {
 public:
  explicit Values(uint64_t seed, double specialShare) : random_(seed), share_(specialShare) {}
  double operator()() {
    static const double special[] = {0.0,
                                     -0.0,
                                     1.0,
                                     -1.0,
                                     std::numeric_limits<double>::denorm_min(),
                                     1e-300,
                                     1e300,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    if (uniform_(random_) < share_) return special[random_() % 10];
    return std::ldexp(2.0 * uniform_(random_) - 1.0, static_cast<int>(random_() % 41) - 20);
  }

 private:
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  double share_;
};

Entry randomEntry(Values &v) {
  Entry e;
  for (int k = 0; k < 3; ++k) e.h(k) = v();
  const double iz = 1.0 / e.h.z();
  e.P << iz, 0.0, -e.h.x() * iz * iz, 0.0, iz, -e.h.y() * iz * iz;
  for (int k = 0; k < 9; ++k) e.B.data()[k] = v();
  for (int k = 0; k < 6; ++k) e.J.data()[k] = v();
  for (int k = 0; k < 2; ++k) e.w(k) = v();
  for (int k = 0; k < 3; ++k) e.s(k) = v();
  return e;
}

// The widths of vector the kernels come in; the two-lane one is the portable
// path.
constexpr int kWidths[] = {2, 4, 8};

// Every lane of every path this processor runs against the single-direction
// form, bit for bit, on ordinary values and on tables full of signed zeros,
// subnormals, infinities and NaN, for every count of geometry lanes (so
// vectors of geometry lanes only, of theta's only, and of both).
TEST(InverseDepthDirectionTerms, LanesMatchTheSingleDirectionForm) {
  for (const double specialShare : {0.0, 0.05, 0.3}) {
    Values v(17, specialShare);
    for (int trial = 0; trial < 2000; ++trial) {
      const Entry e = randomEntry(v);
      const DirectionTermEntry k = kernelEntry(e);
      GeometryLanes geometry;
      const int lanes = trial % (kMostGeometryLanes + 1);
      for (int l = 0; l < lanes; ++l) {
        for (int r = 0; r < 12; ++r) geometry.rows[r][l] = v();
      }
      const Eigen::Vector3d theta(v(), v(), v());
      Eigen::Vector3d expected[kDirectionLanes];
      for (int l = 0; l < lanes; ++l) {
        Eigen::Matrix3d dQ;
        Eigen::Vector3d dd;
        for (int r = 0; r < 9; ++r) dQ.data()[r] = geometry.rows[r][l];
        for (int r = 0; r < 3; ++r) dd(r) = geometry.rows[9 + r][l];
        const Eigen::Vector3d dh =
            theta(0) * dQ.col(0) + theta(1) * dQ.col(1) + dQ.col(2) + theta(2) * dd;
        Eigen::Matrix3d dB;
        dB << dQ.col(0), dQ.col(1), dd;
        expected[l] = referenceTerm(e, dh, &dB);
      }
      for (int m = 0; m < kThetaLanes; ++m) {
        // dh = B dtheta for a unit dtheta held in a vector, as it was passed.
        const Eigen::Vector3d unit = Eigen::Vector3d::Unit(m);
        expected[lanes + m] = referenceTerm(e, e.B * unit, nullptr);
      }
      for (const int width : kWidths) {
        if (!directionLaneWidthRuns(width)) continue;
        double out[3][kDirectionLanes];
        entryDirectionTermsWith(width, k, theta, geometry, lanes, out);
        for (int l = 0; l < lanes + kThetaLanes; ++l) {
          for (int r = 0; r < 3; ++r) {
            ASSERT_TRUE(sameBits(out[r][l], expected[l](r)))
                << "share " << specialShare << " trial " << trial << " width " << width << " lane "
                << l << " of " << lanes << ": " << out[r][l] << " " << expected[l](r);
          }
        }
      }
    }
  }
}

// The dispatched kernel is the widest that runs, so the test above holds it.
TEST(InverseDepthDirectionTerms, DispatchTakesTheWidestPath) {
  Values v(5, 0.0);
  const Entry e = randomEntry(v);
  const DirectionTermEntry k = kernelEntry(e);
  GeometryLanes geometry;
  for (int l = 0; l < kMostGeometryLanes; ++l) {
    for (int r = 0; r < 12; ++r) geometry.rows[r][l] = v();
  }
  const Eigen::Vector3d theta(v(), v(), v());
  double dispatched[3][kDirectionLanes], widest[3][kDirectionLanes];
  entryDirectionTerms(k, theta, geometry, kMostGeometryLanes, dispatched);
  for (const int width : kWidths) {
    if (directionLaneWidthRuns(width)) {
      entryDirectionTermsWith(width, k, theta, geometry, kMostGeometryLanes, widest);
    }
  }
  for (int l = 0; l < kDirectionLanes; ++l) {
    for (int r = 0; r < 3; ++r) EXPECT_TRUE(sameBits(dispatched[r][l], widest[r][l]));
  }
}

// The summing form on every path against the terms themselves: each lane's
// sum over a run of entries in their order, and the own columns as the
// differences from zero, signed zeros included.
TEST(InverseDepthDirectionTerms, SumsAndOwnColumnsFollowTheTerms) {
  constexpr int kLanes = 11, kOwn = 7, kNegated = 3, kEntries = 5;
  for (const double specialShare : {0.0, 0.3}) {
    Values v(23, specialShare);
    for (int trial = 0; trial < 200; ++trial) {
      DirectionTermEntry entries[kEntries];
      GeometryLanes geometry[kEntries];
      for (int i = 0; i < kEntries; ++i) {
        entries[i] = kernelEntry(randomEntry(v));
        for (int l = 0; l < kLanes; ++l) {
          for (int r = 0; r < 12; ++r) geometry[i].rows[r][l] = v();
        }
      }
      const Eigen::Vector3d theta(v(), v(), v());
      double expectedSums[3][kDirectionLanes] = {};
      double expectedOwn[kEntries][3 * kOwn];
      for (int i = 0; i < kEntries; ++i) {
        double out[3][kDirectionLanes];
        entryDirectionTermsWith(2, entries[i], theta, geometry[i], kLanes, out);
        for (int r = 0; r < 3; ++r) {
          for (int l = 0; l < kLanes + kThetaLanes; ++l) expectedSums[r][l] += out[r][l];
          for (int l = 0; l < kOwn; ++l) {
            expectedOwn[i][3 * l + r] = l < kNegated ? 0.0 - out[r][l] : 0.0 + out[r][l];
          }
        }
      }
      for (const int width : kWidths) {
        if (!directionLaneWidthRuns(width)) continue;
        double sums[3][kDirectionLanes] = {};
        double own[kEntries][3 * kOwn];
        for (int i = 0; i < kEntries; ++i) {
          addEntryDirectionTermsWith(width, entries[i], theta, geometry[i], kLanes, sums,
                                     OwnColumns{own[i], kOwn, kNegated});
        }
        for (int r = 0; r < 3; ++r) {
          for (int l = 0; l < kLanes + kThetaLanes; ++l) {
            ASSERT_TRUE(sameBits(sums[r][l], expectedSums[r][l]))
                << "trial " << trial << " width " << width << " lane " << l;
          }
        }
        for (int i = 0; i < kEntries; ++i) {
          for (int k = 0; k < 3 * kOwn; ++k) {
            ASSERT_TRUE(sameBits(own[i][k], expectedOwn[i][k]))
                << "trial " << trial << " width " << width << " entry " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace odometry
