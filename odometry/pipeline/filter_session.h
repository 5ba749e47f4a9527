#ifndef ORVANDEL_ODOMETRY_PIPELINE_FILTER_SESSION_H_
#define ORVANDEL_ODOMETRY_PIPELINE_FILTER_SESSION_H_

// The filter back end (internal to the pipeline; others use back_end.h).
//
// It owns the Kalman filter, the track window, the visual update, the tracker
// control, tracking quality, the stereo start-up, the duplicate-frame check,
// the external-pose and GNSS states, the filter's read view (VIO adapter), the
// stationarity test, the output frame and the point-cloud handler, and, with
// mapping on, the mapping hand-over.
//
// Per step (processSample): predict with the IMU sample, apply GNSS,
// stationarity, the velocity and speed priors and altitude; with a frame set
// (which rides on the last IMU sample at or before its time) also carry the
// filter on to the frame's time, track, take the observations into the window, start up from stereo
// or update visually, advance window and trail together, apply VPS, hand the frame to mapping and
// fill the output. Window entry 0 is the frame being processed and entry i + 1 belongs to trail
// pose i; a frame whose view did not change replaces the newest trail pose instead of adding one.
//
// Construction refuses (std::invalid_argument naming the key) settings that
// would divide by zero or cannot run: see the components' create functions,
// and `useSlam` without a mapping hand-over handed down.

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "odometry/filter/ekf.h"
#include "odometry/pipeline/accelerometer_stationarity.h"
#include "odometry/pipeline/back_end.h"
#include "odometry/pipeline/coordinate_transformer.h"
#include "odometry/pipeline/duplicate_frame_check.h"
#include "odometry/pipeline/ekf_init.h"
#include "odometry/pipeline/external_pose_state.h"
#include "odometry/pipeline/gnss_state.h"
#include "odometry/pipeline/imu_faults.h"
#include "odometry/pipeline/inertial_dead_reckoning.h"
#include "odometry/pipeline/point_cloud_handler.h"
#include "odometry/pipeline/slam_handler.h"
#include "odometry/pipeline/tracker_control.h"
#include "odometry/pipeline/tracking_quality.h"
#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/visual_update.h"

namespace tracker {
class FrameSet;
class Image;
}  // namespace tracker

namespace odometry {

class Session final : public BackEnd {
 public:
  explicit Session(std::unique_ptr<SessionResources> resources);
  ~Session() override;

  void lockBiases() override { filter->lockBiases(); }
  void conditionOnLastPose() override { condition(false); }
  void connectDebugAPI(DebugAPI **debugApi) override;
  std::string statusString() override;
  int processSample(SyncedSample &sample, Output &out) override;
  void addPoseSample(const SampleSync::PoseSample &sample) override;
  void fillOutput(double t, Output &out, bool interpolate) override;
  void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation) override;
  bool latestPoseTime(double &t) const override { return filter->time(t); }
  // Before its first step a back end knows only the pose a reset kept for
  // it (setInitialPose); without one it has nothing to answer with.
  bool answersTriggers() const override {
    double t = 0.0;
    return filter->time(t) || initialPosePending_;
  }
  bool diverged() const override { return diverged_; }
  double timeShift() const override { return filter->timeShift(); }
  Eigen::Vector3d storedPosition() const override { return storedPosition_; }
  // The filter's, or after a divergence the one kept with storedPosition.
  Eigen::Vector4d orientation() const override {
    return diverged_ ? storedGoodOrientation_ : filter->orientation();
  }
  Eigen::MatrixXd covariance() const override { return filter->covarianceCopy(); }
  int pointBlockStart() const override { return filter->pointIndex(0); }
  void outputInertialState(Eigen::VectorXd &mean, Eigen::MatrixXd &covariance) const override {
    coordinateTransformer.outputFilter->inertialState(mean, covariance);
  }
  std::unique_ptr<SessionResources> takeResources() override { return std::move(resources); }
  // Whether the odometry holds tracking back because sensors of the IMU are
  // held (the camera refuted their readings and has not confirmed them
  // since) while the camera itself tracks: the control then leaves it
  // running rather than restarting it for never tracking.
  bool holdsTrackingForImu() const override;

 private:
  DebugAPI *debugApi() const { return resources ? resources->connectedDebugApi() : nullptr; }
  void forwardDebugApi(DebugAPI *debugApi);
  // Conditioning on the oldest trail pose; the periodic call respects
  // `conditionInterval`.
  void condition(bool periodic);
  // Steps 1-10 of a step: everything an inertial sample does.
  void inertialStep(const SyncedSample &sample);
  // Whether the state has diverged, and what gave it away.
  bool stateDiverged(const char *&reason) const;
  // On a divergence first found in this step, or IMU readings the camera
  // refuted: warns and fills `out` as a lost-tracking output at the last
  // good pose; true then.
  bool reportDivergence(const SyncedSample &sample, Output &out);
  // Faulty IMU readings (filter_session_imu_faults.cpp).
  ImuFaults &imuFaults();
  // Opens the camera's check of a jump (before the filter takes its sample).
  void openImuCheck(const ImuSample &imu);
  // After the filter took a sample: the open check keeps it, held sensors'
  // biases are let loose.
  void afterImuSample(const ImuSample &imu, double dt);
  // While sensors are held: keeps the readings as they came for the
  // camera's check and replaces those of held sensors.
  void holdReadings(ImuSample &imu);
  // The camera's verdicts on a frame (its time t): on the open check (true
  // when it refutes the jump) and on the readings of held sensors.
  bool judgeImuCheck(const CameraMotionCheck::View &view, double t);
  // After a refuted jump: the filter takes the motion the camera showed
  // (the jumping stretches bridged, or their jumps taken off).
  void correctToShownMotion(bool offsetRemovedMotion, double t);

