/*
 * Builds the synthetic scene kit's textures, planes and room, and answers ray queries against
 * them. makeRandomTexture sums four octaves of smoothNoise, normalises them, shapes them with tanh
 * and blurs them. makeTexturedRectangle wraps that texture, plus an optional makeTint colour
 * field, in a TexturedPlane. Scene::addPlane validates each plane and stores its normal and metric
 * size in geometry_, a vector kept index-parallel to planes_. intersect then runs hitPlane over
 * the planes to find the nearest hit, and luminance and colour sample the hit plane's texture
 * bilinearly at the hit's (a, b).
 */
#include "testing/scene.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "testing/scene_random.h"

namespace testing_support {

namespace {

// Bilinear interpolation at texel coordinates (x, y), texel centres at
// integers, clamped at the borders.
template <typename Pixel>
Pixel bilinear(const cv::Mat &image, double x, double y) {
  x = std::clamp(x, 0.0, static_cast<double>(image.cols - 1));
  y = std::clamp(y, 0.0, static_cast<double>(image.rows - 1));
  // x0 is capped at cols - 2 so that x1 = x0 + 1 stays inside the image. At the right border x =
  // cols - 1, so x0 = cols - 2 and fx = 1, which takes the last texel fully. A one-column image
  // gives x0 = x1 = 0.
  const int x0 = std::min(static_cast<int>(x), image.cols - 2 < 0 ? 0 : image.cols - 2);
  const int y0 = std::min(static_cast<int>(y), image.rows - 2 < 0 ? 0 : image.rows - 2);
  const int x1 = std::min(x0 + 1, image.cols - 1);
  const int y1 = std::min(y0 + 1, image.rows - 1);
  // fx and fy lie in [0, 1] after the clamps, so every result is a convex blend of the four
  // texels.
  const float fx = static_cast<float>(x - x0);
  const float fy = static_cast<float>(y - y0);
  const Pixel *row0 = image.ptr<Pixel>(y0);
  const Pixel *row1 = image.ptr<Pixel>(y1);
  const Pixel top = row0[x0] * (1.0f - fx) + row0[x1] * fx;
  const Pixel bottom = row1[x0] * (1.0f - fx) + row1[x1] * fx;
  return top * (1.0f - fy) + bottom * fy;
}

// Smooth random field: normal noise on a grid `spacing` texels apart,
// interpolated bicubically (a low-pass interpolation of white noise).
cv::Mat smoothNoise(SceneRandom &random, int cols, int rows, double spacing) {
  spacing = std::max(spacing, 1.0);
  // The three extra grid cells leave room for the offset crop and the cubic kernel's reach.
  // Example: cols 100 and spacing 6 give 17 + 3 = 20 cells, an upsampled width of 120, and the
  // crop [6, 106), which stays inside it.
  const int gridCols = static_cast<int>(std::ceil(cols / spacing)) + 3;
  const int gridRows = static_cast<int>(std::ceil(rows / spacing)) + 3;
  cv::Mat grid(gridRows, gridCols, CV_32FC1);
  for (int r = 0; r < gridRows; ++r) {
    for (int c = 0; c < gridCols; ++c) grid.at<float>(r, c) = static_cast<float>(random.normal());
  }
  cv::Mat up;
  cv::resize(grid, up,
             cv::Size(static_cast<int>(gridCols * spacing), static_cast<int>(gridRows * spacing)),
             0, 0, cv::INTER_CUBIC);
  // Skip the first grid cell, where the interpolation sees the border.
  const int offset = static_cast<int>(spacing);
  // The clone detaches the crop from the larger upsampled buffer and makes it continuous.
  return up(cv::Rect(offset, offset, cols, rows)).clone();
}

// Returns a CV_32FC3 field of per-channel factors near 1, at a sixteenth of the texture's
// resolution but never below 2x2. Scene::colour stretches it over the plane.
cv::Mat makeTint(SceneRandom &random, int cols, int rows) {
  // A base colour per plane and slow colour variation, at a coarse resolution
  // (the tint is stretched over the whole plane).
  const int tintCols = std::max(2, cols / 16), tintRows = std::max(2, rows / 16);
  std::vector<cv::Mat> channels;
  for (int k = 0; k < 3; ++k) {
    const double base = random.uniform(0.7, 1.2);
    cv::Mat noise = smoothNoise(random, tintCols, tintRows, 8.0);
    // Each channel is a base factor in [0.7, 1.2) with a smooth ±0.12-per-sigma variation.
    // Products above 1 are clipped later in Scene::colour.
    channels.push_back(base + 0.12 * noise);
  }
  cv::Mat tint;
  cv::merge(channels, tint);
  return tint;
}

}  // namespace

cv::Mat makeRandomTexture(std::uint64_t seed, int cols, int rows, double texelsPerMetre,
                          double finestFeature) {
  if (cols < 1 || rows < 1 || !(texelsPerMetre > 0.0) || !(finestFeature > 0.0)) {
    throw std::invalid_argument("invalid texture size");
  }
  SceneRandom random(seed);
  // Octaves from the finest feature size up to ten times it; the coarse ones
  // give large blobs, the fine ones the corners that trackers pick up.
  const double scales[] = {1.0, 2.2, 4.6, 10.0};
  const double weights[] = {1.0, 0.9, 0.75, 0.6};
  cv::Mat sum = cv::Mat::zeros(rows, cols, CV_32FC1);
  for (int i = 0; i < 4; ++i) {
    // The spacing is in texels. Example: finestFeature 0.04 m at 150 texels per metre gives
    // spacings of 6, 13.2, 27.6 and 60 texels.
    const double spacing = scales[i] * finestFeature * texelsPerMetre;
    sum += weights[i] * smoothNoise(random, cols, rows, spacing);
  }
  cv::Scalar mean, deviation;
  cv::meanStdDev(sum, mean, deviation);
  // Normalising to zero mean and unit deviation makes the tanh below act the same for any octave
  // weights. The 1e-9 floor keeps a constant sum from dividing by zero.
  cv::Mat normalised = (sum - mean[0]) / std::max(deviation[0], 1e-9);
  // A soft S-curve gives larger flat regions separated by clear edges, which
  // make strong corners; the final blur keeps the edges band-limited.
  cv::Mat texture(rows, cols, CV_32FC1);
  for (int r = 0; r < rows; ++r) {
    const float *in = normalised.ptr<float>(r);
    float *out = texture.ptr<float>(r);
    // tanh lies in (-1, 1), so each texel lies in (0.08, 0.92), inside the [0, 1] range the header
    // promises.
    for (int c = 0; c < cols; ++c) out[c] = 0.5f + 0.42f * std::tanh(1.5f * in[c]);
  }
  // Example: 0.25 * 0.04 * 150 = 1.5 texels. Below 0.3 texels the blur would do almost nothing, so
  // it is skipped.
  const double sigma = 0.25 * finestFeature * texelsPerMetre;
  if (sigma >= 0.3) cv::GaussianBlur(texture, texture, cv::Size(0, 0), sigma);
  return texture;
}

TexturedPlane makeTexturedRectangle(std::uint64_t seed, const Eigen::Vector3d &origin,
                                    const Eigen::Vector3d &u, const Eigen::Vector3d &v,
                                    double width, double height, const TextureScale &scale) {
  if (!(width > 0.0) || !(height > 0.0) || !(scale.texelsPerMetre > 0.0)) {
    throw std::invalid_argument("invalid textured rectangle");
  }
  SceneRandom random(seed);
  TexturedPlane plane;
  plane.origin = origin;
  plane.uAxis = u;
  plane.vAxis = v;
  plane.texelsPerMetre = scale.texelsPerMetre;
  // Example: width 6 m at 150 texels per metre gives 900 columns. Because of the ceil, the plane's
  // extent in addPlane is cols / texelsPerMetre, which can exceed the requested width by up to one
  // texel.
  const int cols = std::max(1, static_cast<int>(std::ceil(width * scale.texelsPerMetre)));
  const int rows = std::max(1, static_cast<int>(std::ceil(height * scale.texelsPerMetre)));
  plane.luminance =
      makeRandomTexture(random.nextSeed(), cols, rows, scale.texelsPerMetre, scale.finestFeature);
  // The tint seed is drawn whether or not colour is on, and after the luminance seed, so the
  // luminance is the same either way.
  SceneRandom tintRandom(random.nextSeed());
  if (scale.colour) plane.tint = makeTint(tintRandom, cols, rows);
  return plane;
}

// The plane is taken by value and moved into planes_. The width and height here come from the
// texture size, not from the size that was requested.
void Scene::addPlane(TexturedPlane plane) {
  if (plane.luminance.empty() || plane.luminance.type() != CV_32FC1 ||
      (!plane.tint.empty() && plane.tint.type() != CV_32FC3) || !(plane.texelsPerMetre > 0.0)) {
    throw std::invalid_argument("a plane needs a CV_32FC1 luminance and an optional CV_32FC3 tint");
  }
  if (std::abs(plane.uAxis.norm() - 1.0) > 1e-9 || std::abs(plane.vAxis.norm() - 1.0) > 1e-9 ||
      std::abs(plane.uAxis.dot(plane.vAxis)) > 1e-9) {
    throw std::invalid_argument("plane axes must be orthonormal");
  }
  Geometry g;
  // The cross product of the orthonormal axes is a unit normal. Its sign does not matter, because
  // hitPlane accepts rays from either side.
  g.normal = plane.uAxis.cross(plane.vAxis);
  g.width = plane.luminance.cols / plane.texelsPerMetre;
  g.height = plane.luminance.rows / plane.texelsPerMetre;
  geometry_.push_back(g);
  planes_.push_back(std::move(plane));
}

// Solves origin + t * direction on the plane, then projects the hit onto the axes. It writes best
// and hit only when the plane beats best, so calling it over many planes keeps the nearest hit. It
// does not set hit.point.
bool Scene::hitPlane(size_t i, const Eigen::Vector3d &origin, const Eigen::Vector3d &direction,
                     double &best, RayHit &hit) const {
  const TexturedPlane &p = planes_[i];
  const Geometry &g = geometry_[i];
  const double along = g.normal.dot(direction);
  // The ray is parallel to the plane, and the division below would blow up.
  if (std::abs(along) < 1e-12) return false;
  const Eigen::Vector3d toPlane = p.origin - origin;
  const double t = g.normal.dot(toPlane) / along;
  // The 1e-9 floor rejects hits at or behind the ray origin. For example, a ray starting on a
  // plane does not hit that same plane.
  if (!(t > 1e-9) || t >= best) return false;
  const Eigen::Vector3d relative = direction * t - toPlane;
  const double a = relative.dot(p.uAxis);
  const double b = relative.dot(p.vAxis);
  // Points outside the rectangle [0, width] x [0, height] miss, even though they lie on the
  // infinite plane.
  if (a < 0.0 || b < 0.0 || a > g.width || b > g.height) return false;
  best = t;
  hit.distance = t;
  hit.plane = static_cast<int>(i);
  hit.a = a;
  hit.b = b;
  return true;
}

bool Scene::intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction,
                      RayHit &hit) const {
  bool found = false;
  double best = std::numeric_limits<double>::infinity();
  // The |= keeps found true once any plane has hit. Each later hit must beat best, so hit ends as
  // the nearest one.
  for (size_t i = 0; i < planes_.size(); ++i) found |= hitPlane(i, origin, direction, best, hit);
  if (found) hit.point = origin + direction * hit.distance;
  return found;
}

