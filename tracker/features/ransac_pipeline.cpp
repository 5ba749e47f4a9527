/*
 * Rejects tracked features whose motion between the previous and current frame sets disagrees with
 * a fitted model. process first runs a stereo pass for each camera pair in overlaps, marking the
 * features it takes in stereoHandled_. It then runs a single-camera pass per camera over the rest.
 * Each pass fills group_ and points_, which estimateGroup and the estimators read. estimateGroup
 * picks stereo absolute pose, upright two-point or mono, and the pass marks each non-inlier as
 * RANSAC. The mono path fits a rotation, fits a relative pose only when rotation does not
 * dominate, and chooseSingleCameraModel picks between them.
 */
#include "tracker/features/ransac_pipeline.h"

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <random>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set_config.h"
#include "tracker/camera/stereo_triangulation.h"
#include "tracker/features/five_point.h"
#include "tracker/features/rotation_ransac.h"
#include "tracker/features/upright_two_point.h"
#include "util/absolute_pose_estimator.h"
#include "util/sample_consensus/sample_consensus_estimator.h"

namespace tracker {

// Each result gets its own random generator, seeded from tracker.ransacSeed.
theia::RansacParameters ransacParameters(const odometry::TrackerParameters &tracker,
                                         double errorThreshold, double failureProbability,
                                         int minIterations, int maxIterations, bool useMle) {
  theia::RansacParameters result;
  result.rng =
      std::make_shared<theia::RandomNumberGenerator>(static_cast<unsigned>(tracker.ransacSeed));
  result.errorThreshold = errorThreshold;
  result.failureProbability = failureProbability;
  result.minInlierRatio = tracker.ransacMinInlierRatio;
  result.minIterations = minIterations;
  result.maxIterations = maxIterations;
  result.useMle = useMle;
  return result;
}

namespace {

using Point = Feature::Point;
using ModelKind = RansacPipeline::ModelKind;
using Result = RansacPipeline::Result;

// These are the values in Result::statuses: an inlier keeps TRACKED and an outlier gets RANSAC.
constexpr std::int32_t kInlier = static_cast<std::int32_t>(TrackStatus::TRACKED);
constexpr std::int32_t kOutlier = static_cast<std::int32_t>(TrackStatus::RANSAC);

// How a group came out: no model (its tracks are rejected), a model (tracks
// without an inlier flag are rejected), or no estimator applies to it (its
// tracks keep their statuses).
enum class Outcome { FAILED, SUCCEEDED, NOT_SERVED };

// Returns false when the pixel cannot be normalized; callers then drop the point or mark it as an
// outlier.
bool normalize(const Camera &camera, const Point &pixel, Eigen::Vector2d &out) {
  return Camera::pixelToNormalized(camera, Eigen::Vector2d(pixel.x, pixel.y), out);
}

class RansacPipelineImplementation : public RansacPipeline {
 public:
  // The pipeline keeps only a pointer to parameters. upright_ is built only under
  // uprightStereoRansac, which is also the only flag under which estimateGroup uses it. rotation_
  // is always built.
  explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
      : parameters_(&parameters),
        generator_(static_cast<std::uint32_t>(parameters.tracker.ransacSeed)) {
    const auto &p = parameters.tracker;
    relativeParameters_ =
        ransacParameters(p, p.fivePointErrorThreshold, p.fivePointFailureProbability,
                         p.fivePointMinIterations, p.fivePointMaxIterations, p.fivePointUseMle);
    absoluteParameters_ =
        ransacParameters(p, p.ransacErrorThreshold, p.ransacFailureProbability,
                         p.ransacMinIterations, p.ransacMaxIterations, p.ransacUseMle);
    if (p.uprightStereoRansac) upright_ = StereoUpright2p::build(parameters);
    rotation_ = RotRansac::build(parameters);
  }

