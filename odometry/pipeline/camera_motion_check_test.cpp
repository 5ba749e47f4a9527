#include "odometry/pipeline/camera_motion_check.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/camera/camera.h"
#include "tracker/image/image_pyramid.h"
#include "util/bitmap.h"

namespace odometry {
namespace {

// Two rendered frames of a hand-held run in a room, the features of the
// first with their true world points (from its depth), and the IMU's true
// pose at the second.
class CameraMotionCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::SequenceOptions options;
    options.duration = 5.0;
    options.frameRate = 20.0;
    options.stereo = false;
    options.rig.width = 376;
    options.rig.height = 240;
    options.render.depth = true;
    options.render.threads = 2;
    sequence_ = new testing_support::SyntheticSequence(options);
  }
  static void TearDownTestSuite() { delete sequence_; }

  // The view of frame `index` as a reference: strong corners with the world
  // points the depth image gives them.
  CameraMotionCheck::Reference referenceAt(int index) {
    const testing_support::SyntheticFrameSet set = sequence_->frameSet(index);
    const testing_support::SyntheticFrame &frame = set.frames.at(0);
    const testing_support::RigCamera &rig = sequence_->rig().cameras.at(0);
    CameraMotionCheck::Reference reference;
    reference.view = viewOf(set);
    reference.camera = rig.camera;
    reference.imuToCamera = rig.imuToCamera;
    reference.time = set.time;
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(frame.image, corners, 64, 0.01, 15.0);
    for (const cv::Point2f &c : corners) {
      const float z = frame.depth.at<float>(cvRound(c.y), cvRound(c.x));
      Eigen::Vector3d ray;
      if (!(z > 0.0f) || !rig.camera->pixelToRay(Eigen::Vector2d(c.x, c.y), ray)) continue;
      const Eigen::Vector3d inCamera = ray * (z / ray.z());
      reference.ids.push_back(static_cast<int>(reference.ids.size()));
      reference.pixels.push_back({c.x, c.y});
      reference.worldPoints.push_back((frame.cameraToWorld * inCamera.homogeneous()).head<3>());
    }
    return reference;
  }

  CameraMotionCheck::View viewOf(const testing_support::SyntheticFrameSet &set) {
    CameraMotionCheck::View view;
    view.pyramid = pyramids_->fromMat(set.frames.at(0).image.clone());
    return view;
  }

  static CameraMotionCheck::ImuPose truePose(double t) {
    const testing_support::TrajectoryState state = sequence_->trajectory().at(t);
    CameraMotionCheck::ImuPose pose;
    pose.position = state.position;
    pose.orientation = state.filterQuaternion();
    return pose;
  }

  static testing_support::SyntheticSequence *sequence_;
  Parameters parameters_;
  std::unique_ptr<tracker::ImagePyramid::Factory> pyramids_ =
      tracker::ImagePyramid::Factory::build(parameters_.tracker);
};

testing_support::SyntheticSequence *CameraMotionCheckTest::sequence_ = nullptr;

// The true motion finds the features where it places them; a motion turned
// by a few degrees, or moved by a few decimetres, places them where the
// image does not show them. Each is judged by the same image whichever
// motions are compared beside it.
TEST_F(CameraMotionCheckTest, FindsTheFeaturesWhereTheTrueMotionPlacesThem) {
  const int first = 60, second = 64;  // 0.2 s apart, in full hand-held motion
  const CameraMotionCheck::Reference reference = referenceAt(first);
  ASSERT_GE(reference.pixels.size(), 30u);
  const testing_support::SyntheticFrameSet later = sequence_->frameSet(second);
  const CameraMotionCheck::ImuPose truth = truePose(later.time);
  const auto turned = [&](double angle) {
    CameraMotionCheck::ImuPose pose = truth;
    const Eigen::Quaterniond q(truth.orientation(0), truth.orientation(1), truth.orientation(2),
                               truth.orientation(3));
    const Eigen::Quaterniond r =
        Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY())) * q;
    pose.orientation = Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
    return pose;
  };
  CameraMotionCheck::ImuPose moved = truth;
  moved.position += Eigen::Vector3d(0.3, -0.2, 0.0);
  const CameraMotionCheck::ImuPose poses[] = {truth, turned(0.1), moved};
  CameraMotionCheck check(parameters_.tracker);
  CameraMotionCheck::Support support[3];
  check.compare(reference, viewOf(later), {}, poses, 3, support);
  for (int h = 0; h < 3; ++h) {
    std::printf("motion %d: %d of %d found\n", h, support[h].found, support[h].placed);
  }
  EXPECT_GE(support[0].found, 0.8 * support[0].placed);
  EXPECT_GE(support[0].placed, 0.8 * static_cast<double>(reference.pixels.size()));
  for (int h = 1; h < 3; ++h) EXPECT_LE(support[h].found, 0.2 * support[0].found) << h;
  // Alone, the true motion finds the same.
  CameraMotionCheck::Support alone;
  check.compare(reference, viewOf(later), {}, poses, 1, &alone);
  EXPECT_EQ(alone.found, support[0].found);
}

