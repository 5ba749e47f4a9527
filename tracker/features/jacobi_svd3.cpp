#include "tracker/features/jacobi_svd3.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tracker {
namespace {

// The plane rotation (c, s): it maps the pair (x, y) to (c x + s y, -s x + c y).
struct PlaneRotation {
  float c = 1.0f, s = 0.0f;
};

// Rows p and q of the column-major 3x3 `m` rotated; the identity (1, 0) is
// skipped, so that it leaves even the signs of zeros alone.
void rotateRows(float *m, int p, int q, const PlaneRotation &r) {
  if (r.c == 1.0f && r.s == 0.0f) return;
  for (int i = 0; i < 3; ++i) {
    const float x = m[p + 3 * i], y = m[q + 3 * i];
    m[p + 3 * i] = r.c * x + r.s * y;
    m[q + 3 * i] = -r.s * x + r.c * y;
  }
}

// Columns p and q rotated by the transpose of `r`, as M J multiplies them.
void rotateColumns(float *m, int p, int q, const PlaneRotation &r) {
  const PlaneRotation t = {r.c, -r.s};
  if (t.c == 1.0f && t.s == 0.0f) return;
  for (int i = 0; i < 3; ++i) {
    const float x = m[i + 3 * p], y = m[i + 3 * q];
    m[i + 3 * p] = t.c * x + t.s * y;
    m[i + 3 * q] = -t.s * x + t.c * y;
  }
}

// The rotation that makes the symmetric [x y; y z] diagonal.
PlaneRotation symmetricJacobi(float x, float y, float z) {
  const float denominator = 2.0f * std::abs(y);
  if (denominator < std::numeric_limits<float>::min()) return {1.0f, 0.0f};
  const float tau = (x - z) / denominator;
  const float w = std::sqrt(tau * tau + 1.0f);
  const float t = tau > 0.0f ? 1.0f / (tau + w) : 1.0f / (tau - w);
  const float signT = t > 0.0f ? 1.0f : -1.0f;
  const float n = 1.0f / std::sqrt(t * t + 1.0f);
  return {n, -signT * (y / std::abs(y)) * std::abs(t) * n};
}

// The left and right rotations that make the 2x2 block (p, q) of the
// column-major `m` diagonal: one that makes it symmetric, then the symmetric
// Jacobi rotation.
void twoByTwoSvd(const float *m, int p, int q, PlaneRotation *left, PlaneRotation *right) {
  float b00 = m[p + 3 * p], b01 = m[p + 3 * q], b10 = m[q + 3 * p], b11 = m[q + 3 * q];
  PlaneRotation symmetrize;
  const float t = b00 + b11;
  const float d = b10 - b01;
  if (!(std::abs(d) < std::numeric_limits<float>::min())) {
    const float u = t / d;
    const float root = std::sqrt(1.0f + u * u);
    symmetrize = {u / root, 1.0f / root};
  }
  if (!(symmetrize.c == 1.0f && symmetrize.s == 0.0f)) {
    const float x0 = b00, y0 = b10, x1 = b01, y1 = b11;
    b00 = symmetrize.c * x0 + symmetrize.s * y0;
    b10 = -symmetrize.s * x0 + symmetrize.c * y0;
    b01 = symmetrize.c * x1 + symmetrize.s * y1;
    b11 = -symmetrize.s * x1 + symmetrize.c * y1;
  }
  *right = symmetricJacobi(b00, b01, b11);
  // left = symmetrize times the transpose of right.
  const float rc = right->c, rs = -right->s;
  *left = {symmetrize.c * rc - symmetrize.s * rs, symmetrize.c * rs + symmetrize.s * rc};
}

void setIdentity(float *m) {
  for (int i = 0; i < 9; ++i) m[i] = i % 4 == 0 ? 1.0f : 0.0f;
}

}  // namespace

bool jacobiSvd3(const Eigen::Matrix3f &matrix, Eigen::Matrix3f *uOut, Eigen::Matrix3f *vOut) {
  float *u = uOut->data(), *v = vOut->data();
  setIdentity(u);
  setIdentity(v);
  // The largest magnitude scales the entries to at most one, against over-
  // and underflow.
  float scale = 0.0f;
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(matrix.data()[i])) return false;
    scale = std::max(scale, std::abs(matrix.data()[i]));
  }
  if (scale == 0.0f) scale = 1.0f;
  float work[9];
  for (int i = 0; i < 9; ++i) work[i] = matrix.data()[i] / scale;

  // Rounding limits: stop at twice the epsilon, treat denormals as zero.
  const float precision = 2.0f * std::numeric_limits<float>::epsilon();
  const float considerAsZero = std::numeric_limits<float>::min();
  float maxDiagonal = std::max(std::max(std::abs(work[0]), std::abs(work[4])), std::abs(work[8]));
  bool finished = false;
  while (!finished) {
    finished = true;
    for (int p = 1; p < 3; ++p) {
      for (int q = 0; q < p; ++q) {
        const float threshold = std::max(considerAsZero, precision * maxDiagonal);
        if (!(std::abs(work[p + 3 * q]) > threshold || std::abs(work[q + 3 * p]) > threshold)) {
          continue;
        }
        finished = false;
        PlaneRotation left, right;
        twoByTwoSvd(work, p, q, &left, &right);
        rotateRows(work, p, q, left);
        // U J_left^T: the columns rotated by the transpose of the transpose.
        rotateColumns(u, p, q, {left.c, -left.s});
        rotateColumns(work, p, q, right);
        rotateColumns(v, p, q, right);
        maxDiagonal =
            std::max(maxDiagonal, std::max(std::abs(work[p + 3 * p]), std::abs(work[q + 3 * q])));
      }
    }
  }

  // Positive singular values: a negative diagonal entry flips its column of U.
  float singular[3];
  for (int i = 0; i < 3; ++i) {
    const float a = work[4 * i];
    singular[i] = std::abs(a);
    if (a < 0.0f) {
      for (int r = 0; r < 3; ++r) u[r + 3 * i] = -u[r + 3 * i];
    }
  }
  for (float &s : singular) s *= scale;

  // Decreasing order, the first of equal values first; zeros stay where they are.
  for (int i = 0; i < 3; ++i) {
    int position = i;
    for (int k = i + 1; k < 3; ++k) {
      if (singular[k] > singular[position]) position = k;
    }
    if (singular[position] == 0.0f) break;
    if (position != i) {
      std::swap(singular[i], singular[position]);
      for (int r = 0; r < 3; ++r) {
        std::swap(u[r + 3 * i], u[r + 3 * position]);
        std::swap(v[r + 3 * i], v[r + 3 * position]);
      }
    }
  }
  return true;
}

}  // namespace tracker
