/*
 * Tests the pose history through its public interface with a real GNSS converter. The tests cover
 * the standard source table, group switches and unknown sources, and outputs with and without
 * global poses. They also cover the trimming of source 0 and of the other tracks, GNSS fixes for
 * the two satellite sources, and host poses with a table round trip.
 */
#include "api/visualization/pose_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "api/output/output_record.h"
#include "util/gnss_converter.h"

namespace api {
namespace {

// A pose at the given time and x, with orientation (0, 0, 0, 1).
orvandel::Pose poseAt(double time, double x = 0.0) { return {time, {x, 0, 0}, {0, 0, 0, 1}}; }

class PoseHistoryTest : public ::testing::Test {
 protected:
  // Output i gets time startTime + i and x = i; one record is reused, so only its pose changes.
  void addOutputs(int count, double startTime = 0.0) {
    OutputRecord output;
    for (int i = 0; i < count; ++i) {
      output.pose = poseAt(startTime + i, i);
      history->addOutput(output, *gnss);
    }
  }

  std::unique_ptr<PoseHistoryHandler> history = PoseHistoryHandler::create();
  std::unique_ptr<util::GnssConverter> gnss = util::GnssConverter::create();
};

TEST_F(PoseHistoryTest, StandardSources) {
  const SourceTable table = history->getSources();
  EXPECT_EQ(table.sources.size(), 18u);
  EXPECT_EQ(sourceInfo(table, 0).label, "Our");
  EXPECT_EQ(sourceInfo(table, 0).colour, cv::Scalar(0, 0, 255));
  EXPECT_EQ(sourceInfo(table, 1).label, "Ground truth");
  EXPECT_EQ(sourceInfo(table, 8).label, "RTK-GPS");
  EXPECT_EQ(sourceInfo(table, 19).label, "Unknown");
  for (const auto &[source, info] : table.sources) {
    EXPECT_TRUE(info.enabled) << source;
    EXPECT_FALSE(info.hasData) << source;
  }
  EXPECT_FALSE(table.alignedOnce);
  EXPECT_FALSE(table.alignmentLocked);
  // Only source 0 has a track at first, and it is empty.
  const PoseTracks tracks = history->getAllPoses();
  // Only source 0 has a track until something else is stored.
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_TRUE(tracks.at(0).empty());
}

TEST_F(PoseHistoryTest, SourceSwitches) {
  // Source 11 switches the whole external group, while 14, 18 and 0 are untouched. Source 3 is
  // absent from the table, so it reads as disabled and without data.
  history->setSourceEnabled(11, false);
  for (int source : {11, 5, 13, 12}) EXPECT_FALSE(history->isSourceEnabled(source)) << source;
  for (int source : {14, 18, 0}) EXPECT_TRUE(history->isSourceEnabled(source)) << source;
  EXPECT_FALSE(history->isSourceEnabled(3));
  EXPECT_FALSE(history->hasSourceData(3));
  try {
    history->setSourceEnabled(3, true);
    FAIL() << "source 3 is not in the table";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
  history->setAlignmentLocked(true);
  EXPECT_TRUE(history->getSources().alignmentLocked);
}

TEST_F(PoseHistoryTest, OutputsWithAndWithoutGlobalPose) {
  OutputRecord output;
  output.pose = poseAt(1.0, 2.0);
  // Without a global pose only source 0 grows.
  history->addOutput(output, *gnss);
  EXPECT_EQ(history->getPoses(0).size(), 1u);
  EXPECT_TRUE(history->getPoses(2).empty());

  auto global = std::make_shared<GnssOutputRecord>();
  global->coordinates = {60.0, 25.0, 10.0};
  output.globalPose = global;
  output.pose = poseAt(2.0, 3.0);
  history->addOutput(output, *gnss);
  // 10 m north, using one latitude degree's length in metres, and 2 m higher than the first fix.
  global->coordinates = {60.0 + 10.0 / gnss->metersPerLatitudeDegree(), 25.0, 12.0};
  output.pose = poseAt(3.0, 4.0);
  history->addOutput(output, *gnss);
  const PoseTrack enu = history->getPoses(2);
  ASSERT_EQ(enu.size(), 2u);
  // The first fix is the origin; the second lies 10 m north and 2 m up.
  EXPECT_DOUBLE_EQ(enu[0].time, 2.0);
  EXPECT_NEAR(enu[1].position.y, 10.0, 1e-6);
  EXPECT_NEAR(enu[1].position.z, 2.0, 1e-9);
  EXPECT_EQ(enu[1].orientation.w, 0.0);
  EXPECT_EQ(history->getPoses(0).size(), 3u);
}

TEST_F(PoseHistoryTest, TrimsOwnTrackAndTheOthersFromItsNewStart) {
  // Source 1 has poses on both sides of the coming start, source 17 lies wholly before it, and
  // source 16 is empty.
  history->setPoses(1, {poseAt(100.0), poseAt(199.0), poseAt(200.0), poseAt(300.0)});
  history->setPoses(17, {poseAt(5.0), poseAt(150.0)});  // older than the new start: kept whole
  history->setPoses(16, {});
  // 7500 outputs at times 0 to 7499 reach the bound without trimming. The 7501st, at 7500, cuts
  // the first 200, leaving 7301 poses from time 200, and source 1 loses its poses at 100 and 199.
  addOutputs(7500);
  EXPECT_EQ(history->getPoses(0).size(), 7500u);
  EXPECT_EQ(history->getPoses(1).size(), 4u);
  addOutputs(1, 7500.0);
  const PoseTrack own = history->getPoses(0);
  ASSERT_EQ(own.size(), 7301u);
  EXPECT_EQ(own.front().time, 200.0);
  EXPECT_EQ(own.back().time, 7500.0);
  const PoseTrack truth = history->getPoses(1);
  ASSERT_EQ(truth.size(), 2u);
  EXPECT_EQ(truth.front().time, 200.0);
  EXPECT_EQ(history->getPoses(17).size(), 2u);
  EXPECT_TRUE(history->getPoses(16).empty());
  // The next trim comes 200 outputs later.
  addOutputs(199, 7501.0);
  EXPECT_EQ(history->getPoses(0).size(), 7500u);
  addOutputs(1, 7700.0);
  EXPECT_EQ(history->getPoses(0).size(), 7301u);
}

TEST_F(PoseHistoryTest, SatelliteFixesOfGpsAndRtkOnly) {
  GnssFix first;
  first.position = {60.0, 25.0, 5.0};
  first.time = 1.0;
  first.covariance = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
  GnssFix second = first;
  // 10 m east at the first fix's latitude.
  second.position.longitude += 10.0 / (40075017.0 / 360.0 * std::cos(60.0 * M_PI / 180.0));
  second.time = 2.0;
  // Source 9 is not one of the two GNSS sources and is ignored.
  history->setGnssPoses(9, {first, second}, *gnss);
  EXPECT_TRUE(history->getPoses(9).empty());
  history->setGnssPoses(8, {first, second}, *gnss);
  const PoseTrack rtk = history->getPoses(8);
  ASSERT_EQ(rtk.size(), 2u);
  EXPECT_EQ(rtk[0].time, 1.0);
  // The first fix becomes the local origin.
  EXPECT_NEAR(rtk[0].position.x, 0.0, 1e-9);
  EXPECT_NEAR(rtk[1].position.x, 10.0, 1e-6);
  // Fix poses carry an all-zero orientation.
  EXPECT_EQ(rtk[1].orientation.x, 0.0);
  EXPECT_EQ(rtk[1].orientation.w, 0.0);
}

TEST_F(PoseHistoryTest, HostPosesAndTableRoundTrip) {
  // Host poses go to sources 5, 13 and 12.
  history->addArkitPose(poseAt(1.0));
  history->addArcorePose(poseAt(2.0));
  history->addArEnginePose(poseAt(3.0));
  EXPECT_EQ(history->getPoses(5).size(), 1u);
  EXPECT_EQ(history->getPoses(13).front().time, 2.0);
  EXPECT_EQ(history->getPoses(12).front().time, 3.0);
  SourceTable table = history->getSources();
  table.alignedOnce = true;
  sourceInfo(table, 7).hasData = true;
  // setSources replaces the whole table, so flags set on the copy become visible to getSources and
  // hasSourceData.
  history->setSources(table);
  EXPECT_TRUE(history->getSources().alignedOnce);
  EXPECT_TRUE(history->hasSourceData(7));
}

}  // namespace
}  // namespace api
