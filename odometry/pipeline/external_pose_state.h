#ifndef ORVANDEL_ODOMETRY_PIPELINE_EXTERNAL_POSE_STATE_H_
#define ORVANDEL_ODOMETRY_PIPELINE_EXTERNAL_POSE_STATE_H_

// Absolute poses from an outside source (a motion-capture system, another
// localiser) in the odometry.
//
// With a filter, the first usable pose aligns the filter to the source's
// world: the whole state moves rigidly so that the filter pose nearest in time
// to the sample takes the sample's position and heading, while roll and pitch
// stay the filter's own (gravity fixes them better than any outside source).
// Later poses correct that filter pose's position with the sample's covariance
// scaled by `externalPoseCovarianceScale` squared; their orientation does not
// enter the filter. `externalPoseReanchor` re-aligns at every pose instead,
// `externalPoseOnce` ignores everything after the alignment until `reset`,
// and `externalPoseUpdates` off keeps only the alignment.
//
// Without a filter (the key-frame back end) it only queues. Either way the
// last ten usable poses are kept so that a key frame can take the nearest one
// as a pose prior (pose_prior.h). Used on the odometry thread only.

#include <memory>

#include "odometry/pipeline/sample_sync.h"

namespace odometry {

class EKF;
class TrackWindow;
struct Parameters;

class ExternalPoseState {
 public:
  // The parameters must outlive the state.
  static std::unique_ptr<ExternalPoseState> create(const Parameters &parameters);

  virtual ~ExternalPoseState() = default;
  // Ignored: after the alignment with `externalPoseOnce`; (with a filter) a
  // sample whose nearest window entry has no filter pose; one less accurate
  // than `externalPoseMaxUncertainty` (when positive); one older than the
  // newest queued sample (equal times pass); one with a value that is not
  // finite or an all-zero orientation. `filter` and `window` are given together or not at all.
  virtual void addSample(const SampleSync::PoseSample &sample, EKF *filter,
                         const TrackWindow *window) = 0;
  virtual bool isAligned() const = 0;
  // Forgets the alignment and the queued samples.
  virtual void reset() = 0;
  // The queued sample nearest to t; older samples are discarded with it.
  virtual std::unique_ptr<SampleSync::PoseSample> takeNearestSample(double t) = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_EXTERNAL_POSE_STATE_H_
