#include "odometry/visual_update/visual_update.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "odometry/filter/ekf.h"
#include "odometry/visual_update/debug_api.h"
#include "odometry/visual_update/slam_result_fusion.h"
#include "odometry/visual_update/track_measurement.h"
#include "odometry/visual_update/track_selection.h"
#include "odometry/visual_update/track_update.h"
#include "odometry/visual_update/track_window.h"
#include "odometry/visual_update/trail_camera_pose.h"
#include "odometry/visual_update/visual_update_workspace.h"
#include "odometry/visual_update/vps_update.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_visualization.h"

namespace odometry {
namespace {

using tracker::Feature;

// Kinds of PointFeature.
constexpr int32_t kTriangulated = 1;
constexpr int32_t kStatePoint = 2;
constexpr int32_t kSlamPoint = 3;
constexpr int32_t kRejected = 4;

// SLAM results correct the odometry (with or without a fixed map).
bool slamFeedback(const SlamParameters &slam) {
  return slam.fixedMap || slam.vioFeedbackWithoutFixedMap;
}

// The gates and the update noise of one frame, in normalised image units.
struct FrameNoise {
  double gateStd;    // chi-square gate, negative: none
  double rmsGate;    // RMS residual gate, negative: none
  double updateStd;  // standard deviation of an applied observation
};

// What one candidate track came to.
struct TrackOutcome {
  int32_t id = -1;
  bool known = false;
  int32_t slot = -1;       // filter point slot, -1 when none
  int32_t slamIndex = -1;  // SLAM map point, -1 when none
  int paired = 0;
  uint64_t count = 0;
  TrackUpdateStatus status = TrackUpdateStatus::POINT_AVAILABLE;
  int measurement = 0;
  int gate = 0;  // 0 accepted, 1 no measurement, 2 RMS, 3 chi-square
  int32_t kind = kTriangulated;
  bool newlyRejected = false;
};

class VisualUpdateImplementation final : public VisualUpdate {
 public:
  explicit VisualUpdateImplementation(const Parameters &parameters)
      : parameters_(&parameters),
        workspace_(parameters.odometry),
        vps_(VpsUpdate::create(parameters)),
        slamFusion_(parameters),
        random_(static_cast<std::mt19937::result_type>(parameters.odometry.randomSeed)) {
    const double ratio = parameters.odometry.observationSampleRatio;
    if (!(ratio >= 0.0 && ratio <= 1.0)) {
      throw std::invalid_argument("observationSampleRatio must lie in [0, 1], got " +
                                  std::to_string(ratio));
    }
  }

  void setDebugSink(DebugAPI *sink) override { debugSink_ = sink; }

  int updateVps(EKF &filter, const TrackWindow &window, const std::vector<tracker::Frame *> &frames,
                double time, const std::vector<VpsMatch> &matches,
                FrameVisualization *visualization) override {
    return vps_->update(filter, window, frames, time, matches, visualization);
  }

  void updateFromSlam(EKF &filter, TrackWindow &window, const std::vector<tracker::Frame *> &frames,
                      const SlamResult &result,
                      const std::vector<SlamKeyFrameMatch> &matches) override {
    slamFusion_.update(filter, window, frames, result, matches, random_, debugSink_);
  }

  void update(EKF &filter, TrackWindow &window, const VioAdapter &adapter,
              const std::vector<tracker::Frame *> &frames, const std::vector<Feature> &features,
              const std::vector<SlamMapPoint> &slamPoints,
              const std::unordered_map<int32_t, int32_t> &slamTrackIndex,
              std::vector<PointFeature> &featurePoints, bool fullUpdate, bool trackingGood,
              std::vector<uint64_t> &candidates, VisualUpdateSummary &summary,
              FrameVisualization *visualization) override;

 private:
  bool stereoPointTooFar(const Feature &feature, EKF &filter, TrackWindow &window,
                         const std::vector<tracker::Frame *> &frames);
  // The filter's camera-to-IMU time shift s, when it estimates one. The
  // observations are compared with the trail poses at s: a frame's time is
  // its own, and its features are where they were s later (z + s v).
  double timeShiftOf(const EKF &filter) const {
    return parameters_->odometry.estimateTimeShift ? filter.timeShift() : 0.0;
  }
  // Selects, gathers and forms the point of one candidate; false when the
  // candidate is skipped before the measurement stage.
  bool formPoint(const Feature &F, EKF &filter, TrackWindow &window, const VioAdapter &adapter,
                 const std::vector<tracker::Frame *> &frames,
                 const std::vector<SlamMapPoint> &slamPoints,
                 const std::unordered_map<int32_t, int32_t> &slamTrackIndex, bool fullUpdate,
                 bool batch, TrackOutcome &track);
  // Applies the stacked rows and starts a new stack.
  void flushStack(EKF &filter, int &rows, double updateStd);
  // A passing track: its rows go to the filter (or the stack), or its point
  // into the filter state.
  void applyTrack(const Feature &F, EKF &filter, TrackWindow &window,
                  const std::vector<tracker::Frame *> &frames, bool trackingGood, bool batch,
                  int capacity, int &rows, double updateStd, TrackOutcome &track);
  void appendDebugRecord(const Feature &F, const std::vector<tracker::Frame *> &frames, bool batch,
                         const TrackOutcome &track, FrameVisualization &visualization) const;

