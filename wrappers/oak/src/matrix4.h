#ifndef ORVANDEL_WRAPPERS_OAK_SRC_MATRIX4_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_MATRIX4_H_

// The small row-major matrices of the plug-in's calibration work: camera
// matrices and rigid transforms as the device and the calibration text hold
// them.

#include <array>

namespace orvandel {
namespace daiPlugin {

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Matrix4 = std::array<std::array<double, 4>, 4>;

Matrix3 identity3();
Matrix4 identity4();

// Element [i][j] = sum over k of a[i][k] * b[k][j].
Matrix4 multiply4x4(const Matrix4 &a, const Matrix4 &b);

// The inverse of a rigid transform [R t; 0 1]: [R' -R't; 0 1].
Matrix4 rigidInverse(const Matrix4 &transform);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_MATRIX4_H_
