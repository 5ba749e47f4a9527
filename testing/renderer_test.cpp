/*
 * Checks the renderer against the camera models and against the scene itself. A board of Gaussian
 * dots on a known plane is rendered through pinhole, rotated pinhole, fisheye and Brown-Conrady
 * cameras from a handheld trajectory pose. Each dot's darkness centroid must fall within 0.05 px
 * of the model's projection of the dot, and the depth at that pixel must put it back on the board.
 * A fisheye view of the room checks that pixels outside the view are black, compares colour with
 * grey and checks option validation. A cluttered room checks that tile culling and thread counts
 * leave every pixel equal to an unculled ray cast.
 */
#include "testing/renderer.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>

#include "testing/camera_rig.h"
#include "testing/path_room.h"
#include "testing/trajectory.h"

namespace testing_support {
namespace {

// At the board's 400 texels per metre this is 4.8 texels, and each dot is drawn out to five sigma,
// 0.06 m.
constexpr double kDotSigma = 0.012;  // m

// A white 3 m x 3 m board at x = 2.5 facing the origin, with a 5 x 5 grid of
// dark Gaussian dots in its middle; the dots' centres are returned in world
// coordinates.
std::shared_ptr<const Scene> dotScene(std::vector<Eigen::Vector3d> &dots) {
  TexturedPlane board;
  board.texelsPerMetre = 400.0;
  // Starting at (2.5, 1.5, 3.0) with u along -y and v along -z, the 3 m board covers y in [-1.5,
  // 1.5] and z in [0, 3] on the plane x = 2.5, which the depth check relies on.
  board.origin = Eigen::Vector3d(2.5, 1.5, 3.0);
  board.uAxis = -Eigen::Vector3d::UnitY();
  board.vAxis = -Eigen::Vector3d::UnitZ();
  board.luminance = cv::Mat(1200, 1200, CV_32FC1, cv::Scalar(1.0f));
  std::vector<Eigen::Vector2d> centres;  // texture coordinates, metres
  for (int i = 0; i < 5; ++i) {
    // Dots are 0.4 m apart and start 0.7 m in, so none reaches another dot or the edge. Each row
    // shifts 0.013 m (5.2 texels) along u, which puts the rows' centres at different fractions of
    // a texel.
    for (int j = 0; j < 5; ++j) centres.emplace_back(0.7 + 0.4 * j + 0.013 * i, 0.7 + 0.4 * i);
  }
  // Each dot drawn within five sigma of its centre.
  const int reach = static_cast<int>(5 * kDotSigma * board.texelsPerMetre);
  for (const Eigen::Vector2d &centre : centres) {
    const int c0 = static_cast<int>(centre.x() * board.texelsPerMetre);
    const int r0 = static_cast<int>(centre.y() * board.texelsPerMetre);
    for (int r = r0 - reach; r <= r0 + reach; ++r) {
      for (int c = c0 - reach; c <= c0 + reach; ++c) {
        // Each texel takes the Gaussian at its own centre, (c + 0.5) / 400 m along u, which
        // darkens the white 1.0 down to 0.2 at a dot's centre.
        const Eigen::Vector2d ab((c + 0.5) / board.texelsPerMetre,
                                 (r + 0.5) / board.texelsPerMetre);
        const double d2 = (ab - centre).squaredNorm();
        board.luminance.at<float>(r, c) -=
            static_cast<float>(0.8 * std::exp(-0.5 * d2 / (kDotSigma * kDotSigma)));
      }
    }
  }
  for (const Eigen::Vector2d &centre : centres) {
    // The true points use the same origin and axes as the texture, so they are where the dot
    // centres lie in the world.
    dots.push_back(board.origin + centre.x() * board.uAxis + centre.y() * board.vAxis);
  }
  auto scene = std::make_shared<Scene>();
  scene->addPlane(board);
  return scene;
}

// Darkness-weighted centroid of the pixels within `radius` of `around`.
Eigen::Vector2d centroid(const cv::Mat &image, const Eigen::Vector2d &around, int radius) {
  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  double total = 0.0;
  const int cx = static_cast<int>(std::lround(around.x()));
  const int cy = static_cast<int>(std::lround(around.y()));
  for (int y = cy - radius; y <= cy + radius; ++y) {
    for (int x = cx - radius; x <= cx + radius; ++x) {
      // White pixels weigh 0 and black ones 255, so the background drops out. The window is not
      // bounds-checked, so callers must keep it inside the image.
      const double w = 255.0 - image.at<uchar>(y, x);
      sum += w * Eigen::Vector2d(x, y);
      total += w;
    }
  }
  return sum / total;
}

struct CameraCase {
  const char *name;
  tracker::CameraModelDefinition definition;
  bool rotated;
};

// Test listings show the case's name instead of the bytes of the record.
void PrintTo(const CameraCase &c, std::ostream *os) { *os << c.name; }

class RendererProjectionTest : public ::testing::TestWithParam<CameraCase> {};

// The whole chain (trajectory pose, imuToCamera, ray casting, texture
// mapping, pixel-centre convention) against the camera model's projection of
// the true 3-D point.
TEST_P(RendererProjectionTest, RenderedPointLandsOnTheModelsProjection) {
  std::vector<Eigen::Vector3d> dots;
  const Renderer renderer(dotScene(dots));
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  const auto camera = tracker::Camera::build(GetParam().definition, 640, 480,
                                             GetParam().rotated ? &rotation : nullptr);
  HandheldTrajectoryOptions motion;
  // The trajectory starts looking along +x, toward the board, and the pose at 4 s is the one used.
  motion.startImuToWorld = imuToWorldLookingAlong(defaultImuToCamera(), Eigen::Vector3d::UnitX());
  const TrajectoryState state = makeHandheldTrajectory(motion)->at(4.0);
  const Eigen::Matrix4d cameraToWorld = state.cameraToWorld(defaultImuToCamera());
  RenderOptions options;
  options.supersampling = 3;
  options.depth = true;
  const RenderedImage rendered = renderer.render(*camera, cameraToWorld, options);
  ASSERT_EQ(rendered.image.type(), CV_8UC1);
  ASSERT_EQ(rendered.image.size(), cv::Size(640, 480));

  const Eigen::Matrix4d worldToCamera = cameraToWorld.inverse();
  int checked = 0;
  for (const Eigen::Vector3d &dot : dots) {
    const Eigen::Vector3d inCamera = (worldToCamera * dot.homogeneous()).head<3>();
    Eigen::Vector2d expected;
    if (!camera->rayToPixel(inCamera, expected)) continue;
    // Dots within 20 px of the border are skipped, so the 12-pixel centroid window stays inside
    // the 640 x 480 image.
    if (expected.x() < 20 || expected.y() < 20 || expected.x() > 619 || expected.y() > 459) {
      continue;
    }
    ++checked;
    const Eigen::Vector2d found = centroid(rendered.image, expected, 12);
    // A bound of 0.05 px leaves no room for a half-pixel slip in the pixel-centre convention or
    // the texture mapping.
    EXPECT_LT((found - expected).norm(), 0.05) << expected.transpose();
    // Depth at the nearest pixel: its ray scaled to that depth lies on the board.
    const int x = static_cast<int>(std::lround(expected.x()));
    const int y = static_cast<int>(std::lround(expected.y()));
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(x, y), ray));
    // Depth is the camera-frame z, so scaling the ray to that z gives the camera-frame point,
    // which must map to x = 2.5 in the world. The rounded pixel is used because depth is only
    // taken at pixel centres.
    const Eigen::Vector3d point = ray * (rendered.depth.at<float>(y, x) / ray.z());
    const Eigen::Vector3d world = (cameraToWorld * point.homogeneous()).head<3>();
    EXPECT_NEAR(world.x(), 2.5, 1e-5);
  }
  // At least 9 of the 25 dots must be checked, so a pose that misses the board cannot pass
  // silently.
  EXPECT_GE(checked, 9);
}

