#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_MEASUREMENT_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_MEASUREMENT_H_

// The reprojection measurement of one track: where its point should appear,
// in normalised image coordinates, in each camera that observed it, and the
// exact derivative of that prediction with respect to the filter state.
//
// The residual the callers form is z - h. A triangulated point depends on the
// trail poses (and the time shift) through its Jacobian lists, and that
// dependence is chained into H; a time shift s also moves each observation
// to z_i + s v_i, which enters H as -v_i in the time-shift column.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "odometry/filter/factored_jacobian.h"
#include "odometry/visual_update/track_update.h"

namespace odometry {

struct EkfStateLayout;

struct TrackMeasurementInput {
  const TriangulatedPoint *point = nullptr;
  const std::vector<Eigen::Vector2d> *velocities = nullptr;   // per observation, per second
  const std::vector<TrailCameraPose> *cameraPoses = nullptr;  // one per ref, same order
  const std::vector<ObservationRef> *observationRefs = nullptr;
  int32_t stateSize = 0;
  int32_t pairedObservations = 0;  // carried for the caller, not read
  // H only as wide as the highest state column the track touches.
  bool compact = false;
  int32_t pointIndex = -1;  // filter index of the point's own block; -1 when not in the state
  bool withTimeShift = false;
};

// Results of predictTrackMeasurement.
enum TrackMeasurementResult : int {
  kMeasurementAvailable = 0,
  kPointInCameraPlane = 1,    // depth exactly 0 in a camera
  kPointBehindCamera = 2,     // negative (or NaN) depth in a camera
  kMeasurementNotFinite = 3,  // a predicted coordinate or a Jacobian entry is NaN or infinite
};

// h: two predicted coordinates per observation; H: dh / d(filter state), 2n
// rows, stateSize columns (compact: see above). Stops at the first camera in
// whose image plane or behind which the point lies; H and h are then not
// usable. A ref to window entry 0 uses the filter's current pose. Jacobian
// lists shorter than the refs, and a stateSize too small for the columns the
// track touches, throw std::out_of_range.
int predictTrackMeasurement(const TrackMeasurementInput &input, Eigen::MatrixXd &H,
                            Eigen::VectorXd &h, const EkfStateLayout &layout);
// The same with H kept in factors: the observations' own pose and time-shift
// terms in H.direct, and the point's dependence on the state as
// H.through (dh/dX, 2n x 3) times H.inner (dX/d(state), 3 x width); both
// empty (no columns, no rows) when the point does not depend on the state.
int predictTrackMeasurement(const TrackMeasurementInput &input, FactoredJacobian &H,
                            Eigen::VectorXd &h, const EkfStateLayout &layout);
// The same into a prediction that keeps its storage from track to track.
int predictTrackMeasurement(const TrackMeasurementInput &input, FactoredJacobian &H,
                            util::GrowOnlyVector &h, const EkfStateLayout &layout);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_TRACK_MEASUREMENT_H_
