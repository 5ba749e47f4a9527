#ifndef ORVANDEL_ODOMETRY_PIPELINE_GNSS_STATE_H_
#define ORVANDEL_ODOMETRY_PIPELINE_GNSS_STATE_H_

// GNSS fixes in the odometry. Fixes arrive as positions in a local
// east-north-up frame (ENU, metres, origin at the first fix the public
// interface accepted). The odometry's world is gravity-aligned too but its
// heading is arbitrary, so the two frames differ by a rotation about the
// vertical axis and a translation. The state estimates both once, from the
// directions the antenna travelled in ENU and in the odometry between a
// reference fix and the first fix far enough from it; afterwards every fix
// corrects the filter's position, and every output can carry the pose in ENU.
//
// Alignment needs horizontal travel: the heading is the difference of two
// horizontal directions, so only the horizontal distance from the reference
// fix counts towards `gnssAlignDistance`. A device that rises or falls
// without moving sideways never aligns, however far it goes, because its
// horizontal directions would be made of noise.
//
// It also keeps the last ten accepted fixes for pose priors of key frames.
// Used on the odometry thread of the back end that owns it; no locking.

#include <memory>

#include "odometry/pipeline/enu_vio_output.h"
#include "odometry/pipeline/synced_sample.h"

namespace odometry {

class EKF;
struct Parameters;

class GnssState {
 public:
  // The parameters must outlive the state.
  static std::unique_ptr<GnssState> create(const Parameters &parameters);

  virtual ~GnssState() = default;
  // Queues the fix and, with a filter, takes the reference fix, aligns, or
  // corrects the filter's position (see the header comment). Fixes less
  // accurate than `gnssMaxAccuracy` (when positive) are ignored, and so are
  // fixes with a position or covariance that is not finite.
  virtual void addSample(const GnssSample &sample, EKF *filter) = 0;
  // The filter's current pose, velocity and covariances in ENU; empty until
  // aligned. Records come from the pool "GNSS output".
  virtual std::shared_ptr<EnuVioOutput> enuOutput(const EKF &filter) = 0;
  // The queued fix nearest to t; older fixes are discarded with it.
  virtual std::unique_ptr<GnssSample> takeNearestSample(double t) = 0;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_GNSS_STATE_H_