bool Scene::intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, RayHit &hit,
                      const int *planes, int count, const double *nearest) const {
  bool found = false;
  double best = std::numeric_limits<double>::infinity();
  for (int k = 0; k < count; ++k) {
    // This relies on nearest being sorted ascending. Once a lower bound reaches best, no later
    // plane can win, so the loop stops.
    if (nearest && nearest[k] >= best) break;
    found |= hitPlane(static_cast<size_t>(planes[k]), origin, direction, best, hit);
  }
  if (found) hit.point = origin + direction * hit.distance;
  return found;
}

float Scene::luminance(const RayHit &hit) const {
  const TexturedPlane &p = planes_.at(hit.plane);
  // Subtracting 0.5 turns the header's (c + 0.5) / texelsPerMetre centres into integer texel
  // coordinates. Example: a = 0.01 m at 150 texels per metre gives 1.5 - 0.5 = 1.0, exactly column
  // 1.
  return bilinear<float>(p.luminance, hit.a * p.texelsPerMetre - 0.5,
                         hit.b * p.texelsPerMetre - 0.5);
}

Eigen::Vector3f Scene::colour(const RayHit &hit) const {
  const TexturedPlane &p = planes_.at(hit.plane);
  const float l = luminance(hit);
  if (p.tint.empty()) return Eigen::Vector3f::Constant(l);
  const Geometry &g = geometry_[hit.plane];
  // The tint spans the plane: its texel centres sit at (c + 0.5) / cols of the width.
  const cv::Vec3f t = bilinear<cv::Vec3f>(p.tint, hit.a / g.width * p.tint.cols - 0.5,
                                          hit.b / g.height * p.tint.rows - 0.5);
  // A tint factor above 1 can push a channel past 1, so each channel is clipped there.
  return Eigen::Vector3f(std::min(1.0f, l * t[0]), std::min(1.0f, l * t[1]),
                         std::min(1.0f, l * t[2]));
}

