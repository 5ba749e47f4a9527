#ifndef ORVANDEL_SLAM_ENGINE_LOOP_PROBE_TEST_HELPER_H_
#define ORVANDEL_SLAM_ENGINE_LOOP_PROBE_TEST_HELPER_H_

// A study tool for runs on rendered motion: per sparse loop closure, how the
// matched old map points and the new key frame stand against the true scene
// at each stage of the mapping step.
//
// It reads the step's map while the step runs: when re-recognition has
// matched (the moment the step publishes its re-recognition image), when the
// loop is found (after the pose-graph solve and the merge of the matched
// points), and after the step (after the local adjustment). Errors are taken
// in the frame of the recognised key frame (the candidate), which needs no
// alignment. A map point's true position is where the ray of its key point in
// its oldest observer, cast from that key frame's true camera pose, meets the
// scene.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "slam/engine/slam_step.h"
#include "testing/scene_sequence.h"

namespace slam {
namespace engine_testing {

// Reads private members of the step, for this study only: an explicit
// instantiation may name them, and the friend it defines hands out the
// member pointer.
template <typename Tag, typename Tag::type Member>
struct StepMemberAccess {
  friend typename Tag::type memberOf(Tag) { return Member; }
};
struct StepMapTag {
  using type = std::unique_ptr<Map> SyncSlamImpl::*;
  friend type memberOf(StepMapTag);
};
struct StepRecognitionTag {
  using type = ReRecognition::Result SyncSlamImpl::*;
  friend type memberOf(StepRecognitionTag);
};
template struct StepMemberAccess<StepMapTag, &SyncSlamImpl::map>;
template struct StepMemberAccess<StepRecognitionTag, &SyncSlamImpl::reRecognitionResult>;

// One sparse loop closure against the truth. Stages of the new key frame's
// pose: 0 its pose when recognised (odometry, chained), 1 re-recognition's
// verified pose, 2 the true pose (placed through the candidate's map pose),
// 3 after the loop solve, 4 after the step.
struct ProbedLoop {
  static constexpr int kStages = 5;
  double time = 0.0;
  int keyFrame = 0, candidate = 0, matches = 0, truthMatches = 0;
  // m, the matched old points against the truth (median, RMS), and the
  // median of the error's parts along and across the ray from their oldest
  // observer.
  double oldPointError = 0.0, oldPointErrorRms = 0.0, oldAlongRay = 0.0, oldAcrossRay = 0.0;
  // The median of the signed error along that ray as a share of the range
  // (positive: too far): a common sign is a bias of the points' depths.
  double oldRangeBias = 0.0;
  // The same for the points' triangulating key frames' pose error relative
  // to the candidate (median over points of their oldest observer's).
  double oldObserverError = 0.0;
  // mrad, median over the old points of the RMS reprojection residual in the
  // key frames that observe them.
  double oldOwnResidual = 0.0;
  // Per stage: m, the new key frame's position error relative to the
  // candidate; mrad, the median reprojection residual of the matched old points
  // (as they were) on its key points.
  double newError[kStages] = {};
  double newResidual[kStages] = {};
  // After the step: the merged points against the truth (median, m) and
  // their median RMS residual in the old key frames and in the new one (mrad).
  double mergedError = 0.0, mergedOldResidual = 0.0, mergedNewResidual = 0.0;
  // When recognised, at the verified pose, after the loop solve and after
  // the step: the new key frame's orientation error relative to the
  // candidate (degrees).
  double turnRecognised = 0.0, turnVerified = 0.0, turnSolved = 0.0, turnFinal = 0.0;
  // The share of the loop solve's move of the new key frame (relative to
  // the candidate) that the rest of the step took back: 0 none, 1 all.
  double undone = 0.0;
};

class LoopProbe {
 public:
  explicit LoopProbe(const testing_support::SyntheticSequence &sequence) : sequence_(sequence) {}

  void attach(SyncSlam &step) { step_ = dynamic_cast<SyncSlamImpl *>(&step); }

