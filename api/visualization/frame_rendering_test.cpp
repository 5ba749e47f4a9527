/*
 * Tests how the visualisation helper turns a frame set into one BGR composite, with each camera's
 * picture in its own grid cell, and how it draws overlays from a frame record onto a copy of that
 * composite. The stereo fixture renders one synthetic frame set once per suite. Each test then
 * wraps its grey images as input frames, builds the frame set and its config, and asks the helper
 * for a record. Tests edit the record's lists, the settings and the parameters, call render and
 * compare pixels with the plain composite. The grid tests build frame sets by hand from flat
 * images of 1 to 9 cameras.
 */
#include "api/visualization/frame_rendering.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "api/visualization/visualization_helper.h"
#include "api/visualization/visualization_test_helpers.h"
#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"

namespace api {
namespace {

using api_visualization_helpers::VisualizationHelper;
using tracker::TrackStatus;

// Size of one camera image and so of one composite cell; the grid tests use their own 40 x 30
// cells.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// One rendered stereo frame set of the scene kit, as the frame inputs would
// hand it to the helper: two grey 320 x 240 cameras.
class FrameRenderingTest : public ::testing::Test {
 protected:
  // The synthetic scene is rendered once for the whole suite and only its first frame set is kept,
  // on the heap because the member is static; TearDownTestSuite frees it.
  static void SetUpTestSuite() {
    testing_support::SequenceOptions options;
    options.duration = 0.5;
    options.rig.width = kWidth;
    options.rig.height = kHeight;
    options.rig.definition = testing_support::pinholeDefinition(kWidth, kHeight);
    const testing_support::SyntheticSequence sequence(options);
    rendered_ = new testing_support::SyntheticFrameSet(sequence.frameSet(0));
  }
  static void TearDownTestSuite() {
    delete rendered_;
    rendered_ = nullptr;
  }

  // Runs before each test, so every test starts from a fresh frame set, helper and record even
  // though the rendered images are shared.
  void SetUp() override {
    std::vector<orvandel::InputFrame> inputs;
    for (const testing_support::SyntheticFrame &frame : rendered_->frames) {
      orvandel::InputFrame input;
      // The input frame only points at the shared image's pixels; the stride is taken from the
      // image's row step rather than assumed to equal the width.
      input.data = frame.image.data;
      input.width = frame.image.cols;
      input.height = frame.image.rows;
      input.stride = static_cast<int>(frame.image.step);
      input.colorFormat = orvandel::ColorFormat::GRAY;
      inputs.push_back(input);
    }
    orvandel::InputFrameSet input;
    // input.frames points into inputs, which must stay alive until setFromInputFrames has
    // returned.
    input.frames = inputs.data();
    input.frameCount = inputs.size();
    input.time = rendered_->time;
    frameSet_.setFromInputFrames(input, nullptr, -1);
    config_ = tracker::FrameSetConfig::create();
    // One identity 4 x 4 transform per camera, two for the stereo rig.
    config_->build(frameSet_, std::vector<Eigen::Matrix4d>(2, Eigen::Matrix4d::Identity()), {},
                   parameters_);
    // The helper is sized to one cell; the tests change settings_ and parameters_ after this call
    // and expect render to follow those changes.
    helper_ = VisualizationHelper::create(kWidth, kHeight, parameters_, settings_);
    // The record carries the plain composite and the cell rectangles; tests fill its overlay lists
    // before rendering.
    record_ = helper_->visualizeFrameSet(frameSet_);
  }

  // The picture as the "VIDEO" visualisation would draw it.
  cv::Mat render() {
    // A new target on each call, so marks from an earlier render do not carry over; the clone
    // gives the returned picture pixels of its own after the target is freed.
    std::unique_ptr<util::Bitmap> target = helper_->createRenderTarget();
    helper_->render(*record_, *target);
    return target->getMat().clone();
  }

  // A feature seen in one camera only: the second camera slot is -1 with status NONE, and only the
  // first point is set.
  static tracker::Feature feature(int id, int camera, TrackStatus status, float x, float y) {
    tracker::Feature f;
    f.id = id;
    f.cameras = {{camera, -1}};
    f.status = {{status, TrackStatus::NONE}};
    f.points[0] = {x, y};
    return f;
  }

