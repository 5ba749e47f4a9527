#ifndef ORVANDEL_SLAM_RECOGNITION_RECOGNITION_TEST_HELPERS_H_
#define ORVANDEL_SLAM_RECOGNITION_RECOGNITION_TEST_HELPERS_H_

// For the recognition tests and benchmarks: maps whose key frames come from
// rendered motion (ORB key points of the rendered images, map points at the
// scene points they show), and small synthetic maps with known geometry and
// random descriptors.

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "parameters/parameters.h"
#include "slam/features/descriptors.h"
#include "slam/features/features_test_helpers.h"
#include "slam/map/map.h"
#include "slam/recognition/re_recognition.h"
#include "testing/scene_sequence.h"

namespace recognition_test {

// The angle (degrees) and distance (metres) between two transforms.
inline double angleDegrees(const util::SE3 &a, const util::SE3 &b) {
  return a.orientation.normalized().angularDistance(b.orientation.normalized()) * 180.0 / M_PI;
}
inline double distance(const util::SE3 &a, const util::SE3 &b) {
  return (a.position - b.position).norm();
}

// A pose turned by `degrees` about the vertical and moved by `shift`, on
// the left: what odometry drift does to a map pose.
inline util::SE3 drifted(const util::SE3 &pose, double degrees, const Eigen::Vector3d &shift) {
  const util::SE3 drift(shift, Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0,
                                                                    Eigen::Vector3d::UnitZ())));
  return drift * pose;
}

// A descriptor of random bits, and a copy of one with `count` bits flipped
// (distinct bits).
inline slam::DescriptorObservationImpl<32> randomDescriptor(std::mt19937 &random) {
  slam::DescriptorObservationImpl<32> descriptor;
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto &b : descriptor.bytes) b = std::uint8_t(byte(random));
  return descriptor;
}
inline slam::DescriptorObservationImpl<32> withFlippedBits(
    const slam::DescriptorObservationImpl<32> &descriptor, int count, std::mt19937 &random) {
  slam::DescriptorObservationImpl<32> copy = descriptor;
  std::vector<int> bits(256);
  for (int i = 0; i < 256; ++i) bits[std::size_t(i)] = i;
  std::shuffle(bits.begin(), bits.end(), random);
  for (int i = 0; i < count; ++i) copy.bytes[bits[i] / 8] ^= std::uint8_t(1u << (bits[i] % 8));
  return copy;
}

// `count` world points that the camera at `cameraToWorld` sees at random
// pixels (20 px from the border) and random depths in [near, far] m.
inline std::vector<Eigen::Vector3d> pointsInView(const tracker::Camera &camera,
                                                 const util::SE3 &cameraToWorld, int count,
                                                 std::mt19937 &random, double near = 2.0,
                                                 double far = 6.0) {
  std::uniform_real_distribution<double> u(20.0, 752.0 - 20.0), v(20.0, 480.0 - 20.0),
      depth(near, far);
  std::vector<Eigen::Vector3d> points;
  while (int(points.size()) < count) {
    Eigen::Vector3d ray;
    if (!camera.pixelToRay(Eigen::Vector2d(u(random), v(random)), ray)) continue;
    points.push_back(cameraToWorld * Eigen::Vector3d(ray / ray.z() * depth(random)));
  }
  return points;
}

// One key frame of rendered motion: the first camera's view at a frame of
// the sequence, with its ORB key points.
struct RenderedKeyFrame {
  int frameIndex = 0;
  double time = 0.0;
  Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
  cv::Mat depth;
  std::vector<slam::MultiLevelKeyPoint> keyPoints;

  util::SE3 truth() const { return util::SE3::fromMatrix(cameraToWorld); }
};

// A sequence of rendered EuRoC motion (mono, with depth images) seen as key
// frames every `interval` seconds after the rest at its start; key frames
// are rendered when first asked for and kept.
class RenderedKeyFrames {
 public:
  RenderedKeyFrames(const std::string &euroc, double startTime, double duration, double interval,
                    const odometry::Parameters &parameters)
      : options_(makeOptions(euroc, startTime, duration)),
        sequence_(options_),
        descriptors_(slam::Descriptors::create(parameters.slam)),
        detector_(descriptors_->createDetector(752, 480, parameters.tracker)) {
    const int step = std::max(1, int(std::lround(interval * options_.frameRate)));
    // The first 3 s are the rest and the ramp into the motion.
    for (int i = int(3.0 * options_.frameRate); i < sequence_.frameCount(); i += step) {
      frames_.push_back(i);
    }
  }

  int count() const { return int(frames_.size()); }
  const testing_support::SyntheticSequence &sequence() const { return sequence_; }
  const tracker::Camera &camera() const { return *sequence_.rig().cameras[0].camera; }

  // Camera-to-world pose and time without rendering.
  Eigen::Matrix4d pose(int k) const {
    return sequence_.trajectory()
        .at(sequence_.frameTime(frames_.at(std::size_t(k))))
        .cameraToWorld(sequence_.rig().cameras[0].imuToCamera);
  }
  double time(int k) const { return sequence_.frameTime(frames_.at(std::size_t(k))); }

