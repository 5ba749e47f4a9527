#include "util/sample_consensus/three_point_pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

namespace theia {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Horner evaluation of the polynomial of degree `degree` with ascending
// coefficients c, and of its derivative.
void evaluate(const double *c, int degree, double x, double &value, double &slope) {
  value = c[degree];
  slope = 0.0;
  for (int k = degree - 1; k >= 0; --k) {
    slope = slope * x + value;
    value = value * x + c[k];
  }
}

// Newton steps that are kept only while they shrink the residual, so a root
// that is already as good as the rounding allows stays where it is.
double polishRoot(const double *c, int degree, double x) {
  double value, slope;
  evaluate(c, degree, x, value, slope);
  for (int step = 0; step < 3 && value != 0.0 && slope != 0.0; ++step) {
    const double next = x - value / slope;
    double nextValue, nextSlope;
    evaluate(c, degree, next, nextValue, nextSlope);
    if (!std::isfinite(next) || !(std::abs(nextValue) < std::abs(value))) break;
    x = next;
    value = nextValue;
    slope = nextSlope;
  }
  return x;
}

// Real roots of x^2 + b x + c; a negative discriminant within rounding of
// zero is a double root.
int monicQuadraticRoots(double b, double c, double roots[2]) {
  double discriminant = b * b - 4.0 * c;
  if (discriminant < 0.0) {
    if (discriminant < -1e-8 * (b * b + 4.0 * std::abs(c))) return 0;
    discriminant = 0.0;
  }
  // The root of larger magnitude first, the other from the product c, which
  // avoids cancellation.
  const double q = -0.5 * (b + std::copysign(std::sqrt(discriminant), b));
  if (q == 0.0) {
    roots[0] = 0.0;
    roots[1] = 0.0;
    return 2;
  }
  roots[0] = q;
  roots[1] = c / q;
  return 2;
}

// Real roots of x^3 + a x^2 + b x + c (Cardano, or the trigonometric form
// when all three are real).
int monicCubicRoots(double a, double b, double c, double roots[3]) {
  // x = t - a / 3 gives t^3 + p t + q = 0.
  const double p = b - a * a / 3.0;
  const double q = 2.0 * a * a * a / 27.0 - a * b / 3.0 + c;
  const double shift = -a / 3.0;
  const double discriminant = 0.25 * q * q + p * p * p / 27.0;
  if (discriminant > 0.0) {
    const double w = std::cbrt(-0.5 * q - std::copysign(std::sqrt(discriminant), q));
    roots[0] = (w != 0.0 ? w - p / (3.0 * w) : 0.0) + shift;
    return 1;
  }
  if (p == 0.0) {
    roots[0] = shift;
    return 1;
  }
  const double radius = 2.0 * std::sqrt(-p / 3.0);
  const double argument = std::clamp(1.5 * q / p * std::sqrt(-3.0 / p), -1.0, 1.0);
  const double angle = std::acos(argument) / 3.0;
  for (int k = 0; k < 3; ++k) roots[k] = radius * std::cos(angle - 2.0 * kPi * k / 3.0) + shift;
  return 3;
}

// The depths s of the three rays with s_i^2 + s_j^2 - 2 cos_ij s_i s_j =
// d_ij^2, pair (0, 1), (0, 2), (1, 2); Gauss-Newton steps kept while they
// lower the residual. False when the polished depths still miss a distance.
bool polishDepths(const double cosines[3], const double squaredDistances[3], Eigen::Vector3d &s) {
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  const auto residual = [&](const Eigen::Vector3d &depths) {
    Eigen::Vector3d r;
    for (int k = 0; k < 3; ++k) {
      const double a = depths(pairs[k][0]), b = depths(pairs[k][1]);
      r(k) = a * a + b * b - 2.0 * cosines[k] * a * b - squaredDistances[k];
    }
    return r;
  };
  Eigen::Vector3d r = residual(s);
  for (int step = 0; step < 3; ++step) {
    Eigen::Matrix3d jacobian = Eigen::Matrix3d::Zero();
    for (int k = 0; k < 3; ++k) {
      const int i = pairs[k][0], j = pairs[k][1];
      jacobian(k, i) = 2.0 * (s(i) - cosines[k] * s(j));
      jacobian(k, j) = 2.0 * (s(j) - cosines[k] * s(i));
    }
    const double determinant = jacobian.determinant();
    if (!(std::abs(determinant) > 1e-300)) break;
    const Eigen::Vector3d next = s - jacobian.inverse() * r;
    const Eigen::Vector3d nextResidual = residual(next);
    if (!next.allFinite() || !(nextResidual.squaredNorm() < r.squaredNorm())) break;
    s = next;
    r = nextResidual;
  }
  // A root of the quartic that the rounding made up (a complex pair taken
  // for a double root) leaves distances that do not fit: no solution.
  for (int k = 0; k < 3; ++k) {
    if (!(std::abs(r(k)) <= 1e-6 * squaredDistances[k])) return false;
  }
  return true;
}

// An orthonormal frame of the triangle (a, b, c): first axis along b - a,
// third along the normal. The columns are the axes.
Eigen::Matrix3d triangleFrame(const Eigen::Vector3d &a, const Eigen::Vector3d &b,
                              const Eigen::Vector3d &c) {
  const Eigen::Vector3d e1 = (b - a).normalized();
  const Eigen::Vector3d e3 = e1.cross(c - a).normalized();
  Eigen::Matrix3d frame;
  frame.col(0) = e1;
  frame.col(1) = e3.cross(e1);
  frame.col(2) = e3;
  return frame;
}

// Product of two polynomials with ascending coefficients, into r (of size
// na + nb - 1).
void multiply(const double *a, int na, const double *b, int nb, double *r) {
  std::fill(r, r + na + nb - 1, 0.0);
  for (int i = 0; i < na; ++i) {
    for (int j = 0; j < nb; ++j) r[i + j] += a[i] * b[j];
  }
}

}  // namespace

