#ifndef ORVANDEL_TRACKER_FEATURES_RANSAC_PIPELINE_H_
#define ORVANDEL_TRACKER_FEATURES_RANSAC_PIPELINE_H_

// Outlier rejection of feature tracks between two frame sets: tracks whose
// motion disagrees with a geometric model of the camera motion get the status
// RANSAC. Tracks seen by both frames of an overlapping stereo pair are tested
// together against the pose of the pair (absolute pose from points
// triangulated in the previous pair, or the upright two-point model); the
// remaining tracks of each camera against a pure rotation or a relative pose.
// Points are never moved and records never removed.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/camera/track.h"
#include "util/sample_consensus/ransac_parameters.h"

namespace odometry {
struct Parameters;
struct TrackerParameters;
}  // namespace odometry

namespace tracker {

class Frame;
struct OverlapRect;

// Sample-consensus settings of one of the tracker's estimators: the tracker
// group's seed and minimum inlier ratio with the estimator's own threshold,
// failure probability, iteration limits and scoring. Making the generator
// reseeds the calling thread's random engine with the seed.
theia::RansacParameters ransacParameters(const odometry::TrackerParameters &tracker,
                                         double errorThreshold, double failureProbability,
                                         int minIterations, int maxIterations, bool useMle);

class RansacPipeline {
 public:
  enum class ModelKind : std::uint8_t {
    NO_MODEL = 0,
    ROTATION = 1,
    STEREO_POSE = 2,
    RELATIVE_POSE = 3,
    UPRIGHT_STEREO = 4,
  };

  // The outcome of the latest group estimation. `statuses` (1 inlier, 4
  // outlier, one per group track) is filled by single-camera estimations only.
  struct Result {
    ModelKind kind = ModelKind::NO_MODEL;
    std::uint64_t inlierCount = 0;
    std::vector<std::int32_t> statuses;
  };

  // Reads the tracker group of the parameters, which must outlive the
  // pipeline. Seeds every generator with `ransacSeed`.
  static std::unique_ptr<RansacPipeline> build(const odometry::Parameters &parameters);

  virtual ~RansacPipeline() = default;

  // previous and current: index-aligned track lists before and after this
  // frame set's tracking (previous at least as long); only the statuses of
  // `current` are written. The frame lists are the frames to track of the two
  // frame sets; a feature's camera index names a frame in both. `overlaps`
  // may be null (no stereo groups); `poses` (camera poses at the previous and
  // the current frame set) may be null and is read only by the upright model.
  virtual void process(const std::vector<Feature> &previous, std::vector<Feature> &current,
                       const std::vector<Frame *> &previousFrames,
                       const std::vector<Frame *> &currentFrames,
                       const std::vector<OverlapRect> *overlaps,
                       const std::array<Eigen::Matrix4d, 2> *poses) = 0;

  virtual const Result &lastResult() const = 0;

  // The rules of the single-camera estimation. A relative pose is tried
  // unless rotation explains more than `dominanceRatio` of the n tracks.
  static bool relativePoseNeeded(std::uint64_t rotationCount, std::size_t n, double dominanceRatio);
  // A model is acceptable when its inliers are at least `minInlierRatio` of
  // the group; with both acceptable, rotation wins when its count exceeds
  // `preferenceRatio` times the relative-pose count. ROTATION, RELATIVE_POSE
  // or NO_MODEL.
  static ModelKind chooseSingleCameraModel(bool rotationEstimated, std::uint64_t rotationCount,
                                           bool relativeSucceeded, std::uint64_t relativeCount,
                                           std::size_t n, double minInlierRatio,
                                           double preferenceRatio);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_RANSAC_PIPELINE_H_
