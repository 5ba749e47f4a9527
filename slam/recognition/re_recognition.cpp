#include "slam/recognition/re_recognition.h"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <map>
#include <utility>

#include "parameters/parameters.h"
#include "slam/features/descriptors.h"
#include "slam/features/reprojection_search.h"
#include "slam/map/map_search.h"

namespace slam {
namespace {

// Key frames sharing at least this many map points with the key frame are
// its neighbourhood: seeing their points again is tracking, not recognition.
constexpr std::int32_t kLocalKeyFrameMinShared = 50;

class ReRecognitionImpl : public ReRecognition {
 public:
  ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
      : parameters(parameters.slam),
        descriptors(Descriptors::create(parameters.slam)),
        reprojectionSearch(ReprojectionSearch::create(parameters.slam)),
        ransac(
            LoopClosureRansac::create(parameters, parameters.odometry.randomSeed, debugPublisher)),
        mapSearch(MapSearch::create()),
        debugPublisher(debugPublisher) {}

  bool matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                     bool tryMapPose, bool tryRansac, Result &result) override {
    result.matches.clear();
    result.matchedKeyFrame = nullptr;
    collectOldMapPoints(map, keyFrame);
    keepVisibleCandidates(map, keyFrame, camera);
    return verify(map, keyFrame, camera, tryMapPose, tryRansac, result);
  }

  bool matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                         Result &result) override {
    candidates.clear();
    for (const MapPoint &point : map.mapPoints()) {
      if (map.hasDescriptors(point.id)) candidates.push_back(point.id);
    }
    return verify(map, keyFrame, camera, false, true, result);
  }

  void setFirstSessionKeyFrameId(std::int32_t id) override { firstSessionKeyFrameId = id; }

  bool debugMatchFlag(std::int32_t mapPointId) const override {
    return reprojectionSearch->debugMatchFlag(mapPointId);
  }

  cv::Mat visualize(const cv::Mat &image) override { return image; }

 private:
  bool oldEnough(const KeyFrame &keyFrame, const KeyFrame &other) const {
    if (other.id < firstSessionKeyFrameId) return true;
    return keyFrame.time - other.time >= static_cast<double>(parameters.loopCandidateMinAge);
  }

  // The map points of old key frames outside the key frame's neighbourhood,
  // each once, leaving out the key frame's own points and those the last
  // verification found the key frame (then being built) to observe.
  void collectOldMapPoints(const Map &map, const KeyFrame &keyFrame) {
    localKeyFrames.clear();
    mapSearch->findCovisibleKeyFrames(
        map, keyFrame, [this](std::int32_t id) { localKeyFrames.insert(id); },
        kLocalKeyFrameMinShared);
    seen.clear();
    for (std::int32_t id : map.keyFrameMapPoints(keyFrame.id)) seen.insert(id);
    candidates.clear();
    for (const KeyFrame &old : map.keyFrames()) {
      // Key frames are in creation order, so the rest are younger still.
      if (!oldEnough(keyFrame, old)) break;
      if (localKeyFrames.contains(old.id)) continue;
      for (std::int32_t id : map.keyFrameMapPoints(old.id)) {
        if (seen.insert(id).second && !ownMapPoints.contains(id)) candidates.push_back(id);
      }
    }
  }

  // Of the candidates, those with descriptors that lie in front of the camera
  // at the key frame's map pose and were described from a direction within
  // the descriptors' view-angle tolerance of the camera's.
  void keepVisibleCandidates(const Map &map, const KeyFrame &keyFrame, const Camera &camera) {
    const util::SE3 mapToCamera = camera.pose * keyFrame.mapPose.inverse();
    const Eigen::Vector3d centre = mapToCamera.inverse().position;
    const double cosViewAngle = std::cos(descriptors->maxViewAngleDegrees() / 180.0 * M_PI);
    std::size_t kept = 0;
    for (std::int32_t id : candidates) {
      if (!map.hasDescriptors(id)) continue;
      const Eigen::Vector3d &position = map.mapPoint(id, true).position;
      Eigen::Vector2f measurement;
      if (!camera.model->projectPoint(mapToCamera * position, measurement)) continue;
      const Eigen::Vector3d view = (position - centre).normalized();
      for (const DescriptorObservation &descriptor : map.descriptors(id)) {
        const Eigen::Vector3d direction(descriptor.direction[0], descriptor.direction[1],
                                        descriptor.direction[2]);
        if (direction.dot(view) > cosViewAngle) {
          candidates[kept++] = id;
          break;
        }
      }
    }
    candidates.resize(kept);
  }

