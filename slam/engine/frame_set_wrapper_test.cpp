// Undistortion and depth alignment of mapper frame sets, checked against
// images rendered directly through the cameras they produce.

#include "slam/engine/frame_set_wrapper.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/values/camera_impl.h"
#include "slam/engine/depth_aligner.h"
#include "slam/engine/engine_test_helpers.h"
#include "slam/engine/undistorter.h"
#include "testing/renderer.h"
#include "testing/scene.h"

namespace slam {
namespace {

using engine_testing::filled;
using engine_testing::FrameSetMaker;
using engine_testing::pinhole;
using engine_testing::translation;
using orvandel::mapping::Frame;

// Tracker image size, used by most cameras and images here; the 80 and 60 principal points below
// are its centre.
constexpr int kWidth = 160, kHeight = 120;

std::shared_ptr<const orvandel::Camera> publicCamera(std::shared_ptr<const tracker::Camera> model) {
  return std::make_shared<api::CameraImpl>(std::move(model));
}

// Kannala-Brandt with small coefficients, so undistortion is needed but stays near the pinhole
// image.
std::shared_ptr<const tracker::Camera> fisheye() {
  tracker::CameraModelDefinition definition;
  definition.focalLengthX = 95.0;
  definition.focalLengthY = 96.5;
  definition.principalPointX = 81.3;
  definition.principalPointY = 58.6;
  definition.model = static_cast<int>(tracker::CameraModel::KANNALA_BRANDT);
  definition.distortionCoefficients = {-0.013, 0.021, -0.011, 0.0023};
  return tracker::Camera::build(definition, kWidth, kHeight);
}

// The tracker model of a public pinhole camera, for rendering through it.
std::shared_ptr<const tracker::Camera> modelOf(const orvandel::Camera &camera, int width,
                                               int height) {
  // Only the focal lengths and principal point are read; the public camera has no other parameters
  // here.
  const orvandel::Matrix3d K = camera.getIntrinsicMatrix();
  return pinhole(K[0][0], K[1][1], K[0][2], K[1][2], width, height);
}

// Camera looking along the world's +x axis from the middle of the room,
// turned by `yawDegrees` and moved by `offset` (world).
Eigen::Matrix4d lookingAlongX(double yawDegrees, const Eigen::Vector3d &offset) {
  // The columns are the camera's x, y and z axes in world coordinates: image right is world -y,
  // image down is world -z, and the optical axis is world +x.
  Eigen::Matrix3d axes;
  axes.col(0) = Eigen::Vector3d(0, -1, 0);
  axes.col(1) = Eigen::Vector3d(0, 0, -1);
  axes.col(2) = Eigen::Vector3d(1, 0, 0);
  const Eigen::Matrix3d yaw =
      Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // The yaw turns about the world's vertical z axis, so the camera stays level.
  pose.topLeftCorner<3, 3>() = yaw * axes;
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.3, 0.2, 1.4) + offset;
  return pose;
}

orvandel::Pose publicPose(const Eigen::Matrix4d &cameraToWorld) {
  orvandel::Matrix4d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = cameraToWorld(r, c);
  // The pose time is set to 0; the tests never read it.
  return orvandel::Pose::fromMatrix(0.0, m);
}

std::shared_ptr<Frame> frameOf(std::shared_ptr<const orvandel::Camera> camera,
                               const cv::Mat &pixels, const Eigen::Matrix4d &cameraToWorld,
                               double depthScale = -1.0) {
  auto frame = std::make_shared<Frame>();
  frame->cameraPose.camera = std::move(camera);
  frame->cameraPose.pose = publicPose(cameraToWorld);
  // Cloned so that the frame does not share pixels with the caller's matrix, which may be a
  // temporary.
  cv::Mat copy = pixels.clone();
  frame->image = orvandel::Bitmap::createReference(copy);
  frame->depthScale = depthScale;
  return frame;
}

// Cloned so the result stays valid after the frame or its bitmap is released.
cv::Mat pixelsOf(const Frame &frame) { return frame.image->asOpenCV(false).clone(); }

// Texture blobs of several pixels: resampling an image then compares with
// rendering it directly, up to interpolation.
testing_support::RoomOptions room() {
  testing_support::RoomOptions options;
  // Coarse texture keeps interpolation error small next to the differences that distortion causes,
  // which the undistortion test needs in order to tell them apart.
  options.finestFeature = 0.25;
  options.texelsPerMetre = 40.0;
  return options;
}

class FrameSetWrapperTest : public ::testing::Test {
 protected:
  // Two identical pinhole cameras 0.1 m apart along x, as a stereo pair for the frame sets built
  // below.
  FrameSetWrapperTest()
      : renderer(std::make_shared<testing_support::Scene>(testing_support::makeRoomScene(room()))),
        maker({pinhole(100, 100, 80, 60, kWidth, kHeight),
               pinhole(100, 100, 80, 60, kWidth, kHeight)},
              {Eigen::Matrix4d::Identity(), translation(-0.1, 0, 0)}) {}

