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

}  // namespace
}  // namespace testing_support
