#include "slam/features/key_frame_creator.h"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <optional>
#include <vector>

#include "parameters/parameters.h"
#include "slam/features/map_point_creator.h"
#include "slam/map/map.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "util/logging.h"

namespace slam {
namespace {

// A descriptor of the tracker's store, lent to the map for the one copy
// `addDescriptor` makes.
class TrackDescriptorView final : public DescriptorObservation {
 public:
  TrackDescriptorView(const tracker::DescriptorRecord &record, const std::uint8_t *bytes)
      : bytes_(bytes) {
    direction = record.direction;
    scale = record.scale;
    logDistance = record.logDistance;
  }
  const std::uint8_t *descriptor() const override { return bytes_; }

 private:
  const std::uint8_t *bytes_;
};

std::array<float, 3> unitDirection(const Eigen::Vector3d &from, const Eigen::Vector3d &to) {
  Eigen::Vector3f d = (to - from).cast<float>();
  const float length = d.norm();
  if (length > 0.0f) d /= length;
  return {d.x(), d.y(), d.z()};
}

class KeyFrameCreatorImpl : public KeyFrameCreator {
 public:
  KeyFrameCreatorImpl(std::int32_t *nextMapPointId, const tracker::FrameSet &firstFrameSet,
                      const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
      : parameters_(parameters.slam),
        nextMapPointId_(nextMapPointId),
        mapPointCreator_(
            MapPointCreator::create(nextMapPointId, firstFrameSet, parameters, debugPublisher)) {}

  void createKeyFrame(Map &map, const Slam::Input &input, bool unlinked) override {
    const std::vector<Slam::Input::PoseTrailEntry> &trail = input.poseTrail;
    ORVANDEL_CHECK(!trail.empty());
    // The raw odometry pose (camera to odometry world) of the new key frame.
    const util::SE3 odometryPose = util::SE3::fromMatrix(trail[0].pose).inverse();

    KeyFrame &keyFrame = *map.beginKeyFrame(nextKeyFrameId_++);
    keyFrame.frameNumber = input.frameNumber;
    keyFrame.time = trail[0].time;
    keyFrame.previous = nullptr;
    if (parameters_.useAbsolutePosePrior && input.posePrior.valid) {
      *map.addAttachment(keyFrame.id) = KeyFrameAttachment(input.posePrior);
    }
    lastOdometryPose_ = odometryPose;
    keyFrame.odometryPose = correction_ * odometryPose;
    util::SE3 mapPose = correction_ * odometryPose;
    keyFrame.vioPrior = !parameters_.fixedMap;

    const util::SE3 relativeMotion = linkToPrevious(map, input, unlinked, keyFrame, mapPose);
    lastFrameNumber_ = trail[0].frameNumber;

    keyFrame.mapPose = mapPose;
    if (parameters_.mapForce2d) keyFrame.mapPose.position.z() = 0.0;

    input.frameSet->getFramesToTrack(frames_);
    addMissingCameras(map);
    if (!parameters_.useTrackedFeatures) return;

    cameraToMap_.clear();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      cameraToMap_.push_back(mapPose * map.camera(int(i)).pose.inverse());
    }
    usedMapPoints_.clear();
    const tracker::TrackerOutput &output = input.trackerOutput;
    for (std::size_t t = 0; t < output.features.size(); ++t) addTrack(map, keyFrame, output, t);

    mapPointCreator_->createMapPoints(
        map, keyFrame, *input.frameSet, &output.features, map.camera(0),
        static_cast<float>(frames_.at(0)->camera->getFocalLength()), 1, trackToMapPoint_,
        mapPointToTrack_, !unlinked, relativeMotion, false);

    // Tracks whose map point this key frame does not observe lose it.
    for (auto it = trackToMapPoint_.begin(); it != trackToMapPoint_.end();) {
      if (usedMapPoints_.contains(it->second)) {
        ++it;
      } else {
        trackToMapPoint_.erase(it++);
      }
    }
    for (auto it = mapPointToTrack_.begin(); it != mapPointToTrack_.end();) {
      if (usedMapPoints_.contains(it->first)) {
        ++it;
      } else {
        mapPointToTrack_.erase(it++);
      }
    }
  }

  int endStep() override {
    accumulatedMotion_ = util::SE3::identity();
    accumulatedUncertainty_ = {};
    return 0;
  }

  void setNextKeyFrameId(std::int32_t id) override {
    ORVANDEL_CHECK_CODE(id > 0, 109);
    ORVANDEL_CHECK_CODE(id >= nextKeyFrameId_, 110);
    nextKeyFrameId_ = id;
  }