  void process(const std::vector<Feature> &previous, std::vector<Feature> &current,
               const std::vector<Frame *> &previousFrames,
               const std::vector<Frame *> &currentFrames, const std::vector<OverlapRect> *overlaps,
               const std::array<Eigen::Matrix4d, 2> *poses) override {
    const auto &p = parameters_->tracker;
    // With every estimator disabled, no status is touched.
    if (!p.stereoRansac && !p.uprightStereoRansac && !p.monoRansac) return;
    // Reset on each call. A feature taken by a stereo pass is left out of the single-camera pass
    // of its camera.
    stereoHandled_.assign(current.size(), false);
    if (overlaps) {
      for (const OverlapRect &overlap : *overlaps) {
        // Pairs whose first camera is not below the second are skipped.
        if (overlap.first >= overlap.second) continue;
        stereoPass(previous, current, previousFrames, currentFrames,
                   static_cast<int>(overlap.first), static_cast<int>(overlap.second), poses);
      }
    }
    // Must follow all the stereo passes, since it reads stereoHandled_.
    for (std::size_t c = 0; c < previousFrames.size(); ++c) {
      singleCameraPass(previous, current, previousFrames, currentFrames, static_cast<int>(c));
    }
  }

  const Result &lastResult() const override { return result_; }

 private:
  void stereoPass(const std::vector<Feature> &previous, std::vector<Feature> &current,
                  const std::vector<Frame *> &previousFrames,
                  const std::vector<Frame *> &currentFrames, int a, int b,
                  const std::array<Eigen::Matrix4d, 2> *poses) {
    // These buffers are shared by every pass and estimator, so each pass starts them empty.
    group_.clear();
    for (auto &list : points_) {
      list.first.clear();
      list.second.clear();
    }
    for (std::size_t k = 0; k < current.size(); ++k) {
      const Feature &c = current[k];
      const Feature &q = previous[k];
      // previous is indexed by the same k, so the two lists must be aligned feature by feature.
      if (c.cameras[0] != a || c.cameras[1] != b) continue;
      if (!isTracked(c.status[0]) || !isTracked(c.status[1])) continue;
      if (!isTracked(q.status[0]) || !isTracked(q.status[1])) continue;
      group_.push_back(k);
      // Marked before estimation, so the single-camera pass skips this feature whatever the
      // outcome.
      stereoHandled_[k] = true;
      for (int s = 0; s < 2; ++s) {
        points_[s].first.push_back(q.points[s]);
        points_[s].second.push_back(c.points[s]);
      }
    }
    if (group_.empty()) return;
    const std::array<Frame *, 2> before = {previousFrames.at(a), previousFrames.at(b)};
    const std::array<Frame *, 2> after = {currentFrames.at(a), currentFrames.at(b)};
    const Outcome outcome = estimateGroup(before, after, true, poses);
    if (outcome == Outcome::NOT_SERVED) return;
    for (std::size_t i = 0; i < group_.size(); ++i) {
      // On SUCCEEDED only flagged inliers survive. On FAILED both sides of every track in the
      // group become RANSAC.
      if (outcome == Outcome::SUCCEEDED && inlierFlags_[i]) continue;
      current[group_[i]].status = {{TrackStatus::RANSAC, TrackStatus::RANSAC}};
    }
  }

  void singleCameraPass(const std::vector<Feature> &previous, std::vector<Feature> &current,
                        const std::vector<Frame *> &previousFrames,
                        const std::vector<Frame *> &currentFrames, int camera) {
    group_.clear();
    points_[0].first.clear();
    points_[0].second.clear();
    for (std::size_t k = 0; k < current.size(); ++k) {
      const Feature &c = current[k];
      if (c.cameras[0] != camera || !isTracked(c.status[0]) || stereoHandled_[k]) continue;
      group_.push_back(k);
      points_[0].first.push_back(previous[k].points[0]);
      points_[0].second.push_back(c.points[0]);
    }
    if (group_.empty()) return;
    // The second slots are null; with twoFrames false, estimateGroup reads only slot 0.
    const std::array<Frame *, 2> before = {previousFrames.at(camera), nullptr};
    const std::array<Frame *, 2> after = {currentFrames.at(camera), nullptr};
    const Outcome outcome = estimateGroup(before, after, false, nullptr);
    if (outcome == Outcome::NOT_SERVED) return;
    for (std::size_t i = 0; i < group_.size(); ++i) {
      if (outcome == Outcome::SUCCEEDED && inlierFlags_[i]) continue;
      current[group_[i]].status[0] = TrackStatus::RANSAC;
    }
  }

