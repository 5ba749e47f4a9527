#include "testing/scene_sequence.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace testing_support {
namespace {

SequenceOptions smallStereo(std::uint64_t seed) {
  SequenceOptions options;
  options.seed = seed;
  options.duration = 3.0;
  options.frameRate = 10.0;
  options.rig.definition = pinholeDefinition(320, 240, 75.0);
  options.rig.width = 320;
  options.rig.height = 240;
  options.render.depth = true;
  options.render.supersampling = 2;
  return options;
}

// Mean absolute difference of two 3x3 patches, or -1 when one leaves the image.
double patchDifference(const cv::Mat &a, const Eigen::Vector2d &pa, const cv::Mat &b,
                       const Eigen::Vector2d &pb) {
  const int r = 1;
  const cv::Rect boundsA(0, 0, a.cols, a.rows), boundsB(0, 0, b.cols, b.rows);
  const cv::Point2f ca(pa.x(), pa.y()), cb(pb.x(), pb.y());
  if (!boundsA.contains(cv::Point(ca.x - r - 1, ca.y - r - 1)) ||
      !boundsA.contains(cv::Point(ca.x + r + 1, ca.y + r + 1)) ||
      !boundsB.contains(cv::Point(cb.x - r - 1, cb.y - r - 1)) ||
      !boundsB.contains(cv::Point(cb.x + r + 1, cb.y + r + 1))) {
    return -1.0;
  }
  cv::Mat patchA, patchB;
  cv::getRectSubPix(a, cv::Size(2 * r + 1, 2 * r + 1), ca, patchA, CV_32F);
  cv::getRectSubPix(b, cv::Size(2 * r + 1, 2 * r + 1), cb, patchB, CV_32F);
  return cv::norm(patchA, patchB, cv::NORM_L1) / patchA.total();
}

// Points seen by the first camera at one time, placed in the world through
// the depth image and the truth, appear with the same texture in the other
// camera and at a later time, where the camera model puts them.
TEST(SceneSequenceTest, StereoFramesAgreeWithTheirTruth) {
  const SyntheticSequence sequence(smallStereo(4));
  ASSERT_EQ(sequence.frameCount(), 31);
  ASSERT_EQ(sequence.rig().cameras.size(), 2u);
  const SyntheticFrameSet first = sequence.frameSet(25);
  const SyntheticFrameSet later = sequence.frameSet(27);
  EXPECT_NEAR(first.time, 2.5, 1e-12);
  EXPECT_GT((first.truth.position - later.truth.position).norm(), 0.01);  // it moves

  const tracker::Camera &camera0 = *sequence.rig().cameras[0].camera;
  std::vector<double> differences;
  for (int y = 20; y < 240; y += 40) {
    for (int x = 20; x < 320; x += 40) {
      Eigen::Vector3d ray;
      ASSERT_TRUE(camera0.pixelToRay(Eigen::Vector2d(x, y), ray));
      const float depth = first.frames[0].depth.at<float>(y, x);
      ASSERT_GT(depth, 0.0f);
      // Patches across a board's edge see different backgrounds from
      // elsewhere; compare only patches on one surface.
      bool smooth = true;
      for (int d : {-6, 6}) {
        smooth = smooth &&
                 std::abs(first.frames[0].depth.at<float>(y + d, x) - depth) < 0.1 * depth &&
                 std::abs(first.frames[0].depth.at<float>(y, x + d) - depth) < 0.1 * depth;
      }
      if (!smooth) continue;
      const Eigen::Vector3d world =
          (first.frames[0].cameraToWorld * (ray * (depth / ray.z())).homogeneous()).head<3>();
      struct View {
        const SyntheticFrame &frame;
        int camera;
      };
      for (const View &view :
           {View{first.frames[1], 1}, View{later.frames[0], 0}, View{later.frames[1], 1}}) {
        const Eigen::Matrix4d worldToCamera = view.frame.cameraToWorld.inverse();
        const Eigen::Vector3d inCamera = (worldToCamera * world.homogeneous()).head<3>();
        Eigen::Vector2d pixel;
        if (!sequence.rig().cameras[view.camera].camera->rayToPixel(inCamera, pixel)) continue;
        const double difference =
            patchDifference(first.frames[0].image, Eigen::Vector2d(x, y), view.frame.image, pixel);
        if (difference < 0.0) continue;
        differences.push_back(difference);
      }
    }
  }
  // Grazing views of the floor and points hidden behind a board's edge in the
  // other view differ a little; a wrong pose or projection would make nearly
  // every patch differ by about the texture's contrast (about 60 grey levels).
  const size_t compared = differences.size();
  ASSERT_GT(compared, 80u);
  std::sort(differences.begin(), differences.end());
  EXPECT_LT(differences[compared / 2], 4.0);
  EXPECT_LT(differences[compared * 9 / 10], 10.0);
}

TEST(SceneSequenceTest, RestsFirstAndSamplesTheImu) {
  const SyntheticSequence sequence(smallStereo(4));
  // 200 Hz over [0, 3] s.
  ASSERT_EQ(sequence.imu().size(), 601u);
  EXPECT_NEAR(sequence.imu().back().time, 3.0, 1e-9);
  for (const ImuSample &s : sequence.imu()) {
    ASSERT_NEAR((s.truth.position - sequence.trajectory().at(s.time).position).norm(), 0.0, 0.0);
  }
  const SyntheticFrameSet start = sequence.frameSet(0);
  const SyntheticFrameSet rest = sequence.frameSet(19);  // 1.9 s: still at rest
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(cv::norm(start.frames[k].image, rest.frames[k].image, cv::NORM_INF), 0.0);
  }
  // The first camera looks along the requested direction with level rows.
  const Eigen::Matrix3d r = start.frames[0].cameraToWorld.topLeftCorner<3, 3>();
  EXPECT_TRUE(r.col(2).isApprox(sequence.options().lookDirection.normalized(), 1e-12));
  EXPECT_NEAR(r.col(0).z(), 0.0, 1e-12);
  EXPECT_THROW(sequence.frameSet(31), std::out_of_range);
}

