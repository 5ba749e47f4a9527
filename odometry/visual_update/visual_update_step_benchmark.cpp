// Cost of the visual update of one frame set with the default limits (five
// used tracks, ten tried) on a 157-entry filter state (20 trail poses, no
// point blocks): ordering of 40 candidate tracks, their triangulations with
// derivatives, the measurements, the gate and the filter updates. The trail
// is the scene kit's hand-held motion with 0.5 px observation noise; the
// window and the filter are restored before every run (not timed).
// "stereo": every track seen by both cameras in all 21 frames; else mono.

#include <benchmark/benchmark.h>

#include <memory>

#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/visual_update.h"
#include "odometry/visual_update/visual_update_test_helpers.h"

namespace odometry {
namespace {

class NoAdapter : public VioAdapter {
 public:
  bool hasPoses() const override { return false; }
  Eigen::Matrix4d cameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
  Eigen::Matrix4d previousCameraToWorld(const Eigen::Matrix4d &) const override { return {}; }
  Eigen::Matrix4d worldToCamera(const Eigen::Matrix4d &) const override { return {}; }
  Eigen::Matrix4d previousWorldToCamera(const Eigen::Matrix4d &) const override { return {}; }
  bool trackPoint(int, bool, double, double, double, Eigen::Vector3d &) const override {
    return false;
  }
  int poseCount() const override { return 0; }
  Eigen::Vector3d posePosition(int) const override { return {}; }
  Eigen::Vector4d poseOrientation(int) const override { return {}; }
  double poseTime(int) const override { return 0.0; }
  int poseFrameId(int) const override { return 0; }
  int nearestPose(double) const override { return -1; }
};

struct Fixture {
  explicit Fixture(bool stereo) : trail(3, false, 1.6, 0), window(trail.parameters) {
    const std::vector<Eigen::Vector3d> points = trail.scenePoints(40, 7);
    test::fillWindow(window, trail, points, 0.5, 0.05, 2);
    for (std::size_t id = 0; id < points.size(); ++id) {
      tracker::Feature f;
      f.id = static_cast<int>(id);
      f.cameras = {{0, stereo ? 1 : -1}};
      f.status = {{tracker::TrackStatus::TRACKED,
                   stereo ? tracker::TrackStatus::TRACKED : tracker::TrackStatus::NONE}};
      features.push_back(f);
    }
    if (!stereo) {
      for (int e = 0; e < window.frameCount(); ++e) {
        for (auto &[id, o] : window.frame(e).observations) {
          o.stereoCameraIndex = -1;
          o.hasStereoDepth = false;
          o.inverseDepthPoint.setZero();
        }
      }
    }
    const EkfStateLayout &layout = trail.filter->stateLayout();
    Eigen::VectorXd d = Eigen::VectorXd::Constant(trail.filter->stateSize(), 1e-10);
    d.segment<3>(layout.pos).setConstant(0.05 * 0.05);
    d.segment<3>(layout.vel).setConstant(0.01);
    for (int i = 0; i < trail.filter->poseCount(); ++i) {
      d.segment<3>(layout.posePositionIndex(i)).setConstant(1e-6);
    }
    trail.filter->setCovariance(250000.0 * d.asDiagonal().toDenseMatrix());
    mean = trail.filter->mean();
    covariance = trail.filter->covarianceCopy();
  }

  test::TrueTrail trail;
  TrackWindow window;
  std::vector<tracker::Feature> features;
  Eigen::VectorXd mean;
  Eigen::MatrixXd covariance;
};

void BM_VisualUpdateOfOneFrameSet(benchmark::State &state) {
  Fixture f(state.range(0) != 0);
  std::unique_ptr<VisualUpdate> update = VisualUpdate::create(f.trail.parameters);
  NoAdapter adapter;
  TrackWindow window = f.window;
  std::vector<uint64_t> candidates;
  std::vector<PointFeature> featurePoints;
  VisualUpdateSummary summary;
  double used = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    window = f.window;
    f.trail.filter->setMean(f.mean);
    f.trail.filter->setCovariance(f.covariance);
    candidates.clear();
    for (std::size_t k = 0; k < f.features.size(); ++k) candidates.push_back(k);
    state.ResumeTiming();
    update->update(*f.trail.filter, window, adapter, f.trail.frames.frames(), f.features, {}, {},
                   featurePoints, true, false, candidates, summary, nullptr);
    used += summary.used;
  }
  state.counters["stateSize"] = f.trail.filter->stateSize();
  state.counters["usedTracks"] = used / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VisualUpdateOfOneFrameSet)
    ->ArgName("stereo")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace odometry