  const RenderedKeyFrame &keyFrame(int k) {
    auto found = rendered_.find(k);
    if (found != rendered_.end()) return found->second;
    RenderedKeyFrame &keyFrame = rendered_[k];
    keyFrame.frameIndex = frames_.at(std::size_t(k));
    const testing_support::SyntheticFrameSet frameSet = sequence_.frameSet(keyFrame.frameIndex);
    keyFrame.time = frameSet.time;
    keyFrame.cameraToWorld = frameSet.frames[0].cameraToWorld;
    keyFrame.depth = frameSet.frames[0].depth;
    detector_->detect(frameSet.frames[0].image, keyFrame.keyPoints);
    return keyFrame;
  }

 private:
  static testing_support::SequenceOptions makeOptions(const std::string &euroc, double startTime,
                                                      double duration) {
    testing_support::SequenceOptions options =
        testing_support::eurocSequenceOptions(euroc, startTime, duration, false);
    options.render.depth = true;
    options.render.threads = 2;
    return options;
  }

  testing_support::SequenceOptions options_;
  testing_support::SyntheticSequence sequence_;
  std::unique_ptr<slam::Descriptors> descriptors_;
  std::unique_ptr<slam::Descriptors::Detector> detector_;
  std::vector<int> frames_;
  std::map<int, RenderedKeyFrame> rendered_;
};

// Adds key frame `id` at `mapPose` (committed, or staged with staged map
// points) with one map point per key point that shows a scene point (not
// on the edge of a nearer surface), observed through camera 0 with its
// depth, the key point's descriptors, and a position measured through the
// map pose from the depth with `depthNoise` relative error. Map-point ids
// are the key points' indices plus `firstId`. Returns the map-point ids;
// `scenePoints`, when given, receives their true positions.
inline std::vector<std::int32_t> addRenderedKeyFrame(
    slam::Map &map, const testing_support::Scene &scene, const tracker::Camera &camera,
    const RenderedKeyFrame &view, std::int32_t id, double time, const util::SE3 &mapPose,
    std::int32_t firstId, bool staged, double depthNoise, std::mt19937 &random,
    std::vector<Eigen::Vector3d> *scenePoints = nullptr) {
  if (scenePoints) scenePoints->clear();
  slam::KeyFrame &keyFrame = staged ? *map.beginKeyFrame(id) : map.addKeyFrame(id);
  keyFrame.time = time;
  keyFrame.mapPose = mapPose;
  keyFrame.odometryPose = mapPose;
  std::normal_distribution<double> noise(0.0, depthNoise);
  const util::SE3 worldToCamera = view.truth().inverse();
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < view.keyPoints.size(); ++i) {
    const slam::MultiLevelKeyPoint &keyPoint = view.keyPoints[i];
    const float scale = std::pow(1.2f, float(keyPoint.descriptors[0].level));
    Eigen::Vector3d point;
    if (slam_test::depthJumps(view.depth, keyPoint.position, 16.0f * scale) ||
        !slam_test::scenePoint(scene, camera, view.cameraToWorld, keyPoint.position.cast<double>(),
                               point)) {
      continue;
    }
    const Eigen::Vector3d inCamera = (worldToCamera * point) * (1.0 + noise(random));
    const double depth = inCamera.norm();
    const std::int32_t pointId = firstId + std::int32_t(i);
    (staged ? map.addNewMapPoint(pointId) : map.addMapPoint(pointId)).position = mapPose * inCamera;
    slam::MapPointObservation &observation = map.addObservation(id, pointId);
    Eigen::Vector2d normalised;
    tracker::Camera::pixelToNormalized(camera, keyPoint.position.cast<double>(), normalised);
    observation.keyPoints.push_back({0, float(normalised.x()), float(normalised.y())});
    observation.depth = float(depth);
    const Eigen::Vector3f direction = (mapPose.orientation * inCamera.normalized()).cast<float>();
    for (const auto &entry : keyPoint.descriptors) {
      slam::DescriptorObservationImpl<32> descriptor;
      descriptor.bytes = entry.descriptor;
      descriptor.direction = {direction.x(), direction.y(), direction.z()};
      descriptor.logDistance =
          float(std::log(depth / camera.getFocalLength() * std::pow(1.2, double(entry.level))));
      map.addDescriptor(pointId, descriptor, 32);
    }
    ids.push_back(pointId);
    if (scenePoints) scenePoints->push_back(point);
  }
  return ids;
}

// The map's camera 0 for the rig's first camera, as key-frame creation
// makes it.
inline void addFirstCamera(slam::Map &map, const testing_support::CameraRig &rig,
                           const odometry::SlamParameters &parameters) {
  slam::Camera &camera = map.addCamera(0);
  camera.model = slam::Camera::Model::fromTrackerCamera(parameters, rig.cameras[0].camera);
}

