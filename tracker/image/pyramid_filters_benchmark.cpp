// Our pyramid filters beside the image library's on a rendered 752x480
// image: the 2x downsampling step, the flow gradients, and corner refinement
// of 100 detected corners with its sampling step alone. Times are
// microseconds per call; each pair gives equal pixels (see the tests), so
// only the time and allocations differ.

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/camera/camera.h"
#include "tracker/image/corner_refinement.h"
#include "tracker/image/pyramid_down.h"
#include "tracker/image/scharr_gradients.h"
#include "tracker/image/subpixel_patch.h"

namespace {

const cv::Mat &image() {
  static const cv::Mat instance = [] {
    const testing_support::Renderer renderer(testing_support::makePlaneViewScene());
    const auto camera =
        tracker::Camera::build(testing_support::pinholeDefinition(752, 480), 752, 480);
    return renderer
        .render(*camera, testing_support::cameraPose(Eigen::Vector3d::Zero(),
                                                     Eigen::Vector3d(0.03, -0.01, 0)))
        .image;
  }();
  return instance;
}

constexpr int kBorder = 11;

void BM_HalveImage(benchmark::State &state) {
  cv::Mat halved;
  std::vector<std::uint16_t> scratch;
  for (auto _ : state) tracker::halveImage(image(), halved, scratch);
}
BENCHMARK(BM_HalveImage)->Unit(benchmark::kMicrosecond);

void BM_LibraryPyramidStep(benchmark::State &state) {
  cv::Mat halved;
  for (auto _ : state) cv::pyrDown(image(), halved);
}
BENCHMARK(BM_LibraryPyramidStep)->Unit(benchmark::kMicrosecond);

void BM_ScharrGradients(benchmark::State &state) {
  cv::Mat whole(image().rows + 2 * kBorder, image().cols + 2 * kBorder, CV_16SC2);
  cv::Mat gradients = whole(cv::Rect(kBorder, kBorder, image().cols, image().rows));
  std::vector<std::int16_t> scratch;
  for (auto _ : state) {
    tracker::scharrGradients(image(), gradients, scratch);
    tracker::zeroBorder(gradients, kBorder);
  }
}
BENCHMARK(BM_ScharrGradients)->Unit(benchmark::kMicrosecond);

// The library's pyramid builder for level 0 with its gradients, the level
// image reused in place: what the pyramids called before.
void BM_LibraryFlowGradients(benchmark::State &state) {
  cv::Mat whole;
  cv::copyMakeBorder(image(), whole, kBorder, kBorder, kBorder, kBorder, cv::BORDER_REFLECT_101);
  const cv::Mat level = whole(cv::Rect(kBorder, kBorder, image().cols, image().rows));
  std::vector<cv::Mat> pyramid;
  for (auto _ : state) {
    cv::buildOpticalFlowPyramid(level, pyramid, cv::Size(kBorder, kBorder), 0, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
  }
}
BENCHMARK(BM_LibraryFlowGradients)->Unit(benchmark::kMicrosecond);

const std::vector<cv::Point2f> &corners() {
  static const std::vector<cv::Point2f> instance = [] {
    std::vector<cv::Point2f> found;
    cv::goodFeaturesToTrack(image(), found, 100, 0.01, 10);
    for (cv::Point2f &p : found) p += cv::Point2f(0.4f, -0.3f);
    return found;
  }();
  return instance;
}

void BM_CornerRefinement(benchmark::State &state) {
  tracker::CornerRefinement refinement(7, 20, 0.03);
  std::vector<tracker::Feature::Point> points(corners().size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = {corners()[i].x, corners()[i].y};
    refinement.refine(image(), points);
  }
}
BENCHMARK(BM_CornerRefinement)->Unit(benchmark::kMicrosecond);

void BM_LibraryCornerRefinement(benchmark::State &state) {
  std::vector<cv::Point2f> points;
  for (auto _ : state) {
    points = corners();
    cv::cornerSubPix(image(), points, cv::Size(7, 7), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 20, 0.03));
  }
}
BENCHMARK(BM_LibraryCornerRefinement)->Unit(benchmark::kMicrosecond);

// The refinement's sampling step alone: a 17x17 patch around each of the
// 100 corners, as for a half window of 7.
void BM_SubpixelPatches(benchmark::State &state) {
  cv::Mat patch(17, 17, CV_32FC1);
  for (auto _ : state) {
    for (const cv::Point2f &p : corners()) tracker::sampleSubpixelPatch(image(), p, patch);
    benchmark::DoNotOptimize(patch.data);
  }
}
BENCHMARK(BM_SubpixelPatches)->Unit(benchmark::kMicrosecond);

void BM_LibrarySubpixelPatches(benchmark::State &state) {
  cv::Mat patch(17, 17, CV_32FC1);
  for (auto _ : state) {
    for (const cv::Point2f &p : corners())
      cv::getRectSubPix(image(), patch.size(), p, patch, CV_32F);
    benchmark::DoNotOptimize(patch.data);
  }
}
BENCHMARK(BM_LibrarySubpixelPatches)->Unit(benchmark::kMicrosecond);

}  // namespace
