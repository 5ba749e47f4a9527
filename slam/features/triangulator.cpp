#include "slam/features/triangulator.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "parameters/parameters.h"
#include "slam/features/two_view_triangulation.h"
#include "slam/map/frame_set_access.h"
#include "slam/map/map.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/depth_frame.h"
#include "tracker/image/image_pyramid.h"
#include "tracker/image/optical_flow.h"
#include "util/bitmap.h"

namespace slam {
namespace {

constexpr int kTracked = static_cast<int>(tracker::TrackStatus::TRACKED);

// The unit viewing ray of an image pixel through the camera's model.
bool pixelRay(const Camera &camera, const Eigen::Vector2f &pixel, Eigen::Vector2f &measurement,
              Eigen::Vector3d &ray) {
  return camera.model->pixelToMeasurement(pixel, measurement) &&
         camera.model->unprojectToRay(measurement, ray);
}

Eigen::Vector2d normalisedPlane(const Eigen::Vector3d &v) { return v.head<2>() / v.z(); }

// v / |v|, or v itself when it has no length.
Eigen::Vector3d unitOrSelf(const Eigen::Vector3d &v) {
  const double norm = v.norm();
  return norm > 0.0 ? Eigen::Vector3d(v / norm) : v;
}

class TriangulatorImpl : public Triangulator {
 public:
  TriangulatorImpl(const tracker::FrameSet &frameSet, std::int32_t *nextMapPointId,
                   const odometry::Parameters &parameters)
      : parameters_(parameters),
        nextMapPointId_(nextMapPointId),
        pyramidFactory_(tracker::ImagePyramid::Factory::build(parameters.tracker)),
        opticalFlow_(tracker::OpticalFlow::build(parameters.tracker)) {
    // Where the second camera's image overlaps the first one's, in the first
    // camera's pixels.
    if (frameSet.hasTrackingFrames()) {
      frameSet.getTrackingFrames(frames_);
    } else {
      frameSet.getImageFrames(frames_);
    }
    std::vector<tracker::OverlappingFramePair> pairs;
    tracker::FrameSet::findOverlappingFramePairs(frames_, pairs);
    for (const tracker::OverlappingFramePair &pair : pairs) {
      if (pair.i == 1 && pair.j == 0) {
        overlap_ = Overlap{pair.x0, pair.y0, pair.x1, pair.y1};
        break;
      }
    }
  }

  std::size_t triangulateMonocular(Map &map, const Camera &camera, float focalLength,
                                   std::vector<cv::DMatch> &matches,
                                   const std::vector<MultiLevelKeyPoint> &previous,
                                   const std::vector<MultiLevelKeyPoint> &current,
                                   const util::SE3 &relativePose, KeyFrame &keyFrame) override {
    const double maxError = squaredMaxError();
    // The previous key frame's camera frame into the current one's.
    const util::SE3 previousToCurrent = camera.pose * relativePose * camera.pose.inverse();
    const Eigen::Matrix4d m = previousToCurrent.toMatrix();
    const Eigen::Matrix3d rotation = m.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = m.block<3, 1>(0, 3);
    const util::SE3 currentToPrevious = previousToCurrent.inverse();

    std::size_t accepted = 0;
    for (const cv::DMatch &match : matches) {
      const MultiLevelKeyPoint &p = previous[match.trainIdx];
      const MultiLevelKeyPoint &q = current[match.queryIdx];
      Eigen::Vector2f measurementP, measurementQ;
      Eigen::Vector3d rayP, rayQ;
      if (!pixelRay(camera, p.position, measurementP, rayP) ||
          !pixelRay(camera, q.position, measurementQ, rayQ)) {
        continue;
      }
      Eigen::Vector3d point;
      if (!triangulateTwoRays(rayQ, rayP, rotation, translation, 0.0, 1e100, point)) continue;
      const Eigen::Vector3d inPrevious = currentToPrevious * point;
      Eigen::Vector2f projected;
      if (!camera.model->projectPoint(point, projected) ||
          !camera.model->projectPoint(inPrevious, projected)) {
        continue;
      }
      const double error =
          std::max((normalisedPlane(rayP) - normalisedPlane(inPrevious)).squaredNorm(),
                   (normalisedPlane(rayQ) - normalisedPlane(point)).squaredNorm());
      if (!(error <= maxError)) continue;

      MapPointObservation &observation =
          createMapPoint(map, keyFrame, camera, point, q, focalLength);
      observation.useDepth = false;
      observation.depth = static_cast<float>(point.norm());
      observation.keyPoints.push_back({camera.id, measurementQ.x(), measurementQ.y()});

      cv::DMatch kept = match;
      kept.distance = static_cast<float>(error);
      matches[accepted++] = kept;
    }
    matches.resize(accepted);
    makeOneToOne(matches);
    return accepted;
  }