  // Re-recognition has matched (the map is as before the loop).
  void recognised() {
    pending_ = false;
    if (step_ == nullptr) return;
    const Map &map = *(step_->*memberOf(StepMapTag{}));
    const ReRecognition::Result &result = step_->*memberOf(StepRecognitionTag{});
    const KeyFrame *current = map.stagingKeyFrame();
    if (result.matchedKeyFrame == nullptr || current == nullptr || result.matches.empty()) return;
    loop_ = Pending();
    loop_.keyFrame = current->id;
    loop_.time = current->time;
    loop_.candidate = result.matchedKeyFrame->id;
    loop_.candidatePose = result.matchedKeyFrame->mapPose;
    loop_.candidateTime = result.matchedKeyFrame->time;
    loop_.poses[0] = current->mapPose;
    loop_.poses[1] = result.pose;
    for (const cv::DMatch &m : result.matches) {
      const MapPointObservation *seen = map.findObservation(current->id, m.queryIdx);
      if (seen == nullptr || seen->keyPoints.empty() || !map.hasMapPoint(m.trainIdx, true)) {
        continue;
      }
      Match match;
      match.current = m.queryIdx;
      match.currentKeyPoint = seen->keyPoints.front();
      match.oldPosition = map.mapPoint(m.trainIdx, true).position;
      for (const std::int32_t k : map.sortedObservers(m.trainIdx)) {
        if (k == current->id) continue;
        const KeyFrame &observer = map.keyFrame(k, true);
        for (const CameraKeyPoint &p : map.observation(k, m.trainIdx).keyPoints) {
          match.old.push_back({k, observer.time, observer.mapPose, p});
        }
      }
      if (!match.old.empty()) loop_.matches.push_back(std::move(match));
    }
    pending_ = !loop_.matches.empty();
  }

  // The loop solve was accepted (the matched points are merged).
  void found() {
    if (!pending_) return;
    const Map &map = *(step_->*memberOf(StepMapTag{}));
    const KeyFrame *current = map.stagingKeyFrame();
    if (current == nullptr || current->id != loop_.keyFrame) {
      pending_ = false;
      return;
    }
    loop_.poses[3] = current->mapPose;
    loop_.candidateSolved = map.keyFrame(loop_.candidate, true).mapPose;
    solved_ = true;
  }

  // The step has ended.
  void stepDone() {
    if (!pending_ || !solved_) {
      pending_ = solved_ = false;
      return;
    }
    pending_ = solved_ = false;
    const Map &map = *(step_->*memberOf(StepMapTag{}));
    const KeyFrame *current = map.findKeyFrame(loop_.keyFrame, false);
    const KeyFrame *candidate = map.findKeyFrame(loop_.candidate, false);
    if (current == nullptr || candidate == nullptr) return;
    loop_.poses[4] = current->mapPose;
    judge(map, *current, *candidate);
  }

  const std::vector<ProbedLoop> &probed() const { return probed_; }

  void print(const std::string &label) const {
    for (const ProbedLoop &l : probed_) {
      std::printf(
          "%s probe t %.1f kf %d -> %d: %d matches (%d hit the scene); old points vs truth median "
          "%.1f mm RMS %.1f mm (along ray %.1f, across %.1f, range bias %+.1f %%), their oldest "
          "observer %.1f mm off, "
          "own residual %.2f mrad | new key "
          "frame error mm / residual mrad: recognised %.1f / %.2f (%.2f deg), verified %.1f / %.2f "
          "(%.2f deg), true pose "
          "%.1f / %.2f, solved %.1f / %.2f (%.2f deg), after step %.1f / %.2f (%.2f deg) | merged "
          "points vs truth %.1f mm, residual old %.2f new %.2f mrad | step took back %.2f of the "
          "solve's move\n",
          label.c_str(), l.time, l.keyFrame, l.candidate, l.matches, l.truthMatches,
          1e3 * l.oldPointError, 1e3 * l.oldPointErrorRms, 1e3 * l.oldAlongRay,
          1e3 * l.oldAcrossRay, 100 * l.oldRangeBias, 1e3 * l.oldObserverError, l.oldOwnResidual,
          1e3 * l.newError[0], l.newResidual[0], l.turnRecognised, 1e3 * l.newError[1],
          l.newResidual[1], l.turnVerified, 1e3 * l.newError[2], l.newResidual[2],
          1e3 * l.newError[3], l.newResidual[3], l.turnSolved, 1e3 * l.newError[4],
          l.newResidual[4], l.turnFinal, 1e3 * l.mergedError, l.mergedOldResidual,
          l.mergedNewResidual, l.undone);
    }
  }