  // A frame set as the mapper builds it: a stereo pair without depth.
  std::shared_ptr<FrameSetWrapper> frameSet(std::shared_ptr<FrameCaches> caches = nullptr) {
    // The tracker frame set is kept in `sets`, so the images it wraps stay valid for the test's
    // duration.
    sets.push_back(
        maker.stereo(filled(kWidth, kHeight, CV_8UC1, 50), filled(kWidth, kHeight, CV_8UC1, 60)));
    FrameSetWrapper::Cameras cameras;
    cameras.primary = publicCamera(pinhole(100, 100, 80, 60, kWidth, kHeight));
    cameras.secondary = publicCamera(pinhole(100, 100, 80, 60, kWidth, kHeight));
    // Depth shares the primary camera object, but depthSharesPrimaryCamera is passed as false, so
    // alignment always goes through an aligner.
    cameras.depth = cameras.primary;
    // Without shared caches, each frame set gets its own, so undistorters are not reused between
    // them.
    if (!caches) caches = std::make_shared<FrameCaches>();
    return std::make_shared<FrameSetWrapper>(*sets.back(), cameras, false, caches, buffer);
  }

  cv::Mat render(const tracker::Camera &camera, const Eigen::Matrix4d &pose, bool depth = false) {
    testing_support::RenderOptions options;
    // Supersampling gives smoother reference images, so small resampling differences stay within
    // the thresholds.
    options.supersampling = 3;
    options.depth = depth;
    const testing_support::RenderedImage rendered = renderer.render(camera, pose, options);
    return depth ? rendered.depth : rendered.image;
  }