  const Parameters *parameters_;
  VisualUpdateWorkspace workspace_;
  std::unique_ptr<VpsUpdate> vps_;
  SlamResultFusion slamFusion_;
  std::mt19937 random_;
  DebugAPI *debugSink_ = nullptr;
  std::vector<int32_t> previousRejected_;
  std::vector<int32_t> currentRejected_;

  // Scratch, kept for its capacity.
  std::map<int32_t, int32_t> pointSlots_;
  // The measurement and prediction vectors keep their storage: their size
  // follows each track's length.
  util::GrowOnlyVector measurement_, trackMeasurement_, farMeasurement_;
  Eigen::MatrixXd jacobian_, trackJacobian_;
  FactoredJacobian trackFactors_;
  util::GrowOnlyVector prediction_;
  Eigen::VectorXd trackPrediction_;
  std::vector<Eigen::Vector2d> observations_, velocities_;
  std::vector<float> weights_;
  std::vector<uint64_t> orderScratch_;
  std::vector<ObservationRef> observationRefs_;
  // Every field is set before each use; kept so that its list of
  // observations keeps its capacity.
  TrackUpdateInput trackInput_;
  std::vector<TrailCameraPose> cameraPoses_;
  TriangulatedPoint point_;
};

bool VisualUpdateImplementation::stereoPointTooFar(const Feature &feature, EKF &filter,
                                                   TrackWindow &window,
                                                   const std::vector<tracker::Frame *> &frames) {
  const OdometryParameters &p = parameters_->odometry;
  uint64_t count = 0;
  const int paired = window.selectObservationRefs(feature.id, observationRefs_,
                                                  p.observationSelection, random_, true, count);
  if (paired != 1 || observationRefs_.empty() ||
      count < static_cast<uint64_t>(std::max(p.minTrackLength, 0))) {
    return false;
  }
  // Its own measurement buffer: the stacked rows of the frame live in
  // `measurement_` and must survive this test.
  const double shift = timeShiftOf(filter);
  window.gatherObservations(feature.id, observationRefs_, observations_, velocities_,
                            farMeasurement_, shift);
  computeCameraPoses(filter, frames, observationRefs_, cameraPoses_);
  TrackUpdateInput &input = trackInput_;
  input.observationRefs = observationRefs_;
  input.observations = &observations_;
  input.velocities = &velocities_;
  input.cameraPoses = &cameraPoses_;
  input.pairedObservations = 1;
  input.allStereo = window.gatherStereoPoints(feature.id, observationRefs_, cameraPoses_, shift);
  input.computeJacobians = false;
  input.withTimeShift = false;
  // A track whose point cannot be formed says nothing about its distance: it
  // is not far.
  if (workspace_.triangulateTrack(input, point_, nullptr) != TrackUpdateStatus::POINT_AVAILABLE) {
    return false;
  }
  return (point_.position - checkedAt(cameraPoses_, 0).center).norm() > p.stereoMaxDepth;
}

bool VisualUpdateImplementation::formPoint(
    const Feature &F, EKF &filter, TrackWindow &window, const VioAdapter &adapter,
    const std::vector<tracker::Frame *> &frames, const std::vector<SlamMapPoint> &slamPoints,
    const std::unordered_map<int32_t, int32_t> &slamTrackIndex, bool fullUpdate, bool batch,
    TrackOutcome &track) {
  const Parameters &P = *parameters_;
  const OdometryParameters &p = P.odometry;
  const int32_t id = F.id;
  track.id = id;
  const auto slotIt = pointSlots_.find(id);
  if (slotIt != pointSlots_.end()) track.slot = slotIt->second;
  if (slamFeedback(P.slam) &&
      P.slam.vioFeedbackMethod == parameter_codes::vioFeedbackMethod::TRACK_WEIGHT) {
    const auto it = slamTrackIndex.find(id);
    if (it != slamTrackIndex.end()) track.slamIndex = it->second;
  }
  track.known = track.slot >= 0 || track.slamIndex != -1;

  bool useStereo = P.tracker.useStereo;
  if (p.limitStereoDepth && useStereo && tracker::isTracked(F.status[0]) &&
      tracker::isTracked(F.status[1]) && stereoPointTooFar(F, filter, window, frames)) {
    useStereo = false;
  }
  track.paired = window.selectObservationRefs(id, observationRefs_, p.observationSelection, random_,
                                              useStereo, track.count);
  // No observation selected (a small `observationSampleRatio` on a short
  // track): nothing to measure, whatever the track's point.
  if (observationRefs_.empty()) return false;
  if (!track.known &&
      (track.count < static_cast<uint64_t>(std::max(p.minTrackLength, 0)) || !fullUpdate)) {
    return false;
  }
  if (p.skipRejectedTracks && std::find(previousRejected_.begin(), previousRejected_.end(), id) !=
                                  previousRejected_.end()) {
    currentRejected_.push_back(id);
    return false;
  }

  const double shift = timeShiftOf(filter);
  window.gatherObservations(id, observationRefs_, observations_, velocities_,
                            batch ? trackMeasurement_ : measurement_, shift);
  computeCameraPoses(filter, frames, observationRefs_, cameraPoses_);
  const bool allStereo = useStereo && p.useStereoTriangulation &&
                         (window.gatherStereoPoints(id, observationRefs_, cameraPoses_, shift) ||
                          P.tracker.monoTracksInUpdate);
  if (debugSink_) debugSink_->addTrackObservations(adapter, observationRefs_, observations_);

  if (track.known) {
    track.status = TrackUpdateStatus::POINT_KNOWN;
    if (track.slot >= 0) {
      point_.position = filter.point(track.slot);
      track.kind = kStatePoint;
    } else {
      point_.position = checkedAt(slamPoints, static_cast<std::size_t>(track.slamIndex)).position;
      track.kind = kSlamPoint;
    }
    point_.positionJacobians.clear();
    point_.orientationJacobians.clear();
    return true;
  }
  TrackUpdateInput &input = trackInput_;
  input.observationRefs = observationRefs_;
  input.observations = &observations_;
  input.velocities = &velocities_;
  input.cameraPoses = &cameraPoses_;
  input.pairedObservations = track.paired;
  input.allStereo = allStereo;
  input.computeJacobians = true;
  input.withTimeShift = p.estimateTimeShift;
  track.status = workspace_.triangulateTrack(input, point_, debugSink_);
  if (track.status == TrackUpdateStatus::POINT_AVAILABLE) {
    const double d = (point_.position - checkedAt(cameraPoses_, 0).center).norm();
    if (d < p.triangulationMinDistance || d > p.triangulationMaxDistance) {
      track.status = TrackUpdateStatus::OUTSIDE_DISTANCE_LIMITS;
      point_.positionJacobians.clear();
      point_.orientationJacobians.clear();
    }
  }
  track.kind = kTriangulated;
  return true;
}

void VisualUpdateImplementation::flushStack(EKF &filter, int &rows, double updateStd) {
  if (rows > 0) {
    filter.updateIsotropic(jacobian_.topRows(rows), prediction_.head(rows), measurement_.head(rows),
                           updateStd);
  }
  rows = 0;
}

void VisualUpdateImplementation::applyTrack(const Feature &F, EKF &filter, TrackWindow &window,
                                            const std::vector<tracker::Frame *> &frames,
                                            bool trackingGood, bool batch, int capacity, int &rows,
                                            double updateStd, TrackOutcome &track) {
  const Parameters &P = *parameters_;
  const OdometryParameters &p = P.odometry;
  int slot = -1;
  if (!track.known && trackingGood &&
      track.count >= static_cast<uint64_t>(std::max(p.minTrackLength, 0)) &&
      P.slam.vioFeedbackMethod != parameter_codes::vioFeedbackMethod::STATE_POINTS &&
      F.cameras[0] == 0 && (slot = window.assignPointSlot(track.id)) >= 0) {
    // A new, well observed track: its point joins the filter state instead
    // of updating it now; from the next frame on it is a state point.
    filter.resetPoint(slot, point_.position);
  } else if (batch) {
    const int n = static_cast<int>(trackJacobian_.rows());
    if (rows + n > capacity) flushStack(filter, rows, updateStd);
    if (n > capacity) {
      // More rows than the stack holds: the track is applied on its own.
      filter.updateIsotropic(trackJacobian_, trackPrediction_, trackMeasurement_, updateStd);
    } else {
      jacobian_.middleRows(rows, n) = trackJacobian_;
      prediction_.segment(rows, n) = trackPrediction_;
      measurement_.segment(rows, n) = trackMeasurement_;
      rows += n;
    }
  } else {
    filter.updateIsotropic(trackFactors_, prediction_, measurement_, updateStd);
  }

  window.setTrackUsed(track.id, observationRefs_, p.observationSelection);
  // A track without a partner view gets its depth from the point, so the
  // tracker's prediction and the adapter can use it; one that carries a
  // stereo depth of its own keeps that measurement.
  TrackObservation &newest = window.observationForWriting(0, track.id);
  if ((newest.stereoCameraIndex < 0 || newest.cameraIndex < 0) && !newest.hasStereoDepth) {
    Eigen::Vector3d center;
    Eigen::Matrix3d worldToCamera;
    computeCameraPose(filter, frames, checkedAt(observationRefs_, 0), center, worldToCamera);
    const Eigen::Vector3d q = worldToCamera * (point_.position - center);
    const double d2 = q.squaredNorm();
    const double dmin = p.triangulationMinDistance, dmax = p.triangulationMaxDistance;
    if (dmin * dmin < d2 && d2 < dmax * dmax) {
      newest.inverseDepthPoint = Eigen::Vector3d(q.x() / q.z(), q.y() / q.z(), 1.0 / q.z());
    }
  }
}

void VisualUpdateImplementation::appendDebugRecord(const Feature &F,
                                                   const std::vector<tracker::Frame *> &frames,
                                                   bool batch, const TrackOutcome &track,
                                                   FrameVisualization &visualization) const {
  using ConstVectorRef = Eigen::Ref<const Eigen::VectorXd>;
  const ConstVectorRef h = batch ? ConstVectorRef(trackPrediction_) : ConstVectorRef(prediction_);
  const ConstVectorRef z = batch ? ConstVectorRef(trackMeasurement_) : ConstVectorRef(measurement_);
  int32_t K = 0;
  for (const ObservationRef &r : observationRefs_) K = std::max(K, r.frameIndex);
  TrackDebugRecord record;
  record.measurementResult = track.measurement;
  record.status = static_cast<uint8_t>(track.status);
  record.pairedObservations = track.paired;
  record.used = track.gate == 0;
  record.newlyRejected = track.newlyRejected;
  for (Eigen::VectorXd *v : {&record.predictedPrimary, &record.observedPrimary,
                             &record.predictedPartner, &record.observedPartner}) {
    v->setZero(2 * (K + 1));
  }
  for (std::size_t i = 0; i < observationRefs_.size(); ++i) {
    const ObservationRef &r = observationRefs_[i];
    if (r.cameraIndex < 0) continue;
    const tracker::Camera &camera =
        *checkedAt(frames, static_cast<std::size_t>(r.cameraIndex))->camera;
    const bool primary = r.cameraIndex == F.cameras[0];
    Eigen::VectorXd &predicted = primary ? record.predictedPrimary : record.predictedPartner;
    Eigen::VectorXd &observed = primary ? record.observedPrimary : record.observedPartner;
    Eigen::Vector2d pixel;
    if (2 * i + 1 < static_cast<std::size_t>(h.size()) &&
        camera.rayToPixel(Eigen::Vector3d(h[2 * i], h[2 * i + 1], 1.0), pixel)) {
      predicted.segment<2>(2 * r.frameIndex) = pixel;
    }
    if (2 * i + 1 < static_cast<std::size_t>(z.size()) &&
        camera.rayToPixel(Eigen::Vector3d(z[2 * i], z[2 * i + 1], 1.0), pixel)) {
      observed.segment<2>(2 * r.frameIndex) = pixel;
    }
  }
  record.primaryCamera = F.cameras[0];
  record.partnerCamera = F.cameras[1];
  visualization.trackDebugRecords.push_back(std::move(record));
}

void VisualUpdateImplementation::update(EKF &filter, TrackWindow &window, const VioAdapter &adapter,
                                        const std::vector<tracker::Frame *> &frames,
                                        const std::vector<Feature> &features,
                                        const std::vector<SlamMapPoint> &slamPoints,
                                        const std::unordered_map<int32_t, int32_t> &slamTrackIndex,
                                        std::vector<PointFeature> &featurePoints, bool fullUpdate,
                                        bool trackingGood, std::vector<uint64_t> &candidates,
                                        VisualUpdateSummary &summary,
                                        FrameVisualization *visualization) {
  const Parameters &P = *parameters_;
  const OdometryParameters &p = P.odometry;
  featurePoints.clear();
  currentRejected_.clear();
  summary.rejectedTrackIds.clear();
  summary.processed = summary.used = 0;
  int triangulations = 0;
  int rows = 0;
  window.pointSlotIndexMap(pointSlots_);

  orderCandidates(candidates, features, window, slamTrackIndex, pointSlots_, P, weights_,
                  orderScratch_, random_);

  // Pixel deviations over the focal length of the first camera.
  const double f = checkedAt(frames, 0)->camera->getFocalLength();
  FrameNoise noise{p.visualChiSquarePixels / f, p.visualRmsRejectPixels / f, p.visualPixelStd / f};
  const bool batch = p.stackVisualUpdates || !fullUpdate;
  const int stateSize = filter.stateSize();
  int capacity = 0;
  if (batch) {
    capacity = static_cast<int>(stateSize * p.stackedRowsPerStateEntry + 0.5);
    capacity = std::max(capacity, 0);
    // Every stacked row is written whole before it is read: no zeroing.
    jacobian_.resize(capacity, stateSize);
    measurement_.resize(capacity);
    prediction_.resize(capacity);
  }

  for (uint64_t c : candidates) {
    const Feature &F = checkedAt(features, c);
    TrackOutcome track;
    if (!formPoint(F, filter, window, adapter, frames, slamPoints, slamTrackIndex, fullUpdate,
                   batch, track)) {
      continue;
    }
    // The per-frame limit counts triangulations: points held in the state
    // or by SLAM cost no triangulation and are always tried first.
    if (!track.known) ++triangulations;
    ++summary.processed;

    TrackMeasurementInput input;
    input.point = &point_;
    input.velocities = &velocities_;
    input.cameraPoses = &cameraPoses_;
    input.observationRefs = &observationRefs_;
    input.stateSize = stateSize;
    input.pairedObservations = track.paired;
    input.compact = !batch;
    input.pointIndex = track.slot >= 0 ? filter.pointIndex(track.slot) : -1;
    input.withTimeShift = p.estimateTimeShift;
    // A track applied on its own keeps its Jacobian in factors (its direct
    // pose terms, and the point's dependence on the trail), which the gate
    // and the update exploit; stacked rows need it whole.
    track.measurement =
        batch
            ? predictTrackMeasurement(input, trackJacobian_, trackPrediction_, filter.stateLayout())
            : predictTrackMeasurement(input, trackFactors_, prediction_, filter.stateLayout());

    if (track.measurement != kMeasurementAvailable ||
        (track.status != TrackUpdateStatus::POINT_AVAILABLE && !track.known)) {
      track.gate = 1;
    } else {
      // A statistic that is not finite is a rejection (the filter's gate).
      track.gate = batch ? filter.testUpdate(trackJacobian_, trackPrediction_, trackMeasurement_,
                                             noise.gateStd, noise.rmsGate)
                         : filter.testUpdate(trackFactors_, prediction_, measurement_,
                                             noise.gateStd, noise.rmsGate);
    }
    if (track.gate != 0) {
      track.kind = kRejected;
      noise.gateStd *= p.visualGateGrowth;
      noise.rmsGate *= p.visualGateGrowth;
    } else {
      applyTrack(F, filter, window, frames, trackingGood, batch, capacity, rows, noise.updateStd,
                 track);
      ++summary.used;
      if (debugSink_ && !batch) debugSink_->addUsedTrack(adapter, observationRefs_, observations_);
    }
    if (p.skipRejectedTracks && track.gate != 0) {
      currentRejected_.push_back(track.id);
      summary.rejectedTrackIds.push_back(track.id);
      track.newlyRejected = true;
    }
    if (visualization) appendDebugRecord(F, frames, batch, track, *visualization);

    if ((p.maxSuccessfulVisualUpdates > 0 && summary.used >= p.maxSuccessfulVisualUpdates) ||
        (p.maxVisualUpdates > 0 && triangulations >= p.maxVisualUpdates)) {
      break;
    }
    if (F.cameras[0] == 0 && (track.status == TrackUpdateStatus::POINT_AVAILABLE || track.known)) {
      featurePoints.push_back(
          {track.id, track.kind, F.points[0].x, F.points[0].y, point_.position});
    }
  }
  if (batch) flushStack(filter, rows, noise.updateStd);
  filter.symmetrizeCovariance();
  previousRejected_.swap(currentRejected_);
}

}  // namespace

std::unique_ptr<VisualUpdate> VisualUpdate::create(const Parameters &parameters) {
  return std::make_unique<VisualUpdateImplementation>(parameters);
}

}  // namespace odometry