  // Medians over the loops of the main figures, printed on one line.
  void printSummary(const std::string &label) const {
    if (probed_.empty()) return;
    auto median = [this](auto field) {
      std::vector<double> v;
      for (const ProbedLoop &l : probed_) v.push_back(field(l));
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    std::printf(
        "%s probe summary over %zu loops (medians): old points vs truth %.1f mm (across ray %.1f "
        "mm, own residual "
        "%.2f mrad); new key frame mm: recognised %.1f, verified %.1f, solved %.1f, after step "
        "%.1f; residual mrad: recognised %.2f, verified %.2f, true pose %.2f, solved %.2f, after "
        "step %.2f; the step took back %.2f of the solve's move\n",
        label.c_str(), probed_.size(),
        1e3 * median([](const ProbedLoop &l) { return l.oldPointError; }),
        1e3 * median([](const ProbedLoop &l) { return l.oldAcrossRay; }),
        median([](const ProbedLoop &l) { return l.oldOwnResidual; }),
        1e3 * median([](const ProbedLoop &l) { return l.newError[0]; }),
        1e3 * median([](const ProbedLoop &l) { return l.newError[1]; }),
        1e3 * median([](const ProbedLoop &l) { return l.newError[3]; }),
        1e3 * median([](const ProbedLoop &l) { return l.newError[4]; }),
        median([](const ProbedLoop &l) { return l.newResidual[0]; }),
        median([](const ProbedLoop &l) { return l.newResidual[1]; }),
        median([](const ProbedLoop &l) { return l.newResidual[2]; }),
        median([](const ProbedLoop &l) { return l.newResidual[3]; }),
        median([](const ProbedLoop &l) { return l.newResidual[4]; }),
        median([](const ProbedLoop &l) { return l.undone; }));
  }

 private:
  struct OldObservation {
    std::int32_t keyFrame;
    double time;
    util::SE3 pose;
    CameraKeyPoint keyPoint;
  };
  struct Match {
    std::int32_t current = 0;
    CameraKeyPoint currentKeyPoint;
    Eigen::Vector3d oldPosition = Eigen::Vector3d::Zero();
    std::vector<OldObservation> old;
  };
  struct Pending {
    double time = 0.0, candidateTime = 0.0;
    int keyFrame = 0, candidate = 0;
    util::SE3 candidatePose, candidateSolved;
    util::SE3 poses[ProbedLoop::kStages];
    std::vector<Match> matches;
  };

  static double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }

  Eigen::Matrix4d trueCamera(double time, int camera) const {
    return sequence_.trajectory().at(time).cameraToWorld(
        sequence_.rig().cameras[static_cast<std::size_t>(camera)].imuToCamera);
  }

  // The angle (milliradians) between a key point's ray and the direction to
  // a map position seen from a key frame pose: a residual that does not
  // depend on the camera model's units.
  static double residual(const Map &map, const util::SE3 &pose, const CameraKeyPoint &keyPoint,
                         const Eigen::Vector3d &position) {
    const Camera &camera = map.camera(keyPoint.camera);
    const Eigen::Vector3d inCamera = camera.pose * (pose.inverse() * position);
    Eigen::Vector3d ray;
    if (!camera.model->unprojectToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), ray)) return 1e3;
    return 1e3 * std::atan2(ray.cross(inCamera).norm(), ray.dot(inCamera));
  }

  // The error of an estimated point split along and across the true ray
  // from the observer's true camera.
  static double signedRangeError(const Eigen::Vector3d &estimate, const Eigen::Vector3d &truth,
                                 const Eigen::Vector3d &origin) {
    const double range = (truth - origin).norm();
    return (estimate - truth).dot((truth - origin) / range) / range;
  }
  static Eigen::Vector2d splitError(const Eigen::Vector3d &estimate, const Eigen::Vector3d &truth,
                                    const Eigen::Vector3d &origin) {
    const Eigen::Vector3d ray = (truth - origin).normalized();
    const Eigen::Vector3d d = estimate - truth;
    const double along = d.dot(ray);
    return {std::abs(along), (d - along * ray).norm()};
  }