  void updateCorrection(const util::SE3 &optimizedMapPose, bool jump) override {
    // The yaw that turns the odometry pose towards the optimised one.
    const Eigen::Matrix3d yaw = util::projectToYawRotation(
        (optimizedMapPose * lastOdometryPose_.inverse()).toMatrix().topLeftCorner<3, 3>());
    // The odometry pose turned by that yaw (keeping the odometry's roll and
    // pitch) and moved to the optimised position, then as a correction of the
    // odometry pose.
    Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
    turned.topLeftCorner<3, 3>() = yaw * lastOdometryPose_.toMatrix().topLeftCorner<3, 3>();
    turned.block<3, 1>(0, 3) = optimizedMapPose.position;
    Eigen::Matrix4d correction = turned * lastOdometryPose_.inverse().toMatrix();
    if (!jump) {
      correction =
          blendTransforms(correction_.toMatrix(), correction, parameters_.mapAlignmentSmoothing);
    }
    correction_ = util::SE3::fromMatrix(correction);
  }

  bool debugMatchFlag(std::int32_t mapPointId) const override {
    return mapPointCreator_->debugMatchFlag(mapPointId);
  }

  std::int32_t trackOfMapPoint(std::int32_t mapPointId) const override {
    const auto found = mapPointToTrack_.find(mapPointId);
    return found == mapPointToTrack_.end() ? -1 : found->second;
  }

 private:
  // Chains the key frame to the newest committed one (unless `unlinked`)
  // with the odometry motion since the previous key frame, which becomes its
  // map pose there, and its odometry constraint. Returns that motion (the
  // identity when it is unknown).
  util::SE3 linkToPrevious(Map &map, const Slam::Input &input, bool unlinked, KeyFrame &keyFrame,
                           util::SE3 &mapPose) {
    if (map.keyFrameCount() == 0) return util::SE3::identity();
    KeyFrame *previous = nullptr;
    if (!unlinked) {
      previous = &*map.keyFramesReversed().begin();
      keyFrame.previous = previous;
    }
    // The first key frame of a session that loaded a map: the map's key
    // frames were not made from this odometry, so there is no motion since
    // one of them to find.
    if (lastFrameNumber_ < 0) return util::SE3::identity();
    const std::vector<Slam::Input::PoseTrailEntry> &trail = input.poseTrail;
    std::size_t g = 0;
    while (g < trail.size() && trail[g].frameNumber != lastFrameNumber_) ++g;
    if (g == trail.size()) {
      util::warn("missing key frame in pose trail, skipping VIO constraint\n");
      return util::SE3::identity();
    }
    // Motion from the previous key frame's camera to this one's.
    const util::SE3 motion =
        util::SE3::fromMatrix(Eigen::Matrix4d(trail[0].pose * trail[g].pose.inverse()));
    const util::SE3 relative = motion * accumulatedMotion_;
    Uncertainty sums = {};
    for (std::size_t e = 0; e < std::max<std::size_t>(g, 1); ++e) {
      for (std::size_t k = 0; k < sums.size(); ++k) {
        sums[k] += static_cast<float>(trail[e].uncertainty[k]);
      }
    }
    if (previous) mapPose = previous->mapPose * relative.inverse();
    accumulatedUncertainty_ = sums;
    accumulatedMotion_ = relative;
    if (previous) map.addVioConstraint(previous->id, keyFrame.id) = VioConstraint(relative, sums);
    return motion;
  }

  // Every frame to track gets a map camera (when it has none yet) wrapping
  // its camera, placed by the frames' IMU-to-camera transforms.
  void addMissingCameras(Map &map) {
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      if (map.hasCamera(int(i))) continue;
      Camera &camera = map.addCamera(int(i));
      camera.model = Camera::Model::fromTrackerCamera(parameters_, frames_[i]->camera);
      camera.pose = util::SE3::fromMatrix(
          Eigen::Matrix4d(frames_[i]->getImuToCamera() * frames_[0]->getImuToCamera().inverse()));
    }
  }

  // The key frame's observation of track t, on its existing map point or on a
  // new staged one placed by the track's depth.
  void addTrack(Map &map, KeyFrame &keyFrame, const tracker::TrackerOutput &output, std::size_t t) {
    const tracker::Feature &track = output.features[t];
    if (!tracker::isTracked(track.status[0])) return;
    MapPointObservation observation;
    observation.depth = track.depth;
    std::optional<Eigen::Vector3d> position;
    const int sides = parameters_.useStereoSecondObservations ? 2 : 1;
    for (int s = 0; s < sides; ++s) {
      if (!tracker::isTracked(track.status[s])) continue;
      const int c = track.cameras[s];
      const Camera &camera = map.camera(c);
      const tracker::Frame &frame = *frames_.at(c);
      const Eigen::Vector2f pixel(track.points[s].x, track.points[s].y);
      Eigen::Vector2f measurement;
      if (camera.model->pixelToMeasurement(pixel, measurement)) {
        observation.keyPoints.push_back({c, measurement.x(), measurement.y()});
      }
      Eigen::Vector3d ray;
      if (s == 0 && track.depth > 0.0f && frame.camera->pixelToRay(pixel.cast<double>(), ray)) {
        position = cameraToMap_.at(c) * (double(track.depth) * ray);
      }
    }
    if (tracker::isTracked(track.status[0]) && tracker::isTracked(track.status[1]) &&
        track.depth > 0.0f) {
      observation.useDepth = !parameters_.useStereoSecondObservations;
    }

    // The track's map point: the one it already has while that is in the map,
    // else a new id (taken even when no point is made).
    std::int32_t p = -1;
    const auto associated = trackToMapPoint_.find(track.id);
    if (associated != trackToMapPoint_.end()) {
      if (map.hasMapPoint(associated->second, false)) {
        p = associated->second;
      } else {
        mapPointToTrack_.erase(associated->second);
      }
    }
    if (p < 0) p = (*nextMapPointId_)++;
    // One observation per map point and key frame.
    if (!usedMapPoints_.insert(p).second) return;
    if (!map.hasMapPoint(p, false)) {
      if (!position) return;
      map.addNewMapPoint(p).position = *position;
      trackToMapPoint_[track.id] = p;
      mapPointToTrack_[p] = track.id;
    }
    observation.mapPoint = p;
    map.addObservation(keyFrame.id, p) = observation;
    addTrackDescriptors(map, output, t, p);
  }

