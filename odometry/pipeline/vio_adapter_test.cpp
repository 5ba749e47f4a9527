#include "odometry/pipeline/vio_adapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "odometry/visual_update/visual_update_test_helpers.h"

namespace odometry {
namespace {

using test::TrueTrail;

// A window whose entries observe scene points with the true trail, and the
// filter adapter over it.
class VioAdapterTest : public ::testing::Test {
 protected:
  VioAdapterTest()
      : window(trail.parameters),
        adapter(EKFVioAdapter::create(*trail.filter, window, trail.parameters)) {
    points = trail.scenePoints(6, 31);
    test::fillWindow(window, trail, points, 0.0, 0.0, 1);
    adapter->updateCameraPoses(trail.frames.frames());
  }

  // Makes every observation of a track mono (no partner, no stereo point).
  void makeMono(int id) {
    for (int e = 0; e < window.frameCount(); ++e) {
      auto it = window.frame(e).observations.find(id);
      if (it == window.frame(e).observations.end()) continue;
      it->second.stereoCameraIndex = -1;
      it->second.hasStereoDepth = false;
      it->second.inverseDepthPoint.setZero();
    }
  }

  TrueTrail trail;
  TrackWindow window;
  std::unique_ptr<EKFVioAdapter> adapter;
  std::vector<Eigen::Vector3d> points;
};

TEST_F(VioAdapterTest, CameraPosesOfTheCurrentAndPreviousPose) {
  const Eigen::Matrix4d X = trail.rig().cameras[1].imuToCamera;
  EXPECT_TRUE(adapter->hasPoses());
  EXPECT_TRUE(adapter->cameraToWorld(X).isApprox(trail.truth[0].cameraToWorld(X), 1e-9));
  EXPECT_TRUE(adapter->previousCameraToWorld(X).isApprox(trail.truth[1].cameraToWorld(X), 1e-9));
  EXPECT_TRUE(adapter->worldToCamera(X).isApprox(trail.truth[0].worldToCamera(X), 1e-9));
  EXPECT_TRUE(adapter->previousWorldToCamera(X).isApprox(trail.truth[1].worldToCamera(X), 1e-9));
  EXPECT_EQ(adapter->poseCount(), window.frameCount() - 1);
  EXPECT_EQ(adapter->poseFrameId(-1), window.frameId(0));
  EXPECT_EQ(adapter->poseFrameId(3), window.frameId(4));
  EXPECT_EQ(adapter->nearestPose(window.frameTime(0) + 1.0), -1);
  EXPECT_EQ(adapter->nearestPose(window.frameTime(5)), 4);
  // An orientation that was never set: the identity world-to-camera matrix.
  Eigen::VectorXd mean = trail.filter->mean();
  mean.segment<4>(trail.filter->stateLayout().ori).setZero();
  trail.filter->setMean(mean);
  EXPECT_TRUE(adapter->worldToCamera(X).isIdentity(0.0));
}

TEST_F(VioAdapterTest, StereoPointsAlsoFromAnOlderEntry) {
  Eigen::Vector3d world;
  ASSERT_TRUE(adapter->trackPoint(0, false, 0.0, -1.0, -1.0, world));
  EXPECT_LT((world - points[0]).norm(), 1e-6);
  // Without the newest observation the next entry's stereo point, seen from
  // its own camera pose, gives the same point.
  window.frame(0).observations.erase(1);
  ASSERT_TRUE(adapter->trackPoint(1, false, 0.0, -1.0, -1.0, world));
  EXPECT_LT((world - points[1]).norm(), 1e-6);
  // Distance limits of stereo points.
  const double d = (trail.worldToCamera(0, 0) * points[0].homogeneous()).head<3>().norm();
  EXPECT_FALSE(adapter->trackPoint(0, false, 0.0, d + 0.01, -1.0, world));
  EXPECT_FALSE(adapter->trackPoint(0, false, 0.0, -1.0, d - 0.01, world));
  EXPECT_TRUE(adapter->trackPoint(0, false, 0.0, d - 0.01, d + 0.01, world));
  EXPECT_FALSE(adapter->trackPoint(99, true, 0.0, -1.0, -1.0, world));
}

TEST_F(VioAdapterTest, MonoTracksAreTriangulatedOnlyWhenAllowed) {
  makeMono(2);
  Eigen::Vector3d world = Eigen::Vector3d::Constant(7.0);
  EXPECT_FALSE(adapter->trackPoint(2, false, 0.0, -1.0, -1.0, world));
  EXPECT_EQ(world, Eigen::Vector3d::Constant(7.0));
  ASSERT_TRUE(adapter->trackPoint(2, true, 0.0, -1.0, -1.0, world));
  EXPECT_LT((world - points[2]).norm(), 1e-6);
  // Nearer than the triangulation's minimum: refused (its sign is ignored).
  EXPECT_FALSE(adapter->trackPoint(2, true, -1000.0, -1.0, -1.0, world));
  // Stereo input: the visual update's range query never triangulates.
  Parameters parameters = trail.parameters;
  EXPECT_FALSE(VioAdapter::trackPointInRange(*adapter, 2, parameters, false, world));
  parameters.tracker.useStereo = false;
  EXPECT_TRUE(VioAdapter::trackPointInRange(*adapter, 2, parameters, false, world));
  EXPECT_FALSE(VioAdapter::trackPointInRange(*adapter, 2, parameters, true, world));
  // Seen in one entry only: nothing to triangulate.
  for (int e = 1; e < window.frameCount(); ++e) window.frame(e).observations.erase(2);
  EXPECT_FALSE(adapter->trackPoint(2, true, 0.0, -1.0, -1.0, world));
}

// The batch query walks the window once instead of searching it per track;
// over windows with holes it must give trackPoint's answers bit for bit,
// whether it walks the entries' maps or the key lists a prune left (in part
// out of date when an entry was written since).
class BatchedTrackPointsTest : public VioAdapterTest, public ::testing::WithParamInterface<int> {};

TEST_P(BatchedTrackPointsTest, MatchSingleQueries) {
  enum Walk { kMaps, kKeyLists, kKeyListsOneWritten };
  const int walk = GetParam();
  makeMono(2);
  makeMono(3);
  makeMono(4);
  const auto erase = [&](int entry, int id) { window.frame(entry).observations.erase(id); };
  erase(0, 1);  // missing from the newest entry only: the search goes on
  erase(2, 0);  // a hole: older stereo points are out of reach
  erase(1, 5);
  erase(3, 5);
  erase(0, 3);  // a mono track with holes: triangulated from its ends
  erase(4, 3);
  for (int e = 1; e < window.frameCount(); ++e) erase(e, 4);  // seen once
  // Stereo points only from entry 3 on, for a track without holes.
  for (int e = 0; e < 3; ++e) {
    auto it = window.frame(e).observations.find(5);
    if (it != window.frame(e).observations.end()) it->second.inverseDepthPoint.setZero();
  }
  // An observation without a primary camera is passed over by triangulation.
  window.frame(window.frameCount() - 1).observations.at(2).cameraIndex = -1;
  if (walk != kMaps) {
    // Tracks 1 and 3 leave the window with the prune.
    window.pruneObservations();
    for (int e = 0; e < window.frameCount(); ++e) ASSERT_NE(window.observationKeys(e), nullptr);
  }
  if (walk == kKeyListsOneWritten) {
    // Written after the prune: the mono track gains a stereo point (another
    // track's), which the entry's old list does not show.
    TrackWindow::Observations &entry = window.frame(1).observations;
    entry.at(2).inverseDepthPoint = entry.at(0).inverseDepthPoint;
    ASSERT_EQ(window.observationKeys(1), nullptr);
  }
  // Queried ids in a narrow range are found through a table indexed by the
  // id, with window tracks on both sides of the range; a range far wider
  // than the number of queries is hashed.
  const int kWide = std::numeric_limits<int>::max();
  const int kWideNegative = std::numeric_limits<int>::min();
  std::vector<std::vector<int>> idLists = {
      {0, 1, 2, 3, 4, 5, 99, 2, 0},
      {3, 4, 5, 3},
      {0, 1, 2, 3, 4, 5, 99, 2, 0, kWide, kWideNegative},
  };
  // Hashed with an id outside the window first: some of these take the
  // table entry where a window track's probe starts, so that the track must
  // be found further along.
  for (int k = 0; k < 16; ++k) idLists.push_back({kWide - k, 0, 1, 2, 3, 4, 5, kWideNegative});
  struct Limits {
    bool triangulate;
    double minTriangulated, minDistance, maxDistance;
  };
  for (const std::vector<int> &ids : idLists) {
    for (const Limits &l : {Limits{false, 0.0, -1.0, -1.0}, Limits{true, 0.0, -1.0, -1.0},
                            Limits{true, 0.5, 1.0, 50.0}, Limits{true, -1000.0, -1.0, -1.0},
                            Limits{true, 0.0, 100.0, -1.0}}) {
      TrackPointBatch batch;
      adapter->trackPoints(ids, l.triangulate, l.minTriangulated, l.minDistance, l.maxDistance,
                           batch);
      ASSERT_EQ(batch.known.size(), ids.size());
      int known = 0;
      for (std::size_t q = 0; q < ids.size(); ++q) {
        Eigen::Vector3d world;
        const bool expected = adapter->trackPoint(ids[q], l.triangulate, l.minTriangulated,
                                                  l.minDistance, l.maxDistance, world);
        ASSERT_EQ(batch.known[q] != 0, expected) << "track " << ids[q];
        if (!expected) continue;
        ++known;
        EXPECT_EQ(std::memcmp(world.data(), batch.worldPoints[q].data(), sizeof(world)), 0)
            << "track " << ids[q];
      }
      if (ids.size() > 4 && l.triangulate && l.minDistance < 0.0 && l.minTriangulated >= 0.0) {
        EXPECT_GE(known, walk == kMaps ? 5 : 3);  // the cases above are reached, not all refused
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, BatchedTrackPointsTest, ::testing::Values(0, 1, 2));

TEST_F(VioAdapterTest, MapPointsProjectIntoEachFrame) {
  std::vector<SlamMapPoint> mapPoints(2);
  mapPoints[0].position = points[3];
  // Behind the cameras.
  mapPoints[1].position = 2.0 * trail.truth[0].position - points[3];
  std::vector<std::vector<Eigen::Vector2f>> pixels;
  projectMapPoints(*adapter, trail.frames.frames(), mapPoints, pixels);
  ASSERT_EQ(pixels.size(), 2u);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(pixels[c].size(), 2u);
    Eigen::Vector2d expected;
    const Eigen::Vector3d y = (trail.worldToCamera(0, c) * points[3].homogeneous()).head<3>();
    ASSERT_TRUE(trail.camera(c).rayToPixel(y, expected));
    EXPECT_LT((pixels[c][0].cast<double>() - expected).norm(), 1e-3);
    EXPECT_EQ(pixels[c][1], Eigen::Vector2f(-1.0f, -1.0f));
  }
  projectMapPoints(*adapter, trail.frames.frames(), {}, pixels);
  EXPECT_TRUE(pixels[0].empty() && pixels[1].empty());
}

}  // namespace
}  // namespace odometry