  bool verify(const Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryMapPose,
              bool tryRansac, Result &result) {
    result.matches.clear();
    result.matchedKeyFrame = nullptr;
    result.recognizedAtMapPose = false;
    result.pose = keyFrame.mapPose;
    result.stats = DebugPublisher::CurrentLoopClosureStats();
    if (debugPublisher) {
      result.stats.candidateCount = candidates.size();
      for (std::int32_t id : map.keyFrameMapPoints(keyFrame.id)) {
        if (map.hasDescriptors(id)) ++result.stats.keyFrameMapPointsWithDescriptors;
      }
    }
    if (candidates.empty()) return fail(DebugPublisher::kNoCandidates);

    if (tryMapPose) {
      descriptorMatches.clear();
      if (checkPose(map, keyFrame, camera, keyFrame.mapPose, descriptorMatches, result)) {
        result.recognizedAtMapPose = true;
        return true;
      }
    }
    if (!tryRansac) return false;

    descriptorMatches.clear();
    descriptors->matchMapPoints(map, keyFrame.id, candidates, descriptorMatches,
                                parameters.maxDescriptorDistance);
    if (debugPublisher) result.stats.descriptorMatchCount = descriptorMatches.size();
    ransac->run(map, keyFrame, camera, descriptorMatches, result.ransacResult);
    if (debugPublisher) {
      result.stats.ransacInlierCount = descriptorMatches.size();
      result.stats.refinedFirst = result.ransacResult.debug.refinedFirst;
      result.stats.refinedSecond = result.ransacResult.debug.refinedSecond;
    }
    if (descriptorMatches.size() < parameters.loopClosureMinInliers) {
      return fail(DebugPublisher::kTooFewMatchInliers);
    }
    return checkPose(map, keyFrame, camera, keyFramePose(result.ransacResult, camera),
                     descriptorMatches, result);
  }

  // The key frame's map pose from a camera-from-map pose of `camera`.
  static util::SE3 keyFramePose(const LoopClosureRansac::Result &ransacResult,
                                const Camera &camera) {
    return ransacResult.pose.inverse() * camera.pose;
  }

  // Whether the key frame at `pose` sees enough candidates again to confirm
  // it: the reprojection matches join `matches`, a second RANSAC must keep
  // enough of all of them with a refined pose, and an old key frame must win
  // the vote.
  bool checkPose(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                 const util::SE3 &pose, std::vector<cv::DMatch> &matches, Result &result) {
    searchAtPose(map, keyFrame, camera, pose);
    matches.insert(matches.end(), reprojectionMatches.begin(), reprojectionMatches.end());
    if (debugPublisher) result.stats.reprojectionMatchCount = matches.size();
    if (matches.size() < parameters.reRecognitionMinMatches) {
      return fail(DebugPublisher::kTooFewMatches);
    }

    ransac->run(map, keyFrame, camera, matches, result.verificationResult);
    if (debugPublisher) result.stats.verifiedInlierCount = matches.size();
    if (matches.size() < parameters.reRecognitionMinInliers || !result.verificationResult.refined) {
      return fail(DebugPublisher::kVerificationFailed);
    }
    const util::SE3 verifiedPose = keyFramePose(result.verificationResult, camera);
    result.ransacResult = result.verificationResult;

    const KeyFrame *elected = vote(map, keyFrame, matches, result);
    if (elected == nullptr) return fail(DebugPublisher::kNoKeyFrameElected);
    result.matchedKeyFrame = elected;
    result.pose = verifiedPose;
    result.matches.swap(matches);
    return true;
  }