  testing_support::Renderer renderer;
  FrameSetMaker maker;
  std::vector<std::shared_ptr<tracker::FrameSet>> sets;
  FrameBuffer buffer;
};

// Mean absolute difference over the pixels both images see, a border left out.
double meanDifference(const cv::Mat &a, const cv::Mat &b, int &compared) {
  double sum = 0.0;
  compared = 0;
  // A 3-pixel border is skipped, where resampling and rendering differ most.
  for (int y = 3; y < a.rows - 3; ++y) {
    for (int x = 3; x < a.cols - 3; ++x) {
      const int va = a.at<std::uint8_t>(y, x), vb = b.at<std::uint8_t>(y, x);
      // Zero marks pixels outside an image's view, so only pixels both images cover are compared.
      if (va == 0 || vb == 0) continue;
      sum += std::abs(va - vb);
      ++compared;
    }
  }
  // With nothing compared, a huge value makes any "less than" check fail, not pass.
  return compared > 0 ? sum / compared : 1e9;
}

TEST_F(FrameSetWrapperTest, UndistortedFisheyeLooksLikeItsPinholeCamera) {
  const std::shared_ptr<FrameSetWrapper> set = frameSet();
  const std::shared_ptr<const tracker::Camera> model = fisheye();
  const Eigen::Matrix4d pose = lookingAlongX(20.0, Eigen::Vector3d::Zero());
  const std::shared_ptr<Frame> distorted = frameOf(publicCamera(model), render(*model, pose), pose);

  const std::shared_ptr<Frame> undistorted = set->getUndistortedFrame(distorted);
  // A fisheye needs remapping, so a new record is expected, not the input.
  ASSERT_NE(undistorted, distorted);
  EXPECT_EQ(undistorted->cameraPose.pose.position.x, distorted->cameraPose.pose.position.x);
  EXPECT_EQ(undistorted->depthScale, -1.0);
  const orvandel::Matrix3d K = undistorted->cameraPose.camera->getIntrinsicMatrix();
  // The pinhole camera that results has equal focal lengths and its principal point at the image
  // centre, (80, 60) for 160 x 120.
  EXPECT_EQ(K[0][0], K[1][1]);
  EXPECT_EQ(K[0][2], 80.0);
  EXPECT_EQ(K[1][2], 60.0);
  ASSERT_EQ(undistorted->image->getWidth(), kWidth);
  ASSERT_EQ(undistorted->image->getColorFormat(), orvandel::ColorFormat::GRAY);

  // Rendering the scene through the result's own pinhole camera gives the image a perfect
  // undistortion would produce.
  const cv::Mat expected = render(*modelOf(*undistorted->cameraPose.camera, kWidth, kHeight), pose);
  int compared = 0;
  const double after = meanDifference(pixelsOf(*undistorted), expected, compared);
  EXPECT_LT(after, 4.0);
  // Most of the image is covered: the zoom keeps the distorted image's edge
  // near the undistorted one's.
  EXPECT_GT(compared, kWidth * kHeight * 8 / 10);
  // This call overwrites `compared`. The distorted image must be at least three times further from
  // the reference than the undistorted one.
  const double before = meanDifference(pixelsOf(*distorted), expected, compared);
  EXPECT_GT(before, 3.0 * after);

  // The same camera again: the cached undistorter, the same pinhole camera.
  EXPECT_EQ(set->getUndistortedFrame(distorted)->cameraPose.camera, undistorted->cameraPose.camera);
}

TEST_F(FrameSetWrapperTest, PinholeCameraAtTheImageCentreNeedsNoUndistortion) {
  const std::shared_ptr<FrameSetWrapper> set = frameSet();
  const Eigen::Matrix4d pose = lookingAlongX(0.0, Eigen::Vector3d::Zero());
  const cv::Mat image = filled(kWidth, kHeight, CV_8UC1, 7);
  const auto centred = frameOf(publicCamera(pinhole(90, 90, 80, 60, kWidth, kHeight)), image, pose);
  // Centred principal point and equal focal lengths: the input record itself comes back.
  EXPECT_EQ(set->getUndistortedFrame(centred), centred);
  // Half a pixel off the centre, or unequal focal lengths: resampled.
  for (const auto &model :
       {pinhole(90, 90, 80.5, 60, kWidth, kHeight), pinhole(90, 91, 80, 60, kWidth, kHeight)}) {
    const auto frame = frameOf(publicCamera(model), image, pose);
    EXPECT_NE(set->getUndistortedFrame(frame), frame);
  }
}

// 8-bit images are interpolated, wider samples taken from one source pixel.
TEST_F(FrameSetWrapperTest, SampleTypeDecidesTheInterpolation) {
  const std::shared_ptr<FrameSetWrapper> set = frameSet();
  const std::shared_ptr<const orvandel::Camera> camera = publicCamera(fisheye());
  const Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  struct Case {
    int type;
    double high;
    bool interpolated;
  };
  for (const Case &c : {Case{CV_8UC1, 200, true}, Case{CV_16UC1, 20000, false},
                        Case{CV_32FC1, 2.5, false}, Case{CV_8UC3, 200, true}}) {
    SCOPED_TRACE(c.type);
    cv::Mat stripes(kHeight, kWidth, c.type, cv::Scalar::all(0));
    // Every even column is `high`, every odd column 0, so any value strictly between them can only
    // come from interpolation.
    for (int x = 0; x < kWidth; x += 2) stripes.col(x).setTo(cv::Scalar::all(c.high));
    const auto undistorted = set->getUndistortedFrame(frameOf(camera, stripes, pose));
    cv::Mat result = pixelsOf(*undistorted);
    ASSERT_EQ(result.type(), c.type);
    cv::Mat values;
    // Reshaped to one channel, so three-channel results are checked per channel value.
    result.reshape(1).convertTo(values, CV_64F);
    // Counts samples between 10% and 90% of `high`, which only interpolation can produce.
    const int between = cv::countNonZero((values > 0.1 * c.high) & (values < 0.9 * c.high));
    EXPECT_EQ(between > 0, c.interpolated) << between;
  }
}

// A camera that cannot unproject its leftmost columns, and writes a wild ray
// for them anyway.
class LeftBlindCamera : public orvandel::Camera {
 public:
  explicit LeftBlindCamera(std::shared_ptr<const orvandel::Camera> inner)
      : inner(std::move(inner)) {}
  bool pixelToRay(const orvandel::PixelCoordinates &pixel, orvandel::Vector3d &ray) const override {
    if (pixel.x < 4.0f) {
      // The ray is written even on failure, so the undistorter must rely on the return value and
      // not on the ray.
      ray = {1e6, 0.0, 1.0};
      return false;
    }
    return inner->pixelToRay(pixel, ray);
  }
  bool rayToPixel(const orvandel::Vector3d &ray, orvandel::PixelCoordinates &pixel) const override {
    return inner->rayToPixel(ray, pixel);
  }
  orvandel::Matrix3d getIntrinsicMatrix() const override { return inner->getIntrinsicMatrix(); }
  orvandel::Matrix4d getProjectionMatrixOpenGL(double n, double f) const override {
    return inner->getProjectionMatrixOpenGL(n, f);
  }

