/*
 * Checks the records' fresh values and `clear`, that a handle reissued by the pool carries a
 * future that is not yet ready, and that each pool aborts past 100 held elements with its name in
 * the message.
 */
#include "odometry/pipeline/slam.h"

#include <gtest/gtest.h>

#include <chrono>

namespace slam {
namespace {

TEST(SlamRecords, FreshRecordsAreZero) {
  const Slam::Input input;
  EXPECT_EQ(input.frameSet, nullptr);
  EXPECT_TRUE(input.trackerOutput.features.empty());
  EXPECT_TRUE(input.poseTrail.empty());
  EXPECT_TRUE(input.pointCloud.points.empty());
  EXPECT_FALSE(input.posePrior.valid);
  EXPECT_FALSE(input.externalPoseActive);
  EXPECT_EQ(input.frameNumber, 0);
  const Slam::Input::PoseTrailEntry entry;
  EXPECT_EQ(entry.pose, Eigen::Matrix4d::Zero());
  for (double value : entry.uncertainty) EXPECT_EQ(value, 0.0);

  Slam::Result result;
  EXPECT_FALSE(result.localized);
  EXPECT_FALSE(result.icpApplied);
  // A MapPoint's trackId starts at -1, not zero, so it is checked apart from the all-zero fields.
  EXPECT_EQ(Slam::Result::MapPoint().trackId, -1);
  result.localized = true;
  result.icpApplied = true;
  result.mapPoints.resize(3);
  result.keyFrames.resize(5);
  // Flags set and vectors filled before `clear` show that each field, the mesh included, goes back
  // to its fresh value.
  result.clear();
  EXPECT_FALSE(result.localized);
  EXPECT_FALSE(result.icpApplied);
  EXPECT_TRUE(result.mapPoints.empty());
  EXPECT_TRUE(result.keyFrames.empty());
  EXPECT_EQ(result.mesh, nullptr);
}

TEST(SlamRecords, AHandleFromThePoolNeverCarriesAnOldResult) {
  auto store = Slam::makeAsyncResultStore();
  auto results = Slam::makeResultStore();
  // The pool grows on demand from zero elements.
  EXPECT_EQ(store->size(), 0u);
  const Slam::AsyncResult *first = nullptr;
  {
    std::shared_ptr<Slam::AsyncResult> handle = Slam::acquireAsyncResult(*store);
    first = handle.get();
    ASSERT_TRUE(handle->future.valid());
    // Setting the value makes this future ready; the handle is released at the closing brace, so
    // the loop below can get it back.
    handle->promise.set_value(results->acquire());
    EXPECT_EQ(handle->future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  // The pool hands out its elements in turn; go round once to reuse the first.
  std::vector<std::shared_ptr<Slam::AsyncResult>> held;
  // Every handle taken is held, so the pool must hand out others until the first one comes round
  // again.
  for (std::size_t i = 0; i < store->size(); ++i) {
    held.push_back(Slam::acquireAsyncResult(*store));
    if (held.back().get() == first) break;
  }
  ASSERT_EQ(held.back().get(), first);
  EXPECT_TRUE(held.back()->future.valid());
  // A timeout shows the reused handle's new future holds no value, unlike the ready one it held
  // before.
  EXPECT_EQ(held.back()->future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // A fresh handle made outside the pool has a promise but no future yet.
  EXPECT_FALSE(Slam::AsyncResult().future.valid());
}

TEST(SlamRecords, PoolsAreNamedAndBounded) {
  auto inputs = Slam::makeInputStore();
  EXPECT_EQ(inputs->size(), 0u);
  std::vector<std::shared_ptr<Slam::Input>> held;
  // Holding 100 inputs fills the pool; the 101st acquire must abort with the pool's name and
  // capacity.
  for (int i = 0; i < 100; ++i) held.push_back(inputs->acquire());
  EXPECT_DEATH(inputs->acquire(), "Allocator `SLAM input store` reached max capacity: 100.");
  // Each loop acquires 101 times (i from 0 to 100) to pass the same limit for the other two pools,
  // whose messages are checked only by name.
  EXPECT_DEATH(
      {
        auto results = Slam::makeResultStore();
        std::vector<std::shared_ptr<Slam::Result>> all;
        for (int i = 0; i <= 100; ++i) all.push_back(results->acquire());
      },
      "SLAM result store");
  EXPECT_DEATH(
      {
        auto handles = Slam::makeAsyncResultStore();
        std::vector<std::shared_ptr<Slam::AsyncResult>> all;
        for (int i = 0; i <= 100; ++i) all.push_back(Slam::acquireAsyncResult(*handles));
      },
      "SLAM async result store");
}

}  // namespace
}  // namespace slam
