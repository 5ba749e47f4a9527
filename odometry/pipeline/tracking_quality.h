#ifndef ORVANDEL_ODOMETRY_PIPELINE_TRACKING_QUALITY_H_
#define ORVANDEL_ODOMETRY_PIPELINE_TRACKING_QUALITY_H_

// Turns the outcome of each visual update into a tracking quality: INIT,
// TRACKING, DEGRADED or LOST. Two sliding windows of good-update verdicts
// decide: a short one when tracking may start or resume, a long one between
// TRACKING, DEGRADED and LOST. Window lengths are seconds converted to
// visual-update frames with the camera rate (30 when unknown).

#include <cstdint>
#include <memory>
#include <string>

namespace odometry {

struct Parameters;

class TrackingQualityEstimator {
 public:
  enum State : int { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };

  // The two counts of one visual-update frame that the estimator reads.
  struct Counts {
    int32_t processed = 0;  // tracks that reached the measurement stage
    int32_t used = 0;       // tracks that updated the filter
  };

  virtual ~TrackingQualityEstimator() = default;

  // The back end's status label: 0 INIT, 2 TRACKING or DEGRADED, 3 LOST.
  virtual int statusLabel() const = 0;
  // True only in TRACKING (not DEGRADED).
  virtual bool isTracking() const = 0;
  // One verdict: good when the view is still, or when enough tracks were
  // used (`maxSuccessfulVisualUpdates` x `qualityGoodUpdateRatio`) and fewer
  // than `qualityMaxFailedRatio` of the processed ones failed. t is the
  // frame-set time.
  virtual void update(bool visualStationary, const Counts &counts, double t) = 0;
  // The verdict of the newest update (false before the first).
  virtual bool lastUpdateGood() const = 0;
  // "INIT", "" in TRACKING, "DEGRADED" or "LOST".
  virtual std::string qualityText() const = 0;

  // The parameters must outlive the estimator. Throws std::invalid_argument,
  // naming the key, for a `visualUpdateFrameStride` below 1 (the window
  // lengths divide by it).
  static std::unique_ptr<TrackingQualityEstimator> create(const Parameters &parameters);
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_TRACKING_QUALITY_H_
