#include "testing/path_room.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "testing/scene_random.h"

namespace testing_support {

namespace {

// A texture resolves its finest feature with about six texels; a plane keeps
// at most this many texels (16 MB of luminance), coarsening its features if
// need be.
constexpr double kTexelsPerFeature = 6.0;
constexpr double kMaximumTexels = 4.0e6;

struct Rectangle {
  Eigen::Vector3d origin, u, v;
  double width, height;
};

double distanceTo(const Eigen::Vector3d &point, const Rectangle &r) {
  return distanceToRectangle(point, r.origin, r.u, r.v, r.width, r.height);
}

// The distance from which the path sees a rectangle closely: a low quantile
// of its points' distances, so a surface passed close by only once still gets
// textures fine enough for that pass.
double viewingDistance(const std::vector<Eigen::Vector3d> &path, const Rectangle &r) {
  std::vector<double> distances;
  distances.reserve(path.size());
  for (const Eigen::Vector3d &p : path) distances.push_back(distanceTo(p, r));
  const size_t k = distances.size() / 20;
  std::nth_element(distances.begin(), distances.begin() + k, distances.end());
  return distances[k];
}

TextureScale scaleFor(const std::vector<Eigen::Vector3d> &path, const Rectangle &r,
                      const PathRoomOptions &options) {
  TextureScale scale;
  scale.colour = options.colour;
  scale.finestFeature = std::clamp(options.featurePerMetre * viewingDistance(path, r),
                                   options.minimumFeature, options.maximumFeature);
  scale.texelsPerMetre = kTexelsPerFeature / scale.finestFeature;
  const double texels = r.width * r.height * scale.texelsPerMetre * scale.texelsPerMetre;
  if (texels > kMaximumTexels) {
    scale.texelsPerMetre = std::sqrt(kMaximumTexels / (r.width * r.height));
    scale.finestFeature = kTexelsPerFeature / scale.texelsPerMetre;
  }
  return scale;
}

void addRectangle(Scene &scene, std::uint64_t seed, const Rectangle &r,
                  const std::vector<Eigen::Vector3d> &path, const PathRoomOptions &options) {
  scene.addPlane(makeTexturedRectangle(seed, r.origin, r.u, r.v, r.width, r.height,
                                       scaleFor(path, r, options)));
}

// A board standing on the floor beside a random point of the path, facing it
// roughly, reaching from the floor to about the path's height there; false
// when no place clear of the path and inside the room was found.
bool placeBoard(SceneRandom &random, const Eigen::Vector3d &low, const Eigen::Vector3d &high,
                const std::vector<Eigen::Vector3d> &path, const PathRoomOptions &options,
                Rectangle &board) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const Eigen::Vector3d &near = path[static_cast<size_t>(random.uniform() * path.size())];
    const double bearing = random.uniform(0.0, 2.0 * M_PI);
    const double distance = random.uniform(options.clearance + 0.5, options.clearance + 4.0);
    const Eigen::Vector3d bottomCentre(near.x() + distance * std::cos(bearing),
                                       near.y() + distance * std::sin(bearing),
                                       low.z() + random.uniform(0.0, 0.3));
    const double width = random.uniform(0.8, 2.5);
    const double height = std::clamp(near.z() + random.uniform(-0.5, 1.0) - bottomCentre.z(), 0.8,
                                     high.z() - bottomCentre.z() - 0.2);
    // Facing the path point (u runs along the board, horizontally), turned
    // a little, and tilted a little about u.
    const double heading = bearing + 0.5 * M_PI + random.uniform(-0.6, 0.6);
    const Eigen::Vector3d u(std::cos(heading), std::sin(heading), 0.0);
    // v runs down the board, so that u x v faces horizontally.
    const Eigen::Vector3d v =
        Eigen::AngleAxisd(random.uniform(-0.1, 0.1), u) * Eigen::Vector3d(0.0, 0.0, -1.0);
    board = {bottomCentre - 0.5 * width * u - height * v, u, v, width, height};
    const bool clear = std::none_of(path.begin(), path.end(), [&](const Eigen::Vector3d &p) {
      return distanceTo(p, board) < options.clearance;
    });
    // The board must stay inside the room.
    const Eigen::Vector3d far = board.origin + width * u + height * v;
    const bool inside = (board.origin.array() > low.array()).all() &&
                        (board.origin.array() < high.array()).all() &&
                        (far.array() > low.array()).all() && (far.array() < high.array()).all();
    if (clear && inside && height >= 0.8) return true;
  }
  return false;
}

}  // namespace

double distanceToRectangle(const Eigen::Vector3d &point, const Eigen::Vector3d &origin,
                           const Eigen::Vector3d &u, const Eigen::Vector3d &v, double width,
                           double height) {
  const Eigen::Vector3d d = point - origin;
  const double a = std::clamp(d.dot(u), 0.0, width);
  const double b = std::clamp(d.dot(v), 0.0, height);
  return (point - (origin + a * u + b * v)).norm();
}

Scene makeRoomAroundPath(const std::vector<Eigen::Vector3d> &path, const PathRoomOptions &options) {
  if (path.empty()) throw std::invalid_argument("a room around a path needs a path");
  if (!(options.horizontalMargin > 0.3) || !(options.floorMargin > 0.0) ||
      !(options.ceilingMargin > 0.0) || !(options.boardDensity >= 0.0) ||
      options.minimumBoards < 0 || options.maximumBoards < options.minimumBoards ||
      !(options.featurePerMetre > 0.0) || !(options.minimumFeature > 0.0) ||
      !(options.maximumFeature >= options.minimumFeature)) {
    throw std::invalid_argument("invalid room options");
  }
  Eigen::Vector3d low = path.front(), high = path.front();
  for (const Eigen::Vector3d &p : path) {
    low = low.cwiseMin(p);
    high = high.cwiseMax(p);
  }
  low -= Eigen::Vector3d(options.horizontalMargin, options.horizontalMargin, options.floorMargin);
  high +=
      Eigen::Vector3d(options.horizontalMargin, options.horizontalMargin, options.ceilingMargin);
  const Eigen::Vector3d size = high - low;
  const Eigen::Vector3d ex = Eigen::Vector3d::UnitX(), ey = Eigen::Vector3d::UnitY(),
                        ez = Eigen::Vector3d::UnitZ();

  SceneRandom random(options.seed);
  Scene scene;
  // Floor, ceiling and the four walls.
  const Rectangle shell[6] = {
      {low, ex, ey, size.x(), size.y()}, {low + size.z() * ez, ex, ey, size.x(), size.y()},
      {low, ex, ez, size.x(), size.z()}, {low + size.y() * ey, ex, ez, size.x(), size.z()},
      {low, ey, ez, size.y(), size.z()}, {low + size.x() * ex, ey, ez, size.y(), size.z()}};
  for (const Rectangle &r : shell) addRectangle(scene, random.nextSeed(), r, path, options);

  const int boards =
      std::clamp(static_cast<int>(std::lround(options.boardDensity * size.x() * size.y())),
                 options.minimumBoards, options.maximumBoards);
  for (int i = 0; i < boards; ++i) {
    SceneRandom boardRandom(random.nextSeed());
    Rectangle board;
    if (placeBoard(boardRandom, low, high, path, options, board)) {
      addRectangle(scene, boardRandom.nextSeed(), board, path, options);
    }
  }
  return scene;
}

}  // namespace testing_support
