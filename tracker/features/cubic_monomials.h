#ifndef ORVANDEL_TRACKER_FEATURES_CUBIC_MONOMIALS_H_
#define ORVANDEL_TRACKER_FEATURES_CUBIC_MONOMIALS_H_

// The twenty monomials of degree at most three in (x, y, z) over which the
// five-point solver writes its cubic equations, in graded order, and the
// index of the product of two of them. The first 4 are those of degree at
// most one, the first 10 those of degree at most two.

namespace tracker {

constexpr int kMonomials = 20;

struct Exponent {
  int x, y, z;
};

// 1, x, y, z, xx, xy, xz, yy, yz, zz, xxx, xxy, xxz, xyy, xyz, xzz, yyy, yyz, yzz, zzz
constexpr Exponent kExponents[kMonomials] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
                                             {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2},
                                             {3, 0, 0}, {2, 1, 0}, {2, 0, 1}, {1, 2, 0}, {1, 1, 1},
                                             {1, 0, 2}, {0, 3, 0}, {0, 2, 1}, {0, 1, 2}, {0, 0, 3}};

constexpr int monomialIndex(int x, int y, int z) {
  for (int i = 0; i < kMonomials; ++i) {
    if (kExponents[i].x == x && kExponents[i].y == y && kExponents[i].z == z) return i;
  }
  return -1;
}

// kProducts.index[i][j]: index of monomial i times monomial j, -1 above
// degree 3. Built at compile time, so that the products below are unrolled
// loops over constant indices.
struct ProductTable {
  int index[kMonomials][kMonomials] = {};
  constexpr ProductTable() {
    for (int i = 0; i < kMonomials; ++i) {
      for (int j = 0; j < kMonomials; ++j) {
        index[i][j] =
            monomialIndex(kExponents[i].x + kExponents[j].x, kExponents[i].y + kExponents[j].y,
                          kExponents[i].z + kExponents[j].z);
      }
    }
  }
};

constexpr ProductTable kProducts;

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_CUBIC_MONOMIALS_H_
