// The stereo-fusion lane kernels: every instruction-set path gives the bits
// of the single-pair form, lane by lane, whatever the other lanes hold.

#include "odometry/visual_update/stereo_fusion_lanes.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "util/cpu_features.h"
#include "util/filter_pose.h"

namespace odometry {
namespace {

// The inputs of one pair, in the order of StereoFusionLanes' rows.
constexpr int kPairValues = 3 + 9 + 27 + 3 + 3 + 9 + 27 + 9 + 9 + 36 + 9 + 9 + 9 + 9 + 9 + 3;

// Copies n consecutive values into rows 0 .. n - 1 of one lane and advances the caller's cursor by
// n, so that the next call starts on the next block of `values`.
template <int n>
void put(double (*rows)[kFusionLanes], const double *&values, int lane) {
  for (int e = 0; e < n; ++e) rows[e][lane] = *values++;
}

// Fills one lane of every per-pair input the perturbations read, in the same order and sizes that
// kPairValues adds up (Pc 3, G 9, dG 27, and so on down to ds 3). A field added here must be added
// to kPairValues as well. The values are independent draws with no relation to each other (L is
// not the inverse of anything), because the kernels are checked only against the same arithmetic,
// not against the geometry.
void putPair(StereoFusionLanes &b, const double *values, int lane) {
  put<3>(b.Pc, values, lane);
  put<9>(b.G, values, lane);
  for (auto &rows : b.dG) put<9>(rows, values, lane);
  put<3>(b.d, values, lane);
  put<3>(b.h, values, lane);
  put<9>(b.H, values, lane);
  for (auto &rows : b.dH) put<9>(rows, values, lane);
  put<9>(b.L, values, lane);
  put<9>(b.Rk, values, lane);
  for (auto &rows : b.dRk) put<9>(rows, values, lane);
  put<9>(b.RkTG, values, lane);
  put<9>(b.R0RkTG, values, lane);
  put<9>(b.HR0, values, lane);
  put<9>(b.HR0RkT, values, lane);
  put<9>(b.SigmaMT, values, lane);
  put<3>(b.ds, values, lane);
}

// Values of a few kinds: mixed magnitudes, similar magnitudes (both round
// differently when summed in another order), exact and signed zeros, ones,
// and extremes.
enum class Kind { kMixed, kSimilar, kZeros, kExtreme };

// The mixed value is drawn on every call, whatever the kind: a uniform sign and mantissa in (-1,
// 1) times 10 to a power in (-4, 4).
double value(Kind kind, std::mt19937 &random) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0), exponent(-4.0, 4.0);
  const double mixed = unit(random) * std::pow(10.0, exponent(random));
  std::uniform_int_distribution<int> pick(0, 7);
  switch (kind) {
    case Kind::kMixed:
      return mixed;
    case Kind::kSimilar:
      // Magnitudes in [0.5, 1.5] with either sign: a second draw of 0.4 gives 1.2, and a first
      // draw below zero with 0.4 gives -1.2.
      return unit(random) < 0.0 ? -1.0 - unit(random) * 0.5 : 1.0 + unit(random) * 0.5;
    case Kind::kZeros: {
      // pick is uniform over the eight entries, so half the draws are +0 or -0, a quarter are plus
      // or minus one, and a quarter are mixed.
      const double choices[] = {0.0, -0.0, 1.0, -1.0, 0.0, -0.0, mixed, mixed};
      return choices[pick(random)];
    }
    case Kind::kExtreme: {
      // 1e300 overflows to infinity once multiplied by itself, and -1e-300 and the smallest
      // denormal underflow, so these batches also produce infinities and NaNs.
      const double choices[] = {1e300, -1e-300, std::numeric_limits<double>::denorm_min(),
                                -0.0,  mixed,   mixed,
                                mixed, mixed};
      return choices[pick(random)];
    }
  }
  // Reached only for a kind outside the four listed.
  return 0.0;
}

