// Per-frame costs of the image pipeline on a rendered 640x480 stereo pair:
// pyramid build, FAST detection, optical flow of 200 points, block-matching
// disparity and undistortion. Times are milliseconds per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/image/fast_corners.h"
#include "tracker/image/feature_detector.h"
#include "tracker/image/image_pyramid.h"
#include "tracker/image/masked_fast.h"
#include "tracker/image/optical_flow.h"
#include "tracker/image/stereo_disparity.h"
#include "tracker/image/stereo_rectifier.h"
#include "tracker/image/undistorter.h"
#include "util/bitmap.h"

namespace {

struct StereoPair {
  testing_support::CameraRig rig = testing_support::makeStereoRig();
  std::shared_ptr<util::Bitmap> left, right, leftMoved;
  odometry::Parameters parameters;

  StereoPair() {
    const testing_support::Renderer renderer(testing_support::makePlaneViewScene());
    // The second camera's pose relative to the first, built from both cameras' IMU-to-camera
    // transforms; the left view is rendered at identity, so both views share the first camera's
    // frame as the world frame.
    const Eigen::Matrix4d firstToSecond =
        rig.cameras[1].imuToCamera * rig.cameras[0].imuToCamera.inverse();
    left = toBitmap(renderer.render(*rig.cameras[0].camera, Eigen::Matrix4d::Identity()).image);
    right = toBitmap(renderer.render(*rig.cameras[1].camera, firstToSecond.inverse()).image);
    // A second left view from the small pose cameraPose builds from the two vectors: the frame
    // that BM_OpticalFlow200Points tracks into from the plain left image.
    leftMoved = toBitmap(renderer
                             .render(*rig.cameras[0].camera,
                                     testing_support::cameraPose(Eigen::Vector3d(0.01, 0.0, 0.0),
                                                                 Eigen::Vector3d(0.02, 0.0, 0.0)))
                             .image);
    // Read by the rectifier and undistorters the disparity benchmark builds from these parameters.
    parameters.tracker.undistortImages = true;
  }

  // Copies a rendered image into a bitmap shaped like it, so every benchmark feeds the pipeline
  // the bitmap type it takes in normal use.
  static std::shared_ptr<util::Bitmap> toBitmap(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
  }

