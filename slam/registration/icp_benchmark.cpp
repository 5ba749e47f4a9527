// ICP of two depth clouds of about 20,000 points each (after reduction), as
// two nearby key frames of a depth camera give them: the chain alone, and a
// whole registration through ICP::compute (cached clouds, moved into the map,
// the chain, the overlap and the covariance test).

#include <benchmark/benchmark.h>

#include <cmath>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"
#include "slam/registration/data_points_filter.h"
#include "slam/registration/icp.h"
#include "slam/registration/icp_chain.h"
#include "slam/registration/registration_test_helpers.h"
#include "slam/registration/rigid_transformation.h"

namespace slam {
namespace {

using registration_test::levelCamera;

const testing_support::Scene &scene() {
  static const testing_support::Scene room = testing_support::makeRoomScene();
  return room;
}

// 240 x 180 depth pixels reduced by the octree grid (cells of 3 cm): about
// 23,000 points.
constexpr float kVoxel = 0.05f;

struct Pair {
  util::SE3 poseA = levelCamera({0.3, 0.2, 1.4}, 0.4);
  util::SE3 poseB = levelCamera({0.45, 0.25, 1.42}, 0.5);
  // B's pose as the odometry has it: 4 cm and 1.5 degrees off.
  util::SE3 wrongB =
      registration_test::moved(poseB, {0.03, -0.02, 0.01}, {0.0, 0.0, 1.5 * M_PI / 180.0});
  std::shared_ptr<util::PointCloud> cloudA =
      registration_test::depthCloud(scene(), 240, 180, 110.0, poseA);
  std::shared_ptr<util::PointCloud> cloudB =
      registration_test::depthCloud(scene(), 240, 180, 110.0, poseB);
};

const Pair &pair() {
  static const Pair p;
  return p;
}

IcpPoints worldPoints(const util::PointCloud &cloud, const util::SE3 &pose) {
  IcpPoints points;
  points.positions.resize(3, static_cast<Eigen::Index>(cloud.points.size()));
  points.normals.resize(3, points.positions.cols());
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    points.positions.col(static_cast<Eigen::Index>(i)) = cloud.points[i];
    points.normals.col(static_cast<Eigen::Index>(i)) = cloud.normals[i];
  }
  points.hasNormals = true;
  createOctreeGridFilter(kVoxel)->filter(points);
  return RigidTransformation().compute(points, pose.toMatrix().cast<float>());
}

void BM_IcpChainTwoDepthClouds(benchmark::State &state) {
  const IcpPoints a = worldPoints(*pair().cloudA, pair().poseA);
  const IcpPoints b = worldPoints(*pair().cloudB, pair().wrongB);
  std::vector<std::unique_ptr<OutlierFilter>> filters;
  filters.push_back(createTrimmedDistOutlierFilter(0.85f));
  filters.push_back(createSurfaceNormalOutlierFilter(0.78f));
  std::vector<std::unique_ptr<TransformationChecker>> checkers;
  checkers.push_back(createCounterTransformationChecker(20));
  checkers.push_back(createDifferentialTransformationChecker(0.001f, 0.001f));
  checkers.push_back(createBoundTransformationChecker(0.78f, 0.35f));
  IcpChain chain(createKdTreeMatcher(0.15f), std::move(filters), std::move(checkers), nullptr);
  const auto minimizer = createPointToPlaneMinimizer(false);
  chain.setErrorMinimizer(minimizer.get());
  double iterations = 0.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.run(b, a));
    iterations += chain.iterationCount();
  }
  state.counters["pointsA"] = static_cast<double>(a.size());
  state.counters["pointsB"] = static_cast<double>(b.size());
  state.counters["iterations"] = iterations / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IcpChainTwoDepthClouds)->Unit(benchmark::kMillisecond);

void BM_IcpComputeTwoDepthClouds(benchmark::State &state) {
  odometry::Parameters parameters;
  parameters.slam.icpVoxelSize = kVoxel;
  const std::unique_ptr<MapSearch> search = MapSearch::create();
  const std::unique_ptr<ICP> icp = ICP::create(parameters, *search);
  KeyFrame a, b;
  a.id = 1;
  a.mapPose = pair().poseA;
  a.pointCloud = pair().cloudA;
  b.id = 2;
  b.mapPose = pair().wrongB;
  b.pointCloud = pair().cloudB;
  // Converts and caches both clouds.
  bool success = icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success;
  for (auto _ : state) {
    success = icp->compute(a, b, Uncertainty{}, 0.3f, 0.1f, false).success;
    benchmark::DoNotOptimize(success);
  }
  state.counters["success"] = success ? 1.0 : 0.0;
}
BENCHMARK(BM_IcpComputeTwoDepthClouds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace slam
