#include "slam/recognition/loop_closure_ransac.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "odometry/pipeline/ekf_init.h"
#include "parameters/parameters.h"
#include "util/find_pose.h"

namespace slam {
namespace {

// Sampler code of the pose search: PROSAC, which draws its first samples
// from the best-ranked matches (smallest descriptor distance first).
constexpr std::uint8_t kProsac = 1;

class LoopClosureRansacImpl : public LoopClosureRansac {
 public:
  LoopClosureRansacImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
      : findPose(util::FindPose::create(odometry::findPoseParameters(parameters),
                                        parameters.slam.loopClosureMinInliers, true)),
        parameters(parameters.slam),
        debugPublisher(debugPublisher) {}

  void run(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
           std::vector<cv::DMatch> &matches, Result &result) override {
    std::stable_sort(matches.begin(), matches.end(), [](const cv::DMatch &a, const cv::DMatch &b) {
      return a.distance < b.distance;
    });
    result.refined = false;
    result.debug.clear();

    // The key frame's own estimate of where its map points lie in its
    // camera: the 3-D side of the pose search's alignment stage.
    const util::SE3 mapToCamera = camera.pose * keyFrame.mapPose.inverse();
    buildCorrespondences(map, keyFrame, camera, matches, mapToCamera);

    const bool found =
        findPose->compute(correspondences, cameraPoints, mapToCamera.toMatrix(), output, kProsac);
    result.refined = output.pnpRefined || output.alignedIn3d;
    if (debugPublisher) {
      result.debug.refinedFirst = output.pnpRefined;
      result.debug.refinedSecond = output.alignedIn3d;
      result.debug.list = output.inliers;
      result.debug.firstMatrix = output.ransacCameraToWorld;
      result.debug.secondMatrix = output.alignedCameraToWorld;
    }
    if (!found) {
      matches.clear();
      return;
    }

    markInliers(matches.size());
    const util::SE3 pose = util::SE3::fromMatrix(output.pose);
    if (debugPublisher) publishMatches(map, keyFrame, camera, matches, pose, result);
    if (output.inliers.size() < parameters.loopClosureMinInliers) {
      matches.clear();
      return;
    }
    result.pose = pose;
    keepUniqueInliers(matches);
  }

 private:
  // One correspondence per usable match: the key point in normalised image
  // coordinates with the old map point's position, and the key frame's own
  // map point in the camera frame. `correspondenceMatch` maps each back to
  // its match.
  void buildCorrespondences(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                            const std::vector<cv::DMatch> &matches, const util::SE3 &mapToCamera) {
    correspondences.clear();
    cameraPoints.clear();
    correspondenceMatch.clear();
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const MapPoint &candidate = map.mapPoint(matches[i].trainIdx, true);
      const MapPoint &current = map.mapPoint(matches[i].queryIdx, true);
      const MapPointObservation &observation = map.observation(keyFrame.id, current.id);
      const CameraKeyPoint &keyPoint = observation.keyPoints.at(0);
      if (keyPoint.camera != camera.id) continue;
      theia::FeatureCorrespondence2D3D correspondence;
      if (!camera.model->unproject(Eigen::Vector2f(keyPoint.x, keyPoint.y),
                                   correspondence.feature)) {
        continue;
      }
      correspondence.worldPoint = candidate.position;
      correspondences.push_back(correspondence);
      cameraPoints.push_back(mapToCamera * current.position);
      correspondenceMatch.push_back(i);
    }
  }

  void markInliers(std::size_t matchCount) {
    isInlier.assign(matchCount, false);
    for (int index : output.inliers) isInlier[correspondenceMatch.at(std::size_t(index))] = true;
  }

  // What the publisher shows: both points of every match, and the old point
  // carried into the key frame's map frame by the found pose.
  void publishMatches(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                      const std::vector<cv::DMatch> &matches, const util::SE3 &pose,
                      Result &result) const {
    const util::SE3 oldToCurrentMap = keyFrame.mapPose * camera.pose.inverse() * pose;
    result.debug.pose = output.pose.cast<float>();
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const Eigen::Vector3d &candidate = map.mapPoint(matches[i].trainIdx, true).position;
      DebugPublisher::RecognitionMatch record;
      record.candidatePoint = candidate.cast<float>();
      record.currentPoint = map.mapPoint(matches[i].queryIdx, true).position.cast<float>();
      record.mappedCandidatePoint = (oldToCurrentMap * candidate).cast<float>();
      record.inlier = isInlier[i];
      result.debug.matches.push_back(record);
    }
  }

  // The inliers in distance order, each map point in at most one match: the
  // nearest match of a point wins.
  void keepUniqueInliers(std::vector<cv::DMatch> &matches) {
    used.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (!isInlier[i]) continue;
      const cv::DMatch &match = matches[i];
      if (used.contains(match.trainIdx) || used.contains(match.queryIdx)) continue;
      used.insert(match.trainIdx);
      used.insert(match.queryIdx);
      matches[kept++] = match;
    }
    matches.resize(kept);
  }

  std::unique_ptr<util::FindPose> findPose;
  const odometry::SlamParameters &parameters;
  DebugPublisher *debugPublisher;
  absl::flat_hash_set<std::int32_t> used;
  std::vector<theia::FeatureCorrespondence2D3D> correspondences;
  std::vector<Eigen::Vector3d> cameraPoints;
  std::vector<std::size_t> correspondenceMatch;
  std::vector<bool> isInlier;
  util::FindPose::Result output;
};

}  // namespace

std::unique_ptr<LoopClosureRansac> LoopClosureRansac::create(const odometry::Parameters &parameters,
                                                             std::int32_t,
                                                             DebugPublisher *debugPublisher) {
  return std::make_unique<LoopClosureRansacImpl>(parameters, debugPublisher);
}

}  // namespace slam