int realQuarticRoots(const double c[5], double roots[4]) {
  const double scale =
      std::max({std::abs(c[0]), std::abs(c[1]), std::abs(c[2]), std::abs(c[3]), std::abs(c[4])});
  if (!(scale > 0.0) || !std::isfinite(scale)) return 0;
  int count = 0;
  if (std::abs(c[4]) <= 1e-14 * scale) {
    // Degree three or lower.
    if (std::abs(c[3]) <= 1e-14 * scale) {
      if (std::abs(c[2]) <= 1e-14 * scale) {
        if (c[1] == 0.0) return 0;
        roots[0] = -c[0] / c[1];
        return 1;
      }
      count = monicQuadraticRoots(c[1] / c[2], c[0] / c[2], roots);
    } else {
      count = monicCubicRoots(c[2] / c[3], c[1] / c[3], c[0] / c[3], roots);
    }
    const int degree = std::abs(c[3]) <= 1e-14 * scale ? 2 : 3;
    for (int k = 0; k < count; ++k) roots[k] = polishRoot(c, degree, roots[k]);
    return count;
  }
  const double a = c[3] / c[4], b = c[2] / c[4], cc = c[1] / c[4], d = c[0] / c[4];
  // x = y - a / 4 gives y^4 + p y^2 + q y + r = 0.
  const double a2 = a * a;
  const double p = b - 3.0 * a2 / 8.0;
  const double q = cc - 0.5 * a * b + a2 * a / 8.0;
  const double r = d - 0.25 * a * cc + a2 * b / 16.0 - 3.0 * a2 * a2 / 256.0;
  const double shift = -0.25 * a;
  // With m > 0 a root of the resolvent 8 m^3 + 8 p m^2 + (2 p^2 - 8 r) m -
  // q^2, y^4 + p y^2 + q y + r = (y^2 + p/2 + m)^2 - 2 m (y - q / (4 m))^2,
  // a difference of squares: two quadratics.
  double resolvent[3];
  const int resolventCount = monicCubicRoots(p, 0.25 * p * p - r, -0.125 * q * q, resolvent);
  double m = resolvent[0];
  for (int k = 1; k < resolventCount; ++k) m = std::max(m, resolvent[k]);
  double y[4];
  if (m > 1e-14 * (std::abs(p) + std::sqrt(std::abs(r)))) {
    const double s = std::sqrt(2.0 * m);
    const double first = 0.5 * p + m - 0.5 * q / s;
    const double second = 0.5 * p + m + 0.5 * q / s;
    count = monicQuadraticRoots(s, first, y);
    count += monicQuadraticRoots(-s, second, y + count);
  } else {
    // q is (nearly) zero: a quadratic in y^2.
    double squares[2];
    const int n = monicQuadraticRoots(p, r, squares);
    for (int k = 0; k < n; ++k) {
      if (squares[k] < 0.0) continue;
      y[count++] = std::sqrt(squares[k]);
      y[count++] = -std::sqrt(squares[k]);
    }
  }
  for (int k = 0; k < count; ++k) roots[k] = polishRoot(c, 4, y[k] + shift);
  return count;
}