TEST(SceneSequenceTest, DeterministicFromTheSeed) {
  SequenceOptions options = smallStereo(9);
  options.duration = 2.6;
  options.imu.accelerometerNoise = 0.05;
  options.render.colour = true;
  const SyntheticSequence a(options), b(options);
  options.seed = 10;
  const SyntheticSequence c(options);
  const SyntheticFrameSet fa = a.frameSet(26), fb = b.frameSet(26), fc = c.frameSet(26);
  EXPECT_EQ(fa.frames[0].image.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(fa.frames[1].image, fb.frames[1].image, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(fa.frames[1].image, fc.frames[1].image, cv::NORM_INF), 50.0);
  EXPECT_EQ(a.imu().back().accelerometer, b.imu().back().accelerometer);
  EXPECT_NE(a.imu().back().accelerometer, c.imu().back().accelerometer);
}

// The EuRoC preset: the left camera flies the recorded camera poses.
TEST(SceneSequenceTest, EurocStereoFollowsTheRecordedFlight) {
  const SyntheticSequence sequence(eurocSequenceOptions("V1_01_easy", 30.0, 3.0));
  EXPECT_NEAR(sequence.options().duration, 2.0 + 0.5 + 3.0, 1e-9);
  EXPECT_EQ(sequence.frameCount(), 111);
  EXPECT_EQ(sequence.imu().size(), 1101u);
  EXPECT_GT(sequence.options().imu.gyroscopeNoise, 0.0);
  ASSERT_EQ(sequence.rig().cameras.size(), 2u);
  const Eigen::Matrix4d leftToRight =
      sequence.rig().cameras[1].imuToCamera * sequence.rig().cameras[0].imuToCamera.inverse();
  const Eigen::Vector3d baseline = leftToRight.topRightCorner<3, 1>();
  EXPECT_NEAR(baseline.norm(), 0.11, 1e-9);

  // Frame 80 is at 4 s: 1.5 s of motion after the ramp, recording time 31.5 s.
  const SyntheticFrameSet set = sequence.frameSet(80);
  ASSERT_EQ(set.frames.size(), 2u);
  EXPECT_EQ(set.frames[0].image.size(), cv::Size(752, 480));
  EXPECT_EQ(set.frames[0].image.type(), CV_8UC1);
  const auto rows = readEurocGroundTruth(eurocGroundTruthPath("V1_01_easy"));
  const EurocPoseRow &row = rows[630];
  ASSERT_NEAR(row.time, 31.5, 1e-6);
  const Eigen::Matrix4d &left = set.frames[0].cameraToWorld;
  EXPECT_LT((left.topRightCorner<3, 1>() - row.cameraPosition).norm(), 0.003);
  EXPECT_LT(Eigen::AngleAxisd(row.worldToCamera * left.topLeftCorner<3, 3>()).angle(),
            0.3 * M_PI / 180.0);

  const SyntheticSequence mono(eurocSequenceOptions("V1_01_easy", 30.0, 1.0, false));
  EXPECT_EQ(mono.rig().cameras.size(), 1u);
  EXPECT_EQ(mono.frameSet(0).frames.size(), 1u);
}

// Two stretches of one flight in the room made around a segment covering
// both: the same room, so that one can be mapped and the other localised in
// it. Without the segment each stretch gets a room of its own.
TEST(SceneSequenceTest, StretchesOfOneFlightShareTheRoomOfAGivenSegment) {
  FittedTrajectoryOptions room;
  room.startTime = 20.0;
  room.duration = 30.0;
  std::vector<SequenceOptions> options = {eurocSequenceOptions("V1_01_easy", 22.0, 3.0),
                                          eurocSequenceOptions("V1_01_easy", 40.0, 3.0)};
  for (SequenceOptions &o : options) o.roomSegment = room;
  const SyntheticSequence first(options[0]), second(options[1]);
  ASSERT_EQ(first.scene().planes().size(), second.scene().planes().size());
  for (std::size_t i = 0; i < first.scene().planes().size(); ++i) {
    EXPECT_EQ(first.scene().planes()[i].origin, second.scene().planes()[i].origin) << i;
  }
  options[0].roomSegment.reset();
  options[1].roomSegment.reset();
  const SyntheticSequence own(options[0]), other(options[1]);
  EXPECT_NE(own.scene().planes().front().origin, other.scene().planes().front().origin);
}

// The frames show textured structure throughout a flight, in the large hall
// and in the small room: enough strong corners to track at every second.
TEST(SceneSequenceTest, EurocViewsAreTextured) {
  for (const char *name : {"MH_01_easy", "V1_01_easy"}) {
    SequenceOptions options = eurocSequenceOptions(name, 40.0, 20.0, false);
    options.imageNoise = 0.0;
    const SyntheticSequence sequence(options);
    for (int i = 0; i < sequence.frameCount(); i += 40) {
      const cv::Mat image = sequence.frameSet(i).frames[0].image;
      std::vector<cv::Point2f> corners;
      cv::goodFeaturesToTrack(image, corners, 500, 0.05, 10.0);
      EXPECT_GT(corners.size(), 150u) << name << " frame " << i;
      cv::Scalar mean, deviation;
      cv::meanStdDev(image, mean, deviation);
      EXPECT_GT(deviation[0], 25.0) << name << " frame " << i;
    }
  }
}

TEST(SceneSequenceTest, ImageNoiseIsSeededPerFrame) {
  SequenceOptions options = smallStereo(6);
  options.duration = 1.0;
  options.imageNoise = 2.0;
  const SyntheticSequence noisy(options);
  options.imageNoise = 0.0;
  const SyntheticSequence clean(options);
  // At rest the clean frames are equal and the noisy ones differ by noise only.
  const SyntheticFrameSet a = noisy.frameSet(2), b = noisy.frameSet(7);
  EXPECT_EQ(
      cv::norm(clean.frameSet(2).frames[0].image, clean.frameSet(7).frames[0].image, cv::NORM_INF),
      0.0);
  for (int k = 0; k < 2; ++k) {
    cv::Mat difference;
    a.frames[k].image.convertTo(difference, CV_32F);
    difference -= cv::Mat_<float>(b.frames[k].image);
    cv::Scalar mean, deviation;
    cv::meanStdDev(difference, mean, deviation);
    EXPECT_NEAR(deviation[0], std::sqrt(2.0) * 2.0, 0.2);
    EXPECT_NEAR(mean[0], 0.0, 0.05);
  }
  // Independent between the cameras, and the same when a frame is made again.
  EXPECT_GT(cv::norm(a.frames[0].image - clean.frameSet(2).frames[0].image,
                     a.frames[1].image - clean.frameSet(2).frames[1].image, cv::NORM_INF),
            0.0);
  EXPECT_EQ(cv::norm(noisy.frameSet(2).frames[1].image, a.frames[1].image, cv::NORM_INF), 0.0);
  options.imageNoise = -1.0;
  EXPECT_THROW(SyntheticSequence bad(options), std::invalid_argument);
}

// A frame whose camera pose is that of the camera's latest view reuses its
// rendering: the images, depth and noise are those of a frame made alone, at
// rest and, after a view at rest was kept, in motion.
TEST(SceneSequenceTest, AKeptViewGivesTheFramesMadeAlone) {
  SequenceOptions options = smallStereo(6);
  options.imageNoise = 2.0;
  const SyntheticSequence kept(options), alone(options);
  // Frames 3 and 4 lie in the rest at the start, so frame 4 is made from
  // frame 3's kept view; without that this case would not reach the reuse.
  const std::vector<TrajectoryState> truth = kept.frameTruth();
  ASSERT_EQ(truth[3].imuToWorldMatrix(), truth[4].imuToWorldMatrix());
  ASSERT_NE(truth[4].imuToWorldMatrix(), truth[28].imuToWorldMatrix());
  kept.frameSet(3);
  for (int index : {4, 28}) {
    SCOPED_TRACE(index);
    const SyntheticFrameSet a = kept.frameSet(index), b = alone.frameSet(index);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(cv::norm(a.frames[k].image, b.frames[k].image, cv::NORM_INF), 0.0);
      EXPECT_EQ(cv::norm(a.frames[k].depth, b.frames[k].depth, cv::NORM_INF), 0.0);
    }
  }
  // The kept view is not changed by what is done to a frame made from it.
  kept.frameSet(27).frames[0].image.setTo(0);
  EXPECT_EQ(
      cv::norm(kept.frameSet(27).frames[0].image, alone.frameSet(27).frames[0].image, cv::NORM_INF),
      0.0);
}

}  // namespace
}  // namespace testing_support