  std::size_t triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &first,
                                const Camera &second, float focalLength,
                                std::vector<MultiLevelKeyPoint> &current,
                                std::vector<MultiLevelKeyPoint> &setAside,
                                std::vector<std::uint32_t> &newMapPointIds,
                                KeyFrame &keyFrame) override {
    const double maxError = squaredMaxError();
    // First camera's frame into the second camera's, and back.
    const util::SE3 firstToSecond = second.pose * first.pose.inverse();
    const Eigen::Matrix4d secondInFirst = firstToSecond.inverse().toMatrix();
    const bool depthMode =
        frameHasDepth(frameSet, frames_) && !parameters_.slam.useStereoSecondObservations;
    const std::shared_ptr<tracker::DepthFrame> depth =
        depthMode ? frameDepth(frameSet, frames_) : nullptr;
    const bool predict = parameters_.slam.stereoMatchPrediction;

    setAside.clear();
    newMapPointIds.clear();
    leftPoints_.clear();
    rightPoints_.clear();
    statuses_.clear();
    depths_.clear();
    owners_.clear();
    flowIndices_.clear();
    flowLeft_.clear();
    flowRight_.clear();
    for (std::size_t i = 0; i < current.size(); ++i) {
      const Eigen::Vector2f &position = current[i].position;
      if (parameters_.slam.matchNonStereoOverlap && !depthMode && overlap_ &&
          !overlap_->contains(position)) {
        setAside.push_back(current[i]);
        continue;
      }
      // A key point where the depth image has no reading (a hole, or a
      // stereo depth image that found no disparity there) is followed into
      // the second image like every key point without depth mode; without a
      // second image it makes no point.
      const float reading = depthMode ? depth->getDepth(position.x(), position.y()) : -1.0f;
      const bool byFlow = !(reading > 0.0f);
      Eigen::Vector2f guess = position;
      if (byFlow && predict && !predictSecondPixel(first, second, firstToSecond, position, guess)) {
        continue;
      }
      if (byFlow) {
        flowIndices_.push_back(leftPoints_.size());
        flowLeft_.push_back({position.x(), position.y()});
        if (predict) flowRight_.push_back({guess.x(), guess.y()});
      }
      leftPoints_.push_back({position.x(), position.y()});
      rightPoints_.push_back({guess.x(), guess.y()});
      statuses_.push_back(byFlow ? 0 : kTracked);
      depths_.push_back(byFlow ? -1.0f : reading);
      owners_.push_back(i);
    }
    // Points stay untracked (status 0) when there is no second image.
    trackIntoSecondImage(frameSet);

    const double minDistance = parameters_.odometry.triangulationMinDistance;
    const double maxDistance = parameters_.odometry.triangulationMaxDistance;
    std::size_t accepted = 0;
    for (std::size_t u = 0; u < leftPoints_.size(); ++u) {
      if (statuses_[u] != kTracked) continue;
      const Eigen::Vector2f left(leftPoints_[u].x, leftPoints_[u].y);
      const Eigen::Vector2f right(rightPoints_[u].x, rightPoints_[u].y);
      Eigen::Vector2f leftMeasurement, rightMeasurement;
      Eigen::Vector3d leftRay, rightRay, point;
      if (!pixelRay(first, left, leftMeasurement, leftRay)) continue;
      if (depths_[u] > 0.0f) {
        const double d = depths_[u];
        if (!(d > minDistance && d <= maxDistance)) continue;
        point = d * leftRay;
      } else {
        if (!pixelRay(second, right, rightMeasurement, rightRay)) continue;
        if (!triangulateTwoRays(leftRay, rightRay, secondInFirst.topLeftCorner<3, 3>(),
                                secondInFirst.block<3, 1>(0, 3), minDistance, maxDistance, point)) {
          continue;
        }
        const Eigen::Vector3d inSecond = firstToSecond * point;
        const double error = std::max((unitOrSelf(point) - leftRay).squaredNorm(),
                                      (unitOrSelf(inSecond) - rightRay).squaredNorm());
        if (!(error <= maxError)) continue;
      }

      MultiLevelKeyPoint &keyPoint = current[owners_[u]];
      MapPointObservation &observation =
          createMapPoint(map, keyFrame, first, point, keyPoint, focalLength);
      observation.depth = static_cast<float>(point.norm());
      observation.keyPoints.push_back({first.id, leftMeasurement.x(), leftMeasurement.y()});
      if (!depthMode && parameters_.slam.useStereoSecondObservations) {
        observation.useDepth = false;
        observation.keyPoints.push_back({second.id, rightMeasurement.x(), rightMeasurement.y()});
      } else {
        observation.useDepth = true;
      }
      // Owners only grow, so moving forward never overwrites a key point that
      // is still to be read.
      if (accepted != owners_[u]) current[accepted] = std::move(keyPoint);
      newMapPointIds.push_back(static_cast<std::uint32_t>(observation.mapPoint));
      ++accepted;
    }
    current.resize(accepted);
    return accepted;
  }

