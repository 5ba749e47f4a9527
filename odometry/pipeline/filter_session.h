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
  // Whether the odometry holds tracking back because the camera refuted the
  // IMU readings and has not confirmed them for long enough since, while
  // the camera itself tracks: the control then leaves it running rather
  // than restarting it for never tracking.
  bool holdsTrackingForImu() const override {
    return imuSuspect_ && trackingQuality->statusLabel() == 2;
  }
  // An IMU jump (ImuSample::jump) met while tracking, waiting for the
  // verdicts of the next visual updates: confirmed when they stay mostly
  // good over the short quality window, refuted (a faulty sensor) when the
  // bad ones outnumber the good ones.
  struct JumpCheck {
    bool open = false;
    bool refuted = false;
    double time = 0.0;
    // The newest verdict's (the refutation's, once refuted).
    double verdictTime = 0.0;
    int good = 0;
    int bad = 0;
    int badInRow = 0;
    // The last good pose before the jump.
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
    // The filter's inertial state and clock before the jumping sample, the
    // sample before it, and the samples taken since (the jumping one first):
    // what the motion is run again from when the camera refutes the jump.
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;
    double stateTime = 0.0;
    bool hasBefore = false;
    ImuSample before;
    std::vector<ImuSample> samples;
  };
  // What a back end that replaces this one inherits of a faulty IMU.
  struct RestartState {
    // A refuted jump's check: the new start runs its motion again.
    bool rerun = false;
    JumpCheck check;
    // The camera refuted the IMU readings and has not confirmed them since:
    // the sensors found faulty (ImuSample bits), those whose unsettled
    // stretch goes on (their readings are replaced by `held`), and the last
    // readings of each sensor that were trusted.
    bool suspect = false;
    unsigned char sensors = 0;
    unsigned char bridged = 0;
    ImuSample held;
    // Of each sensor still bridged: since when, and the bias the filter had
    // for it then.
    double heldSince[2] = {0.0, 0.0};
    Eigen::Vector3d bias[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
    // The warnings said so far of faults met while suspect and of levels
    // the camera refuted (see kWarnedRepeatedFaults).
    int repeatedFaults = 0;
    int levelRefutations = 0;
  };
  RestartState restartState() const;
  // The back end that replaces one with a refuted jump's check waits until
  // the IMU stream is calm again (every reading settled), or the short
  // quality window after the verdict has passed, taking the samples on: then
  // it runs the motion again from the state before the jump, the faulty
  // readings of each sensor bridged by the line between its readings around
  // them (held at the readings before them while the stretch goes on), and
  // starts its filter from there (velocity, tilt and biases too) with the
  // uncertainty of a fresh start; it keeps the motion it measures before
  // tracking resumes. While the IMU is suspect, every unsettled stretch of a
  // sensor's readings (the rest of the faulty one, or a new fault) is
  // bridged by that sensor's last trusted readings, and the outputs are not
  // TRACKING; the IMU is trusted again once the camera has tracked with
  // every verdict good over half the long quality window, while no reading
  // is bridged. A stream that settles at a faulty level makes the camera's
  // verdicts go bad: the odometry then restarts from the last pose the
  // camera confirmed, still suspecting the IMU.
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
  // On a divergence first found in this step, or IMU readings the camera
  // refuted: warns and fills `out` as a lost-tracking output at the last
  // good pose; true then.
  bool reportDivergence(const SyncedSample &sample, Output &out);
  // Opens the check of an IMU jump (before the filter takes its sample).
  void watchImuJump(const ImuSample &imu);
  // Counts the verdict of a visual update for an open jump check, or for a
  // suspect IMU.
  void judgeImuJump(double t);
  void judgeSuspectImu(double t);
  // Takes a sample into the pending rerun; once the stream is calm again
  // (or has had its time), runs the motion again into startFrom_ and returns
  // true.
  bool takeIntoRerun(const ImuSample &imu);
  void rerunRefutedMotion(bool streamCalm);
  // While the IMU is suspect: replaces the readings of unsettled sensors by
  // their last trusted ones (before the filter takes the sample).
  void bridgeSuspectReadings(ImuSample &imu);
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
  JumpCheck jumpCheck_;
  // The usual share of failed visual updates while tracking (judgeImuJump).
  double failedBaseline_ = 0.0;
  // A refuted jump's motion to run again before the filter starts (given by
  // restartFrom), and where the filter starts from then.
  bool rerunPending_ = false;
  JumpCheck rerunCheck_;
  struct StartState {
    bool set = false;
    double time = 0.0;
    Eigen::VectorXd mean;
    Eigen::MatrixXd covariance;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  };
  StartState startFrom_;
  // The standing of the IMU (see RestartState).
  bool imuSuspect_ = false;
  unsigned char faultySensors_ = 0;
  unsigned char bridged_ = 0;
  ImuSample held_;
  // Of each sensor while bridged: the filter's bias for it when the held
  // readings began to stand in, restored when they end.
  Eigen::Vector3d bridgeBias_[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  void restoreBias(int sensor);
  // Started afresh while suspect, and the stream not calm since.
  bool startedAfresh_ = false;
  // Since when each sensor's readings have been held in.
  double heldSince_[2] = {0.0, 0.0};
  // Widens the orientation's uncertainty by what held gyroscope readings
  // may have missed (see the definition).
  void widenHeldOrientation(const ImuSample &imu);
  // The camera's verdicts on a suspect IMU whose readings all count, since
  // they last did: good and bad ones, whether the newest was good while
  // tracking, and since when they have all been good (agreeSince_ < 0: the
  // newest was not).
  int suspectGood_ = 0;
  int suspectBad_ = 0;
  bool imuConfirmed_ = false;
  double agreeSince_ = -1.0;
  // The camera refuted the readings of a suspect IMU that all counted.
  bool levelRefuted_ = false;
  double levelRefutedTime_ = 0.0;
  // Faulty stretches met while suspect, and levels the camera refuted, for
  // the warnings.
  int repeatedFaults_ = 0;
  int levelRefutations_ = 0;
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
