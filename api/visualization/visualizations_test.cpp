/*
 * Tests the five types from createVisualization against a FakeVisualizationOwner, driving each one
 * through createRenderTarget, update and render and checking sizes, formats, pixels and readiness.
 * The outputs are OutputRecord objects made by outputAt, which carry a pose and, only where a test
 * adds it, drawing data. The comparison-track test checks the pose view against drawTrajectory on
 * a separate history fed the same data. The file test writes real PNG files into a temporary
 * folder and reads them back.
 */
#include "api/visualization/visualizations.h"

#include <gtest/gtest.h>

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "api/output/output_record.h"
#include "api/visualization/comparison_tracks.h"
#include "api/visualization/pose_history.h"
#include "api/visualization/trajectory_view.h"
#include "api/visualization/visualization_image_file.h"
#include "api/visualization/visualization_test_helpers.h"
#include "testing/temporary_directory.h"
#include "tracker/camera/frame_visualization.h"
#include "util/bitmap.h"

namespace api {
namespace {

// A straight path: outputAt(1.0, 2.0) lies at (2, 1, 0), always with the same orientation and a
// unit accelerometer scale.
std::shared_ptr<OutputRecord> outputAt(double time, double x) {
  auto output = std::make_shared<OutputRecord>();
  output->pose = {time, {x, 0.5 * x, 0}, {0, 0, 0, 1}};
  output->accelerometerScale = {1, 1, 1};
  return output;
}

TEST(VisualizationsTest, TypeNamesAreComparedExactly) {
  FakeVisualizationOwner owner;
  for (const char *type : {"POSE", "COVARIANCE_MAGNITUDES", "CORRELATION", "TRACK_STATISTICS"}) {
    EXPECT_NE(createVisualization(type, owner), nullptr) << type;
  }
  // None of these four types asks for frame visualisation, so the count is still zero.
  EXPECT_EQ(owner.frameVisualizationRequests, 0);
  // Lower case, a trailing space, an empty name and a trailing newline all fail, and the message
  // repeats the name exactly as given.
  for (const char *type : {"pose", "POSE ", "", "VIDEO\n"}) {
    try {
      createVisualization(type, owner);
      // Reached only when no exception was thrown.
      FAIL() << type;
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Unsupported visualization type: ") + type + ".");
    }
  }
  // Each "VIDEO" switches the frame visualisation on and is an object of its own.
  auto first = createVisualization("VIDEO", owner);
  auto second = createVisualization("VIDEO", owner);
  EXPECT_NE(first, second);
  EXPECT_EQ(owner.frameVisualizationRequests, 2);
  EXPECT_TRUE(first->ready());
  EXPECT_NE(dynamic_cast<VisualizationPose *>(createVisualization("POSE", owner).get()), nullptr);
}

TEST(VisualizationsTest, VideoDrawsTheLatestRecord) {
  FakeVisualizationOwner owner;
  auto video = createVisualization("VIDEO", owner);
  // No frame has been visualised yet, so there is no size for the target.
  EXPECT_THROW(video->createRenderTarget(), std::runtime_error);  // no picture yet

  auto frame = std::shared_ptr<util::Bitmap>(
      util::Bitmap::createFilled(320, 200, orvandel::ColorFormat::BGR));
  frame->getMat().setTo(cv::Scalar(40, 50, 60));
  // After visualizeFrame, the helper's target matches the 320 by 200 frame but starts with 4
  // channels.
  std::shared_ptr<odometry::FrameVisualization> record =
      owner.getVisualizationHelper().visualizeFrame(frame);
  std::unique_ptr<orvandel::Bitmap> target = video->createRenderTarget();
  EXPECT_EQ(target->getWidth(), 320);
  EXPECT_EQ(target->getHeight(), 200);
  EXPECT_EQ(dynamic_cast<util::Bitmap &>(*target).getChannels(), 4);

  // An output without drawing data leaves the target as it is.
  auto output = outputAt(1.0, 0.0);
  video->update(output);
  video->render(*target);
  EXPECT_EQ(dynamic_cast<util::Bitmap &>(*target).getChannels(), 4);

  // A trail from (10, 10) to (100, 10) with showTracks on and mono tracking: pixel (50, 10) lies
  // on it and must be white, while (50, 50) keeps the frame's colour.
  record->trackTrails[1] = {{{10, 10}, {100, 10}}, true};
  owner.settings.showTracks = true;
  owner.parameters.tracker.useStereo = false;
  output->visualization = record;
  video->update(output);
  video->render(*target);
  const cv::Mat &picture = dynamic_cast<util::Bitmap &>(*target).getMat();
  // Once a record is drawn, the target holds a 3-channel picture instead of the 4-channel blank.
  ASSERT_EQ(picture.type(), CV_8UC3);
  EXPECT_EQ(pixelAt(picture, 50, 10), bgr(255, 255, 255));
  EXPECT_EQ(pixelAt(picture, 50, 50), bgr(40, 50, 60));
}

TEST(VisualizationsTest, PoseFollowsTheOutputs) {
  FakeVisualizationOwner owner;
  auto pose = createVisualization("POSE", owner);
  std::unique_ptr<orvandel::Bitmap> target = pose->createRenderTarget();
  EXPECT_EQ(target->getWidth(), 500);
  EXPECT_EQ(target->getHeight(), 1000);
  EXPECT_EQ(target->getColorFormat(), orvandel::ColorFormat::RGB);
  pose->render(*target);  // no output yet: nothing drawn
  const cv::Mat &picture = dynamic_cast<util::Bitmap &>(*target).getMat();
  // Before any output every channel of the target is still zero.
  EXPECT_EQ(cv::countNonZero(picture.reshape(1)), 0);
  // 51 outputs running from (0, 0, 0) to (5, 2.5, 0).
  for (int i = 0; i <= 50; ++i) pose->update(outputAt(0.1 * i, 0.1 * i));
  pose->update(nullptr);  // an empty output is kept as the latest, adds nothing
  pose->render(*target);
  // Once the history holds the path, more than 1000 channel values are non-zero.
  EXPECT_GT(cv::countNonZero(picture.reshape(1)), 1000);
  EXPECT_TRUE(pose->ready());
}

// The same picture as the trajectory view of a history holding the same
// tracks: with and without the external-pose lock.
TEST(VisualizationsTest, ComparisonTracksAndTheExternalPoseLock) {
  // Each flag value gets a fresh owner and view, so a lock from the first run cannot carry over.
  for (bool externalPoseFlag : {false, true}) {
    FakeVisualizationOwner owner;
    auto visualization = createVisualization("POSE", owner);
    auto &pose = dynamic_cast<VisualizationPose &>(*visualization);
    std::shared_ptr<OutputRecord> last;
    auto history = PoseHistoryHandler::create();
    PoseTrack external;
    for (int i = 0; i <= 60; ++i) {
      last = outputAt(0.1 * i, 0.1 * i);
      pose.update(last);
      // The reference history gets the same outputs through the same converter.
      history->addOutput(*last, *owner.gnss);
      // The external track: the engine's turned by 90 degrees.
      external.push_back({0.1 * i, {-0.05 * i, 0.1 * i, 0}, {0, 0, 0, 0}});
    }
    pose.addComparisonTracks({{11, external}}, {}, externalPoseFlag);
    history->setPoses(11, external);
    // The reference holds the same track with the lock state the flag asks for, and the two
    // pictures must match exactly (largest difference 0).
    history->setAlignmentLocked(externalPoseFlag);
    std::unique_ptr<orvandel::Bitmap> target = pose.createRenderTarget();
    pose.render(*target);
    cv::Mat expected(1000, 500, CV_8UC3);
    drawTrajectory(expected, last.get(), *history, false);
    EXPECT_EQ(cv::norm(dynamic_cast<util::Bitmap &>(*target).getMat(), expected, cv::NORM_INF), 0.0)
        << externalPoseFlag;
  }
}

TEST(VisualizationsTest, TrackStatisticsBecomeReadyWithTheFirstStatistics) {
  FakeVisualizationOwner owner;
  auto statistics = createVisualization("TRACK_STATISTICS", owner);
  EXPECT_FALSE(statistics->ready());
  std::unique_ptr<orvandel::Bitmap> target = statistics->createRenderTarget();
  auto output = outputAt(1.0, 0.0);
  output->visualization = std::make_shared<odometry::FrameVisualization>();
  statistics->update(output);
  // Drawing data without trackStatistics does not make the view ready.
  EXPECT_FALSE(statistics->ready());
  statistics->render(*target);  // nothing to draw yet
  // Render left the 0 by 0 target as it was.
  EXPECT_EQ(target->getWidth(), 0);

  auto withStatistics = outputAt(2.0, 0.0);
  withStatistics->visualization = std::make_shared<odometry::FrameVisualization>();
  auto grids = std::make_unique<tracker::TrackStatisticsGrids>();
  grids->cellWidth = grids->cellHeight = 50.0;
  grids->allTimeStart = grids->allTimeEnd = Eigen::MatrixXd::Ones(4, 6);
  grids->recentStart = grids->recentEnd = Eigen::MatrixXd::Ones(4, 6);
  withStatistics->visualization->trackStatistics = std::move(grids);
  statistics->update(withStatistics);
  // The null output is ignored, so the output with statistics stays the latest.
  statistics->update(nullptr);
  EXPECT_TRUE(statistics->ready());
  statistics->render(*target);
  // These 4 by 6 grids with 50-pixel cells give a 60 by 160 picture.
  EXPECT_EQ(target->getWidth(), 60);
  EXPECT_EQ(target->getHeight(), 160);
  statistics->update(output);  // a later output without statistics: still ready
  EXPECT_TRUE(statistics->ready());
}

TEST(VisualizationsTest, CovarianceOfTheOwnersFilter) {
  FakeVisualizationOwner owner;
  // A diagonal covariance with variance 0.01 on each of 20 states and no point blocks, since
  // firstPoint equals the size.
  owner.covariance = Eigen::MatrixXd::Identity(20, 20) * 0.01;
  owner.firstPoint = 20;
  auto magnitudes = createVisualization("COVARIANCE_MAGNITUDES", owner);
  auto correlation = createVisualization("CORRELATION", owner);
  std::unique_ptr<orvandel::Bitmap> target = correlation->createRenderTarget();
  // The magnitude picture drawn when the target is made sets its width: 200 for this state.
  EXPECT_EQ(target->getWidth(), 200);
  EXPECT_EQ(target->getColorFormat(), orvandel::ColorFormat::FLOAT32);
  correlation->render(*target);
  const cv::Mat &picture = dynamic_cast<util::Bitmap &>(*target).getMat();
  EXPECT_EQ(picture.at<float>(25, 25), 0.0f);  // diagonal
  EXPECT_EQ(picture.at<float>(25, 45), 1.0f);
  magnitudes->render(*target);
  EXPECT_NEAR(picture.at<float>(25, 25), 1.0f / 11.0f, 1e-6);
  // Without a filter (a Vio that only records) the target stays as it is.
  owner.hasFilter = false;
  correlation->render(*target);
  EXPECT_NEAR(picture.at<float>(25, 25), 1.0f / 11.0f, 1e-6);
  // A target made without a filter keeps its 0 width.
  EXPECT_EQ(magnitudes->createRenderTarget()->getWidth(), 0);
}

TEST(VisualizationsTest, TrajectoryPictureFile) {
  testing_support::TemporaryDirectory folder;
  FakeVisualizationOwner owner;
  auto pose = createVisualization("POSE", owner);
  // Outputs with x from 0 to 10 in steps of 0.2.
  for (int i = 0; i <= 50; ++i) pose->update(outputAt(0.1 * i, 0.2 * i));
  const std::string path = folder.path() + "/trajectory.png";
  writeVisualizationImage(*pose, path);
  const cv::Mat read = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(read.size(), cv::Size(500, 1000));
  ASSERT_EQ(read.type(), CV_8UC3);
  // The grey background, and the engine's track in red.
  EXPECT_EQ(pixelAt(read, 250, 2), bgr(153, 153, 153));
  int red = 0;
  // Counts exactly red pixels in the top 500 by 500 half of the picture.
  for (int y = 0; y < 500; ++y) {
    for (int x = 0; x < 500; ++x) red += pixelAt(read, x, y) == bgr(0, 0, 255);
  }
  EXPECT_GT(red, 100);
  // Writing into a folder that does not exist fails, and either kind of failure from OpenCV
  // becomes std::runtime_error.
  EXPECT_THROW(writeVisualizationImage(*pose, folder.path() + "/missing/trajectory.png"),
               std::runtime_error);
  // A float picture is written as 8-bit grey.
  owner.covariance = Eigen::MatrixXd::Identity(20, 20) * 0.01;
  owner.firstPoint = 20;
  auto correlation = createVisualization("CORRELATION", owner);
  writeVisualizationImage(*correlation, folder.path() + "/correlation.png");
  const cv::Mat grey = cv::imread(folder.path() + "/correlation.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(grey.type(), CV_8UC1);
  // After scaling from float to 8 bits, a correlation of 1.0 becomes 255 and the diagonal's 0.0
  // stays 0.
  EXPECT_EQ(grey.at<unsigned char>(25, 45), 255);
  EXPECT_EQ(grey.at<unsigned char>(25, 25), 0);
  EXPECT_THROW(addRecordedComparisonTracks(*correlation, folder.path() + "/data.jsonl", true),
               std::invalid_argument);
}

}  // namespace
}  // namespace api
