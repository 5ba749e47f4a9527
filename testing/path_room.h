#ifndef ORVANDEL_TESTING_PATH_ROOM_H_
#define ORVANDEL_TESTING_PATH_ROOM_H_

// A textured room built around a given path (the positions a device will
// pass through): a box that holds the path's bounding box with margins, and
// boards standing on the floor beside the path as clutter, each a few metres
// from a point of the path, facing it roughly and reaching up to about its
// height, none of them closer to the path than a clearance, so that views
// show nearby structure and not only far walls. Each surface's texture scale follows the distance
// from which the path sees it: the finest features span several pixels of a camera with a focal
// length of about 450 px, so corners stay trackable from a machine hall's tens of metres down to a
// small room's few metres.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "testing/scene.h"

namespace testing_support {

struct PathRoomOptions {
  std::uint64_t seed = 1;
  double horizontalMargin = 2.5;  // m from the path's bounding box to each wall
  double floorMargin = 0.6;       // m from the lowest point down to the floor
  double ceilingMargin = 1.5;     // m from the highest point up to the ceiling
  // Boards per square metre of floor, within [minimumBoards, maximumBoards].
  double boardDensity = 0.15;
  int minimumBoards = 8;
  int maximumBoards = 80;
  double clearance = 0.8;  // m, least distance of a board from the path
  // Finest texture feature (m) per metre of viewing distance, and its limits.
  double featurePerMetre = 0.012;
  double minimumFeature = 0.03;
  double maximumFeature = 0.25;
  bool colour = true;
};

// Throws std::invalid_argument for an empty path or invalid options.
Scene makeRoomAroundPath(const std::vector<Eigen::Vector3d> &path,
                         const PathRoomOptions &options = PathRoomOptions());

// Least distance from a point to a rectangle (origin, unit axes u and v,
// width along u, height along v).
double distanceToRectangle(const Eigen::Vector3d &point, const Eigen::Vector3d &origin,
                           const Eigen::Vector3d &u, const Eigen::Vector3d &v, double width,
                           double height);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_PATH_ROOM_H_
