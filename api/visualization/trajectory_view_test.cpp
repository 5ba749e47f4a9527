#include "api/visualization/trajectory_view.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <memory>

#include "api/output/output_record.h"
#include "api/visualization/pose_history.h"
#include "api/visualization/visualization_test_helpers.h"

namespace api {
namespace {

const cv::Vec3b kBlack = bgr(0, 0, 0);
const cv::Vec3b kGrey = bgr(153, 153, 153);

// A turn by `degrees` about the vertical axis, as a public quaternion.
orvandel::Quaternion yaw(double degrees) {
  const double half = degrees * M_PI / 360.0;
  return {0.0, 0.0, std::sin(half), std::cos(half)};
}

// An L-shaped walk: 4 m along x, then 3 m along y, with the heading of travel.
PoseTrack lWalk() {
  PoseTrack track;
  for (int i = 0; i <= 70; ++i) {
    const double s = i * 0.1;
    orvandel::Pose pose{
        s, {std::min(s, 4.0), std::max(0.0, s - 4.0), 0.2 * s}, s < 4.0 ? yaw(0) : yaw(90)};
    track.push_back(pose);
  }
  return track;
}

// The same track turned by `degrees` about the vertical axis and shifted.
PoseTrack turned(const PoseTrack &track, double degrees, const orvandel::Vector3d &shift) {
  const double c = std::cos(degrees * M_PI / 180.0), s = std::sin(degrees * M_PI / 180.0);
  const Eigen::Quaterniond turn(
      Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
  PoseTrack out = track;
  for (orvandel::Pose &pose : out) {
    const orvandel::Vector3d p = pose.position;
    pose.position = {c * p.x - s * p.y + shift.x, s * p.x + c * p.y + shift.y, p.z + shift.z};
    const orvandel::Quaternion &q = pose.orientation;
    const Eigen::Quaterniond r = turn * Eigen::Quaterniond(q.w, q.x, q.y, q.z);
    pose.orientation = {r.x(), r.y(), r.z(), r.w()};
  }
  return out;
}

int countColour(const cv::Mat &image, const cv::Vec3b &colour) {
  int count = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) count += image.at<cv::Vec3b>(y, x) == colour;
  }
  return count;
}

TEST(TrajectoryAlignmentTest, TurnedTrackAlignsBackOntoTheReference) {
  const PoseTrack reference = lWalk();
  PoseTracks tracks = {{0, reference}, {1, turned(reference, 90.0, {5.0, -3.0, 0.5})}};
  alignTracks(tracks, 0, {0, 1});
  ASSERT_EQ(tracks.at(1).size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const orvandel::Pose &a = tracks.at(1)[i], &b = reference[i];
    EXPECT_NEAR(a.position.x, b.position.x, 1e-9) << i;
    EXPECT_NEAR(a.position.y, b.position.y, 1e-9) << i;
    EXPECT_NEAR(a.position.z, b.position.z, 1e-9) << i;
    // The same rotation (a quaternion and its negation are one rotation).
    const double dot = a.orientation.x * b.orientation.x + a.orientation.y * b.orientation.y +
                       a.orientation.z * b.orientation.z + a.orientation.w * b.orientation.w;
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-9) << i;
  }
}

TEST(TrajectoryAlignmentTest, TracksOutsideTheListOrTimeSpanStay) {
  const PoseTrack reference = lWalk();
  PoseTrack later = turned(reference, 90.0, {5.0, -3.0, 0.0});
  for (orvandel::Pose &pose : later) pose.time += 100.0;  // no common time span
  const PoseTrack notListed = turned(reference, 45.0, {1.0, 1.0, 0.0});
  PoseTracks tracks = {{0, reference}, {1, later}, {5, notListed}, {7, {}}};
  alignTracks(tracks, 0, {0, 1, 7});
  EXPECT_EQ(tracks.at(1).back().position.x, later.back().position.x);
  EXPECT_EQ(tracks.at(5).back().position.y, notListed.back().position.y);
}