INSTANTIATE_TEST_SUITE_P(
    Models, RendererProjectionTest,
    ::testing::Values(CameraCase{"pinhole", pinholeDefinition(640, 480, 80.0), false},
                      CameraCase{"rotatedPinhole", pinholeDefinition(640, 480, 80.0), true},
                      CameraCase{"fisheye", fisheyeDefinition(640, 480, 150.0), false},
                      CameraCase{"brownConrady",
                                 [] {
                                   tracker::CameraModelDefinition d =
                                       pinholeDefinition(640, 480, 80.0);
                                   d.model = static_cast<int>(tracker::CameraModel::BROWN_CONRADY);
                                   // Eight distortion coefficients; they are part of the ray-table
                                   // key, so this camera gets its own table.
                                   d.distortionCoefficients = {-0.2, 0.05, 0.001, -0.0005,
                                                               0.0,  0.1,  0.02,  0.01};
                                   return d;
                                 }(),
                                 false}),
    [](const ::testing::TestParamInfo<CameraCase> &info) { return std::string(info.param.name); });

TEST(RendererTest, ColourGreyAndFieldOfView) {
  const auto scene = std::make_shared<Scene>(makeRoomScene());
  const Renderer renderer(scene);
  const auto fisheye = tracker::Camera::build(fisheyeDefinition(320, 240, 150.0), 320, 240);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() =
      imuToWorldLookingAlong(Eigen::Matrix4d::Identity(), Eigen::Vector3d(1.0, 0.2, 0.1));
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.2, 1.4);
  RenderOptions options;
  options.depth = true;
  const RenderedImage grey = renderer.render(*fisheye, pose, options);
  options.colour = true;
  const RenderedImage colour = renderer.render(*fisheye, pose, options);
  ASSERT_EQ(colour.image.type(), CV_8UC3);
  // Depth does not depend on the colour option, so the two depth images must be identical.
  EXPECT_EQ(cv::norm(grey.depth, colour.depth, cv::NORM_INF), 0.0);

  int outside = 0, inside = 0, coloured = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      Eigen::Vector3d ray;
      if (!fisheye->pixelToRay(Eigen::Vector2d(x, y), ray)) {
        // Beyond the field of view: black, no depth.
        ++outside;
        // The image is not initialised before rendering, so these checks also show that renderTile
        // writes black to pixels outside the view.
        EXPECT_EQ(grey.image.at<uchar>(y, x), 0);
        EXPECT_EQ(grey.depth.at<float>(y, x), 0.0f);
        continue;
      }
      ++inside;
      // Inside the closed room every forward ray hits a wall.
      if (ray.z() > 0.0) {
        // More than 0.3 means the ray hit a wall rather than keeping the zero of a miss.
        EXPECT_GT(grey.depth.at<float>(y, x) / ray.z(), 0.3);  // distance to a wall
      }
      const cv::Vec3b c = colour.image.at<cv::Vec3b>(y, x);
      // A pixel counts as coloured when any two of its channels differ, and more than half of the
      // visible pixels must be coloured.
      if (c[0] != c[1] || c[1] != c[2]) ++coloured;
    }
  }
  EXPECT_GT(outside, 100);  // the corners of a 150 degree fisheye image
  EXPECT_GT(coloured, inside / 2);
  // The grey image is the luminance, which the tints modulate around.
  cv::Mat colourAsGrey;
  cv::Mat channels[3];
  cv::split(colour.image, channels);
  // The tolerance is loose: 40 levels out of 255.
  EXPECT_NEAR(cv::mean(grey.image)[0], cv::mean(channels[1])[0], 40.0);

  // The aggregate fields are supersampling, colour and depth in that order, so this asks for
  // supersampling 0, which must throw.
  EXPECT_THROW(renderer.render(*fisheye, pose, RenderOptions{0, false, false}),
               std::invalid_argument);
}

