// Cost of one track's geometry in the visual update, on a 20-pose trail of the
// scene kit's hand-held motion: each triangulation with its derivatives, and
// the reprojection measurement with its Jacobian. "mono" tracks list 21
// observations (one camera), "stereo" tracks 42 (both cameras per frame).
// The last benchmark runs the whole chain for five tracks, as a frame's
// update does with the default limit of five used tracks.

#include <benchmark/benchmark.h>

#include <memory>

#include "odometry/visual_update/inverse_depth_triangulation.h"
#include "odometry/visual_update/track_measurement.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "odometry/visual_update/visual_update_test_helpers.h"
#include "odometry/visual_update/visual_update_workspace.h"

namespace odometry {
namespace {

// One trail with observations of a few room points, 0.5 px noise, built once.
struct Fixture {
  Fixture() : window(trail.parameters), workspace(trail.parameters.odometry) {
    const std::vector<Eigen::Vector3d> points = trail.scenePoints(5, 3);
    test::fillWindow(window, trail, points, 0.5, 0.05, 1);
    mono = test::gatherTrack(window, *trail.filter, trail.frames.frames(), 0, false);
    stereo = test::gatherTrack(window, *trail.filter, trail.frames.frames(), 0, true);
  }

  const test::GatheredTrack &track(bool withStereo) const { return withStereo ? stereo : mono; }

  test::TrueTrail trail;
  TrackWindow window;
  VisualUpdateWorkspace workspace;
  test::GatheredTrack mono, stereo;
};

Fixture &fixture() {
  static Fixture instance;
  return instance;
}

void BM_InverseDepthTriangulation(benchmark::State &state) {
  Fixture &f = fixture();
  const TrackUpdateInput input = f.track(state.range(0) != 0).input(true, true);
  TriangulatedPoint point;
  for (auto _ : state) {
    benchmark::DoNotOptimize(triangulateInverseDepth(f.workspace, input, point, nullptr));
  }
}
BENCHMARK(BM_InverseDepthTriangulation)
    ->ArgName("stereo")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_RayIntersection(benchmark::State &state) {
  Fixture &f = fixture();
  const TrackUpdateInput input = f.track(state.range(0) != 0).input(true, true);
  TriangulatedPoint point;
  for (auto _ : state) benchmark::DoNotOptimize(input.intersectRays(point));
}
BENCHMARK(BM_RayIntersection)->ArgName("stereo")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StereoPointFusion(benchmark::State &state) {
  Fixture &f = fixture();
  const TrackUpdateInput input = f.stereo.input(true, true);
  TriangulatedPoint point;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.workspace.fuseStereoPoints(input, point, nullptr));
}
BENCHMARK(BM_StereoPointFusion)->Unit(benchmark::kMicrosecond);

void BM_TwoViewTriangulation(benchmark::State &state) {
  Fixture &f = fixture();
  const test::GatheredTrack &t = f.mono;
  TwoViewTriangulationInput input;
  input.cameraA = &t.cameraPoses.front();
  input.cameraB = &t.cameraPoses.back();
  input.observationA = &t.observations.front();
  input.observationB = &t.observations.back();
  input.velocityA = &t.velocities.front();
  input.velocityB = &t.velocities.back();
  input.computeJacobian = true;
  input.withTimeShift = true;
  TwoViewJacobian J;
  for (auto _ : state) benchmark::DoNotOptimize(triangulateTwoViews(input, &J));
}
BENCHMARK(BM_TwoViewTriangulation)->Unit(benchmark::kMicrosecond);

// The measurement with its Jacobian for an inverse-depth point, in the
// compact form (per-track updates) or over the whole state (stacked).
void BM_TrackMeasurement(benchmark::State &state) {
  Fixture &f = fixture();
  const test::GatheredTrack &t = f.track(state.range(0) != 0);
  TriangulatedPoint point;
  triangulateInverseDepth(f.workspace, t.input(true, true), point, nullptr);
  TrackMeasurementInput input;
  input.point = &point;
  input.velocities = &t.velocities;
  input.cameraPoses = &t.cameraPoses;
  input.observationRefs = &t.refs;
  input.stateSize = f.trail.filter->stateSize();
  input.compact = state.range(1) != 0;
  input.withTimeShift = true;
  Eigen::MatrixXd H;
  Eigen::VectorXd h;
  const EkfStateLayout &layout = f.trail.filter->stateLayout();
  for (auto _ : state) benchmark::DoNotOptimize(predictTrackMeasurement(input, H, h, layout));
}
BENCHMARK(BM_TrackMeasurement)
    ->ArgNames({"stereo", "compact"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);

// Five tracks from window to Jacobian: observation selection and gathering,
// camera poses, the triangulation the update would pick (stereo fusion for
// the stereo tracks, inverse depth otherwise) and the compact measurement.
void BM_FiveTrackChain(benchmark::State &state) {
  Fixture &f = fixture();
  const bool stereo = state.range(0) != 0;
  std::mt19937 random(0);
  std::vector<ObservationRef> refs;
  std::vector<Eigen::Vector2d> observations, velocities;
  std::vector<TrailCameraPose> poses;
  util::GrowOnlyVector z;
  Eigen::VectorXd h;
  Eigen::MatrixXd H;
  TriangulatedPoint point;
  const EKF &filter = *f.trail.filter;
  for (auto _ : state) {
    for (int32_t id = 0; id < 5; ++id) {
      uint64_t count = 0;
      const int paired = f.window.selectObservationRefs(
          id, refs, parameter_codes::observationSelection::ALL, random, stereo, count);
      f.window.gatherObservations(id, refs, observations, velocities, z);
      computeCameraPoses(filter, f.trail.frames.frames(), refs, poses);
      TrackUpdateInput input;
      input.observationRefs = refs;
      input.observations = &observations;
      input.velocities = &velocities;
      input.cameraPoses = &poses;
      input.pairedObservations = paired;
      input.allStereo = stereo && f.window.gatherStereoPoints(id, refs, poses);
      input.computeJacobians = true;
      input.withTimeShift = true;
      const TrackUpdateStatus status =
          input.allStereo ? f.workspace.fuseStereoPoints(input, point, nullptr)
                          : triangulateInverseDepth(f.workspace, input, point, nullptr);
      benchmark::DoNotOptimize(status);
      TrackMeasurementInput measurement;
      measurement.point = &point;
      measurement.velocities = &velocities;
      measurement.cameraPoses = &poses;
      measurement.observationRefs = &refs;
      measurement.stateSize = filter.stateSize();
      measurement.compact = true;
      measurement.withTimeShift = true;
      benchmark::DoNotOptimize(predictTrackMeasurement(measurement, H, h, filter.stateLayout()));
    }
  }
}
BENCHMARK(BM_FiveTrackChain)->ArgName("stereo")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace odometry