  // The tracker's descriptors of the track's observations, as seen from the
  // observing camera. The store indexes its entries per track and per camera
  // side.
  void addTrackDescriptors(Map &map, const tracker::TrackerOutput &output, std::size_t t,
                           std::int32_t p) {
    if (output.featureDescriptors.size() != output.features.size()) return;
    const tracker::Feature &track = output.features[t];
    const std::size_t size = output.descriptorSize;
    for (int s = 0; s < 2; ++s) {
      const tracker::DescriptorSlot &slot = output.featureDescriptors[t][s];
      if (!tracker::isTracked(track.status[s]) || !slot.present) continue;
      ORVANDEL_CHECK(slot.index < output.descriptorRecords.size() &&
                     (slot.index + 1) * size <= output.descriptorData.size());
      TrackDescriptorView view(output.descriptorRecords[slot.index],
                               output.descriptorData.data() + slot.index * size);
      const int c = track.cameras[s];
      const Eigen::Vector3d &centre = cameraToMap_.at(c).position;
      const Eigen::Vector3d &point = map.mapPoint(p, true).position;
      view.direction = unitDirection(centre, point);
      view.logDistance = static_cast<float>(std::log(
          (point - centre).norm() / (frames_.at(c)->camera->getFocalLength() * view.scale)));
      map.addDescriptor(p, view, size);
    }
  }

  const odometry::SlamParameters &parameters_;
  std::int32_t *nextMapPointId_;
  std::int32_t nextKeyFrameId_ = 1;
  std::unique_ptr<MapPointCreator> mapPointCreator_;
  std::int32_t lastFrameNumber_ = -1;
  util::SE3 accumulatedMotion_;
  Uncertainty accumulatedUncertainty_ = {};
  util::SE3 correction_;
  util::SE3 lastOdometryPose_;
  MapPointCreator::IdTable trackToMapPoint_;
  MapPointCreator::IdTable mapPointToTrack_;
  absl::flat_hash_set<std::int32_t> usedMapPoints_;
  std::vector<tracker::Frame *> frames_;
  std::vector<util::SE3> cameraToMap_;
};

}  // namespace

Eigen::Matrix4d blendTransforms(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b, double w) {
  const Eigen::Quaterniond qa = util::SE3::fromMatrix(a).orientation;
  const Eigen::Quaterniond qb = util::SE3::fromMatrix(b).orientation;
  const double d = qa.coeffs().dot(qb.coeffs());
  double wa = 1.0 - w, wb = w;
  if (std::abs(d) < 0.9999999999999998) {
    const double theta = std::acos(std::abs(d));
    wa = std::sin((1.0 - w) * theta) / std::sin(theta);
    wb = std::sin(w * theta) / std::sin(theta);
  }
  if (d < 0.0) wb = -wb;
  util::SE3 blended;
  blended.orientation.coeffs() = wa * qa.coeffs() + wb * qb.coeffs();
  Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
  // The unit-quaternion formula on the blend as it is (its norm is 1 up to
  // rounding).
  result.topLeftCorner<3, 3>() = blended.rotationMatrix();
  result.block<3, 1>(0, 3) = (1.0 - w) * a.block<3, 1>(0, 3) + w * b.block<3, 1>(0, 3);
  return result;
}

std::unique_ptr<KeyFrameCreator> KeyFrameCreator::create(std::int32_t *nextMapPointId,
                                                         const tracker::FrameSet &firstFrameSet,
                                                         const odometry::Parameters &parameters,
                                                         DebugPublisher *debugPublisher) {
  return std::make_unique<KeyFrameCreatorImpl>(nextMapPointId, firstFrameSet, parameters,
                                               debugPublisher);
}

}  // namespace slam
