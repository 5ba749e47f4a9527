// Cost of turning one lidar sweep into a key frame's point cloud (thinning,
// range and sector limits, time sort, motion compensation along a five-pose
// trail): a 100 000-point sweep of a plain-list lidar, with the default
// column stride 4 and with every point kept, and the 64 000-point organised
// 32-laser sweep with scan-grid normals.

#include <benchmark/benchmark.h>

#include <random>

#include "odometry/pipeline/lidar_cloud.h"
#include "odometry/pipeline/lidar_test_helpers.h"
#include "odometry/pipeline/side_input_test_helpers.h"

namespace odometry {
namespace {

struct Fixture {
  Fixture()
      : drive(driveOptions()),
        adapter(test::PoseListAdapter::fromTrajectory(drive, {1.8, 1.9, 2.0, 2.1, 2.2})) {
    // Points 1 to 15 m away in every direction, measured over 0.1 s.
    std::mt19937 random(1);
    std::normal_distribution<float> direction;
    std::uniform_real_distribution<float> range(1.0f, 15.0f);
    plain.model = 0;
    plain.time = 2.0;
    plain.endTime = 2.1;
    for (int k = 0; k < 100000; ++k) {
      const Eigen::Vector3f d =
          Eigen::Vector3f(direction(random), direction(random), direction(random)).normalized();
      util::LidarPoint p;
      const Eigen::Vector3f position = d * range(random);
      p.x = position.x();
      p.y = position.y();
      p.z = position.z();
      p.time = 2.0 + 0.1 * k / 100000.0;
      p.intensity = 40.0f;
      p.valid = true;
      plain.points.push_back(p);
    }
    organised =
        test::spinningSweep(*test::wallScene(8.0), drive, test::skewedMount(kHesaiLidarModel), 2.0);
  }

  static test::CircleDrive::Options driveOptions() {
    test::CircleDrive::Options options;
    options.restDuration = 0.0;
    return options;
  }

  test::CircleDrive drive;
  test::PoseListAdapter adapter;
  util::LidarSample plain;
  util::LidarSample organised;
};

Fixture &fixture() {
  static Fixture instance;
  return instance;
}

void run(benchmark::State &state, const util::LidarSample &sample, const Parameters &parameters) {
  Fixture &f = fixture();
  const LidarMount mount = test::skewedMount(sample.model);
  const Eigen::Matrix4d worldToCamera = f.adapter.worldToCamera(Eigen::Matrix4d::Identity());
  util::PointCloud cloud;
  std::vector<SelectedLidarPoint> scratch;
  for (auto _ : state) {
    prepareLidarCloud(sample, worldToCamera, cloud, mount, f.adapter, parameters, scratch);
    benchmark::DoNotOptimize(cloud.points.data());
  }
  state.counters["points out"] = static_cast<double>(cloud.points.size());
}

void BM_PlainSweep100k(benchmark::State &state) {
  Parameters parameters;
  parameters.odometry.lidarColumnStride = static_cast<unsigned>(state.range(0));
  run(state, fixture().plain, parameters);
}
BENCHMARK(BM_PlainSweep100k)->ArgName("stride")->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OrganisedSweepWithNormals(benchmark::State &state) {
  Parameters parameters;
  parameters.tracker.pointCloudNormalsEnabled = true;
  run(state, fixture().organised, parameters);
}
BENCHMARK(BM_OrganisedSweepWithNormals)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace odometry