 private:
  std::shared_ptr<const orvandel::Camera> inner;
};

TEST_F(FrameSetWrapperTest, BoundaryPixelsWithoutRayDoNotSetTheZoom) {
  const auto camera =
      std::make_shared<LeftBlindCamera>(publicCamera(pinhole(100, 104, 80, 60, kWidth, kHeight)));
  const Undistorter undistorter(camera, kWidth, kHeight);
  EXPECT_TRUE(undistorter.needsRemap());
  // The other three sides of this nearly undistorted camera ask for a zoom of
  // a few per cent.
  EXPECT_GT(undistorter.focalScale(), 1.0);
  EXPECT_LT(undistorter.focalScale(), 1.1);
}

TEST_F(FrameSetWrapperTest, UndistortionCacheIsSharedAcrossThreads) {
  auto caches = std::make_shared<FrameCaches>();
  const std::vector<std::shared_ptr<FrameSetWrapper>> frameSets = {frameSet(caches),
                                                                   frameSet(caches)};
  const std::shared_ptr<const tracker::Camera> model = fisheye();
  const Eigen::Matrix4d pose = lookingAlongX(0.0, Eigen::Vector3d::Zero());
  const auto distorted = frameOf(publicCamera(model), render(*model, pose), pose);
  std::vector<std::shared_ptr<Frame>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Eight threads alternate between two frame sets that share one cache, so first uses race for
    // the same camera.
    threads.emplace_back([&, i] { results[i] = frameSets[i % 2]->getUndistortedFrame(distorted); });
  }
  for (std::thread &thread : threads) thread.join();
  // Exactly one undistorter, so the lock prevents concurrent duplicate builds.
  EXPECT_EQ(caches->undistorterCount(), 1u);
  const cv::Mat first = pixelsOf(*results[0]);
  for (const auto &result : results) {
    EXPECT_EQ(result->cameraPose.camera, results[0]->cameraPose.camera);
    // NORM_INF of 0 means every pixel is identical, not only the mean.
    EXPECT_EQ(cv::norm(pixelsOf(*result), first, cv::NORM_INF), 0.0);
  }
}

TEST_F(FrameSetWrapperTest, AlignedDepthMatchesTheTargetCamerasOwnDepth) {
  const std::shared_ptr<FrameSetWrapper> set = frameSet();
  // Half the target size: 160 / 80 gives a spread radius of 1 on each axis.
  const auto depthModel = pinhole(60, 60, 40, 30, 80, 60);
  const auto targetModel = pinhole(118, 121, 79.2, 61.7, kWidth, kHeight);
  const Eigen::Matrix4d depthPose = lookingAlongX(0.0, Eigen::Vector3d::Zero());
  const Eigen::Matrix4d targetPose = lookingAlongX(3.0, Eigen::Vector3d(0.02, -0.05, 0.01));
  const double scale = 0.001;
  cv::Mat depth;
  // The metric depth becomes units of 1 mm: 2.345 m is stored as 2345.
  render(*depthModel, depthPose, true).convertTo(depth, CV_16U, 1.0 / scale);
  // Assigns the depth record directly, because the stereo frame set has none of its own.
  set->depthFrame = frameOf(publicCamera(depthModel), depth, depthPose, scale);
  const auto target =
      frameOf(publicCamera(targetModel), render(*targetModel, targetPose), targetPose);

  const std::shared_ptr<Frame> aligned = set->getAlignedDepthFrame(target);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(aligned->depthScale, scale);
  EXPECT_EQ(aligned->cameraPose.camera, target->cameraPose.camera);
  EXPECT_EQ(aligned->cameraPose.pose.position.y, target->cameraPose.pose.position.y);
  ASSERT_EQ(aligned->image->getColorFormat(), orvandel::ColorFormat::GRAY16);
  ASSERT_EQ(aligned->image->getWidth(), kWidth);

  const cv::Mat result = pixelsOf(*aligned);
  const cv::Mat truth = render(*targetModel, targetPose, true);
  std::vector<double> errors;
  int seen = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float z = truth.at<float>(y, x);
      const std::uint16_t value = result.at<std::uint16_t>(y, x);
      if (z <= 0.0f) continue;
      ++seen;
      // Errors are taken only where both the reference and the aligned image have depth; `seen`
      // counts every pixel where the reference has depth.
      if (value > 0) errors.push_back(std::abs(value * scale - z));
    }
  }
  // Twice the depth resolution: each depth value covers a 3 x 3 square, so
  // nearly every pixel the target sees (and the depth camera saw) has depth.
  EXPECT_GT(errors.size(), seen * 8u / 10u);
  std::sort(errors.begin(), errors.end());
  // The median error must stay under 1 cm and the 90th percentile under 5 cm, so a few wrong
  // pixels at depth edges are tolerated.
  EXPECT_LT(errors[errors.size() / 2], 0.01);
  EXPECT_LT(errors[errors.size() * 9 / 10], 0.05);
}