  // Tries the estimators in a fixed order: stereo absolute pose, then upright two-point (which
  // needs poses), then mono. inlierFlags_ starts as n false values, so an estimator that fails
  // leaves every track an outlier.
  Outcome estimateGroup(const std::array<Frame *, 2> &before, const std::array<Frame *, 2> &after,
                        bool twoFrames, const std::array<Eigen::Matrix4d, 2> *poses) {
    const auto &p = parameters_->tracker;
    const std::size_t n = group_.size();
    inlierFlags_.assign(n, false);
    // With stereoRansac set, a stereo group never falls back to another estimator, even when this
    // one fails.
    if (p.stereoRansac && twoFrames) {
      return stereoAbsolutePose(before, after) ? Outcome::SUCCEEDED : Outcome::FAILED;
    }
    if (p.uprightStereoRansac && twoFrames && poses) {
      return upright_->estimate(before, after, points_, *poses, result_, inlierFlags_)
                 ? Outcome::SUCCEEDED
                 : Outcome::FAILED;
    }
    // Stereo groups can reach this branch as well. For example, with only uprightStereoRansac and
    // monoRansac set and poses null, a pair group is fitted from its first-camera points alone.
    if (p.monoRansac) {
      singleCamera(*before[0]->camera, *after[0]->camera);
      if (result_.kind == ModelKind::NO_MODEL) return Outcome::FAILED;
      // statuses is indexed by position in group_, as inlierFlags_ is.
      for (std::size_t i = 0; i < n; ++i) inlierFlags_[i] = result_.statuses[i] == kInlier;
      return Outcome::SUCCEEDED;
    }
    // No estimator applies: rejecting every track of such a group on every
    // frame set would end all its tracks for want of a test, so they stay.
    return Outcome::NOT_SERVED;
  }

  // Every track starts as an inlier with count 0. If an estimate is skipped, kind stays NO_MODEL.
  static void reset(Result &r, std::size_t n) {
    r.kind = ModelKind::NO_MODEL;
    r.inlierCount = 0;
    r.statuses.assign(n, kInlier);
  }

  void singleCamera(const Camera &cameraA, const Camera &cameraB) {
    const auto &p = parameters_->tracker;
    const std::size_t n = group_.size();
    const PointLists &points = points_[0];
    reset(rotationResult_, n);
    // A rotation needs at least two points. With fewer, inlierCount stays 0, so relativePoseNeeded
    // returns true.
    if (n >= 2) {
      rotation_->estimate(points.first, points.second, cameraA, cameraB, rotationResult_.statuses,
                          rotationResult_.inlierCount, generator_);
      rotationResult_.kind = ModelKind::ROTATION;
    }
    bool relativeSucceeded = false;
    if (relativePoseNeeded(rotationResult_.inlierCount, n, p.pureRotationInlierFraction)) {
      relativeSucceeded = relativePose(cameraA, cameraB);
    }
    // Example: n = 100, minInlierRatio 0.5, preferenceRatio 0.9, 80 rotation and 85 relative
    // inliers. Both are acceptable, and 80 > 76.5, so ROTATION wins.
    const ModelKind choice = chooseSingleCameraModel(
        rotationResult_.kind == ModelKind::ROTATION, rotationResult_.inlierCount, relativeSucceeded,
        relativeResult_.inlierCount, n, p.ransacMinInlierRatio, p.rotationPreferenceRatio);
    if (choice == ModelKind::ROTATION) {
      result_ = rotationResult_;
    } else if (choice == ModelKind::RELATIVE_POSE) {
      result_ = relativeResult_;
    } else {
      // estimateGroup returns FAILED on NO_MODEL before reading the cleared statuses.
      result_.kind = ModelKind::NO_MODEL;
      result_.inlierCount = 0;
      result_.statuses.clear();
    }
  }