  cv::Mat visualize(const cv::Mat &image) override { return image; }

 private:
  struct Overlap {
    float x0, y0, x1, y1;
    bool contains(const Eigen::Vector2f &p) const {
      return x0 <= p.x() && p.x() < x1 && y0 <= p.y() && p.y() < y1;
    }
  };

  double squaredMaxError() const {
    const double e = parameters_.slam.triangulationMaxRayError;
    return e * e;
  }

  // A new map point at `point` (in the frame of `camera` of the key frame),
  // with one descriptor observation per descriptor of the key point and the
  // key frame's observation, which is returned for the caller to fill.
  MapPointObservation &createMapPoint(Map &map, KeyFrame &keyFrame, const Camera &camera,
                                      const Eigen::Vector3d &point,
                                      const MultiLevelKeyPoint &keyPoint, float focalLength) {
    const std::int32_t id = (*nextMapPointId_)++;
    const bool staging = map.stagingKeyFrame() == &keyFrame;
    MapPoint &mapPoint = staging ? map.addNewMapPoint(id) : map.addMapPoint(id);
    mapPoint.position = keyFrame.mapPose * (camera.pose.inverse() * point);

    Eigen::Vector3f direction = (mapPoint.position - keyFrame.mapPose.position).cast<float>();
    const float length = direction.norm();
    if (length > 0.0f) direction /= length;
    const double distance = point.norm();
    for (const MultiLevelKeyPoint::LevelDescriptor &entry : keyPoint.descriptors) {
      DescriptorObservationImpl<32> observation;
      observation.direction = {direction.x(), direction.y(), direction.z()};
      observation.scale = 0.0f;
      observation.logDistance = static_cast<float>(
          std::log(distance / focalLength *
                   std::pow(double(parameters_.slam.orbPyramidScale), entry.level)));
      observation.bytes = entry.descriptor;
      map.addDescriptor(id, observation, 32);
    }
    return map.addObservation(keyFrame.id, id);
  }