  // Where the key point's ray from the true camera meets the scene.
  bool truePoint(const Map &map, const OldObservation &o, Eigen::Vector3d &out) const {
    Eigen::Vector3d ray;
    if (!map.camera(o.keyPoint.camera)
             .model->unprojectToRay(Eigen::Vector2f(o.keyPoint.x, o.keyPoint.y), ray)) {
      return false;
    }
    const Eigen::Matrix4d camera = trueCamera(o.time, o.keyPoint.camera);
    testing_support::RayHit hit;
    if (!sequence_.scene().intersect(camera.block<3, 1>(0, 3),
                                     (camera.topLeftCorner<3, 3>() * ray).normalized(), hit)) {
      return false;
    }
    out = hit.point;
    return true;
  }

  // Relative position error of `pose` against the candidate, in the
  // candidate's frame.
  double relativeError(const util::SE3 &candidate, const util::SE3 &pose, double time) const {
    const Eigen::Matrix4d estimate = candidate.toMatrix().inverse() * pose.toMatrix();
    const Eigen::Matrix4d truth =
        trueCamera(loop_.candidateTime, 0).inverse() * trueCamera(time, 0);
    return (estimate.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
  }
  // The relative position error as a vector.
  Eigen::Vector3d relativeOffset(const util::SE3 &candidate, const util::SE3 &pose,
                                 double time) const {
    const Eigen::Matrix4d estimate = candidate.toMatrix().inverse() * pose.toMatrix();
    const Eigen::Matrix4d truth =
        trueCamera(loop_.candidateTime, 0).inverse() * trueCamera(time, 0);
    return estimate.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3);
  }
  double relativeTurn(const util::SE3 &candidate, const util::SE3 &pose, double time) const {
    const Eigen::Matrix3d estimate = candidate.rotationMatrix().transpose() * pose.rotationMatrix();
    const Eigen::Matrix4d truth =
        trueCamera(loop_.candidateTime, 0).inverse() * trueCamera(time, 0);
    return Eigen::AngleAxisd(estimate.transpose() * truth.topLeftCorner<3, 3>()).angle() *
           57.29577951308232;
  }

