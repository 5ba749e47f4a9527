/*
 * Creates map points for each key frame from ORB key points detected on the first camera's gray
 * image, then relinks fresh points to existing local-map points. createMapPoints either
 * triangulates monocularly by matching against the previous key frame's key points under a
 * relative pose, or triangulates stereo pairs and optionally matches the key points outside the
 * stereo overlap by reprojection. Tracked features near a detected key point also take that key
 * point's descriptors. Detected key points carry over between calls in previous_, so key frames
 * must arrive in order. The scratch vectors are members that are reused on every call.
 */
#include "slam/features/map_point_creator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "parameters/parameters.h"
#include "slam/features/descriptors.h"
#include "slam/features/reprojection_search.h"
#include "slam/features/triangulator.h"
#include "slam/map/debug_publisher.h"
#include "slam/map/frame_set_access.h"
#include "slam/map/map.h"
#include "slam/map/map_search.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/track.h"
#include "util/logging.h"

namespace slam {
namespace {

// Holds the detector, triangulator and search helpers together with the per-call scratch buffers
// that createMapPoints and searchLocalMapByReprojection share.
class MapPointCreatorImpl : public MapPointCreator {
 public:
  // The detector and triangulator exist only when the first frame set carries no descriptors and
  // orbFeatureCount is nonzero; without them createMapPoints always returns 0.
  MapPointCreatorImpl(std::int32_t *nextMapPointId, const tracker::FrameSet &firstFrameSet,
                      const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
      : useStereo_(parameters.tracker.useStereo),
        parameters_(parameters.slam),
        debugPublisher_(debugPublisher),
        descriptors_(Descriptors::create(parameters.slam)),
        reprojectionSearch_(ReprojectionSearch::create(parameters.slam)),
        mapSearch_(MapSearch::create()) {
    firstFrameSet.getFramesToTrack(frames_);
    ORVANDEL_CHECK(!frames_.empty());
    // The detector is sized from the first frame's image, so later images are assumed to have the
    // same size.
    const int width = frames_[0]->getWidth(), height = frames_[0]->getHeight();
    if (!firstFrameSet.usesDescriptors() && parameters.slam.orbFeatureCount != 0) {
      triangulator_ = Triangulator::create(firstFrameSet, nextMapPointId, parameters);
      detector_ = descriptors_->createDetector(width, height, parameters.tracker);
    }
  }

  // Returns the number of map points the triangulator made, plus any non-overlap matches in the
  // stereo path. Key points detected here move to previous_ at the end, ready for the next key
  // frame's monocular matching.
  std::uint64_t createMapPoints(Map &map, KeyFrame &keyFrame, const tracker::FrameSet &frameSet,
                                const std::vector<tracker::Feature> *features, const Camera &camera,
                                float focalLength, std::int32_t secondCameraId,
                                IdTable &trackToMapPoint, IdTable &mapPointToTrack,
                                bool searchLocalMap, const util::SE3 &relativePose,
                                bool merge) override {
    // An early return leaves previous_ unchanged, so the next monocular match uses older key
    // points.
    if (!detector_ || !triangulator_) return 0;
    const cv::Mat *image = frameGrayImage(frameSet, 0, frames_);
    if (!image) return 0;
    const std::size_t imageCount = frameCount(frameSet, frames_);
    detector_->detect(*image, current_);
    if (wants(DebugPublisher::kCurrentKeyPoints)) {
      publish(DebugPublisher::kCurrentKeyPoints,
              descriptors_->visualizeKeyPoints(image->clone(), current_));
    }
    if (wants(DebugPublisher::kDetectorKeyPoints)) {
      publish(DebugPublisher::kDetectorKeyPoints, detector_->visualizePyramid());
    }

    std::uint64_t made = 0;
    // Monocular path, taken when stereo is off or the frame set has fewer than two images.
    if (!useStereo_ || imageCount < 2) {
      // Monocular key points have no stereo map points, so no stereo ids from an earlier stereo
      // call may linger.
      stereoIds_.clear();
      if (features) {
        // Runs before the swap, because attachTrackDescriptors reads this frame's key points from
        // current_.
        attachTrackDescriptors(map, frameSet, *features, keyFrame, trackToMapPoint, false);
      }
      // A relative pose with a NaN has no meaning; the first key frame has no
      // previous key points.
      if (!previous_.empty() && relativePose.toMatrix().squaredNorm() > 0.0) {
        descriptors_->matchKeyPoints(previous_, current_, matches_);
        made = triangulator_->triangulateMonocular(map, camera, focalLength, matches_, previous_,
                                                   current_, relativePose, keyFrame);
        if (wants(DebugPublisher::kTriangulation)) {
          publish(DebugPublisher::kTriangulation, triangulator_->visualize(*image));
        }
      }
    } else {
      // Fills setAside_ with key points kept out of stereo triangulation and stereoIds_ with a
      // stereo map point id per entry of current_, which attachTrackDescriptors indexes later.
      made =
          triangulator_->triangulateStereo(map, frameSet, camera, map.camera(secondCameraId),
                                           focalLength, current_, setAside_, stereoIds_, keyFrame);
      if (parameters_.matchNonStereoOverlap) {
        made += matchNonStereoOverlapKeyPoints(map, keyFrame, camera, setAside_);
      }
      if (wants(DebugPublisher::kTriangulation)) {
        publish(DebugPublisher::kTriangulation, triangulator_->visualize(*image));
      }
      if (features) {
        // Must follow triangulation, because the merge reads the stereo map point ids this call
        // produced.
        attachTrackDescriptors(map, frameSet, *features, keyFrame, trackToMapPoint, true);
      }
      // The next key frame triangulates from its own stereo pair.
      current_.clear();
    }
    // previous_ now holds this frame's key points (empty after the stereo path); current_ gets the
    // older vector, which the next call passes to detect.
    std::swap(current_, previous_);

    if (searchLocalMap) {
      // With no reference given, the previous key frame's neighbourhood is searched, and points
      // tied to tracks are skipped.
      searchLocalMapByReprojection(map, keyFrame, nullptr, frameSet, mapPointToTrack, camera, true,
                                   merge);
    }
    return made;
  }

  bool debugMatchFlag(std::int32_t mapPointId) const override {
    return reprojectionSearch_->debugMatchFlag(mapPointId);
  }

  // Builds one record per descriptor of each fresh point, searches the candidate points around the
  // reference, then merges or moves observations for each match. Returns how many matches were
  // relinked.
  std::uint64_t searchLocalMapByReprojection(Map &map, KeyFrame &keyFrame,
                                             const KeyFrame *reference,
                                             const tracker::FrameSet &frameSet,
                                             const IdTable &mapPointToTrack, const Camera &camera,
                                             bool skipTracked, bool merge) override {
    // The key frame's fresh map points (seen by it alone), at their pixels.
    records_.clear();
    for (const MapPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
      const std::int32_t id = observation.mapPoint;
      // Points linked to a track are left to the tracker.
      if (skipTracked && mapPointToTrack.contains(id)) continue;
      if (observation.keyPoints.empty()) continue;
      const CameraKeyPoint &keyPoint = observation.keyPoints[0];
      Eigen::Vector2f pixel;
      if (keyPoint.camera != camera.id ||
          !camera.model->measurementToPixel(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel) ||
          map.observerCount(id) >= 2) {
        continue;
      }
      // Several descriptors give several records with the same group id, so one fresh point can
      // appear in several matches.
      for (const DescriptorObservation &descriptor : map.descriptors(id)) {
        records_.push_back({pixel, id, &descriptor});
      }
    }
    if (records_.empty()) return 0;

    if (!reference) reference = keyFrame.previous ? keyFrame.previous : &keyFrame;
    localMapCandidates(map, *reference, true);
    // queryIdx indexes records_ and trainIdx is the local map point id; the filter drops points
    // this key frame already observes, including the fresh ones.
    const std::vector<cv::DMatch> &matches = reprojectionSearch_->searchByReprojection(
        map, keyFrame, camera, candidates_, records_,
        [&](const MapPoint &point) { return !map.hasObservation(keyFrame.id, point.id); }, true);

    std::uint64_t relinked = 0;
    for (const cv::DMatch &match : matches) {
      const std::int32_t fresh = records_[match.queryIdx].group;
      const std::int32_t local = match.trainIdx;
      // Without merge, the first match moves the key frame's observation away from the fresh
      // point. A second match naming the same fresh point then finds no observation and is
      // skipped.
      if (fresh == local || !map.hasObservation(keyFrame.id, fresh)) continue;
      if (merge) {
        mergeInto(map, fresh, local);
      } else {
        // The key frame now sees the local-map point where it saw the fresh
        // one; the fresh point, seen by nothing else, goes.
        MapPointObservation moved = map.observation(keyFrame.id, fresh);
        moved.mapPoint = local;
        map.addObservation(keyFrame.id, local) = moved;
        map.removeObservation(keyFrame.id, fresh);
      }
      ++relinked;
    }

    if (debugPublisher_ && frameGrayImage(frameSet, 0, frames_) &&
        wants(DebugPublisher::kReprojectionSearch)) {
      publish(DebugPublisher::kReprojectionSearch,
              reprojectionSearch_->visualize(*frameGrayImage(frameSet, 0, frames_)));
    }
    return relinked;
  }

 private:
  // Null-safe; publish dereferences debugPublisher_ and is only called after this returns true.
  bool wants(int channel) const { return debugPublisher_ && debugPublisher_->wants(channel); }
  void publish(int channel, const cv::Mat &image) const {
    if (!image.empty()) debugPublisher_->publishImage(channel, image);
  }

  // The map points seen by the key frames that share map points with
  // `reference`, into candidates_.
  void localMapCandidates(const Map &map, const KeyFrame &reference, bool includeOwn) {
    // Candidates are rebuilt on every search, so they reflect the map as it is after earlier
    // merges.
    candidates_.clear();
    mapSearch_->findSecondNeighborMapPoints(
        map, reference, [&](std::int32_t id) { candidates_.push_back(id); }, includeOwn, 1);
  }

  // The fresh map point takes the local-map point's position and observers;
  // the local-map point goes with its descriptors.
  void mergeInto(Map &map, std::int32_t fresh, std::int32_t local) {
    map.mapPoint(fresh, true).position = map.mapPoint(local, true).position;
    const Map::IdRange observers = map.sortedObservers(local);
    // The observer ids are copied first, because the loop adds observations to the map while they
    // are read.
    localObservers_.assign(observers.begin(), observers.end());
    for (std::int32_t observer : localObservers_) {
      MapPointObservation copied = map.observation(observer, local);
      copied.mapPoint = fresh;
      map.addObservation(observer, fresh) = copied;
    }
    // Removed only after its position and observations have been copied onto the fresh point.
    map.removeMapPoint(local, true);
  }

  // Gives the tracked map points the descriptors of the nearest unused
  // full-resolution ORB key point within `trackedFeatureOrbRadius` of their
  // track's first-camera pixel. Without merge the descriptors are added, seen
  // from the key frame at the map point's distance; with merge (after stereo
  // triangulation) the key point's stereo map point hands its descriptors
  // over and goes.
  std::size_t attachTrackDescriptors(Map &map, const tracker::FrameSet &frameSet,
                                     const std::vector<tracker::Feature> &features,
                                     const KeyFrame &keyFrame, const IdTable &trackToMapPoint,
                                     bool merge) {
    // A negative radius disables attaching.
    if (parameters_.trackedFeatureOrbRadius < 0.0f) return 0;
    const float radiusSquared =
        parameters_.trackedFeatureOrbRadius * parameters_.trackedFeatureOrbRadius;
    // Marks key points already given to a feature, so no key point is attached to two map points.
    used_.assign(current_.size(), 0);
    const double focalLength = frameCamera(frameSet, 0, frames_)->getFocalLength();
    std::size_t attached = 0;
    for (const tracker::Feature &feature : features) {
      // The negated test also rejects a NaN depth; only features whose first view is camera 0 are
      // used.
      if (!(feature.depth > 0.0f) || feature.cameras[0] != 0) continue;
      const auto associated = trackToMapPoint.find(feature.id);
      if (associated == trackToMapPoint.end()) continue;
      const std::int32_t m = associated->second;
      MapPointObservation *observation = map.findObservation(keyFrame.id, m);
      if (!observation) continue;

      const Eigen::Vector2f pixel(feature.points[0].x, feature.points[0].y);
      float best = std::numeric_limits<float>::infinity();
      std::size_t nearest = current_.size();
      for (std::size_t k = 0; k < current_.size(); ++k) {
        // Only full-resolution (level 0) key points are candidates.
        if (used_[k] || current_[k].descriptors[0].level != 0) continue;
        const float squared = (current_[k].position - pixel).squaredNorm();
        if (squared < best) {
          best = squared;
          nearest = k;
        }
      }
      // A strict bound: with a radius of 3, the squared pixel distance must be below 9.
      if (nearest == current_.size() || !(best < radiusSquared)) continue;
      used_[nearest] = 1;
      ++attached;

      if (merge) {
        // at() throws if stereoIds_ is shorter than current_.
        const std::int32_t stereo = std::int32_t(stereoIds_.at(nearest));
        for (const DescriptorObservation &descriptor : map.descriptors(stereo)) {
          map.addDescriptor(m, descriptor, map.descriptorSize());
        }
        map.removeMapPoint(stereo, true);
        continue;
      }
      const Eigen::Vector3d offset = map.mapPoint(m, true).position - keyFrame.mapPose.position;
      const float distance = static_cast<float>(offset.norm());
      // The floor avoids dividing by zero when the point lies at the key frame's position.
      const Eigen::Vector3f direction = offset.cast<float>() / std::max(distance, 1e-6f);
      observation->depth = distance;
      for (const MultiLevelKeyPoint::LevelDescriptor &entry : current_[nearest].descriptors) {
        DescriptorObservationImpl<32> descriptor;
        descriptor.direction = {direction.x(), direction.y(), direction.z()};
        descriptor.scale = 0.0f;
        // For distance 2, focal length 500, pyramid scale 1.2 and level 1: log(2/500*1.2) =
        // log(0.0048) ≈ -5.34.
        descriptor.logDistance = static_cast<float>(std::log(
            distance / focalLength * std::pow(double(parameters_.orbPyramidScale), entry.level)));
        descriptor.bytes = entry.descriptor;
        // The key point's descriptor has 32 bytes: a map whose last entries
        // were wider must not have it read as one of theirs.
        map.addDescriptor(m, descriptor, std::min(map.descriptorSize(), descriptor.bytes.size()));
      }
    }
    return attached;
  }

  // Key points of the first camera outside the stereo overlap, matched by
  // reprojection against the map points around the previous key frame that
  // the key frame does not see yet. Returns the number of matches.
  std::uint64_t matchNonStereoOverlapKeyPoints(Map &map, KeyFrame &keyFrame, const Camera &camera,
                                               const std::vector<MultiLevelKeyPoint> &keyPoints) {
    // The total descriptor count sizes the reservation, so emplace_back never reallocates while
    // records_ holds pointers into searchDescriptors_.
    std::size_t entries = 0;
    for (const MultiLevelKeyPoint &keyPoint : keyPoints) entries += keyPoint.descriptors.size();
    // Reserved in full: the records point into it.
    searchDescriptors_.clear();
    searchDescriptors_.reserve(entries);
    records_.clear();
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
      for (const MultiLevelKeyPoint::LevelDescriptor &entry : keyPoints[i].descriptors) {
        DescriptorObservationImpl<32> &descriptor = searchDescriptors_.emplace_back();
        descriptor.bytes = entry.descriptor;  // no direction, scale or distance
        // The group holds the key point's index in keyPoints, not a map point id.
        records_.push_back({keyPoints[i].position, std::int32_t(i), &descriptor});
      }
    }
    const KeyFrame &reference = keyFrame.previous ? *keyFrame.previous : keyFrame;
    // Unlike the local-map search, the reference key frame's own points are left out here.
    localMapCandidates(map, reference, false);
    const std::vector<cv::DMatch> &matches = reprojectionSearch_->searchByReprojection(
        map, keyFrame, camera, candidates_, records_,
        [&](const MapPoint &point) { return !map.hasObservation(keyFrame.id, point.id); }, true);
    for (const cv::DMatch &match : matches) {
      MapPointObservation &observation = map.addObservation(keyFrame.id, match.trainIdx);
      // These observations come from one camera, so they carry no depth.
      observation.depth = -1.0f;
      observation.useDepth = false;
      Eigen::Vector2f measurement;
      // If the pixel cannot be mapped to a measurement, the observation just added is taken back
      // out.
      if (!camera.model->pixelToMeasurement(records_[match.queryIdx].pixel, measurement)) {
        map.removeObservation(keyFrame.id, match.trainIdx);
        continue;
      }
      observation.keyPoints.push_back({camera.id, measurement.x(), measurement.y()});
    }
    return matches.size();
  }