// What re-recognition answered for one key frame of a sequence, with the
// truth beside it.
struct RecognitionStep {
  int keyFrame = 0;
  double time = 0.0;
  bool recognised = false;
  int matchedKeyFrame = -1;
  double matchedTime = 0.0;
  // Of the recognised pose, against the truth carried into the frame of
  // the recognised key frame's map (its drift).
  double positionError = 0.0;
  double angleError = 0.0;
  std::size_t matchCount = 0;
  // Of the verified matches, those joining two map points made from scene
  // points within 10 cm of each other.
  double correctMatchFraction = 0.0;
  // The most of this key frame's scene points that one key frame at least
  // `loopCandidateMinAge` older saw: in its image, not hidden, from within
  // 60 degrees of this key frame's view of them.
  int mostSharedPoints = 0;
};

// Odometry drift of a map made along a sequence: none before `start`
// seconds, then a slow turn about the vertical and a slow shift.
inline util::SE3 driftAt(double time, double start) {
  const double t = std::max(0.0, time - start);
  return drifted(util::SE3(), 0.1 * t, Eigen::Vector3d(0.01, -0.005, 0.001) * t);
}

// Runs the key frames of a sequence through re-recognition as the mapping
// step does: each is staged with its map points at its drifted pose,
// searched for among the map's old key frames, then committed. With
// `countShared`, each step's `mostSharedPoints` is measured.
inline std::vector<RecognitionStep> recognizeAlongSequence(RenderedKeyFrames &frames,
                                                           const odometry::Parameters &parameters,
                                                           double driftStart,
                                                           bool countShared = true) {
  auto map = slam::Map::create();
  addFirstCamera(*map, frames.sequence().rig(), parameters.slam);
  auto reRecognition = slam::ReRecognition::create(parameters, nullptr);
  slam::ReRecognition::Result result;
  std::mt19937 random(7);
  std::map<std::int32_t, Eigen::Vector3d> truthOf;
  std::vector<std::vector<Eigen::Vector3d>> keyFramePoints;
  std::vector<RecognitionStep> steps;
  const testing_support::Scene &scene = frames.sequence().scene();
  const double minAge = parameters.slam.loopCandidateMinAge;
  for (int k = 0; k < frames.count(); ++k) {
    const RenderedKeyFrame &view = frames.keyFrame(k);
    keyFramePoints.emplace_back();
    const std::vector<std::int32_t> ids =
        addRenderedKeyFrame(*map, scene, frames.camera(), view, k, view.time,
                            driftAt(view.time, driftStart) * view.truth(), 10000 * k, true, 0.01,
                            random, &keyFramePoints.back());
    for (std::size_t i = 0; i < ids.size(); ++i) truthOf[ids[i]] = keyFramePoints.back()[i];

    RecognitionStep step;
    step.keyFrame = k;
    step.time = view.time;
    step.recognised = reRecognition->matchMapPointsOutsideLocalMap(
        *map, *map->stagingKeyFrame(), map->camera(0), false, true, result);
    if (result.matchedKeyFrame != nullptr) {
      step.matchedKeyFrame = result.matchedKeyFrame->id;
      step.matchedTime = result.matchedKeyFrame->time;
      const util::SE3 expected = driftAt(step.matchedTime, driftStart) * view.truth();
      step.positionError = distance(result.pose, expected);
      step.angleError = angleDegrees(result.pose, expected);
      step.matchCount = result.matches.size();
      int correct = 0;
      for (const cv::DMatch &match : result.matches) {
        if ((truthOf.at(match.queryIdx) - truthOf.at(match.trainIdx)).norm() < 0.1) ++correct;
      }
      step.correctMatchFraction = double(correct) / double(result.matches.size());
    }
    const Eigen::Vector3d centre = view.cameraToWorld.block<3, 1>(0, 3);
    for (int j = 0; countShared && j < k && view.time - frames.time(j) >= minAge; ++j) {
      const Eigen::Matrix4d old = frames.keyFrame(j).cameraToWorld;
      const Eigen::Vector3d oldCentre = old.block<3, 1>(0, 3);
      int shared = 0;
      for (const Eigen::Vector3d &point : keyFramePoints.back()) {
        Eigen::Vector2d pixel;
        if ((point - centre).normalized().dot((point - oldCentre).normalized()) > 0.5 &&
            slam_test::seesPoint(scene, frames.camera(), old, point, pixel)) {
          ++shared;
        }
      }
      step.mostSharedPoints = std::max(step.mostSharedPoints, shared);
    }
    steps.push_back(step);
    map->commitKeyFrame();
  }
  return steps;
}

inline std::ostream &operator<<(std::ostream &out, const RecognitionStep &step) {
  return out << "key frame " << step.keyFrame << " at " << step.time << " s: recognised "
             << step.recognised << " (key frame " << step.matchedKeyFrame << " at "
             << step.matchedTime << " s, " << step.matchCount << " matches, "
             << step.correctMatchFraction << " correct, error " << step.positionError << " m "
             << step.angleError << " deg), most points shared with an old key frame "
             << step.mostSharedPoints;
}

}  // namespace recognition_test

#endif  // ORVANDEL_SLAM_RECOGNITION_RECOGNITION_TEST_HELPERS_H_