  void judge(const Map &map, const KeyFrame &current, const KeyFrame &candidate) {
    ProbedLoop l;
    l.time = loop_.time;
    l.keyFrame = loop_.keyFrame;
    l.candidate = loop_.candidate;
    l.matches = static_cast<int>(loop_.matches.size());
    // The new key frame's true pose placed in the map through the
    // candidate's map pose as it was.
    const Eigen::Matrix4d trueRelative =
        trueCamera(loop_.candidateTime, 0).inverse() * trueCamera(loop_.time, 0);
    const Eigen::Matrix4d placed = loop_.candidatePose.toMatrix() * trueRelative;
    loop_.poses[2].position = placed.block<3, 1>(0, 3);
    loop_.poses[2].orientation = Eigen::Quaterniond(Eigen::Matrix3d(placed.topLeftCorner<3, 3>()));
    const Eigen::Matrix4d candidateToTruth =
        trueCamera(loop_.candidateTime, 0) * loop_.candidatePose.toMatrix().inverse();

    std::vector<double> alongRay, acrossRay, rangeBias;
    std::vector<double> pointErrors, observerErrors, ownResiduals, mergedErrors, mergedOld,
        mergedNew;
    std::vector<double> stageResiduals[ProbedLoop::kStages];
    double squared = 0.0;
    for (const Match &m : loop_.matches) {
      for (int s = 0; s < ProbedLoop::kStages; ++s) {
        stageResiduals[s].push_back(
            residual(map, loop_.poses[s], m.currentKeyPoint, m.oldPosition));
      }
      double own = 0.0;
      for (const OldObservation &o : m.old) {
        const double r = residual(map, o.pose, o.keyPoint, m.oldPosition);
        own += r * r;
      }
      ownResiduals.push_back(std::sqrt(own / static_cast<double>(m.old.size())));
      Eigen::Vector3d truth;
      if (!truePoint(map, m.old.front(), truth)) continue;
      ++l.truthMatches;
      const Eigen::Vector3d estimate = (candidateToTruth * m.oldPosition.homogeneous()).head<3>();
      const double e = (estimate - truth).norm();
      pointErrors.push_back(e);
      squared += e * e;
      const Eigen::Vector2d split = splitError(
          estimate, truth,
          trueCamera(m.old.front().time, m.old.front().keyPoint.camera).block<3, 1>(0, 3));
      alongRay.push_back(split(0));
      rangeBias.push_back(signedRangeError(
          estimate, truth,
          trueCamera(m.old.front().time, m.old.front().keyPoint.camera).block<3, 1>(0, 3)));
      acrossRay.push_back(split(1));
      observerErrors.push_back(
          relativeError(loop_.candidatePose, m.old.front().pose, m.old.front().time));
      // The merged point (the new key frame's) after the step.
      if (map.hasMapPoint(m.current, false)) {
        const Eigen::Vector3d position = map.mapPoint(m.current, false).position;
        const Eigen::Vector3d merged =
            (trueCamera(loop_.candidateTime, 0) * candidate.mapPose.toMatrix().inverse() *
             position.homogeneous())
                .head<3>();
        mergedErrors.push_back((merged - truth).norm());
        double r2 = 0.0;
        int n = 0;
        for (const OldObservation &o : m.old) {
          if (!map.hasObservation(o.keyFrame, m.current)) continue;
          const double r =
              residual(map, map.keyFrame(o.keyFrame, false).mapPose, o.keyPoint, position);
          r2 += r * r;
          ++n;
        }
        if (n > 0) mergedOld.push_back(std::sqrt(r2 / n));
        mergedNew.push_back(residual(map, current.mapPose, m.currentKeyPoint, position));
      }
    }
    l.oldPointError = median(pointErrors);
    l.oldPointErrorRms = pointErrors.empty() ? 0.0 : std::sqrt(squared / pointErrors.size());
    l.oldObserverError = median(observerErrors);
    l.oldAlongRay = median(alongRay);
    l.oldAcrossRay = median(acrossRay);
    l.oldRangeBias = median(rangeBias);
    l.oldOwnResidual = median(ownResiduals);
    for (int s = 0; s < ProbedLoop::kStages; ++s) l.newResidual[s] = median(stageResiduals[s]);
    // Stages 0 to 2 against the candidate as it was, 3 after the solve, 4
    // after the step.
    for (int s = 0; s < 3; ++s) {
      l.newError[s] = relativeError(loop_.candidatePose, loop_.poses[s], loop_.time);
    }
    l.newError[3] = relativeError(loop_.candidateSolved, loop_.poses[3], loop_.time);
    l.newError[4] = relativeError(candidate.mapPose, loop_.poses[4], loop_.time);
    const Eigen::Vector3d recognisedOffset =
        relativeOffset(loop_.candidatePose, loop_.poses[0], loop_.time);
    const Eigen::Vector3d solvedOffset =
        relativeOffset(loop_.candidateSolved, loop_.poses[3], loop_.time);
    const Eigen::Vector3d finalOffset =
        relativeOffset(candidate.mapPose, loop_.poses[4], loop_.time);
    const Eigen::Vector3d move = solvedOffset - recognisedOffset;
    if (move.squaredNorm() > 0.0) {
      l.undone = -(finalOffset - solvedOffset).dot(move) / move.squaredNorm();
    }
    l.turnRecognised = relativeTurn(loop_.candidatePose, loop_.poses[0], loop_.time);
    l.turnVerified = relativeTurn(loop_.candidatePose, loop_.poses[1], loop_.time);
    l.turnSolved = relativeTurn(loop_.candidateSolved, loop_.poses[3], loop_.time);
    l.turnFinal = relativeTurn(candidate.mapPose, loop_.poses[4], loop_.time);
    l.mergedError = median(mergedErrors);
    l.mergedOldResidual = median(mergedOld);
    l.mergedNewResidual = median(mergedNew);
    probed_.push_back(l);
  }

  const testing_support::SyntheticSequence &sequence_;
  SyncSlamImpl *step_ = nullptr;
  Pending loop_;
  bool pending_ = false, solved_ = false;
  std::vector<ProbedLoop> probed_;
};

}  // namespace engine_testing
}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_LOOP_PROBE_TEST_HELPER_H_
