/*
 * Helpers for fixed-size row-major matrices, computed with plain loops and no allocation.
 */
#include "wrappers/oak/src/matrix4.h"

namespace orvandel {
namespace daiPlugin {

Matrix3 identity3() {
  Matrix3 identity{};
  for (int i = 0; i < 3; ++i) identity[i][i] = 1.0;
  return identity;
}

Matrix4 identity4() {
  Matrix4 identity{};
  for (int i = 0; i < 4; ++i) identity[i][i] = 1.0;
  return identity;
}

Matrix4 multiply4x4(const Matrix4 &a, const Matrix4 &b) {
  Matrix4 product{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a[i][k] * b[k][j];
      product[i][j] = sum;
    }
  }
  return product;
}

Matrix4 rigidInverse(const Matrix4 &transform) {
  Matrix4 inverse = identity4();
  for (int i = 0; i < 3; ++i) {
    double translation = 0.0;
    for (int j = 0; j < 3; ++j) {
      inverse[i][j] = transform[j][i];
      // Row i of the inverse is column i of R, and its translation is -(R't)_i. For example, R
      // identity and t = (-7.5, 0, 0) give t = (7.5, 0, 0).
      translation -= transform[j][i] * transform[j][3];
    }
    inverse[i][3] = translation;
  }
  return inverse;
}

}  // namespace daiPlugin
}  // namespace orvandel