// Where the image does not show the view (no texture, or another picture)
// the flow finds nothing that leads back, for any motion, the true one too:
// nothing supports a motion and nothing refutes one.
TEST_F(CameraMotionCheckTest, AnImageThatDoesNotShowTheViewShowsNothing) {
  const CameraMotionCheck::Reference reference = referenceAt(60);
  const testing_support::SyntheticFrameSet later = sequence_->frameSet(64);
  const CameraMotionCheck::ImuPose poses[] = {truePose(later.time), truePose(reference.time)};
  const cv::Mat &image = later.frames.at(0).image;
  cv::Mat flipped;
  cv::flip(image, flipped, -1);
  const cv::Mat blank(image.size(), image.type(), cv::Scalar(128));
  for (const cv::Mat &shown : {flipped, blank}) {
    CameraMotionCheck::View view;
    view.pyramid = pyramids_->fromMat(shown.clone());
    CameraMotionCheck check(parameters_.tracker);
    CameraMotionCheck::Support support[2];
    check.compare(reference, view, {}, poses, 2, support);
    for (int h = 0; h < 2; ++h) {
      EXPECT_GT(support[h].placed, 30);
      EXPECT_LE(support[h].found, 0.1 * support[h].placed) << h;
    }
  }
}

// Features the host tracked come without pixels to follow: they are found by
// their track ids, where the host's tracks put them.
TEST_F(CameraMotionCheckTest, HostTracksStandInForTheFlow) {
  const int first = 60, second = 64;
  CameraMotionCheck::Reference reference = referenceAt(first);
  reference.view = CameraMotionCheck::View();
  reference.view.hostTracks = true;
  const testing_support::SyntheticFrameSet later = sequence_->frameSet(second);
  const CameraMotionCheck::ImuPose truth = truePose(later.time);
  // The host's tracks: each reference feature where the truth puts it, but
  // for the last few, which the host lost.
  const testing_support::RigCamera &rig = sequence_->rig().cameras.at(0);
  std::vector<tracker::Feature> features;
  const Eigen::Matrix4d worldToCamera = later.frames.at(0).cameraToWorld.inverse();
  for (std::size_t i = 0; i + 5 < reference.pixels.size(); ++i) {
    Eigen::Vector2d pixel;
    if (!rig.camera->rayToPixel((worldToCamera * reference.worldPoints[i].homogeneous()).head<3>(),
                                pixel)) {
      continue;
    }
    tracker::Feature f;
    f.id = reference.ids[i];
    f.cameras = {{0, -1}};
    f.status = {{tracker::TrackStatus::TRACKED, tracker::TrackStatus::NONE}};
    f.points[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    features.push_back(f);
  }
  CameraMotionCheck::ImuPose moved = truth;
  moved.position += Eigen::Vector3d(0.3, -0.2, 0.0);
  const CameraMotionCheck::ImuPose poses[] = {truth, moved};
  CameraMotionCheck::View view;
  view.hostTracks = true;
  CameraMotionCheck check(parameters_.tracker);
  CameraMotionCheck::Support support[2];
  check.compare(reference, view, features, poses, 2, support);
  EXPECT_GE(support[0].found, 0.9 * static_cast<double>(features.size()));
  EXPECT_LE(support[0].found, static_cast<int>(features.size()));
  EXPECT_LE(support[1].found, 0.2 * support[0].found);
}

}  // namespace
}  // namespace odometry