  // Reprojection matches of the key frame's own map points, at `pose`, with
  // the candidates: query = own map point, train = candidate, each pair once.
  void searchAtPose(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                    const util::SE3 &pose) {
    searchList.clear();
    ownMapPoints.clear();
    for (const MapPointObservation &observation : map.keyFrameObservations(keyFrame.id)) {
      if (observation.keyPoints.empty() || observation.keyPoints.front().camera != camera.id) {
        continue;
      }
      const std::int32_t id = observation.mapPoint;
      ownMapPoints.insert(id);
      const CameraKeyPoint &keyPoint = observation.keyPoints.front();
      Eigen::Vector2f pixel(-1.0f, -1.0f);
      if (!camera.model->measurementToPixel(Eigen::Vector2f(keyPoint.x, keyPoint.y), pixel)) {
        pixel = Eigen::Vector2f(-1.0f, -1.0f);
      }
      for (const DescriptorObservation &descriptor : map.descriptors(id)) {
        searchList.push_back({pixel, id, &descriptor});
      }
    }
    keyFrameAtPose = keyFrame;
    keyFrameAtPose.mapPose = pose;
    const std::vector<cv::DMatch> &found = reprojectionSearch->searchByReprojection(
        map, keyFrameAtPose, camera, candidates, searchList,
        [this](const MapPoint &point) { return !ownMapPoints.contains(point.id); }, false);
    keptPairs.clear();
    reprojectionMatches.clear();
    for (const cv::DMatch &match : found) {
      const std::int32_t own = searchList[static_cast<std::size_t>(match.queryIdx)].group;
      if (!keptPairs.insert({match.trainIdx, own}).second) continue;
      reprojectionMatches.emplace_back(own, match.trainIdx, -1, match.distance);
    }
  }

  // One vote per match for each old enough key frame observing its old map
  // point; the most votes win, the smallest id among equals.
  const KeyFrame *vote(const Map &map, const KeyFrame &keyFrame,
                       const std::vector<cv::DMatch> &matches, Result &result) {
    votes.clear();
    for (const cv::DMatch &match : matches) {
      for (std::int32_t observer : map.observers(match.trainIdx)) {
        if (oldEnough(keyFrame, map.keyFrame(observer, true))) ++votes[observer];
      }
    }
    std::int32_t bestId = 0, bestVotes = 0;
    for (const auto &[id, count] : votes) {
      if (count > bestVotes) {
        bestId = id;
        bestVotes = count;
      }
    }
    const KeyFrame *elected = bestVotes > 0 ? &map.keyFrame(bestId, true) : nullptr;
    if (debugPublisher) {
      result.stats.bestVotes = bestVotes;
      if (elected != nullptr) {
        result.stats.votedKeyFrameDistance =
            (keyFrame.mapPose.position - elected->mapPose.position).norm();
      }
    }
    if (bestVotes < 1 ||
        static_cast<std::uint32_t>(bestVotes) < parameters.relocalizationMinScore) {
      return nullptr;
    }
    return elected;
  }

  bool fail(DebugPublisher::Stage stage) {
    if (debugPublisher) debugPublisher->setStage(stage);
    return false;
  }

  const odometry::SlamParameters &parameters;
  std::unique_ptr<Descriptors> descriptors;
  std::unique_ptr<ReprojectionSearch> reprojectionSearch;
  std::unique_ptr<LoopClosureRansac> ransac;
  std::unique_ptr<MapSearch> mapSearch;
  DebugPublisher *debugPublisher;
  // Key frames below this id came from a stored map.
  std::int32_t firstSessionKeyFrameId = 0;
  std::map<std::int32_t, std::int32_t> votes;
  // The own map points of the key frame last verified at a pose; kept
  // between calls so that the next search of the same key frame does not
  // take them for old points.
  IdSet ownMapPoints;

  // Scratch of one call.
  IdSet seen;
  IdSet localKeyFrames;
  absl::flat_hash_set<std::pair<std::int32_t, std::int32_t>> keptPairs;
  std::vector<KeyPointWithDescriptorObservation> searchList;
  std::vector<std::int32_t> candidates;
  KeyFrame keyFrameAtPose;
  std::vector<cv::DMatch> descriptorMatches;
  std::vector<cv::DMatch> reprojectionMatches;
};

}  // namespace

std::unique_ptr<ReRecognition> ReRecognition::create(const odometry::Parameters &parameters,
                                                     DebugPublisher *debugPublisher) {
  return std::make_unique<ReRecognitionImpl>(parameters, debugPublisher);
}

}  // namespace slam