  // Both cameras' IMU-to-camera transforms in camera order, as the rectifier takes them.
  std::vector<Eigen::Matrix4d> matrices() const {
    return {rig.cameras[0].imuToCamera, rig.cameras[1].imuToCamera};
  }
};

// Rendered once, on the first call, and shared by every benchmark; each one calls it before its
// timed loop, so the rendering cost stays out of the timings.
const StereoPair &pair() {
  static const StereoPair instance;
  return instance;
}

void BM_PyramidBuild(benchmark::State &state) {
  auto factory = tracker::ImagePyramid::Factory::build(pair().parameters.tracker);
  // Only the coarsest level's gradients are computed while building, so this times the halving,
  // the borders and one gradient image; DoNotOptimize keeps the returned pyramid from being
  // discarded.
  for (auto _ : state) benchmark::DoNotOptimize(factory->fromBitmap(*pair().left));
}
BENCHMARK(BM_PyramidBuild)->Unit(benchmark::kMillisecond);

// A pyramid with every gradient image complete, as a pyramid that optical
// flow starts from has it (BM_PyramidBuild: as one that flow only tracks
// into).
void BM_PyramidBuildWithGradients(benchmark::State &state) {
  auto factory = tracker::ImagePyramid::Factory::build(pair().parameters.tracker);
  // levels() completes the gradients of every level, so the difference from BM_PyramidBuild is the
  // cost of the remaining gradient images.
  for (auto _ : state) benchmark::DoNotOptimize(factory->fromBitmap(*pair().left)->levels());
}
BENCHMARK(BM_PyramidBuildWithGradients)->Unit(benchmark::kMillisecond);

void BM_FastDetection(benchmark::State &state) {
  auto detector =
      tracker::FeatureDetector::buildFast(640, 480, pair().parameters.tracker, nullptr, 0);
  std::vector<tracker::Feature::Point> points;
  // No tracked points are passed, so nothing is excluded and the whole image is searched; `points`
  // is refilled on each call, and the counter reports the last run.
  for (auto _ : state) detector->detect(*pair().left, points, {}, 25, nullptr);
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_FastDetection)->Unit(benchmark::kMillisecond);

// Without a binding track budget the spacing pass sees every corner; this is
// where its cost would grow with the number of kept points.
void BM_FastDetectionNoBudget(benchmark::State &state) {
  odometry::TrackerParameters parameters = pair().parameters.tracker;
  // Far above any corner count on a 640x480 image, so the budget never limits what the spacing
  // pass receives.
  parameters.maxTracks = 100000;
  auto detector = tracker::FeatureDetector::buildFast(640, 480, parameters, nullptr, 0);
  std::vector<tracker::Feature::Point> points;
  for (auto _ : state) detector->detect(*pair().left, points, {}, 8, nullptr);
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_FastDetectionNoBudget)->Unit(benchmark::kMillisecond);

// The image library's FAST alone on the same image: what the detector adds on
// top of it is the ordering by response and the spacing pass.
void BM_FastLibraryOnly(benchmark::State &state) {
  // The second argument turns on non-maximum suppression, and TYPE_9_16 is the 9-of-16 circle
  // test, so the settings match those the detector is compared with.
  auto fast = cv::FastFeatureDetector::create(pair().parameters.tracker.fastThreshold, true,
                                              cv::FastFeatureDetector::TYPE_9_16);
  std::vector<cv::KeyPoint> keyPoints;
  for (auto _ : state) fast->detect(pair().left->getMat(), keyPoints);
  state.counters["corners"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_FastLibraryOnly)->Unit(benchmark::kMillisecond);

// Our corner search on the same whole image: the same corners.
void BM_FastCornersWholeImage(benchmark::State &state) {
  tracker::FastCorners fast;
  std::vector<cv::KeyPoint> keyPoints;
  for (auto _ : state) {
    fast.detect(pair().left->getMat(), pair().parameters.tracker.fastThreshold, keyPoints);
  }
  state.counters["corners"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_FastCornersWholeImage)->Unit(benchmark::kMillisecond);

// Detection once tracking has settled: 200 tracked points whose exclusion
// blocks (radius 32) close most of the mask. The detector runs FAST only on
// the tiles with an open pixel; the library's FAST runs over the whole image
// and drops the masked corners afterwards. Both give the same corners.
struct SettledMask {
  // At most 200 of the detector's points on the unmasked left image, standing in for a settled
  // tracker's tracks.
  std::vector<tracker::Feature::Point> tracked;
  cv::Mat mask;
  static constexpr int kRadius = 32;

  SettledMask() {
    const auto &tracker = pair().parameters.tracker;
    auto detector = tracker::FeatureDetector::buildFast(640, 480, tracker, nullptr, 0);
    detector->detect(*pair().left, tracked, {}, 20, nullptr);
    tracked.resize(std::min<size_t>(tracked.size(), 200));
    // The mask starts fully open (1) and each tracked point closes a block around itself.
    mask = cv::Mat(480, 640, CV_8UC1, cv::Scalar(1));
    for (const auto &p : tracked) {
      // The casts truncate the sub-pixel positions; with kRadius 32, a point at (100.7, 50.2)
      // closes rows 18 to 81 and columns 68 to 131, since a Range excludes its end.
      const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
      mask(cv::Range(std::max(y - kRadius, 0), std::min(y + kRadius, 479)),
           cv::Range(std::max(x - kRadius, 0), std::min(x + kRadius, 639)))
          .setTo(cv::Scalar(0));
    }
  }
};

// Built once, on first use, and shared by the three settled-mask benchmarks so that they all see
// the same tracks and mask.
const SettledMask &settled() {
  static const SettledMask instance;
  return instance;
}

void BM_FastDetectionSettledMask(benchmark::State &state) {
  auto detector =
      tracker::FeatureDetector::buildFast(640, 480, pair().parameters.tracker, nullptr, 0);
  std::vector<tracker::Feature::Point> points;
  for (auto _ : state) {
    // The detector receives the tracked points and radius rather than the mask; the mask is used
    // only for the counters below and for the two corner-search benchmarks.
    detector->detect(*pair().left, points, settled().tracked, SettledMask::kRadius, nullptr);
  }
  state.counters["points"] = static_cast<double>(points.size());
  const cv::Mat &mask = settled().mask;
  // The share of pixels left open by the exclusion blocks.
  state.counters["open_share"] = cv::countNonZero(mask) / static_cast<double>(mask.total());
  int openTiles = 0;
  // Counts the 32x32 tiles that still contain an open pixel; 640x480 splits into 20 x 15 = 300
  // tiles, hence the division by 300.
  for (int y = 0; y < 480; y += 32) {
    for (int x = 0; x < 640; x += 32) {
      openTiles += cv::countNonZero(mask(cv::Rect(x, y, 32, 32))) > 0;
    }
  }
  state.counters["open_tile_share"] = openTiles / 300.0;
}
BENCHMARK(BM_FastDetectionSettledMask)->Unit(benchmark::kMillisecond);

// The corner search alone, on the tiles with an open pixel.
void BM_MaskedFastSettledMask(benchmark::State &state) {
  // Searches the same image using the settled mask directly, without the detector's ordering and
  // spacing.
  tracker::MaskedFast fast(pair().parameters.tracker.fastThreshold);
  std::vector<cv::KeyPoint> keyPoints;
  for (auto _ : state) fast.detect(pair().left->getMat(), settled().mask, keyPoints);
  state.counters["corners"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_MaskedFastSettledMask)->Unit(benchmark::kMillisecond);

void BM_FastLibraryWholeImageSettledMask(benchmark::State &state) {
  auto fast = cv::FastFeatureDetector::create(pair().parameters.tracker.fastThreshold, true,
                                              cv::FastFeatureDetector::TYPE_9_16);
  std::vector<cv::KeyPoint> keyPoints;
  for (auto _ : state) fast->detect(pair().left->getMat(), keyPoints, settled().mask);
  state.counters["corners"] = static_cast<double>(keyPoints.size());
}
BENCHMARK(BM_FastLibraryWholeImageSettledMask)->Unit(benchmark::kMillisecond);

void BM_OpticalFlow200Points(benchmark::State &state) {
  const auto &tracker = pair().parameters.tracker;
  auto factory = tracker::ImagePyramid::Factory::build(tracker);
  auto flow = tracker::OpticalFlow::build(tracker);
  auto detector = tracker::FeatureDetector::buildFast(640, 480, tracker, nullptr, 0);
  std::vector<tracker::Feature::Point> points, next;
  // The same selection as SettledMask: points detected with spacing 20, cut to 200.
  detector->detect(*pair().left, points, {}, 20, nullptr);
  points.resize(std::min<size_t>(points.size(), 200));
  // Both pyramids are built once, outside the loop, so the timings cover only the tracking of the
  // points from the left frame into the moved frame.
  auto previous = factory->fromBitmap(*pair().left);
  auto current = factory->fromBitmap(*pair().leftMoved);
  std::vector<int> statuses;
  for (auto _ : state) flow->track(*previous, *current, points, next, statuses, false, 0);
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_OpticalFlow200Points)->Unit(benchmark::kMillisecond);

void BM_StereoBmDisparity(benchmark::State &state) {
  const StereoPair &p = pair();
  // Setup outside the timed loop: the rectifier is built from both cameras' models and transforms,
  // and the undistorters map each image into the rectifier's matching camera, so the disparity is
  // computed on the rectified pair.
  auto rectifier = tracker::StereoRectifier::build(
      640, 480, p.rig.cameras[0].camera->getModelDefinition(),
      p.rig.cameras[1].camera->getModelDefinition(), p.matrices(), p.parameters);
  auto cameras = rectifier->getCameras();
  auto leftUndistorter = tracker::Undistorter::build(640, 480, cameras[0], p.parameters.tracker);
  auto rightUndistorter = tracker::Undistorter::build(640, 480, cameras[1], p.parameters.tracker);
  const auto left = leftUndistorter->undistort(*p.left, p.rig.cameras[0].camera);
  const auto right = rightUndistorter->undistort(*p.right, p.rig.cameras[1].camera);
  // Takes the rectifier's disparity-to-point matrix; only computeDisparity is timed.
  auto disparity =
      tracker::StereoDisparity::build(640, 480, rectifier->getDisparityToPointMatrix());
  for (auto _ : state)
    benchmark::DoNotOptimize(disparity->computeDisparity(*left.bitmap, *right.bitmap));
}
BENCHMARK(BM_StereoBmDisparity)->Unit(benchmark::kMillisecond);

void BM_UndistortionRemap(benchmark::State &state) {
  const StereoPair &p = pair();
  // The undistorter built from the focal length alone, rather than from a rectified camera.
  auto undistorter = tracker::Undistorter::build(
      640, 480, static_cast<float>(p.rig.cameras[0].camera->getFocalLength()),
      p.parameters.tracker);
  undistorter->undistort(*p.left, p.rig.cameras[0].camera);  // builds the map once
  // The map already exists, so each timed call measures the remap alone.
  for (auto _ : state)
    benchmark::DoNotOptimize(undistorter->undistort(*p.left, p.rig.cameras[0].camera));
}
BENCHMARK(BM_UndistortionRemap)->Unit(benchmark::kMillisecond);

}  // namespace