// Each lane takes its own kPairValues draws in lane order, followed by R0 and the four dR0 shared
// by all lanes. The same kind and seed always give the same batch. Fields that putPair does not
// write (s, center, Sigma, c0 and the outputs) keep what they held before.
void fill(StereoFusionLanes &b, Kind kind, unsigned seed) {
  std::mt19937 random(seed);
  for (int lane = 0; lane < kFusionLanes; ++lane) {
    double values[kPairValues];
    for (double &v : values) v = value(kind, random);
    putPair(b, values, lane);
  }
  for (double &v : b.R0) v = value(kind, random);
  for (auto &rotation : b.dR0) {
    for (double &v : rotation) v = value(kind, random);
  }
}

// Entry e = r + 3 c of the lane becomes data()[e], which is (r, c) in Eigen's default column-major
// storage.
Eigen::Matrix3d matrixAt(const double (*rows)[kFusionLanes], int lane) {
  Eigen::Matrix3d m;
  for (int e = 0; e < 9; ++e) m.data()[e] = rows[e][lane];
  return m;
}

Eigen::Vector3d vectorAt(const double (*rows)[kFusionLanes], int lane) {
  return Eigen::Vector3d(rows[0][lane], rows[1][lane], rows[2][lane]);
}

// Eigen sums the three scaled matrices from the left, ((v0 D0 + v1 D1) + v2 D2), which is the
// order the kernel's along uses.
Eigen::Matrix3d along(const double (*derivatives)[9][kFusionLanes], int lane,
                      const Eigen::Vector3d &v) {
  return v(0) * matrixAt(derivatives[0], lane) + v(1) * matrixAt(derivatives[1], lane) +
         v(2) * matrixAt(derivatives[2], lane);
}

// The change of (eta, Lambda) of the pair in `lane` along one perturbation,
// as one pair at a time writes it with Eigen's fixed-size expressions (null:
// no change).
void singlePair(const StereoFusionLanes &b, int lane, const Eigen::Vector3d *ds,
                const Eigen::Vector3d *dck, const Eigen::Matrix3d *dRk, const Eigen::Matrix3d *dR0,
                Eigen::Vector3d &dEta, Eigen::Matrix3d &dLambda) {
  const Eigen::Matrix3d Rk = matrixAt(b.Rk, lane), H = matrixAt(b.H, lane);
  const Eigen::Matrix3d L = matrixAt(b.L, lane), G = matrixAt(b.G, lane);
  const Eigen::Map<const Eigen::Matrix3d> R0(b.R0);
  // dW starts at exact +0, so any -0 among the added terms becomes +0, as zeroPlusTransposedApply
  // and the splatted unit vector do in the kernel.
  Eigen::Vector3d dW = Eigen::Vector3d::Zero();
  // G ds is formed first and then multiplied by Rk^T, matching the kernel's apply followed by
  // zeroPlusTransposedApply.
  if (ds != nullptr) dW += Rk.transpose() * (G * *ds);
  if (dck != nullptr) dW += *dck;
  if (dRk != nullptr) dW += dRk->transpose() * vectorAt(b.Pc, lane);
  // Formed even when dW is still zero (the dR0 case), so that the signs of R0's zero products
  // reach dP0. The kernel gets the same bits from its precomputed R0Zero.
  Eigen::Vector3d dP0 = R0 * dW;
  if (dR0 != nullptr) dP0 += *dR0 * vectorAt(b.d, lane);
  const Eigen::Vector3d dh = H * dP0;
  // The first term of dM, as in the kernel's fromP0. Each later term is a whole product added to
  // it, not folded term by term.
  Eigen::Matrix3d dM = along(b.dH, lane, dP0) * matrixAt(b.R0RkTG, lane);
  // Eigen evaluates this from the left as (H dR0) RkTG, which is the kernel's product into HdR0
  // followed by addProduct.
  if (dR0 != nullptr) dM += H * *dR0 * matrixAt(b.RkTG, lane);
  if (dRk != nullptr) dM += matrixAt(b.HR0, lane) * dRk->transpose() * G;
  if (ds != nullptr) dM += matrixAt(b.HR0RkT, lane) * along(b.dG, lane, *ds);
  const Eigen::Matrix3d half = dM * matrixAt(b.SigmaMT, lane);
  // Formed as ((-L) sum) L, which is why the kernel keeps negativeL and multiplies in the same
  // order.
  dLambda = -L * (half + half.transpose()) * L;
  dEta = dLambda * vectorAt(b.h, lane) + L * dh;
}