  void judgeHeldReadings(const CameraMotionCheck::View &view, double t);
  // Releases held sensors (their readings count again, with their own
  // biases), and trusts the IMU again: the camera showed their readings.
  void releaseHeldSensors(unsigned char sensors);
  void trustImuAgain(double since);
  // The first camera's image of a frame set, as the camera checks compare
  // it.
  CameraMotionCheck::View viewOf(const tracker::FrameSet &frameSet) const;
  // The view of the camera at the end of a frame: its features with their
  // points, for a check that opens before the next frame.
  void captureView(const tracker::FrameSet &frameSet, double t);
  // The rest of a step that carries a frame set.
  void advanceToFrameTime(const SyncedSample &sample);
  int frameStep(SyncedSample &sample, Output &out);
  // The visual block of a frame set (observations, start-up or visual
  // update, window and trail advance).
  void visualBlock(const SyncedSample &sample, bool updateFrame, bool keep, Output &out);
  void advanceWindow(int frameNumber, double t);
  void applyVps(const SyncedSample &sample, FrameVisualization *visualization);
  void fillVisualization(tracker::FrameSet &frameSet, Output &out);
  void fillPointList(std::vector<PointFeature> &list);
  void syncOutputFilter();
  void fillTrailFromMainFilter(Output &out);
  static void interpolate(double t, double filterTime, Output &out);
  Eigen::Matrix4d worldToCamera(const Eigen::Vector3d &p, const Eigen::Vector4d &q) const;

  // Declaration order is construction order; destruction runs backwards, so
  // the mapping hand-over goes after the point-cloud handler and the
  // coordinate transformer it refers to.
  std::unique_ptr<SessionResources> resources;
  const Parameters *parameters;
  std::unique_ptr<EKF> filter;
  TrackWindow trackWindow;
  std::unique_ptr<VisualUpdate> visualUpdate;
  std::unique_ptr<EkfInit> ekfInit;
  std::unique_ptr<ExternalPoseState> externalPoseState;
  std::unique_ptr<GnssState> gnssState;
  std::unique_ptr<TrackingQualityEstimator> trackingQuality;
  std::unique_ptr<TrackerControl> trackerControl;
  std::unique_ptr<EKFVioAdapter> vioAdapter;
  std::unique_ptr<DuplicateFrameCheck> duplicateFrameCheck;
  StationarityTest stationarityTest;
  CoordinateTransformer coordinateTransformer;
  std::unique_ptr<PointCloudHandler> pointCloudHandler;
  std::unique_ptr<SlamHandler> slamHandler;

  bool orientationInitialized_ = false;
  bool initialPosePending_ = false;
  Eigen::Vector3d storedPosition_ = Eigen::Vector3d::Zero();
  Eigen::Vector4d storedOrientation_ = Eigen::Vector4d(1, 0, 0, 0);
  // The orientation that goes with storedPosition_ (the last good pose).
  Eigen::Vector4d storedGoodOrientation_ = Eigen::Vector4d(1, 0, 0, 0);
  bool diverged_ = false;
  // The camera's view at the end of the last frame (captureView), and the
  // dead reckoning the IMU checks run.
  CameraMotionCheck::Reference lastView_;
  std::unique_ptr<InertialDeadReckoning> deadReckoning_;
  std::vector<int> viewIds_;
  std::vector<tracker::Feature::Point> viewPixels_;
  TrackPointBatch viewPoints_;
  // The faulty IMU readings known (kept with the resources).
  ImuFaults *faults_ = nullptr;

  // The sample the filter took last.
  bool hasPreviousImu_ = false;
  ImuSample previousImu_;
  // The first frame set that the filter could not start for is reported.
  bool startFailureReported_ = false;
  double lastConditionTime_ = 0.0;
  bool externalPoseAligned_ = false;
  std::vector<PointFeature> featurePoints_;
  bool slamKeepFrame_ = false;
  std::vector<uint64_t> acceptedFeatureIndices_;
  TrackerControl::Output trackerOutput_;
  VisualUpdateSummary updateSummary_;
  std::vector<tracker::Frame *> frames_;
  // Empty stand-ins for the mapping hand-over's lists when there is none.
  const std::vector<SlamMapPoint> noMapPoints_;
  const std::unordered_map<int32_t, int32_t> noTrackToMapPoint_;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_PIPELINE_FILTER_SESSION_H_
