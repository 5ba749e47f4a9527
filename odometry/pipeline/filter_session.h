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
#include "odometry/pipeline/point_cloud_handler.h"
#include "odometry/pipeline/slam_handler.h"
#include "odometry/pipeline/tracker_control.h"
#include "odometry/pipeline/tracking_quality.h"
#include "odometry/pipeline/vio_adapter.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/visual_update.h"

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
  // Whether the IMU was found faulty and tracking has not resumed since: a
  // back end that replaces this one restarts again at the next IMU jump
  // before it tracks (the faulty stretch may outlast the restart).
  bool imuFaultOpen() const {
    return jumpCheck_.refuted || restartAtImuJump_ || bridging_ || bridgeExpired_;
  }
  void restartAtImuJump() { restartAtImuJump_ = true; }
  // The motion up to a refuted IMU jump's verdict, run again without the
  // faulty readings: the mean of the filter's inertial state at `time`, with
  // the pose it holds.
  struct RestartState {
    bool set = false;
    double time = 0.0;
    Eigen::VectorXd mean;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    // The stream had not come back from its jump by the verdict: the
    // readings that follow are faulty too, until the stream jumps again.
    bool faultOpen = false;
    // The last good readings, which stand in for them.
    ImuSample held;
  };
  // Set once a refuted IMU jump has been reported.
  const RestartState &restartState() const { return restart_; }
  // The back end that replaces one with a restart state starts its filter
  // from it at its first sample (instead of setInitialPose's position and
  // heading) and keeps the motion it measures before tracking resumes. While
  // the fault is open it takes the held readings instead of the stream's,
  // until the stream jumps again; held readings carry a moving device only
  // so far, so when the stream has not come back within
  // `qualityShortWindowSeconds` (the time the camera took to refute the
  // jump) it restarts once more from the motion so far, and then again when
  // the stream jumps back, as after a restart from a pose.
  void restartFrom(const RestartState &state);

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
  // On a divergence first found in this step, or an IMU jump the camera
  // refuted: warns and fills `out` as a lost-tracking output at the last
  // good pose; true then.
  bool reportDivergence(const SyncedSample &sample, Output &out);
  // Opens the check of an IMU jump (before the filter takes its sample);
  // counts the verdict of a visual update.
  void watchImuJump(const ImuSample &imu, bool startedBefore);
  void judgeImuJump(double t);
  // Runs the refuted check's window again from the state before the jump,
  // the faulty readings bridged by the readings around them, into restart_.
  void rerunRefutedWindow();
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
  // An IMU jump (ImuSample::jump) met while tracking, waiting for the
  // verdicts of the next visual updates: confirmed when they stay mostly
  // good over the short quality window, refuted (a faulty sensor) when the
  // bad ones outnumber the good ones.
  struct JumpCheck {
    bool open = false;
    bool refuted = false;
    bool again = false;  // a jump after a restart for a faulty one
    double time = 0.0;
    int good = 0;
    int bad = 0;
    // The last good pose before the jump.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    // The filter's inertial state and clock before the jumping sample, the
    // sample before it, and the samples taken since (the jumping one first):
    // what the window is run again from when the camera refutes the jump.
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;
    double stateTime = 0.0;
    bool hasBefore = false;
    ImuSample before;
    std::vector<ImuSample> samples;
  };
  JumpCheck jumpCheck_;
  bool restartAtImuJump_ = false;
  RestartState restart_;
  // Given by restartFrom, until the filter starts from it.
  RestartState startFrom_;
  // Whether the readings are replaced by held ones (restartFrom), since when,
  // and whether the stream stayed away for too long.
  bool bridging_ = false;
  double bridgeStart_ = 0.0;
  bool bridgeExpired_ = false;
  // Replaces the readings of a sample while bridging_.
  void bridgeFaultyReadings(ImuSample &imu);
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