  const bool useStereo_;
  const odometry::SlamParameters &parameters_;
  DebugPublisher *debugPublisher_;
  std::unique_ptr<Descriptors> descriptors_;
  std::unique_ptr<ReprojectionSearch> reprojectionSearch_;
  std::unique_ptr<Descriptors::Detector> detector_;
  std::unique_ptr<MapSearch> mapSearch_;
  std::unique_ptr<Triangulator> triangulator_;
  // This key frame's key points, kept for the next monocular triangulation; empty after a stereo
  // call.
  std::vector<MultiLevelKeyPoint> previous_;
  FrameBuffer frames_;
  std::vector<std::int32_t> candidates_;
  // Backing storage for the descriptors that records_ points to during non-overlap matching.
  std::vector<DescriptorObservationImpl<32>> searchDescriptors_;
  // Stereo map point id per entry of current_, set by triangulateStereo.
  std::vector<std::uint32_t> stereoIds_;
  std::vector<MultiLevelKeyPoint> current_;
  std::vector<MultiLevelKeyPoint> setAside_;
  // Pixel, group id and descriptor pointer per search entry, shared by both reprojection searches.
  std::vector<KeyPointWithDescriptorObservation> records_;
  std::vector<cv::DMatch> matches_;
  std::vector<std::int32_t> used_;
  std::vector<std::int32_t> localObservers_;
};

}  // namespace

// Returns the only implementation of MapPointCreator defined in this file.
std::unique_ptr<MapPointCreator> MapPointCreator::create(std::int32_t *nextMapPointId,
                                                         const tracker::FrameSet &firstFrameSet,
                                                         const odometry::Parameters &parameters,
                                                         DebugPublisher *debugPublisher) {
  return std::make_unique<MapPointCreatorImpl>(nextMapPointId, firstFrameSet, parameters,
                                               debugPublisher);
}

}  // namespace slam