  // Points that cannot be normalized are marked as outliers and dropped. indices_ maps each entry
  // of correspondences_ back to its position in the group.
  bool relativePose(const Camera &cameraA, const Camera &cameraB) {
    const auto &p = parameters_->tracker;
    const std::size_t n = group_.size();
    const PointLists &points = points_[0];
    reset(relativeResult_, n);
    indices_.clear();
    correspondences_.clear();
    for (std::size_t k = 0; k < n; ++k) {
      FeatureCorrespondence c;
      if (!normalize(cameraA, points.first[k], c.first) ||
          !normalize(cameraB, points.second[k], c.second)) {
        relativeResult_.statuses[k] = kOutlier;
        continue;
      }
      correspondences_.push_back(c);
      indices_.push_back(k);
    }
    // Five correspondences are the least either estimator is given. Returning false keeps
    // relativeResult_ out of the choice.
    if (correspondences_.size() < 5) return false;

    if (p.useFivePointRansac) {
      // Kept from call to call with its scratch; every estimation starts its
      // sampler afresh, drawing from the generator of the parameters.
      if (!relativeRansac_) {
        // Built on first use and initialized once, before its first estimate.
        relativeRansac_ = std::make_unique<theia::Ransac<RelativePoseEstimator>>(
            relativeParameters_, relativeEstimator_);
        relativeRansac_->initialize();
      }
      RelativePose pose;
      relativeRansac_->estimate(correspondences_, &pose, &summary_);
      normalizedInliers_.assign(correspondences_.size(), false);
      // summary_.inliers holds indices into correspondences_, not into the group.
      for (int i : summary_.inliers) normalizedInliers_[i] = true;
    } else {
      const int count = static_cast<int>(correspondences_.size());
      // The coordinates are already normalized, so findEssentialMat gets focal 1 and the principal
      // point at the origin.
      cv::Mat first(count, 1, CV_64FC2);
      cv::Mat second(count, 1, CV_64FC2);
      for (int i = 0; i < count; ++i) {
        first.at<cv::Vec2d>(i) = {correspondences_[i].first.x(), correspondences_[i].first.y()};
        second.at<cv::Vec2d>(i) = {correspondences_[i].second.x(), correspondences_[i].second.y()};
      }
      cv::Mat mask(count, 1, CV_8U, cv::Scalar(1));
      cv::findEssentialMat(first, second, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC,
                           p.essentialConfidence, p.essentialThreshold, p.essentialMaxIterations,
                           mask);
      normalizedInliers_.assign(correspondences_.size(), false);
      for (int i = 0; i < count; ++i) normalizedInliers_[i] = mask.at<std::uint8_t>(i) != 0;
    }
    for (std::size_t i = 0; i < indices_.size(); ++i) {
      // Mapped back through indices_. Points dropped at normalization are already outliers.
      if (!normalizedInliers_[i]) relativeResult_.statuses[indices_[i]] = kOutlier;
    }
    relativeResult_.inlierCount = 0;
    // Counted over all n statuses, so dropped points count against the model.
    for (std::int32_t s : relativeResult_.statuses) relativeResult_.inlierCount += s == kInlier;
    relativeResult_.kind = ModelKind::RELATIVE_POSE;
    return true;
  }

  // Triangulates each previous stereo pair in the first camera's frame. It pairs that 3D point
  // with the normalized current pixel of the first camera and fits an absolute pose. Failed
  // triangulations or normalizations are left unflagged.
  bool stereoAbsolutePose(const std::array<Frame *, 2> &before,
                          const std::array<Frame *, 2> &after) {
    const Frame &a0 = *before[0];
    const Frame &a1 = *before[1];
    const Frame &b0 = *after[0];
    // Composes the first camera's imu-to-camera transform with the inverse of the second's, giving
    // the second-to-first camera transform.
    const Eigen::Matrix4d secondToFirst = a0.getImuToCamera() * a1.getImuToCamera().inverse();
    matches_.clear();
    indices_.clear();
    for (std::size_t k = 0; k < group_.size(); ++k) {
      Eigen::Vector3d x;
      if (!triangulateStereoPixels(*a0.camera, *a1.camera, points_[0].first[k], points_[1].first[k],
                                   secondToFirst, x)) {
        continue;
      }
      Eigen::Vector2d current;
      if (!normalize(*b0.camera, points_[0].second[k], current)) continue;
      theia::FeatureCorrespondence2D3D match;
      match.feature = current;
      match.worldPoint = x;
      matches_.push_back(match);
      indices_.push_back(k);
    }
    // Three 2D-3D matches are the least allowed here.
    if (matches_.size() < 3) return false;
    if (!absolutePose_) {
      absolutePose_ = theia::ReusableCalibratedAbsolutePoseEstimator::create(absoluteParameters_,
                                                                             theia::kRansacSampler);
    }
    theia::CalibratedAbsolutePose pose;
    // On failure inlierFlags_ stays all false, so the group is marked FAILED.
    if (!absolutePose_->estimate(matches_, &pose, &summary_)) return false;
    result_.inlierCount = summary_.inliers.size();
    // summary_.inliers indexes matches_, and indices_ turns each one into a group position.
    for (int i : summary_.inliers) inlierFlags_[indices_[i]] = true;
    result_.kind = ModelKind::STEREO_POSE;
    return true;
  }

