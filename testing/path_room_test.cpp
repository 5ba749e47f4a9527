#include "testing/path_room.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace testing_support {
namespace {

// A loop of `radius` metres at 1.5 m height with a climb.
std::vector<Eigen::Vector3d> loop(double radius) {
  std::vector<Eigen::Vector3d> path;
  for (int k = 0; k < 400; ++k) {
    const double a = 2.0 * M_PI * k / 400.0;
    path.emplace_back(radius * std::cos(a) + 3.0, 0.6 * radius * std::sin(a) - 1.0,
                      1.5 + 0.5 * std::sin(2.0 * a));
  }
  return path;
}

struct RoomCase {
  double radius;
  double finestFloorFeature;  // at most, m
};

TEST(PathRoomTest, EnclosesThePathWithClutterClearOfIt) {
  for (const RoomCase &c : {RoomCase{1.5, 0.04}, RoomCase{10.0, 0.1}}) {
    SCOPED_TRACE(c.radius);
    const std::vector<Eigen::Vector3d> path = loop(c.radius);
    PathRoomOptions options;
    const Scene scene = makeRoomAroundPath(path, options);
    const auto &planes = scene.planes();
    ASSERT_GE(planes.size(), 6u + options.minimumBoards);
    // The floor spans the path's extent plus the margins, below the path.
    const TexturedPlane &floor = planes[0];
    const double floorWidth = floor.luminance.cols / floor.texelsPerMetre;
    EXPECT_NEAR(floorWidth, 2.0 * c.radius + 2.0 * options.horizontalMargin, 0.05);
    EXPECT_NEAR(floor.origin.z(), 1.0 - options.floorMargin, 1e-9);
    EXPECT_LE(6.0 / floor.texelsPerMetre, c.finestFloorFeature);
    // Larger rooms get coarser textures; no plane holds much more than 4M texels.
    for (const TexturedPlane &p : planes) EXPECT_LE(p.luminance.total(), 4010000u);

    // Rays from every path point find a surface in every direction (a
    // closed room), and the boards keep their distance from the path.
    for (size_t k = 0; k < path.size(); k += 40) {
      for (const Eigen::Vector3d &d :
           {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(-1, 0.2, 0).normalized(),
            Eigen::Vector3d(0, 1, -0.3).normalized(), Eigen::Vector3d(0, 0, 1),
            Eigen::Vector3d(0, 0, -1)}) {
        RayHit hit;
        ASSERT_TRUE(scene.intersect(path[k], d, hit));
      }
    }
    for (size_t i = 6; i < planes.size(); ++i) {
      const TexturedPlane &b = planes[i];
      for (const Eigen::Vector3d &p : path) {
        ASSERT_GE(
            distanceToRectangle(p, b.origin, b.uAxis, b.vAxis, b.luminance.cols / b.texelsPerMetre,
                                b.luminance.rows / b.texelsPerMetre),
            options.clearance - 1.0 / b.texelsPerMetre);  // textures round up
      }
    }
  }
}

TEST(PathRoomTest, DeterministicFromTheSeedAndChecked) {
  const std::vector<Eigen::Vector3d> path = loop(2.0);
  PathRoomOptions options;
  options.colour = false;
  options.minimumFeature = 0.1;  // coarse textures: quick to make
  const Scene a = makeRoomAroundPath(path, options), b = makeRoomAroundPath(path, options);
  options.seed = 2;
  const Scene c = makeRoomAroundPath(path, options);
  ASSERT_EQ(a.planes().size(), b.planes().size());
  EXPECT_EQ(a.planes().back().origin, b.planes().back().origin);
  EXPECT_EQ(cv::norm(a.planes()[2].luminance, b.planes()[2].luminance, cv::NORM_INF), 0.0);
  EXPECT_NE(a.planes().back().origin, c.planes().back().origin);
  EXPECT_THROW(makeRoomAroundPath({}), std::invalid_argument);
  options.maximumBoards = options.minimumBoards - 1;
  EXPECT_THROW(makeRoomAroundPath(path, options), std::invalid_argument);
  EXPECT_NEAR(distanceToRectangle(Eigen::Vector3d(3, 4, 2), Eigen::Vector3d::Zero(),
                                  Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 1.0, 1.0),
              std::sqrt(4 + 9 + 4), 1e-12);
}

}  // namespace
}  // namespace testing_support