Scene makeRoomScene(const RoomOptions &options) {
  if (!(options.size.minCoeff() > 0.0) || options.boards < 0) {
    throw std::invalid_argument("invalid room options");
  }
  SceneRandom random(options.seed);
  const TextureScale scale{options.texelsPerMetre, options.finestFeature, options.colour};
  const double x = options.size.x(), y = options.size.y(), z = options.size.z();
  const Eigen::Vector3d ex = Eigen::Vector3d::UnitX(), ey = Eigen::Vector3d::UnitY(),
                        ez = Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d corner(-0.5 * x, -0.5 * y, 0.0);
  Scene scene;
  // Floor, ceiling and the four walls.
  scene.addPlane(makeTexturedRectangle(random.nextSeed(), corner, ex, ey, x, y, scale));
  scene.addPlane(makeTexturedRectangle(random.nextSeed(), corner + z * ez, ex, ey, x, y, scale));
  scene.addPlane(makeTexturedRectangle(random.nextSeed(), corner, ex, ez, x, z, scale));
  scene.addPlane(makeTexturedRectangle(random.nextSeed(), corner + y * ey, ex, ez, x, z, scale));
  scene.addPlane(makeTexturedRectangle(random.nextSeed(), corner, ey, ez, y, z, scale));
  scene.addPlane(makeTexturedRectangle(random.nextSeed(), corner + x * ex, ey, ez, y, z, scale));

  for (int i = 0; i < options.boards; ++i) {
    // Each board draws from its own sub-generator. The six wall seeds come first, so changing the
    // board count leaves the walls unchanged.
    SceneRandom board(random.nextSeed());
    const double azimuth = board.uniform(0.0, 2.0 * M_PI);
    const double distance = board.uniform(1.3, 2.0);
    const Eigen::Vector3d centre(distance * std::cos(azimuth), distance * std::sin(azimuth),
                                 board.uniform(0.6, 2.2));
    // Facing the room's axis, turned and tilted a little.
    const double facing = azimuth + M_PI + board.uniform(-0.5, 0.5);
    const double tilt = board.uniform(-0.2, 0.2);
    // u is horizontal and perpendicular to the facing direction, so the board's normal points
    // along facing.
    const Eigen::Vector3d u(-std::sin(facing), std::cos(facing), 0.0);
    // (0, 0, -1) is orthogonal to the horizontal u, so rotating it about u keeps v a unit vector
    // orthogonal to u, which satisfies addPlane's orthonormality check.
    const Eigen::Vector3d v = Eigen::AngleAxisd(tilt, u) * Eigen::Vector3d(0.0, 0.0, -1.0);
    const double width = board.uniform(0.6, 1.2), height = board.uniform(0.6, 1.2);
    // Stepping back half the width along u and half the height along v centres the board on
    // centre.
    scene.addPlane(makeTexturedRectangle(
        board.nextSeed(), centre - 0.5 * width * u - 0.5 * height * v, u, v, width, height, scale));
  }
  return scene;
}

}  // namespace testing_support