// Rays are tested only against the planes whose bounds meet their tile's
// cone, and tiles are shared among threads: neither may change a pixel.
TEST(RendererTest, TileCullingAndThreadsChangeNothing) {
  std::vector<Eigen::Vector3d> path;
  // Fifty points 0.2 m apart along x, drifting slightly in y, at height 1.2 m; at least 30 boards
  // give the tile cones many planes to cull.
  for (int k = 0; k < 50; ++k) path.emplace_back(0.2 * k, 0.05 * k, 1.2);
  PathRoomOptions roomOptions;
  roomOptions.minimumBoards = 30;
  roomOptions.colour = false;
  const auto scene = std::make_shared<Scene>(makeRoomAroundPath(path, roomOptions));
  ASSERT_GT(scene->planes().size(), 30u);
  const Renderer renderer(scene);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() =
      imuToWorldLookingAlong(Eigen::Matrix4d::Identity(), Eigen::Vector3d(1.0, 0.4, -0.2));
  // The camera sits at path[10] = (2.0, 0.5, 1.2), inside the room and clear of the boards.
  pose.topRightCorner<3, 1>() = path[10];
  for (const auto &definition : {pinholeDefinition(200, 150), fisheyeDefinition(200, 150)}) {
    const auto camera = tracker::Camera::build(definition, 200, 150);
    RenderOptions options;
    options.depth = true;
    const RenderedImage one = renderer.render(*camera, pose, options);
    options.threads = 3;
    const RenderedImage three = renderer.render(*camera, pose, options);
    // Exact equality under NORM_INF: dealing the tiles to 3 threads must not change a single
    // value.
    EXPECT_EQ(cv::norm(one.image, three.image, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(one.depth, three.depth, cv::NORM_INF), 0.0);
    int compared = 0;
    for (int y = 0; y < 150; ++y) {
      for (int x = 0; x < 200; ++x) {
        Eigen::Vector3d ray;
        if (!camera->pixelToRay(Eigen::Vector2d(x, y), ray)) continue;
        RayHit hit;
        const Eigen::Vector3d direction = pose.topLeftCorner<3, 3>() * ray.normalized();
        ASSERT_TRUE(scene->intersect(pose.topRightCorner<3, 1>(), direction, hit));
        // With supersampling 1 the only sub-pixel ray is the pixel's own ray, so each pixel must
        // equal 255 times the luminance found by an unculled scene.intersect along it.
        ASSERT_EQ(one.image.at<uchar>(y, x),
                  cv::saturate_cast<uchar>(255.0f * scene->luminance(hit)))
            << x << " " << y;
        ++compared;
      }
    }
    // More than 20000 of the 30000 pixels must unproject, so the fisheye case is really compared.
    EXPECT_GT(compared, 20000);
  }
  RenderOptions none;
  // Threads 0 is refused even for a tiny 20 x 10 camera.
  none.threads = 0;
  const auto camera = tracker::Camera::build(pinholeDefinition(20, 10), 20, 10);
  EXPECT_THROW(renderer.render(*camera, pose, none), std::invalid_argument);
}

}  // namespace
}  // namespace testing_support