TEST(TrajectoryBoundsTest, ExtentOfEnabledSourcesAndStep) {
  SourceTable table = PoseHistoryHandler::create()->getSources();
  PoseTracks tracks = {{0, {{0, {0, 0, 0}, {}}, {1, {50, 2, 0}, {}}}},
                       {1, {{0, {-100, 0, 0}, {}}}}};
  sourceInfo(table, 1).enabled = false;
  TrajectoryBounds bounds = trajectoryBounds(table, tracks, 0, 1);
  ASSERT_TRUE(bounds.valid);
  EXPECT_EQ(bounds.minA, -1.0);
  EXPECT_EQ(bounds.maxA, 51.0);
  EXPECT_EQ(bounds.maxB, 3.0);
  EXPECT_DOUBLE_EQ(bounds.step, 52.0 / 20.0 < 3.0 ? 3.0 : 52.0 / 20.0);
  tracks.at(0).resize(1);  // a single pose: the window is widened to 3 m
  EXPECT_EQ(trajectoryBounds(table, tracks, 0, 1).step, 3.0);
  sourceInfo(table, 0).enabled = false;
  EXPECT_FALSE(trajectoryBounds(table, tracks, 0, 1).valid);

  EXPECT_EQ(scaleBarLength(5.0), 1.0);
  EXPECT_EQ(scaleBarLength(11.0), 1.0);
  EXPECT_EQ(scaleBarLength(52.0), 10.0);
  EXPECT_EQ(scaleBarLength(111.0), 100.0);
}

class TrajectoryViewTest : public ::testing::Test {
 protected:
  cv::Mat draw(const orvandel::VioOutput *output) {
    cv::Mat target(1000, 500, CV_8UC3, cv::Scalar(7, 8, 9));
    drawTrajectory(target, output, *history, false);
    return target;
  }

  // Outputs along x from 0 to `length` metres over 10 s.
  void straightRun(double length) {
    OutputRecord output;
    for (int i = 0; i <= 100; ++i) {
      output.pose = {i * 0.1, {length * i / 100.0, 0, 0}, {0, 0, 0, 1}};
      history->addOutput(output, *gnss);
    }
    last = output;
  }

  std::unique_ptr<PoseHistoryHandler> history = PoseHistoryHandler::create();
  std::unique_ptr<util::GnssConverter> gnss = util::GnssConverter::create();
  OutputRecord last;
};

TEST_F(TrajectoryViewTest, EmptyEngineTrackLeavesTheTargetUntouched) {
  history->setPoses(1, lWalk());
  const cv::Mat picture = draw(nullptr);
  EXPECT_EQ(countColour(picture, bgr(7, 8, 9)), 500 * 1000);
}

TEST_F(TrajectoryViewTest, ScaleBarOfOneMetre) {
  straightRun(1.0);
  const cv::Mat picture = draw(&last);
  // Top view: window 3 m x 2 m in 460 x 460 pixels, 153.3 px per metre, bar
  // centred on row 250 at column 460.
  for (int y = 174; y <= 326; ++y) ASSERT_EQ(pixelAt(picture, 460, y), kBlack) << y;
  EXPECT_EQ(pixelAt(picture, 460, 171), kGrey);
  EXPECT_EQ(pixelAt(picture, 460, 329), kGrey);
  EXPECT_EQ(pixelAt(picture, 451, 173), kBlack);  // end ticks
  EXPECT_EQ(pixelAt(picture, 469, 327), kBlack);
  EXPECT_EQ(countColour(picture(cv::Rect(462, 235, 30, 20)), kBlack), 0);  // no label
  // Close-up, lower left: a 3 m window in 210 x 294 pixels, 70 px per metre.
  EXPECT_EQ(pixelAt(picture, 210, 666 + 167 - 34), kBlack);
  EXPECT_EQ(pixelAt(picture, 210, 666 + 167 + 34), kBlack);
  EXPECT_EQ(pixelAt(picture, 210, 666 + 167 - 37), kGrey);
}