// The same bits; any NaN matches any NaN: the sign and payload of a NaN
// follow the order in which the compiler puts a commutative operation's
// operands, and no result reads them (a NaN only makes more NaNs, and the
// fusion fails on a non-finite point or derivative).
void expectSame(double a, double b) {
  // Two NaNs match whatever their sign and payload. Every other pair is compared by its bits, so
  // +0 and -0 count as different, which a floating-point == would not detect.
  if (std::isnan(a) && std::isnan(b)) return;
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << a << " " << b;
}

// Bit-for-bit equality of lanes 0 .. count - 1 of every output formed.
void expectSameLanes(const StereoFusionChanges &a, const StereoFusionChanges &b, int count,
                     bool withTimeShift) {
  // Without the time shift, slot 11 is never written, so only slots 0 .. 10 are compared.
  const int slots = withTimeShift ? kFusionPerturbations : kTimeShiftPerturbation;
  for (int slot = 0; slot < slots; ++slot) {
    // Lanes from count on are skipped: each path also forms lanes up to its own vector width, from
    // whatever they hold.
    for (int lane = 0; lane < count; ++lane) {
      SCOPED_TRACE(::testing::Message() << "slot " << slot << " lane " << lane);
      for (int r = 0; r < 3; ++r) expectSame(a.dEta[slot][r][lane], b.dEta[slot][r][lane]);
      for (int e = 0; e < 9; ++e) expectSame(a.dLambda[slot][e][lane], b.dLambda[slot][e][lane]);
    }
  }
}

TEST(StereoFusionLanes, EveryPathGivesThePortableBits) {
  const auto lanes = std::make_unique<StereoFusionLanes>();
  const auto portable = std::make_unique<StereoFusionChanges>();
  const auto other = std::make_unique<StereoFusionChanges>();
  for (const Kind kind : {Kind::kMixed, Kind::kSimilar, Kind::kZeros, Kind::kExtreme}) {
    for (unsigned seed = 0; seed < 4; ++seed) {
      // Counts 1 and 3 leave a vector group partly beyond count, so stale trailing lanes must not
      // disturb the compared ones.
      for (const int count : {1, 3, 8}) {
        for (const bool withTimeShift : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "kind " << static_cast<int>(kind) << " seed " << seed << " count "
                       << count << " time shift " << withTimeShift);
          // fill rewrites every input the perturbations read, so nothing carries over from the
          // previous iteration.
          fill(*lanes, kind, seed);
          stereoFusionPerturbationsPortable(*lanes, count, withTimeShift, *portable);
          // Takes the fastest path: AVX-512F where the processor has it, otherwise AVX, otherwise
          // the portable path compared with itself.
          stereoFusionPerturbations(*lanes, count, withTimeShift, *other);
          expectSameLanes(*portable, *other, count, withTimeShift);
          // The AVX path is called only where the processor reports AVX, since its instructions
          // would not run elsewhere.
          if (util::cpuHasAvx()) {
            stereoFusionPerturbationsAvx(*lanes, count, withTimeShift, *other);
            expectSameLanes(*portable, *other, count, withTimeShift);
          }
        }
      }
    }
  }
}

