// ORB key points and descriptors of one 752 x 480 rendered image with the
// default budget (500 over 8 levels), next to the image library's
// detect-and-compute with the same feature count. Two images: a frame of
// rendered EuRoC motion (room walls at a few metres, image noise) and a
// close-up of a densely textured plane, where FAST finds far more corners.

#include <benchmark/benchmark.h>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "slam/features/descriptors.h"
#include "slam/features/features_test_helpers.h"
#include "testing/scene_sequence.h"

namespace {

const cv::Mat &eurocImage() {
  static const cv::Mat image = [] {
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions("MH_01_easy", 50.0, 6.0, false);
    options.render.threads = 2;
    const testing_support::SyntheticSequence sequence(options);
    return sequence.frameSet(sequence.frameCount() - 10).frames[0].image;
  }();
  return image;
}

const cv::Mat &planeImage() {
  static const cv::Mat image =
      slam_test::renderPlaneImage(752, 480, Eigen::Vector3d(0.05, 0.25, 0.1));
  return image;
}

const cv::Mat &benchmarkImage(const benchmark::State &state) {
  return state.range(0) == 0 ? eurocImage() : planeImage();
}

void BM_OrbDetector(benchmark::State &state) {
  odometry::Parameters parameters;
  const auto descriptors = slam::Descriptors::create(parameters.slam);
  const auto detector = descriptors->createDetector(752, 480, parameters.tracker);
  std::vector<slam::MultiLevelKeyPoint> keyPoints;
  const cv::Mat &input = benchmarkImage(state);
  for (auto _ : state) {
    detector->detect(input, keyPoints);
    benchmark::DoNotOptimize(keyPoints.data());
  }
  state.counters["keyPoints"] = double(keyPoints.size());
}
BENCHMARK(BM_OrbDetector)->ArgName("plane")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ImageLibraryOrb(benchmark::State &state) {
  cv::Ptr<cv::ORB> orb = cv::ORB::create(500);
  std::vector<cv::KeyPoint> keyPoints;
  cv::Mat descriptors;
  const cv::Mat &input = benchmarkImage(state);
  for (auto _ : state) {
    orb->detectAndCompute(input, cv::noArray(), keyPoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keyPoints"] = double(keyPoints.size());
}
BENCHMARK(BM_ImageLibraryOrb)->ArgName("plane")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MatchKeyPoints(benchmark::State &state) {
  odometry::Parameters parameters;
  const auto descriptors = slam::Descriptors::create(parameters.slam);
  const auto detector = descriptors->createDetector(752, 480, parameters.tracker);
  std::vector<slam::MultiLevelKeyPoint> first, second;
  detector->detect(planeImage(), first);
  detector->detect(slam_test::renderPlaneImage(752, 480, Eigen::Vector3d(0.05, 0.2, 0.1),
                                               Eigen::Vector3d(0.2, 0.0, 0.0)),
                   second);
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    descriptors->matchKeyPoints(first, second, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["pairs"] = double(first.size() * second.size());
}
BENCHMARK(BM_MatchKeyPoints)->Unit(benchmark::kMillisecond);

}  // namespace
