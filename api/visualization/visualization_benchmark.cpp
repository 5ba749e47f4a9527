// What drawing costs per frame: one camera picture of a 752 x 480 stereo frame
// set with every overlay on, and one trajectory view of a long run with a
// ground-truth track beside it. A 30 Hz replay leaves 33 ms per frame for
// everything.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

#include "api/output/output_record.h"
#include "api/visualization/frame_rendering.h"
#include "api/visualization/pose_history.h"
#include "api/visualization/trajectory_view.h"
#include "api/visualization/visualization_settings.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_visualization.h"
#include "util/gnss_converter.h"

namespace {

constexpr int kWidth = 752;
constexpr int kHeight = 480;

// A record as a busy stereo frame leaves it: 200 tracks with flow,
// predictions, trails and update records, 20 epipolar curves, masks.
std::unique_ptr<odometry::FrameVisualization> busyRecord() {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> x(5.0f, kWidth - 5.0f), y(5.0f, kHeight - 5.0f);
  auto record = std::make_unique<odometry::FrameVisualization>();
  record->image = cv::Mat(kHeight, 2 * kWidth, CV_8UC3);
  cv::randu(record->image, 0, 255);
  record->cells = {cv::Rect(0, 0, kWidth, kHeight), cv::Rect(kWidth, 0, kWidth, kHeight)};
  record->predictedPoints.resize(2);
  for (int id = 0; id < 200; ++id) {
    tracker::Feature from;
    from.id = id;
    from.cameras = {{0, 1}};
    from.status = {{tracker::TrackStatus::TRACKED, tracker::TrackStatus::TRACKED}};
    from.points = {{{x(random), y(random)}, {x(random), y(random)}}};
    from.age = id % 15;
    tracker::Feature to = from;
    to.points[0].x += 3.0f;
    to.points[1].y += 2.0f;
    record->ransacPreviousFeatures.push_back(from);
    record->ransacCurrentFeatures.push_back(to);
    record->features.push_back(to);
    record->predictedPoints[0][id] = {to.points[0].x + 1.0f, to.points[0].y};
    odometry::TrackTrail &trail = record->trackTrails[id];
    trail.alive = id % 4 != 0;
    for (int k = 0; k < 10; ++k) trail.pixels.emplace_back(to.points[0].x + 2 * k, to.points[0].y);
    odometry::TrackDebugRecord update;
    update.used = true;
    update.partnerCamera = 1;
    update.observedPrimary = update.predictedPrimary = update.observedPartner = update.predictedPartner =
        Eigen::VectorXd::Constant(20, 100.0);
    record->trackDebugRecords.push_back(update);
  }
  for (int i = 0; i < 20; ++i) {
    record->epipolarSourcePoints.push_back({x(random), y(random)});
    record->epipolarTargetPoints.push_back({x(random), y(random)});
    std::vector<tracker::Feature::Point> curve;
    for (int k = 0; k < 30; ++k) curve.push_back({10.0f + 20 * k, 100.0f + k});
    record->epipolarCurves.push_back(curve);
  }
  record->detectionMasks = {cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(255)),
                            cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(255))};
  return record;
}

void BM_FrameOverlay(benchmark::State &state) {
  const auto record = busyRecord();
  odometry::Parameters parameters;
  parameters.tracker.flowVisualization = 1;
  api::VisualizationSettings settings;
  settings.showFeatures = settings.showUpdateTracks = settings.showDetectionMask = true;
  settings.showTracks = settings.showAllTracks = settings.showFlow = true;
  settings.showEpipolar = true;
  cv::Mat target;
  for (auto _ : state) {
    api::renderFrameVisualization(*record, target, parameters, settings);
    benchmark::DoNotOptimize(target.data);
  }
}
BENCHMARK(BM_FrameOverlay)->Unit(benchmark::kMillisecond);

// The trajectory view of a full history (7500 outputs, about 4 minutes at
// 30 Hz) along a 200 m loop, with the ground truth turned against it so
// that every picture aligns it.
void BM_TrajectoryView(benchmark::State &state) {
  auto history = api::PoseHistoryHandler::create();
  auto gnss = util::GnssConverter::create();
  api::OutputRecord output;
  api::PoseTrack truth;
  for (int i = 0; i < 7500; ++i) {
    const double t = i / 30.0, a = t / 250.0 * 2.0 * M_PI;
    output.pose = {t, {30.0 * std::cos(a), 30.0 * std::sin(a), std::sin(t)}, {0, 0, 0, 1}};
    history->addOutput(output, *gnss);
    truth.push_back({t, {-30.0 * std::sin(a), 30.0 * std::cos(a), std::sin(t)}, {0, 0, 0, 1}});
  }
  for (int i = 0; i < 20; ++i) output.poseTrail.push_back(output.pose);
  for (int i = 0; i < 200; ++i) output.featurePoints.push_back({i, {i * 0.1, 5.0, 1.0}, i % 6});
  output.accelerometerScale = {1, 1, 1};
  history->setPoses(1, truth);
  cv::Mat target(1000, 500, CV_8UC3);
  for (auto _ : state) {
    api::drawTrajectory(target, &output, *history, false);
    benchmark::DoNotOptimize(target.data);
  }
}
BENCHMARK(BM_TrajectoryView)->Unit(benchmark::kMillisecond);

}  // namespace