TEST(AlignerTest, SpreadAndNearestValue) {
  // Equal sizes: no spread; twice the size: 3 x 3; 2.5 and 3 times: 5 x 5.
  const auto depthCamera = publicCamera(pinhole(40, 40, 4, 4, 8, 8));
  for (const auto &[targetWidth, radius] :
       std::vector<std::pair<int, int>>{{8, 0}, {16, 1}, {20, 2}, {24, 2}}) {
    const Aligner aligner(depthCamera, Eigen::Matrix4d::Identity(), targetWidth, targetWidth, 8, 8);
    EXPECT_EQ(aligner.spreadRadiusX(), radius) << targetWidth;
    EXPECT_EQ(aligner.spreadRadiusY(), radius) << targetWidth;
  }

  // A target camera of a quarter of the focal length: depth pixels 4 and 5
  // of row 4 land on the same target pixel (4, 4), whose value is the nearer.
  const auto targetCamera = publicCamera(pinhole(10, 10, 4, 4, 8, 8));
  // Equal sizes, so the radius is 0 and each depth pixel writes a single target pixel.
  const Aligner aligner(depthCamera, Eigen::Matrix4d::Identity(), 8, 8, 8, 8);
  cv::Mat depth(8, 8, CV_16UC1, cv::Scalar(0));
  // With these pinhole cameras, x = 5 has ray x = (5 - 4) / 40 = 0.025, which projects to 4 + 10 *
  // 0.025 = 4.25 and truncates to column 4, the same as x = 4.
  depth.at<std::uint16_t>(4, 4) = 800;
  depth.at<std::uint16_t>(4, 5) = 1000;
  for (bool nearerFirst : {true, false}) {
    // The second pass swaps the two values, so the nearer one must win in either visiting order.
    if (!nearerFirst) std::swap(depth.at<std::uint16_t>(4, 4), depth.at<std::uint16_t>(4, 5));
    cv::Mat copy = depth.clone();
    const auto bitmap = orvandel::Bitmap::createReference(copy);
    // At scale 0.001, 800 becomes 0.8 m and returns as 800 after re-quantising.
    const std::shared_ptr<orvandel::Bitmap> aligned = aligner.align(*bitmap, 0.001, *targetCamera);
    const cv::Mat result = aligned->asOpenCV(false);
    EXPECT_EQ(result.at<std::uint16_t>(4, 4), 800);
    // Only target pixel (4, 4) is written, so every other output pixel keeps its cleared 0.
    EXPECT_EQ(cv::countNonZero(result), 1);  // zero depth is never projected
  }
}

TEST_F(FrameSetWrapperTest, FramesWithoutImagesAreRefused) {
  const std::shared_ptr<FrameSetWrapper> set = frameSet();
  // The call must throw std::invalid_argument with exactly this message; returning normally is a
  // failure.
  const auto expectMessage = [](const std::function<void()> &call, const std::string &message) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << message;
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  // A copy of the primary record without its image, so the set's own record stays intact.
  auto noImage = std::make_shared<Frame>(*set->primaryFrame);
  noImage->image.reset();
  expectMessage([&] { set->getUndistortedFrame(nullptr); },
                "getUndistortedFrame called with null distortedFrame");
  expectMessage([&] { set->getUndistortedFrame(noImage); },
                "getUndistortedFrame called with null distortedFrame");
  expectMessage([&] { set->getAlignedDepthFrame(nullptr); },
                "getAlignedDepthFrame called with null target");
  expectMessage([&] { set->getAlignedDepthFrame(noImage); },
                "getAlignedDepthFrame called with null target");
  // This stereo frame set has no depth frame.
  expectMessage([&] { set->getAlignedDepthFrame(set->primaryFrame); },
                "getAlignedDepthFrame called with null depth frame");
  // Released images, as in the outputs after a key frame's first.
  set->releaseImages();
  // The secondary record exists (the stereo images have separate bitmaps) but has no image after
  // the release.
  EXPECT_EQ(set->secondaryFrame->image, nullptr);
  expectMessage([&] { set->getUndistortedFrame(set->secondaryFrame); },
                "getUndistortedFrame called with null distortedFrame");
}

}  // namespace
}  // namespace slam