TEST_F(TrajectoryViewTest, ScaleBarOfTenMetres) {
  straightRun(10.0);
  const cv::Mat picture = draw(&last);
  // Window 12 m: a 10 m bar at 38.3 px per metre, labelled "10".
  for (int y = 59; y <= 441; ++y) ASSERT_EQ(pixelAt(picture, 460, y), kBlack) << y;
  EXPECT_EQ(pixelAt(picture, 460, 56), kGrey);
  EXPECT_EQ(pixelAt(picture, 460, 444), kGrey);
  EXPECT_GT(countColour(picture(cv::Rect(462, 235, 30, 20)), kBlack), 5);
  // The close-ups keep their 1 m bar.
  EXPECT_EQ(pixelAt(picture, 210, 666 + 167), kBlack);
}

TEST_F(TrajectoryViewTest, ComparisonTrackIsDrawnAlignedOntoTheEngine) {
  const PoseTrack walk = lWalk();
  OutputRecord output;
  for (const orvandel::Pose &pose : walk) {
    output.pose = pose;
    history->addOutput(output, *gnss);
  }
  history->setPoses(1, turned(walk, 90.0, {5.0, -3.0, 0.0}));
  const cv::Vec3b truthColour = bgr(255, 165, 0);
  // Aligned, the ground truth lies under the engine's own track.
  const cv::Mat aligned = draw(&output);
  EXPECT_LT(countColour(aligned(cv::Rect(0, 0, 500, 500)), truthColour), 10);
  EXPECT_TRUE(history->getSources().alignedOnce);
  EXPECT_TRUE(history->hasSourceData(1));
  // The history keeps the track as it was given.
  EXPECT_EQ(history->getPoses(1).back().position.x,
            turned(walk, 90.0, {5.0, -3.0, 0.0}).back().position.x);
  history->setAlignmentLocked(true);
  const cv::Mat locked = draw(&output);
  EXPECT_GT(countColour(locked(cv::Rect(0, 0, 500, 500)), truthColour), 100);
}

TEST_F(TrajectoryViewTest, SatelliteReferenceHidesTheLocalTrack) {
  straightRun(20.0);
  history->setPoses(2, turned(history->getPoses(0), 30.0, {0, 0, 0}));
  history->setPoses(8, turned(history->getPoses(0), 60.0, {0, 0, 0}));
  const cv::Mat picture = draw(&last);
  // The engine's own colour (the bias gauges at the left edge aside).
  EXPECT_EQ(countColour(picture(cv::Rect(40, 0, 460, 1000)), bgr(0, 0, 255)), 0);
  EXPECT_GT(countColour(picture, bgr(255, 255, 255)), 50);  // RTK-GPS
  EXPECT_TRUE(history->isSourceEnabled(0));                 // hidden for drawing only
}

TEST_F(TrajectoryViewTest, BiasGauges) {
  straightRun(1.0);
  last.accelerometerBias = {0.01, 0, 0};  // 10 px at 1000 px per m/s^2
  last.accelerometerScale = {1, 1, 1};
  last.gyroscopeBias = {0, 0, -0.002};  // 10 px up at 5000 px per rad/s
  const cv::Mat picture = draw(&last);
  const int y0 = 666 / 2;
  EXPECT_EQ(pixelAt(picture, 10, y0 + 9), bgr(0, 0, 255));
  EXPECT_EQ(pixelAt(picture, 10, y0 + 12), kGrey);
  EXPECT_EQ(pixelAt(picture, 36, y0 - 9), bgr(255, 0, 0));
  EXPECT_EQ(pixelAt(picture, 23, y0), bgr(0, 255, 0));  // a nominal scale: a dot
  EXPECT_EQ(pixelAt(picture, 23, y0 + 1), kGrey);
}

TEST_F(TrajectoryViewTest, TrackOfAnUnknownSourceThrows) {
  straightRun(1.0);
  history->setPoses(3, lWalk());
  EXPECT_THROW(draw(&last), std::out_of_range);
}

}  // namespace
}  // namespace api