// What the pair's perturbations reuse, from its stereo point to L: every
// path gives the bits of the fusion's single-pair form with Eigen's
// fixed-size expressions.
TEST(StereoFusionLanes, PairTermsGiveTheSinglePairBits) {
  const auto lanes = std::make_unique<StereoFusionLanes>();
  const auto other = std::make_unique<StereoFusionLanes>();
  for (const Kind kind : {Kind::kMixed, Kind::kSimilar, Kind::kZeros, Kind::kExtreme}) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " seed " << seed);
      fill(*lanes, kind, seed);
      // A separate stream (seed + 200) supplies the pair-term inputs that fill does not write: s,
      // center, Sigma and c0.
      std::mt19937 random(seed + 200);
      for (auto *rows : {lanes->s, lanes->center}) {
        for (int r = 0; r < 3; ++r) {
          for (double &v : rows[r]) v = value(kind, random);
        }
      }
      for (auto &row : lanes->Sigma) {
        for (double &v : row) v = value(kind, random);
      }
      for (double &v : lanes->c0) v = value(kind, random);
      *other = *lanes;
      // Both copies start from identical contents, outputs included, so the comparison below can
      // cover the whole struct.
      stereoFusionPairTerms(*lanes, kFusionLanes);
      std::vector<void (*)(StereoFusionLanes &, int)> paths = {&stereoFusionPairTermsPortable};
      if (util::cpuHasAvx()) paths.push_back(&stereoFusionPairTermsAvx);
      for (const auto path : paths) {
        path(*other, kFusionLanes);
        // Every field is a double.
        const double *a = reinterpret_cast<const double *>(lanes.get());
        const double *b = reinterpret_cast<const double *>(other.get());
        // Compares every double of the struct, inputs included, so a path that writes a field it
        // should only read is caught too.
        for (std::size_t e = 0; e < sizeof(StereoFusionLanes) / sizeof(double); ++e) {
          expectSame(a[e], b[e]);
        }
      }
      const Eigen::Map<const Eigen::Matrix3d> R0(lanes->R0);
      const Eigen::Map<const Eigen::Vector3d> c0(lanes->c0);
      for (int lane = 0; lane < kFusionLanes; ++lane) {
        Eigen::Matrix3d G, H;
        std::array<Eigen::Matrix3d, 3> dG, dH;
        // The kernel's inverseDepthProjection must reproduce these bits, +0 zeros included.
        const Eigen::Vector3d Pc = util::inverseDepthProjection(vectorAt(lanes->s, lane), G, &dG);
        const Eigen::Matrix3d Rk = matrixAt(lanes->Rk, lane);
        // Eigen sums each row of the transposed product from the left, as the kernel's W loop
        // does.
        const Eigen::Vector3d W = vectorAt(lanes->center, lane) + Rk.transpose() * Pc;
        const Eigen::Vector3d d = W - c0;
        const Eigen::Vector3d h = util::inverseDepthProjection(R0 * d, H, &dH);
        const Eigen::Matrix3d RkTG = Rk.transpose() * G;
        const Eigen::Matrix3d R0RkTG = R0 * RkTG;
        const Eigen::Matrix3d HR0 = H * R0;
        const Eigen::Matrix3d HR0RkT = HR0 * Rk.transpose();
        const Eigen::Matrix3d M = H * R0RkTG;
        const Eigen::Matrix3d SigmaMT = matrixAt(lanes->Sigma, lane) * M.transpose();
        const Eigen::Matrix3d C = M * SigmaMT;
        // Eigen's 3 x 3 inverse, which the kernel's cofactor form follows entry by entry.
        const Eigen::Matrix3d L = C.inverse();
        const Eigen::Vector3d Lh = L * h;
        for (int r = 0; r < 3; ++r) {
          expectSame(lanes->Lh[r][lane], Lh(r));
          expectSame(lanes->Pc[r][lane], Pc(r));
          expectSame(lanes->W[r][lane], W(r));
          expectSame(lanes->d[r][lane], d(r));
          expectSame(lanes->h[r][lane], h(r));
        }
        for (int e = 0; e < 9; ++e) {
          expectSame(lanes->G[e][lane], G.data()[e]);
          expectSame(lanes->H[e][lane], H.data()[e]);
          for (int m = 0; m < 3; ++m) {
            expectSame(lanes->dG[m][e][lane], dG[m].data()[e]);
            expectSame(lanes->dH[m][e][lane], dH[m].data()[e]);
          }
          expectSame(lanes->RkTG[e][lane], RkTG.data()[e]);
          expectSame(lanes->R0RkTG[e][lane], R0RkTG.data()[e]);
          expectSame(lanes->HR0[e][lane], HR0.data()[e]);
          expectSame(lanes->HR0RkT[e][lane], HR0RkT.data()[e]);
          expectSame(lanes->SigmaMT[e][lane], SigmaMT.data()[e]);
          expectSame(lanes->C[e][lane], C.data()[e]);
          expectSame(lanes->L[e][lane], L.data()[e]);
        }
        // C.norm() sums the squares in the packet order spelled out in frobeniusNorm.
        expectSame(lanes->normC[lane], C.norm());
      }
    }
  }
}

