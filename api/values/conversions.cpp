/*
 * Converts values between the public orvandel records and the engine's Eigen forms and tracker
 * features. Vectors, pixels and matrices are copied element by element, and quaternions are
 * reordered. Odometry poses have their orientation conjugated. Host feature lists are written into
 * a caller-owned vector that is cleared first, so its capacity carries over from call to call.
 */
#include "api/values/conversions.h"

#include <cmath>
#include <stdexcept>

namespace api {

orvandel::Vector3d toVector3d(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

Eigen::Vector3d fromVector3d(const orvandel::Vector3d &v) { return {v.x, v.y, v.z}; }

orvandel::Quaternion quaternionToPublic(const Eigen::Vector4d &q) {
  return {q(1), q(2), q(3), q(0)};
}

Eigen::Vector4d quaternionFromPublic(const orvandel::Quaternion &q) { return {q.w, q.x, q.y, q.z}; }

orvandel::Pose poseFromOdometry(double time, const Eigen::Vector3d &position,
                                const Eigen::Vector4d &orientation) {
  orvandel::Pose pose;
  pose.time = time;
  pose.position = toVector3d(position);
  // The conjugate turns world-to-body into body-to-world.
  pose.orientation = {-orientation(1), -orientation(2), -orientation(3), orientation(0)};
  return pose;
}

namespace {

// Indexing (r, c) on both sides keeps a row-major array's rows as Eigen rows whatever Eigen's
// storage order is, so a[0][1] lands at m(0, 1).
template <int N>
std::array<std::array<double, N>, N> toArray(const Eigen::Matrix<double, N, N> &m) {
  std::array<std::array<double, N>, N> out;
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) out[r][c] = m(r, c);
  }
  return out;
}

template <int N>
Eigen::Matrix<double, N, N> fromArray(const std::array<std::array<double, N>, N> &a) {
  Eigen::Matrix<double, N, N> m;
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) m(r, c) = a[r][c];
  }
  return m;
}

void prepare(std::size_t count, std::vector<tracker::Feature> &out) {
  // The vector is cleared before the size check, so a throwing call leaves the output empty. clear
  // keeps the capacity and reserve only grows it, so a steady feature count allocates only once.
  out.clear();
  if (count > out.max_size()) throw std::length_error("vector too long");
  if (out.capacity() < count) out.reserve(count);
}

}  // namespace

orvandel::Matrix3d matrix3ToArray(const Eigen::Matrix3d &m) { return toArray<3>(m); }
Eigen::Matrix3d matrix3FromArray(const orvandel::Matrix3d &m) { return fromArray<3>(m); }
orvandel::Matrix4d matrix4ToArray(const Eigen::Matrix4d &m) { return toArray<4>(m); }
Eigen::Matrix4d matrix4FromArray(const orvandel::Matrix4d &m) { return fromArray<4>(m); }

Eigen::Vector2d pixelToEigen(const orvandel::PixelCoordinates &pixel) { return {pixel.x, pixel.y}; }

orvandel::PixelCoordinates pixelFromEigen(const Eigen::Vector2d &pixel) {
  // Each coordinate is narrowed from double to float.
  return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
}

void featuresFromMono(const orvandel::MonocularFeature *features, std::size_t count,
                      std::vector<tracker::Feature> &out) {
  prepare(count, out);
  for (std::size_t i = 0; i < count; ++i) {
    // After prepare's reserve, the push_back below does not reallocate for the `count` records.
    tracker::Feature feature;
    feature.id = features[i].id;
    feature.points[0] = {features[i].point.x, features[i].point.y};
    out.push_back(feature);
  }
}

void featuresFromStereo(const orvandel::StereoFeature *features, std::size_t count,
                        std::vector<tracker::Feature> &out) {
  prepare(count, out);
  for (std::size_t i = 0; i < count; ++i) {
    tracker::Feature feature;
    feature.id = features[i].id;
    feature.points[0] = {features[i].first.x, features[i].first.y};
    feature.points[1] = {features[i].second.x, features[i].second.y};
    out.push_back(feature);
  }
}

orvandel::Matrix3d covarianceFromAccuracy(double horizontal, double vertical) {
  // Value-initialised, so the off-diagonal entries are zero. For h = 2 and v = 3 the diagonal is
  // 4, 4, 9.
  orvandel::Matrix3d c{};
  c[0][0] = c[1][1] = horizontal * horizontal;
  c[2][2] = vertical * vertical;
  return c;
}

double horizontalAccuracyFromCovariance(const orvandel::Matrix3d &c) {
  // The sum of squares of the 2x2 block, so the double root is the square root of its Frobenius
  // norm. For diag(4, 4), s = 32 and the result is 32^(1/4), about 2.378, not 2.
  const double s = c[0][0] * c[0][0] + c[0][1] * c[0][1] + c[1][0] * c[1][0] + c[1][1] * c[1][1];
  return std::sqrt(std::sqrt(s));
}

}  // namespace api