  static testing_support::SyntheticFrameSet *rendered_;
  odometry::Parameters parameters_;
  VisualizationSettings settings_;
  tracker::FrameSet frameSet_;
  std::unique_ptr<tracker::FrameSetConfig> config_;
  std::unique_ptr<VisualizationHelper> helper_;
  std::unique_ptr<odometry::FrameVisualization> record_;
};

testing_support::SyntheticFrameSet *FrameRenderingTest::rendered_ = nullptr;

TEST_F(FrameRenderingTest, CompositeHoldsBothCamerasSideBySide) {
  // Two cells side by side make 640 x 240, with three 8-bit channels even though the inputs are
  // grey.
  ASSERT_EQ(record_->image.size(), cv::Size(2 * kWidth, kHeight));
  ASSERT_EQ(record_->image.type(), CV_8UC3);
  ASSERT_EQ(record_->cells.size(), 2u);
  // Cell 1 begins where cell 0 ends, at x = 320.
  EXPECT_EQ(record_->cells[1], cv::Rect(kWidth, 0, kWidth, kHeight));
  for (int camera = 0; camera < 2; ++camera) {
    const cv::Mat &grey = rendered_->frames[camera].image;
    // Three sample points per camera: near a corner, at the centre and near the far corner. Camera
    // 1's points move right by 320 in the composite, so (160, 120) is read at (480, 120).
    for (const cv::Point p : {cv::Point(5, 7), cv::Point(160, 120), cv::Point(300, 230)}) {
      const unsigned char v = grey.at<unsigned char>(p);
      // A grey level v appears as equal blue, green and red.
      EXPECT_EQ(pixelAt(record_->image, p.x + camera * kWidth, p.y), bgr(v, v, v));
    }
  }
}

// All overlay flags are on and a track trail is set, yet mode 1 must still give the plain
// composite, as must mode 2 with every flag off; an infinity norm of 0 means no pixel differs.
TEST_F(FrameRenderingTest, PlainCopyInModeOneAndWithoutFlags) {
  settings_.showTracks = settings_.showFlow = settings_.showEpipolar = true;
  record_->trackTrails[1] = {{{10, 10}, {100, 100}}, true};
  settings_.mode = 1;
  EXPECT_EQ(cv::norm(render(), record_->image, cv::NORM_INF), 0.0);
  settings_.mode = 2;
  settings_.showTracks = settings_.showFlow = settings_.showEpipolar = false;
  EXPECT_EQ(cv::norm(render(), record_->image, cv::NORM_INF), 0.0);
}

// Mode 4 asks the tracker image's detector for its picture; when that detector refuses to draw,
// render must return the plain composite rather than stop.
TEST_F(FrameRenderingTest, DetectorPictureModeKeepsThePlainPictureInsteadOfEndingTheProcess) {
  // A real tracker image: its detector refuses to draw itself, fatally.
  std::unique_ptr<tracker::Image::Factory> factory = tracker::Image::Factory::build(parameters_);
  std::shared_ptr<tracker::Camera> pinhole =
      tracker::Camera::build(testing_support::pinholeDefinition(kWidth, kHeight), kWidth, kHeight);
  cv::Mat grey = rendered_->frames[0].image.clone();
  std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createReference(grey);
  // The image is built over a clone of camera 0's picture, kept alive in grey until the end of the
  // test, with index 0 and one identity pose.
  record_->trackerImage = factory->makeImage(*bitmap, pinhole, 0, {Eigen::Matrix4d::Identity()});
  settings_.mode = 4;
  const cv::Mat picture = render();
  EXPECT_EQ(cv::norm(picture, record_->image, cv::NORM_INF), 0.0);
}

TEST_F(FrameRenderingTest, TracksPredictionsAndEpipolarCurvesLandWhereTheRecordSays) {
  // White marks live tracks and predictions, grey 153 the ended tracks drawn only with
  // showAllTracks, and blue this test's flow and epipolar marks.
  const cv::Vec3b white = bgr(255, 255, 255), grey = bgr(153, 153, 153);
  const cv::Vec3b blue = bgr(255, 0, 0);
  // Odometry tracks go into camera 0: one alive, one ended.
  record_->trackTrails[3] = {{{100, 100}, {140, 100}}, true};
  record_->trackTrails[4] = {{{100, 200}, {140, 200}}, false};
  // Flow of a camera-0 track with its prediction, and of a camera-1 track.
  record_->ransacPreviousFeatures = {feature(7, 0, TrackStatus::TRACKED, 40, 40),
                                     feature(8, 1, TrackStatus::TRACKED, 30, 30)};
  record_->ransacCurrentFeatures = {feature(7, 0, TrackStatus::TRACKED, 80, 40),
                                    feature(8, 1, TrackStatus::TRACKED, 30, 70)};
  // Predicted points per camera, keyed by feature id: camera 0 expects feature 7 at (40, 90), so
  // the line from (40, 40) to it passes (40, 65); camera 1 has none.
  record_->predictedPoints = {{{7, {40.0f, 90.0f}}}, {}};
  // Selector 1 draws the predictions of the first view; the next test shows selector 2 drawing the
  // second view's instead.
  parameters_.tracker.flowVisualization = 1;
  // Epipolar entries 0 and 1 lie outside camera 0 and are skipped; entry 2
  // is drawn in the palette's third colour, blue.
  record_->epipolarSourcePoints = {{-1, 10}, {400, 10}, {50, 160}};
  // Each entry pairs a source point in camera 0 with a target point in camera 1 and a curve. Entry
  // 2 draws rings at (50, 160) and, in cell 1, at (60, 160), plus its curve from (20, 190) to
  // (100, 190) in cell 1.
  record_->epipolarTargetPoints = {{60, 160}, {60, 160}, {60, 160}};
  record_->epipolarCurves = {{}, {}, {{20, 190}, {100, 190}}};
  settings_.showTracks = settings_.showFlow = settings_.showEpipolar = true;
  const cv::Mat picture = render();

  EXPECT_EQ(pixelAt(picture, 120, 100), white);      // alive track's segment
  EXPECT_EQ(pixelAt(picture, 140 + 1, 100), white);  // circle of radius 320 * 3 / 1280 -> 1
  EXPECT_EQ(pixelAt(picture, 100 + 2, 100), white);  // twice that at its oldest point
  // Ended tracks only with showAllTracks.
  EXPECT_EQ(pixelAt(picture, 120, 200), pixelAt(record_->image, 120, 200));
  EXPECT_EQ(pixelAt(picture, 60, 40), blue);                // flow line
  EXPECT_EQ(pixelAt(picture, 80 + 2, 40), blue);            // circle of radius 240 / 120 = 2
  EXPECT_EQ(pixelAt(picture, 40, 65), white);               // line to the prediction
  EXPECT_EQ(pixelAt(picture, kWidth + 30, 50), blue);       // camera 1's flow in its own cell
  EXPECT_EQ(pixelAt(picture, 50 + 6, 160), blue);           // ring at the first point
  EXPECT_EQ(pixelAt(picture, kWidth + 60 - 6, 160), blue);  // ring at the second point, moved right
  EXPECT_EQ(pixelAt(picture, kWidth + 60, 190), blue);      // the curve, in camera 1
  // Pixel (339, 189) sits one left and one up of the curve's first point, shifted into cell 1.
  EXPECT_EQ(pixelAt(picture, kWidth + 19, 189), blue);      // square at its first point
  // A pixel away from every mark keeps the composite's value.
  EXPECT_EQ(pixelAt(picture, 10, 10), pixelAt(record_->image, 10, 10));

  // With showAllTracks the ended track 4 is drawn too, in grey, through (120, 200).
  settings_.showAllTracks = true;
  EXPECT_EQ(pixelAt(render(), 120, 200), grey);
}

// Feature 5 is seen in both cameras. With selector 2 only camera 1's prediction is drawn, as a
// white line from its previous second-view point (30, 40) to (30, 80), checked at (350, 60);
// camera 0's line through (40, 60) is absent.
TEST_F(FrameRenderingTest, FlowSelectorTwoDrawsThePredictionsOfTheSecondView) {
  tracker::Feature from = feature(5, 0, TrackStatus::TRACKED, 40, 40);
  from.cameras[1] = 1;
  from.status[1] = TrackStatus::TRACKED;
  from.points[1] = {30, 40};
  tracker::Feature to = from;
  to.points[0] = {60, 40};
  to.points[1] = {50, 40};
  record_->ransacPreviousFeatures = {from};
  record_->ransacCurrentFeatures = {to};
  record_->predictedPoints = {{{5, {40.0f, 80.0f}}}, {{5, {30.0f, 80.0f}}}};
  parameters_.tracker.flowVisualization = 2;
  settings_.showFlow = true;
  const cv::Mat picture = render();
  EXPECT_EQ(pixelAt(picture, kWidth + 30, 60), bgr(255, 255, 255));
  EXPECT_EQ(pixelAt(picture, 40, 60), pixelAt(record_->image, 40, 60));
}

// Colour follows age and views, read 2 pixels right of each point: age 1 is grey 153, age 11
// green, and a feature also promoted in camera 1 is magenta in both cells, its second point (140,
// 50) read at x = 462.
TEST_F(FrameRenderingTest, FeaturesFadeInFromGrey) {
  // Radius max(1, round(6 * 320 / 1280)) = 2.
  tracker::Feature young = feature(1, 0, TrackStatus::TRACKED, 50, 50);
  young.age = 1;
  tracker::Feature old = feature(2, 0, TrackStatus::TRACKED, 100, 50);
  old.age = 11;
  tracker::Feature stereo = feature(3, 0, TrackStatus::TRACKED, 150, 50);
  stereo.age = 20;
  stereo.cameras[1] = 1;
  stereo.status[1] = TrackStatus::TRACKED_PROMOTED;
  stereo.points[1] = {140, 50};
  record_->features = {young, old, stereo};
  settings_.showFeatures = true;
  const cv::Mat picture = render();
  EXPECT_EQ(pixelAt(picture, 52, 50), bgr(153, 153, 153));
  EXPECT_EQ(pixelAt(picture, 102, 50), bgr(0, 255, 0));
  EXPECT_EQ(pixelAt(picture, 152, 50), bgr(255, 0, 255));
  EXPECT_EQ(pixelAt(picture, kWidth + 142, 50), bgr(255, 0, 255));
}

TEST_F(FrameRenderingTest, UpdateTracksByTheirOutcome) {
  // Each debug record holds point pairs as flat vectors (x0, y0, x1, y1): observed (20, 100) and
  // (60, 100), predicted (20, 130) and (60, 130). This record draws a white prediction line, a
  // black observation line with an azure ring at its first point, and its partner's observation in
  // camera 1.
  odometry::TrackDebugRecord accepted;
  accepted.used = true;
  accepted.primaryCamera = 0;
  accepted.partnerCamera = 1;
  accepted.observedPrimary = (Eigen::VectorXd(4) << 20, 100, 60, 100).finished();
  accepted.predictedPrimary = (Eigen::VectorXd(4) << 20, 130, 60, 130).finished();
  // Missing in the second view at the first entry: that point is azure.
  accepted.observedPartner = (Eigen::VectorXd(4) << 0, 0, 60, 150).finished();
  // A copy moved to x 200 to 240, with status 5 and no partner camera: only its prediction is
  // drawn, dark blue through (220, 130), and (220, 100) keeps the composite's value.
  odometry::TrackDebugRecord outOfRange = accepted;
  outOfRange.status = 5;
  outOfRange.partnerCamera = -1;
  outOfRange.predictedPrimary = (Eigen::VectorXd(4) << 200, 130, 240, 130).finished();
  outOfRange.observedPrimary = (Eigen::VectorXd(4) << 200, 100, 240, 100).finished();
  record_->trackDebugRecords = {accepted, outOfRange};
  settings_.showUpdateTracks = true;
  const cv::Mat picture = render();
  // In a 320-pixel cell: radius round(10 * 0.25) = 3 at the first point, 1 after.
  EXPECT_EQ(pixelAt(picture, 40, 130), bgr(255, 255, 255));  // prediction
  EXPECT_EQ(pixelAt(picture, 40, 100), bgr(0, 0, 0));        // observation line
  EXPECT_EQ(pixelAt(picture, 20 + 3, 100), bgr(255, 128, 0));
  EXPECT_EQ(pixelAt(picture, 60 + 1, 100), bgr(0, 0, 0));
  EXPECT_EQ(pixelAt(picture, 220, 130), bgr(170, 0, 0));  // only the prediction, dark blue
  EXPECT_EQ(pixelAt(picture, 220, 100), pixelAt(record_->image, 220, 100));
  // The partner's observation at (60, 150) is drawn in cell 1, so it is read at x = 320 + 60 + 3.
  EXPECT_EQ(pixelAt(picture, kWidth + 60 + 3, 150), bgr(0, 0, 0));  // second view, camera 1
}

TEST_F(FrameRenderingTest, TintsAndVisualPositioning) {
  auto overlaps = std::make_shared<std::vector<tracker::OverlapRect>>();
  // The overlap of camera 1 seen in camera 0 covers (30, 40) but not (60, 40). Inside it, green
  // becomes half its value plus 128, with blue and red kept.
  overlaps->push_back({1, 0, 10.5f, 20.0f, 50.9f, 60.0f});  // camera 1 seen in camera 0
  record_->overlaps = overlaps;
  // Camera 1's mask is open (255) on its left 200 columns and closed (0) on the rest. Open pixels
  // lose their blue, and closed ones gain 128 blue, capped at 255; camera 0 gets an empty mask.
  cv::Mat mask(kHeight, kWidth, CV_8UC1, cv::Scalar(255));
  mask(cv::Rect(200, 0, 120, kHeight)).setTo(0);
  record_->detectionMasks = {cv::Mat(), mask};
  // VPS marks go to camera 1's cell. From each observed pixel a blue line runs to its prediction
  // and a green one to its update, so the first entry's lines pass (110, 200) and (100, 210), read
  // at x + 320.
  record_->vpsCameraIndex = 1;
  record_->vpsObservedPixels = {{100, 200}, {500, 10}};
  record_->vpsPredictedPixels = {{120, 200}, {10, 10}};
  record_->vpsUpdatedPixels = {{100, 220}, {10, 10}};
  record_->vpsOutcomes = {0, 0};
  settings_.showOverlap = settings_.showDetectionMask = settings_.showVps = true;
  const cv::Mat picture = render();
  const cv::Vec3b inOverlap = pixelAt(record_->image, 30, 40);
  EXPECT_EQ(pixelAt(picture, 30, 40),
            bgr(inOverlap[0], cvRound(inOverlap[1] / 2.0 + 128), inOverlap[2]));
  EXPECT_EQ(pixelAt(picture, 60, 40), pixelAt(record_->image, 60, 40));
  const cv::Vec3b open = pixelAt(record_->image, kWidth + 50, 50);
  const cv::Vec3b closed = pixelAt(record_->image, kWidth + 250, 50);
  EXPECT_EQ(pixelAt(picture, kWidth + 50, 50), bgr(0, open[1], open[2]));
  EXPECT_EQ(pixelAt(picture, kWidth + 250, 50),
            bgr(std::min(255, closed[0] + 128), closed[1], closed[2]));
  EXPECT_EQ(pixelAt(picture, kWidth + 110, 200), bgr(255, 0, 0));  // first projection, blue
  EXPECT_EQ(pixelAt(picture, kWidth + 100, 210), bgr(0, 255, 0));  // second projection, green
}

// An epipolar entry without a curve makes render throw std::out_of_range. A stereo render also
// needs two cells and throws the same type without them; with useStereo off, one cell suffices.
TEST_F(FrameRenderingTest, MissingCellsAndListsThrow) {
  settings_.showEpipolar = true;
  record_->epipolarSourcePoints = {{50, 50}};
  record_->epipolarTargetPoints = {{50, 50}};
  EXPECT_THROW(render(), std::out_of_range);  // no curve for the entry
  settings_.showEpipolar = false;
  record_->cells.pop_back();
  try {
    render();
    FAIL() << "a stereo render needs two cells";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  parameters_.tracker.useStereo = false;
  EXPECT_NO_THROW(render());
}

// Frame sets of 1 to 9 cameras of one grey level each.
TEST(FrameSetGridTest, OneToNineCameras) {
  struct Case {
    int cameras;
    int columns;
    int rows;
  };
  // Expected grid per camera count, for example 5 cameras give 3 x 2 cells, a 120 x 60 composite.
  const Case cases[] = {{1, 1, 1}, {2, 2, 1}, {3, 2, 2}, {4, 2, 2}, {5, 3, 2},
                        {6, 3, 2}, {7, 3, 3}, {8, 3, 3}, {9, 3, 3}};
  // Cell of camera i as column and row: the first four fill a 2 x 2 block row by row, the fifth
  // and sixth go down a third column, and the last three fill a third row, so camera 4 sits at x =
  // 80, y = 0.
  const cv::Point positions[9] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0},
                                  {2, 1}, {0, 2}, {1, 2}, {2, 2}};
  odometry::Parameters parameters;
  VisualizationSettings settings;
  for (const Case &c : cases) {
    std::vector<cv::Mat> images;
    std::vector<orvandel::InputFrame> inputs;
    for (int i = 0; i < c.cameras; ++i) {
      // Camera i is a flat image of grey level 20 (i + 1), so each cell's centre, 20 right and 15
      // down from its corner, shows which camera landed there.
      images.emplace_back(30, 40, CV_8UC1, cv::Scalar(20 * (i + 1)));
      orvandel::InputFrame input;
      input.data = images.back().data;
      input.width = 40;
      input.height = 30;
      input.colorFormat = orvandel::ColorFormat::GRAY;
      inputs.push_back(input);
    }
    orvandel::InputFrameSet input;
    input.frames = inputs.data();
    input.frameCount = inputs.size();
    tracker::FrameSet frameSet;
    frameSet.setFromInputFrames(input, nullptr, -1);
    auto config = tracker::FrameSetConfig::create();
    config->build(frameSet, std::vector<Eigen::Matrix4d>(c.cameras, Eigen::Matrix4d::Identity()),
                  {}, parameters);
    auto helper = VisualizationHelper::create(40, 30, parameters, settings);
    auto record = helper->visualizeFrameSet(frameSet);
    ASSERT_EQ(record->image.size(), cv::Size(40 * c.columns, 30 * c.rows)) << c.cameras;
    ASSERT_EQ(record->cells.size(), static_cast<std::size_t>(c.cameras));
    for (int i = 0; i < c.cameras; ++i) {
      const cv::Rect expected(40 * positions[i].x, 30 * positions[i].y, 40, 30);
      EXPECT_EQ(record->cells[i], expected) << c.cameras << " cameras, camera " << i;
      const int v = 20 * (i + 1);
      EXPECT_EQ(pixelAt(record->image, expected.x + 20, expected.y + 15), bgr(v, v, v));
    }
    // The render target follows the newest composite.
    EXPECT_EQ(helper->createRenderTarget()->getMat().size(), record->image.size());
  }
}

TEST(FrameSetGridTest, ColourFormatsSizesAndCounts) {
  odometry::Parameters parameters;
  VisualizationSettings settings;
  // Camera 0 BGRA (shown without alpha), camera 1 smaller (stays black).
  cv::Mat bgra(30, 40, CV_8UC4, cv::Scalar(10, 20, 30, 0));
  cv::Mat small(20, 20, CV_8UC1, cv::Scalar(99));
  orvandel::InputFrame inputs[2];
  inputs[0].data = bgra.data;
  inputs[0].width = 40;
  inputs[0].height = 30;
  inputs[0].colorFormat = orvandel::ColorFormat::BGRA;
  inputs[1].data = small.data;
  inputs[1].width = 20;
  inputs[1].height = 20;
  inputs[1].colorFormat = orvandel::ColorFormat::GRAY;
  orvandel::InputFrameSet input;
  input.frames = inputs;
  input.frameCount = 2;
  tracker::FrameSet frameSet;
  frameSet.setFromInputFrames(input, nullptr, -1);
  auto config = tracker::FrameSetConfig::create();
  config->build(frameSet, std::vector<Eigen::Matrix4d>(2, Eigen::Matrix4d::Identity()), {},
                parameters);
  auto helper = VisualizationHelper::create(40, 30, parameters, settings);
  auto record = helper->visualizeFrameSet(frameSet);
  ASSERT_EQ(record->image.size(), cv::Size(80, 30));
  // The composite keeps the first three channels of the BGRA pixel.
  EXPECT_EQ(pixelAt(record->image, 5, 5), bgr(10, 20, 30));
  EXPECT_EQ(pixelAt(record->image, 45, 5), bgr(0, 0, 0));

  tracker::FrameSet none;
  // A frame set with no frames throws std::out_of_range.
  EXPECT_THROW(helper->visualizeFrameSet(none), std::out_of_range);
}

}  // namespace
}  // namespace api