// The lanes give the bits of the single-pair form, whose evaluation order
// the kernel spells out.
TEST(StereoFusionLanes, LanesGiveTheSinglePairBits) {
  const auto b = std::make_unique<StereoFusionLanes>();
  const auto out = std::make_unique<StereoFusionChanges>();
  for (const Kind kind : {Kind::kMixed, Kind::kSimilar, Kind::kZeros, Kind::kExtreme}) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      fill(*b, kind, seed);
      // withTimeShift is true, so all twelve slots are written and checked.
      stereoFusionPerturbations(*b, kFusionLanes, true, *out);
      for (int lane = 0; lane < kFusionLanes; ++lane) {
        for (int slot = 0; slot < kFusionPerturbations; ++slot) {
          SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " seed " << seed
                                            << " lane " << lane << " slot " << slot);
          Eigen::Vector3d dEta, dc, ds = vectorAt(b->ds, lane);
          Eigen::Matrix3d dLambda, dR;
          // Slots 0 .. 2 move the centre along a unit axis (slot 1 along e_1). Slots 3 .. 6 use
          // the lane's dRk, slots 7 .. 10 the shared dR0 (slot 8 uses dR0[1]), and slot 11 the
          // lane's ds.
          if (slot < kOwnRotationPerturbations) {
            dc = Eigen::Vector3d::Unit(slot);
            singlePair(*b, lane, nullptr, &dc, nullptr, nullptr, dEta, dLambda);
          } else if (slot < kReferenceRotationPerturbations) {
            dR = matrixAt(b->dRk[slot - kOwnRotationPerturbations], lane);
            singlePair(*b, lane, nullptr, nullptr, &dR, nullptr, dEta, dLambda);
          } else if (slot < kTimeShiftPerturbation) {
            dR = Eigen::Map<const Eigen::Matrix3d>(b->dR0[slot - kReferenceRotationPerturbations]);
            singlePair(*b, lane, nullptr, nullptr, nullptr, &dR, dEta, dLambda);
          } else {
            singlePair(*b, lane, &ds, nullptr, nullptr, nullptr, dEta, dLambda);
          }
          for (int r = 0; r < 3; ++r) expectSame(out->dEta[slot][r][lane], dEta(r));
          for (int e = 0; e < 9; ++e) expectSame(out->dLambda[slot][e][lane], dLambda.data()[e]);
        }
      }
    }
  }
}