int threePointPoses(const Eigen::Vector2d features[3], const Eigen::Vector3d points[3],
                    Eigen::Matrix3d rotations[kMaxThreePointPoses],
                    Eigen::Vector3d translations[kMaxThreePointPoses]) {
  Eigen::Vector3d rays[3];
  for (int i = 0; i < 3; ++i) rays[i] = features[i].homogeneous().normalized();
  // Cosines of the angles between the rays and squared distances between
  // the points, both for the pairs (0, 1), (0, 2), (1, 2).
  const double cosines[3] = {rays[0].dot(rays[1]), rays[0].dot(rays[2]), rays[1].dot(rays[2])};
  const double squaredDistances[3] = {(points[0] - points[1]).squaredNorm(),
                                      (points[0] - points[2]).squaredNorm(),
                                      (points[1] - points[2]).squaredNorm()};
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(cosines[k]) || cosines[k] > 1.0 - 1e-12) return 0;  // parallel rays
  }
  const double area = (points[1] - points[0]).cross(points[2] - points[0]).norm();
  if (!(area > 1e-10 * std::sqrt(squaredDistances[0] * squaredDistances[1]))) return 0;

  // With u = s1 / s0, v = s2 / s0 and K1 = d01^2 / d02^2, K2 = d12^2 / d02^2:
  //   (A) 1 + u^2 - 2 u c01 = K1 g(v),   g(v) = 1 + v^2 - 2 v c02,
  //   (B) u^2 + v^2 - 2 u v c12 = K2 g(v).
  // (B) - (A) is linear in u: u = n(v) / e(v) with
  //   n(v) = 1 - v^2 + (K2 - K1) g(v),   e(v) = 2 (c01 - c12 v),
  // and (A) times e^2 becomes the quartic n^2 - 2 c01 n e + (1 - K1 g) e^2.
  const double c01 = cosines[0], c02 = cosines[1], c12 = cosines[2];
  const double k1 = squaredDistances[0] / squaredDistances[1];
  const double k2 = squaredDistances[2] / squaredDistances[1];
  const double k = k2 - k1;
  const double g[3] = {1.0, -2.0 * c02, 1.0};
  const double n[3] = {1.0 + k, -2.0 * c02 * k, -1.0 + k};
  const double e[2] = {2.0 * c01, -2.0 * c12};
  const double h[3] = {1.0 - k1 * g[0], -k1 * g[1], -k1 * g[2]};  // 1 - K1 g
  double nn[5], ne[4], ee[3], hee[5];
  multiply(n, 3, n, 3, nn);
  multiply(n, 3, e, 2, ne);
  multiply(e, 2, e, 2, ee);
  multiply(h, 3, ee, 3, hee);
  double quartic[5];
  for (int i = 0; i < 5; ++i) quartic[i] = nn[i] + hee[i] - (i < 4 ? 2.0 * c01 * ne[i] : 0.0);

  double roots[4];
  const int rootCount = realQuarticRoots(quartic, roots);
  int solutions = 0;
  const Eigen::Matrix3d worldFrame = triangleFrame(points[0], points[1], points[2]);
  const Eigen::Vector3d worldCentre = (points[0] + points[1] + points[2]) / 3.0;
  for (int r = 0; r < rootCount; ++r) {
    const double v = roots[r];
    if (!(v > 0.0)) continue;
    // A double root comes out of both quadratic factors: one pose.
    bool repeated = false;
    for (int earlier = 0; earlier < r; ++earlier) {
      repeated |= std::abs(roots[earlier] - v) <= 1e-10 * std::abs(v);
    }
    if (repeated) continue;
    const double ev = e[0] + e[1] * v;
    const double nv = n[0] + (n[1] + n[2] * v) * v;
    if (std::abs(ev) < 1e-12 * (std::abs(nv) + 1.0)) continue;
    const double u = nv / ev;
    const double gv = g[0] + (g[1] + g[2] * v) * v;
    if (!(u > 0.0) || !(gv > 0.0)) continue;
    const double s0 = std::sqrt(squaredDistances[1] / gv);
    Eigen::Vector3d depths(s0, u * s0, v * s0);
    if (!polishDepths(cosines, squaredDistances, depths) || !(depths.minCoeff() > 0.0)) continue;
    const Eigen::Vector3d x[3] = {depths(0) * rays[0], depths(1) * rays[1], depths(2) * rays[2]};
    const Eigen::Matrix3d rotation = triangleFrame(x[0], x[1], x[2]) * worldFrame.transpose();
    const Eigen::Vector3d translation = (x[0] + x[1] + x[2]) / 3.0 - rotation * worldCentre;
    if (!rotation.allFinite() || !translation.allFinite()) continue;
    rotations[solutions] = rotation;
    translations[solutions] = translation;
    if (++solutions == kMaxThreePointPoses) break;
  }
  return solutions;
}

}  // namespace theia