  using PointLists = StereoUpright2p::PointLists;

  const odometry::Parameters *parameters_;
  std::mt19937 generator_;
  std::unique_ptr<RotRansac> rotation_;
  std::unique_ptr<StereoUpright2p> upright_;
  Result result_;
  Result rotationResult_;
  Result relativeResult_;
  theia::RansacParameters relativeParameters_;
  theia::RansacParameters absoluteParameters_;
  std::unique_ptr<theia::ReusableCalibratedAbsolutePoseEstimator> absolutePose_;
  RelativePoseEstimator relativeEstimator_;
  std::unique_ptr<theia::Ransac<RelativePoseEstimator>> relativeRansac_;

  // Work buffers, reused from call to call.
  theia::RansacSummary summary_;
  // Each list below is aligned with one index space: group_ holds indices into current in pass
  // order, while points_[s], inlierFlags_ and the statuses follow group_. correspondences_,
  // matches_ and normalizedInliers_ follow indices_.
  std::vector<FeatureCorrespondence> correspondences_;
  std::vector<theia::FeatureCorrespondence2D3D> matches_;
  std::vector<std::size_t> indices_;
  std::vector<std::size_t> group_;
  std::array<PointLists, 2> points_;
  std::vector<bool> inlierFlags_;
  std::vector<bool> normalizedInliers_;
  std::vector<bool> stereoHandled_;
};

}  // namespace

// Returns true unless rotation inliers exceed dominanceRatio times n. Example: n = 50, ratio 0.8:
// 41 inliers gives 41 > 40, so no relative pose; 40 inliers needs one. The negated comparison
// makes a NaN ratio return true.
bool RansacPipeline::relativePoseNeeded(std::uint64_t rotationCount, std::size_t n,
                                        double dominanceRatio) {
  return !(static_cast<double>(rotationCount) > dominanceRatio * static_cast<double>(n));
}

// A model is acceptable when it was estimated and its inlier fraction is not below minInlierRatio.
// When both qualify, rotation must beat preferenceRatio times the relative count strictly; a tie
// goes to RELATIVE_POSE.
RansacPipeline::ModelKind RansacPipeline::chooseSingleCameraModel(
    bool rotationEstimated, std::uint64_t rotationCount, bool relativeSucceeded,
    std::uint64_t relativeCount, std::size_t n, double minInlierRatio, double preferenceRatio) {
  const double size = static_cast<double>(n);
  const bool relativeAcceptable =
      relativeSucceeded && !(static_cast<double>(relativeCount) / size < minInlierRatio);
  const bool rotationAcceptable =
      rotationEstimated && !(static_cast<double>(rotationCount) / size < minInlierRatio);
  if (rotationAcceptable && relativeAcceptable) {
    return static_cast<double>(rotationCount) > preferenceRatio * static_cast<double>(relativeCount)
               ? ModelKind::ROTATION
               : ModelKind::RELATIVE_POSE;
  }
  if (rotationAcceptable) return ModelKind::ROTATION;
  if (relativeAcceptable) return ModelKind::RELATIVE_POSE;
  return ModelKind::NO_MODEL;
}

// The pipeline stores a pointer to parameters, so they must outlive it.
std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters &parameters) {
  return std::make_unique<RansacPipelineImplementation>(parameters);
}

}  // namespace tracker