// The point's change along the own directions: every path gives the bits of
// T (d eta - d Lambda x) written with Eigen's fixed-size expressions.
TEST(StereoFusionLanes, PointChangesGiveTheSingleDirectionBits) {
  const auto lanes = std::make_unique<StereoFusionLanes>();
  const auto changes = std::make_unique<StereoFusionChanges>();
  const auto other = std::make_unique<StereoFusionChanges>();
  for (const Kind kind : {Kind::kMixed, Kind::kSimilar, Kind::kZeros, Kind::kExtreme}) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " seed " << seed);
      fill(*lanes, kind, seed);
      // The perturbation outputs serve as inputs here; only slots 0 .. kOwnDirections - 1 are
      // read.
      stereoFusionPerturbations(*lanes, kFusionLanes, true, *changes);
      std::mt19937 random(seed + 100);
      Eigen::Vector3d x;
      Eigen::Matrix3d T;
      for (int r = 0; r < 3; ++r) x(r) = value(kind, random);
      for (int e = 0; e < 9; ++e) T.data()[e] = value(kind, random);
      *other = *changes;
      stereoFusionPointChanges(*changes, kFusionLanes, x.data(), T.data());
      stereoFusionPointChangesPortable(*other, kFusionLanes, x.data(), T.data());
      for (int lane = 0; lane < kFusionLanes; ++lane) {
        for (int u = 0; u < kOwnDirections; ++u) {
          const Eigen::Vector3d dEta = vectorAt(changes->dEta[u], lane);
          const Eigen::Matrix3d dLambda = matrixAt(changes->dLambda[u], lane);
          // dLambda x is formed on its own before the subtraction, the order the kernel uses.
          const Eigen::Vector3d dLambdaX = dLambda * x;
          const Eigen::Vector3d dX = T * (dEta - dLambdaX);
          for (int r = 0; r < 3; ++r) {
            expectSame(changes->dX[u][r][lane], dX(r));
            expectSame(other->dX[u][r][lane], dX(r));
          }
        }
      }
      // The AVX result is compared with the fastest path's, which the loop above has already
      // matched against Eigen.
      if (util::cpuHasAvx()) {
        stereoFusionPointChangesAvx(*other, kFusionLanes, x.data(), T.data());
        for (int u = 0; u < kOwnDirections; ++u) {
          for (int r = 0; r < 3; ++r) {
            for (int lane = 0; lane < kFusionLanes; ++lane) {
              expectSame(other->dX[u][r][lane], changes->dX[u][r][lane]);
            }
          }
        }
      }
    }
  }
}

// A pair's outputs depend on its own lane alone: the same pair in the first
// and the last lane, among different neighbours (one of them NaN), gives the
// same bits.
TEST(StereoFusionLanes, LanesAreIndependent) {
  const auto first = std::make_unique<StereoFusionLanes>();
  const auto last = std::make_unique<StereoFusionLanes>();
  // Different seeds give the two batches different neighbours around the shared pair.
  fill(*first, Kind::kMixed, 1);
  fill(*last, Kind::kMixed, 2);
  std::mt19937 random(3);
  double pair[kPairValues];
  for (double &v : pair) v = value(Kind::kMixed, random);
  putPair(*first, pair, 0);
  // Lane 7 lies in a different vector group from lane 0 on the two- and four-lane paths, and in
  // the same register on the eight-lane path.
  putPair(*last, pair, kFusionLanes - 1);
  double nan[kPairValues];
  for (double &v : nan) v = std::nan("");
  // A NaN pair in lane 0 of the second batch shares a register with the compared lane 7 on the
  // eight-lane path.
  putPair(*last, nan, 0);
  // R0 and dR0 are shared by all lanes, so they must match for the two pairs to give the same
  // bits.
  std::memcpy(last->R0, first->R0, sizeof first->R0);
  std::memcpy(last->dR0, first->dR0, sizeof first->dR0);
  const auto firstChanges = std::make_unique<StereoFusionChanges>();
  const auto lastChanges = std::make_unique<StereoFusionChanges>();
  stereoFusionPerturbations(*first, kFusionLanes, true, *firstChanges);
  stereoFusionPerturbations(*last, kFusionLanes, true, *lastChanges);
  for (int slot = 0; slot < kFusionPerturbations; ++slot) {
    SCOPED_TRACE(slot);
    for (int r = 0; r < 3; ++r) {
      expectSame(firstChanges->dEta[slot][r][0], lastChanges->dEta[slot][r][kFusionLanes - 1]);
    }
    for (int e = 0; e < 9; ++e) {
      expectSame(firstChanges->dLambda[slot][e][0],
                 lastChanges->dLambda[slot][e][kFusionLanes - 1]);
    }
  }
  // Confirms that the NaN lane did produce NaNs, so their presence really was tested.
  EXPECT_TRUE(std::isnan(lastChanges->dEta[0][0][0]));
}

}  // namespace
}  // namespace odometry
