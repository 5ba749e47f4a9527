// Our Lucas-Kanade tracker beside the image library's on the same pyramids:
// about 200 corners of a rendered 752x480 image tracked into the image seen
// after a small camera step, window 11, levels 0-3, up to 20 iterations.
// Both give equal positions and statuses (see the tests); times are
// microseconds per call, one thread (as the engine runs the library).

#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "testing/camera_rig.h"
#include "testing/plane_view.h"
#include "tracker/camera/camera.h"
#include "tracker/image/lucas_kanade.h"

namespace {

constexpr int kWindow = 11, kMaxLevel = 3, kIterations = 20;
constexpr double kEpsilon = 0.03;
constexpr float kMinEigenvalue = 1e-3f;

struct FlowInputs {
  std::vector<cv::Mat> first, second;
  std::vector<cv::Point2f> corners;
};

const FlowInputs &inputs() {
  static const FlowInputs instance = [] {
    const testing_support::Renderer renderer(testing_support::makePlaneViewScene());
    const auto camera =
        tracker::Camera::build(testing_support::pinholeDefinition(752, 480), 752, 480);
    auto render = [&](const Eigen::Vector3d &position) {
      return renderer
          .render(*camera,
                  testing_support::cameraPose(Eigen::Vector3d(0.004, -0.003, 0.002), position))
          .image;
    };
    const cv::Mat first = render(Eigen::Vector3d(0.03, -0.01, 0));
    const cv::Mat second = render(Eigen::Vector3d(0.045, -0.02, 0.01));
    FlowInputs made;
    const cv::Size window(kWindow, kWindow);
    cv::buildOpticalFlowPyramid(first, made.first, window, kMaxLevel, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, true);
    cv::buildOpticalFlowPyramid(second, made.second, window, kMaxLevel, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
    cv::goodFeaturesToTrack(first, made.corners, 200, 0.01, 10);
    return made;
  }();
  return instance;
}

void BM_LucasKanade(benchmark::State &state) {
  const FlowInputs &in = inputs();
  tracker::LucasKanadeTracker tracker(static_cast<tracker::WindowKernel>(state.range(0)));
  tracker::LucasKanadeSettings settings;
  settings.window = kWindow;
  settings.maxLevel = kMaxLevel;
  settings.iterations = kIterations;
  settings.epsilon = kEpsilon;
  settings.minEigenvalue = kMinEigenvalue;
  std::vector<tracker::Feature::Point> previous, next(in.corners.size());
  for (const cv::Point2f &p : in.corners) previous.push_back({p.x, p.y});
  std::vector<unsigned char> found(previous.size());
  for (auto _ : state) {
    tracker.track(in.first, in.second, settings, previous.data(), next.data(), found.data(),
                  previous.size());
    benchmark::DoNotOptimize(next.data());
  }
  state.counters["points"] = static_cast<double>(previous.size());
}
BENCHMARK(BM_LucasKanade)
    ->Arg(static_cast<int>(tracker::WindowKernel::kFastest))
    ->Arg(static_cast<int>(tracker::WindowKernel::kAvx2))
    ->Arg(static_cast<int>(tracker::WindowKernel::kSse2))
    ->Arg(static_cast<int>(tracker::WindowKernel::kPortable))
    ->Unit(benchmark::kMicrosecond);

// The library's tracker object kept from call to call, as the engine did.
void BM_LibraryLucasKanade(benchmark::State &state) {
  cv::setNumThreads(1);
  const FlowInputs &in = inputs();
  cv::Ptr<cv::SparsePyrLKOpticalFlow> flow = cv::SparsePyrLKOpticalFlow::create();
  flow->setWinSize(cv::Size(kWindow, kWindow));
  flow->setMaxLevel(kMaxLevel);
  flow->setMinEigThreshold(kMinEigenvalue);
  std::vector<cv::Point2f> next(in.corners.size());
  std::vector<unsigned char> found;
  for (auto _ : state) {
    // Set on every call: the library squares its stored epsilon on each one.
    cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, kIterations,
                              kEpsilon);
    flow->setTermCriteria(criteria);
    flow->calc(in.first, in.second, in.corners, next, found, cv::noArray());
    benchmark::DoNotOptimize(next.data());
  }
}
BENCHMARK(BM_LibraryLucasKanade)->Unit(benchmark::kMicrosecond);

}  // namespace