  // Sorts by distance (stable) and keeps a match only when neither of its key
  // points was kept before.
  void makeOneToOne(std::vector<cv::DMatch> &matches) {
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch &a, const cv::DMatch &b) {
      return a.distance < b.distance;
    });
    usedTrain_.clear();
    usedQuery_.clear();
    std::size_t kept = 0;
    for (const cv::DMatch &match : matches) {
      if (usedTrain_.contains(match.trainIdx) || usedQuery_.contains(match.queryIdx)) continue;
      usedTrain_.insert(match.trainIdx);
      usedQuery_.insert(match.queryIdx);
      matches[kept++] = match;
    }
    matches.resize(kept);
  }

  // Where a first-camera pixel lands in the second camera when its point lies
  // at the prediction distance.
  bool predictSecondPixel(const Camera &first, const Camera &second, const util::SE3 &firstToSecond,
                          const Eigen::Vector2f &pixel, Eigen::Vector2f &predicted) const {
    Eigen::Vector2f measurement;
    Eigen::Vector3d ray;
    if (!pixelRay(first, pixel, measurement, ray)) return false;
    const Eigen::Vector3d point = firstToSecond * (parameters_.tracker.predictionDepth * ray);
    Eigen::Vector2f projected;
    return second.model->projectPoint(point, projected) &&
           second.model->measurementToPixel(projected, predicted);
  }

  // Optical flow of the key points to follow (flowLeft_) into the second
  // image; predictions, when made, are the starting guesses. The results go
  // to their places in the right-image list and the statuses.
  void trackIntoSecondImage(const tracker::FrameSet &frameSet) {
    if (flowLeft_.empty()) return;
    std::shared_ptr<tracker::ImagePyramid> firstPyramid, secondPyramid;
    if (frameSet.images[0]) {
      const util::Bitmap *firstImage = frameImage(frameSet, 0, frames_);
      const util::Bitmap *secondImage = frameImage(frameSet, 1, frames_);
      if (!firstImage || !secondImage) return;  // nothing to follow the points into
      firstPyramid = pyramidFactory_->fromBitmap(*firstImage);
      secondPyramid = pyramidFactory_->fromBitmap(*secondImage);
    } else {
      frameSet.getFramesToTrack(frames_);
      if (frames_.size() < 2 || !frames_[0]->image || !frames_[1]->image) return;
      frames_[0]->ensurePyramid(*pyramidFactory_);
      frames_[1]->ensurePyramid(*pyramidFactory_);
      firstPyramid = frames_[0]->pyramid;
      secondPyramid = frames_[1]->pyramid;
    }
    const bool useGuesses = !flowRight_.empty();
    opticalFlow_->track(*firstPyramid, *secondPyramid, flowLeft_, flowRight_, flowStatuses_,
                        useGuesses, -1);
    for (std::size_t k = 0; k < flowIndices_.size(); ++k) {
      const std::size_t u = flowIndices_[k];
      statuses_[u] = flowStatuses_[k];
      rightPoints_[u] = flowRight_[k];
    }
  }

  const odometry::Parameters &parameters_;
  std::int32_t *nextMapPointId_;
  std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory_;
  std::unique_ptr<tracker::OpticalFlow> opticalFlow_;
  FrameBuffer frames_;
  std::optional<Overlap> overlap_;
  absl::flat_hash_set<std::int32_t> usedTrain_, usedQuery_;
  std::vector<tracker::Feature::Point> leftPoints_, rightPoints_;
  std::vector<int> statuses_;
  // The depth image's reading at each left point; -1 for a point followed
  // into the second image instead.
  std::vector<float> depths_;
  // Index of the key point that produced each left point.
  std::vector<std::size_t> owners_;
  // The left points followed by optical flow: their indices among the left
  // points, their pixels, their second-image pixels and statuses.
  std::vector<std::size_t> flowIndices_;
  std::vector<tracker::Feature::Point> flowLeft_, flowRight_;
  std::vector<int> flowStatuses_;
};

}  // namespace

std::unique_ptr<Triangulator> Triangulator::create(const tracker::FrameSet &frameSet,
                                                   std::int32_t *nextMapPointId,
                                                   const odometry::Parameters &parameters) {
  return std::make_unique<TriangulatorImpl>(frameSet, nextMapPointId, parameters);
}

}  // namespace slam
