/*
 * Builds a nonlinear least-squares problem over a slice of the SLAM map, solves it through a
 * ProblemAdapter and then lets callers classify the residuals as inliers or outliers. optimize and
 * evaluateJacobian both rebuild the whole problem through setProblem. setProblem first registers
 * parameter blocks that point straight into the map's key frame poses, map points, landmark
 * corners and camera data. It then adds residuals per key frame (landmark corners, odometry and
 * loop-closure links, priors, gravity and gauge) and finally per map point. The residual handles
 * kept from the last set-up drive the visit methods, so those must follow a set-up on the same
 * map. create only builds the kind-1 optimizer.
 */
#include "slam/optimization/map_optimizer.h"

#include <absl/container/flat_hash_set.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "parameters/parameters.h"
#include "slam/optimization/problem_adapter.h"
#include "slam/optimization/problem_weights.h"
#include "util/logging.h"

namespace slam {
namespace {

using Residual = ProblemAdapter::ResidualBlock;
using ResidualBlockId = ProblemAdapter::ResidualBlockId;
using Element = MapSlice::Element;

// Handle of one map point's reprojection residual, with the keys the visit uses to check that the
// observation still exists; withDepth decides whether the residual is averaged over 2 or 3 rows.
struct ReprojectionResidual {
  std::int32_t keyFrameId;
  std::int32_t mapPointId;
  std::int32_t cameraId;
  bool withDepth;
  ResidualBlockId residual;
};

// Residuals of every usable corner of one landmark observation; the group is kept even when none
// of its corners made a residual.
struct LandmarkResidualGroup {
  std::int32_t keyFrameId;
  std::int32_t landmarkId;
  std::int32_t cameraId;
  std::vector<ResidualBlockId> residuals;
};

// Handle of an odometry constraint from the previous key frame to this one; loop-closure links get
// no record, so only these are visited.
struct VioResidual {
  std::int32_t fromKeyFrameId;
  std::int32_t toKeyFrameId;
  ResidualBlockId residual;
};

// Residuals skipped during one set-up because the map broke a precondition;
// each kind is reported once per set-up.
struct SkippedResiduals {
  int depthWithVariableCamera = 0;
  int cameraWithoutProjection = 0;
  int invalidVioConstraint = 0;
  int missingLandmarkCorner = 0;
  // Uncertainties that give no weight (NaN, zero or singular) and depths
  // that are not finite: their NaN would fail the whole solve.
  int unweightedVioConstraint = 0;
  int unweightedLoopClosureLink = 0;
  int unweightedPosePrior = 0;
  int depthNotFinite = 0;

  // Called at the start of each set-up so that counts never carry over from an earlier problem.
  void clear() { *this = SkippedResiduals(); }
  // Emits one warning per counter that is above zero and nothing when all are zero; setProblem
  // calls it after the problem is complete.
  void report() const {
    if (depthWithVariableCamera > 0) {
      util::warn(
          "map optimisation: %d depth observations of cameras whose intrinsics vary left out\n",
          depthWithVariableCamera);
    }
    if (cameraWithoutProjection > 0) {
      util::warn(
          "map optimisation: %d observations of cameras with variable intrinsics outside the slice "
          "left out\n",
          cameraWithoutProjection);
    }
    if (invalidVioConstraint > 0) {
      util::warn("map optimisation: %d odometry constraints without data left out\n",
                 invalidVioConstraint);
    }
    if (missingLandmarkCorner > 0) {
      util::warn(
          "map optimisation: %d landmark corners without a landmark corner or depth left out\n",
          missingLandmarkCorner);
    }
    if (unweightedVioConstraint > 0) {
      util::warn(
          "map optimisation: %d odometry constraints whose uncertainty is NaN, zero or singular "
          "left out\n",
          unweightedVioConstraint);
    }
    if (unweightedLoopClosureLink > 0) {
      util::warn(
          "map optimisation: %d loop-closure links whose uncertainty is NaN, zero or singular "
          "left out\n",
          unweightedLoopClosureLink);
    }
    if (unweightedPosePrior > 0) {
      util::warn(
          "map optimisation: %d pose priors whose covariance is NaN, zero or singular left out\n",
          unweightedPosePrior);
    }
    if (depthNotFinite > 0) {
      util::warn("map optimisation: %d depth observations whose depth is not finite left out\n",
                 depthNotFinite);
    }
  }
};

// Square-root information of a 6x6 diagonal: index i*7 is the diagonal in either storage order,
// and the first three rows get a, the last three b. For example, diagonal6(10, 2) sets s[0], s[7]
// and s[14] to 10 and s[21], s[28] and s[35] to 2.
std::array<float, 36> diagonal6(double a, double b) {
  std::array<float, 36> s{};
  for (int i = 0; i < 6; ++i) s[i * 7] = static_cast<float>(i < 3 ? a : b);
  return s;
}

// Builds the problem of a slice through the Ceres adapter and keeps the
// residual handles for the outlier visits.
class MapOptimizerImpl : public MapOptimizer {
 public:
  // Keeps a reference to the slam part of the parameters, so the given Parameters object must
  // outlive the optimizer.
  MapOptimizerImpl(const odometry::Parameters &parameters, std::int32_t kind)
      : parameters(parameters.slam), adapter(ProblemAdapter::create(parameters)), kind(kind) {}

  std::int32_t optimize(Map &map, const MapSlice *slice) override {
    // Only a rig of two cameras or more makes reprojection errors with depth;
    // mixed with those without, the solver is faster when all have three
    // rows. The Jacobians handed out below keep the records' own rows.
    adapter->setUniformReprojectionRows(map.cameraCount() >= 2);
    // The problem is built anew on every call from the current map and slice; nothing from an
    // earlier call is reused.
    setProblem(map, slice);
    const std::int32_t result =
        adapter->solve(static_cast<std::int32_t>(parameters.optimizerMaxIterations),
                       static_cast<double>(parameters.optimizerInitialDamping));
    // A result of 2 from the solver returns at once, without solutionAccepted being called.
    if (result == 2) return 2;
    adapter->solutionAccepted();
    // solutionAccepted has run by this point; any result other than 0 or 1 is folded into 2.
    return result == 0 || result == 1 ? result : 2;
  }

  void visitReprojectionResiduals(const Map &map, const ReprojectionVisitor &visit) override {
    const float threshold = parameters.reprojectionOutlierThreshold;
    const float thresholdSquared = threshold * threshold;
    // Uses the records of the last set-up, so residuals whose observation has since left the map
    // are skipped and never visited.
    for (const ReprojectionResidual &r : reprojectionResiduals) {
      if (!map.hasObservation(r.keyFrameId, r.mapPointId)) continue;
      const double dimension = r.withDepth ? 3 : 2;
      // Twice the cost, divided by the record's own row count, compared with the squared
      // threshold. For example, with a threshold of 2 (squared 4) and a cost of 5, a depth
      // residual gives 10/3 ≈ 3.3 and is kept, while a plain residual gives 10/2 = 5 and is an
      // outlier.
      const bool outlier = 2 * adapter->residualCost(r.residual) / dimension > thresholdSquared;
      visit(r.keyFrameId, r.mapPointId, r.cameraId, outlier);
    }
  }

  void visitVioResiduals(const Map &, const VioVisitor &visit) override {
    for (const VioResidual &r : vioResiduals) {
      const double squaredError = 2 * adapter->residualCost(r.residual);
      // Here the threshold is compared with twice the cost directly, with no squaring and no
      // division by rows; equality counts as valid. No map check is made, so every recorded
      // constraint is visited.
      const bool valid = static_cast<double>(parameters.poseGraphOutlierThreshold) >= squaredError;
      visit(r.fromKeyFrameId, r.toKeyFrameId, squaredError, valid);
    }
  }

  void visitLandmarkResiduals(const Map &map, const LandmarkVisitor &visit) override {
    const float threshold = parameters.reprojectionOutlierThreshold;
    const float thresholdSquared = threshold * threshold;
    for (const LandmarkResidualGroup &group : landmarkResidualGroups) {
      if (!map.hasLandmarkObservation(group.keyFrameId, group.landmarkId)) continue;
      bool outlier = false;
      // A group is an outlier as soon as one of its corner residuals has a cost above the squared
      // threshold. A group with no residuals is never an outlier but is still visited.
      for (ResidualBlockId id : group.residuals) {
        outlier = outlier || adapter->residualCost(id) > thresholdSquared;
      }
      visit(group.keyFrameId, group.landmarkId, outlier);
    }
  }

  double evaluateJacobian(Map &map, const MapSlice *slice, Eigen::MatrixXd *jacobian,
                          Eigen::VectorXd *residuals, Eigen::MatrixXd *normalMatrix,
                          Eigen::VectorXd *negativeGradient) override {
    // Turns the uniform rows off so the Jacobian's rows follow each residual's own size. The
    // problem is rebuilt and evaluated but not solved.
    adapter->setUniformReprojectionRows(false);
    setProblem(map, slice);
    return adapter->evaluateJacobian(jacobian, residuals, normalMatrix, negativeGradient);
  }

  std::int32_t backEndKind() const override { return kind; }

 private:
  void setProblem(Map &map, const MapSlice *slice);
  void addParameterBlocks(Map &map);
  void addKeyFrameResiduals(Map &map, KeyFrame &keyFrame);
  void addLandmarkResiduals(Map &map, KeyFrame &keyFrame);
  void addMapPointResiduals(Map &map, MapPoint &point);
  // The reprojection residual of one key point; false when none was made.
  bool addReprojectionResidual(Map &map, KeyFrame &keyFrame, double *point, std::int32_t cameraId,
                               const Eigen::Vector2f &keyPoint, bool withDepth, float depth,
                               bool variable, ResidualBlockId &id);
  // False, adding nothing, when the uncertainty gives no weight.
  bool addPoseGraphResidual(KeyFrame &a, KeyFrame &b, const util::SE3 &relativePose,
                            const Uncertainty &uncertainty, double *weight, ResidualBlockId &id);
  // True only when intrinsics optimisation is on and the camera is not listed as constant. A
  // camera outside the slice still passes, and addReprojectionResidual then finds no projection
  // function for it.
  bool cameraIntrinsicsVary(std::int32_t cameraId) const {
    return parameters.optimizeCameraIntrinsics &&
           !workSlice.constantElements.contains(Element{MapSlice::kCamera, cameraId});
  }
  bool keyFrameAdded(std::int32_t id) const { return addedKeyFrames.contains(id); }
  CameraProjectionFunction makeProjection(Camera &camera);

  // Bound to the constructor's parameters.slam; never copied.
  const odometry::SlamParameters &parameters;
  std::unique_ptr<ProblemAdapter> adapter;
  std::int32_t kind;
  // Copy of the slice taken by each set-up; the camera, key frame and constant-element queries all
  // read this copy.
  MapSlice workSlice;
  // The key frames of the problem: residuals reach out only to these.
  absl::flat_hash_set<std::int32_t> addedKeyFrames;
  // Holds a model's own intrinsics while a projection function lends it other values; one buffer
  // is shared by every projection function of this optimizer.
  std::vector<double> intrinsicsScratch;
  std::vector<ReprojectionResidual> reprojectionResiduals;
  std::vector<LandmarkResidualGroup> landmarkResidualGroups;
  std::vector<VioResidual> vioResiduals;
  // Node-based: the residuals keep pointers to the functions.
  std::unordered_map<std::int32_t, CameraProjectionFunction> projectionFunctions;
  // Id of the first camera in the map's order, or -1 when there are none; that camera's extrinsics
  // are never made variable.
  std::int32_t firstCamera = -1;
  // Row-major or column-major 3x3 whose diagonal sits at 0, 4 and 8; it stays all zero with fewer
  // than two cameras.
  std::array<float, 9> depthWeight{};
  // Reused buffer that holds a map point's sorted observers while its residuals are added.
  std::vector<std::int32_t> observers;
  SkippedResiduals skipped;
};

CameraProjectionFunction MapOptimizerImpl::makeProjection(Camera &camera) {
  Camera::Model *model = camera.model.get();
  // The model projects with its own parameters: lend it the given ones for
  // the call and put its own back afterwards.
  return [this, model](const double *normalized, const double *intrinsics, double *measurement,
                       double *pointJacobian, double *intrinsicsJacobian) {
    // The intrinsics pointer holds parameterCount values, the same count the block for this camera
    // was registered with.
    const int count = model->parameterCount();
    double *own = model->parameters();
    intrinsicsScratch.assign(own, own + count);
    std::copy(intrinsics, intrinsics + count, own);
    Eigen::Vector2d out;
    Eigen::Matrix2d dPoint;
    const bool ok =
        model->project(Eigen::Vector2d(normalized[0], normalized[1]), out,
                       pointJacobian != nullptr ? &dPoint : nullptr, intrinsicsJacobian);
    // The model's own parameters are restored before the projection result is checked, so they are
    // put back on failure too.
    std::copy(intrinsicsScratch.begin(), intrinsicsScratch.end(), own);
    if (!ok) return false;
    measurement[0] = out(0);
    measurement[1] = out(1);
    // The 2x2 point Jacobian is copied in Eigen's column-major order; the intrinsics Jacobian is
    // written by the model directly.
    if (pointJacobian != nullptr) std::copy(dPoint.data(), dPoint.data() + 4, pointJacobian);
    return true;
  };
}

void MapOptimizerImpl::setProblem(Map &map, const MapSlice *slice) {
  // Everything kept from the previous problem is dropped below, so stale handles never reach the
  // visits or the adapter.
  workSlice.assignFromMap(map, slice);
  adapter->reset();
  addedKeyFrames.clear();
  reprojectionResiduals.clear();
  landmarkResidualGroups.clear();
  vioResiduals.clear();
  projectionFunctions.clear();
  skipped.clear();

  // The first camera in the map's iteration order serves as the reference whose extrinsics stay
  // fixed.
  firstCamera = map.cameraCount() == 0 ? -1 : map.cameras().begin()->id;

  // Depth residuals weigh the inverse depth by the stereo baseline: the
  // distance between the first two cameras.
  depthWeight.fill(0);
  if (map.cameraCount() >= 2) {
    auto camera = map.cameras().begin();
    const util::SE3 first = camera->pose;
    ++camera;
    const util::SE3 second = camera->pose;
    // The norm of the relative position between the two camera poses. For example, with
    // reprojectionStd 0.5, a baseline of 0.12 and depthWeightBaseline 0.06, entries 0 and 4 are 2
    // and entry 8 is (0.12 / 0.06) / 0.5 = 4.
    const float baseline = static_cast<float>((second * first.inverse()).position.norm());
    const float sigma = parameters.reprojectionStd;
    depthWeight[0] = 1 / sigma;
    depthWeight[4] = 1 / sigma;
    depthWeight[8] = (baseline / parameters.depthWeightBaseline) / sigma;
  }

  // Parameter blocks must exist before any residual refers to them. This call also fills
  // addedKeyFrames, which the key frame residuals below consult.
  addParameterBlocks(map);
  if (parameters.useLandmarks) {
    // All landmark corners in the map, not only those of the slice, are registered as constant
    // points; landmark residuals then adjust only the key frame poses.
    for (Landmark &landmark : map.landmarks()) {
      for (Eigen::Vector3d &corner : landmark.corners)
        adapter->addPointBlock({corner.data(), true});
    }
  }
  // Key frame residuals come first and map point residuals second; the order of the recorded
  // handles, and so of the visits, follows this.
  for (const Element &element : workSlice.elements) {
    if (element.kind == MapSlice::kKeyFrame) {
      addKeyFrameResiduals(map, map.keyFrame(element.id, true));
    }
  }
  for (const Element &element : workSlice.elements) {
    if (element.kind == MapSlice::kMapPoint)
      addMapPointResiduals(map, map.mapPoint(element.id, true));
  }
  // Tells the adapter that no more blocks or residuals follow; the skip counts are reported only
  // after everything has been tried.
  adapter->problemComplete();
  skipped.report();
}

void MapOptimizerImpl::addParameterBlocks(Map &map) {
  for (const Element &element : workSlice.elements) {
    // Membership in constantElements decides which blocks the solver may move.
    const bool constant = workSlice.constantElements.contains(element);
    if (element.kind == MapSlice::kKeyFrame) {
      addedKeyFrames.insert(element.id);
      KeyFrame &keyFrame = map.keyFrame(element.id, true);
      // The gauge key frame is passed as fixed in the third flag together with the constant
      // elements; the last flag is set only for elements listed as constant.
      adapter->addPoseBlock({keyFrame.mapPose.position.data(),
                             keyFrame.mapPose.orientation.coeffs().data(),
                             constant || keyFrame.id == workSlice.gaugeKeyFrame, constant});
    } else if (element.kind == MapSlice::kMapPoint) {
      adapter->addPointBlock({map.mapPoint(element.id, true).position.data(), constant});
    } else if (element.kind == MapSlice::kCamera) {
      Camera &camera = map.camera(element.id);
      const bool notFirst = camera.id != firstCamera;
      const bool variableIntrinsics =
          parameters.optimizeCameraIntrinsics && !constant && camera.model->parameterCount() >= 1;
      ProblemAdapter::CameraBlock block;
      block.position = camera.pose.position.data();
      block.orientation = camera.pose.orientation.coeffs().data();
      block.intrinsics = variableIntrinsics ? camera.model->parameters() : nullptr;
      block.intrinsicCount = variableIntrinsics ? camera.model->parameterCount() : 0;
      // Position and orientation vary only when their option is on, the camera is not the first
      // camera and it is not constant; otherwise the block is held fixed.
      block.positionConstant = !(parameters.optimizeCameraPositions && notFirst && !constant);
      block.orientationConstant = !(parameters.optimizeCameraOrientations && notFirst && !constant);
      block.intrinsicsFixed = !variableIntrinsics;
      adapter->addCameraBlock(block);
      // Only cameras with variable intrinsics get a projection function, and the variable-camera
      // residuals look it up by camera id.
      if (variableIntrinsics) projectionFunctions[camera.id] = makeProjection(camera);
    }
  }
}

void MapOptimizerImpl::addKeyFrameResiduals(Map &map, KeyFrame &keyFrame) {
  if (parameters.useLandmarks) addLandmarkResiduals(map, keyFrame);

  KeyFrame *previous = keyFrame.previous;
  // Odometry links reach back only to a previous key frame that is itself in the problem; a
  // missing constraint adds nothing and is not counted.
  if (!parameters.skipVioConstraints && previous != nullptr && keyFrameAdded(previous->id)) {
    const VioConstraint *constraint = map.findVioConstraint(previous->id, keyFrame.id);
    if (constraint != nullptr && constraint->valid != 1) {
      ++skipped.invalidVioConstraint;
    } else if (constraint != nullptr) {
      Uncertainty uncertainty = constraint->uncertainty();
      // The scale multiplies every entry of the uncertainty before it is turned into weights.
      for (float &u : uncertainty) u *= parameters.vioConstraintScale;
      VioResidual record{previous->id, keyFrame.id, nullptr};
      if (addPoseGraphResidual(*previous, keyFrame, constraint->relativePose(), uncertainty,
                               nullptr, record.residual)) {
        vioResiduals.push_back(record);
      } else {
        ++skipped.unweightedVioConstraint;
      }
    }
  }

  for (LoopClosureLink &link : map.loopClosureLinks(keyFrame.id)) {
    // Links to key frames outside the problem are left out without being counted.
    if (!keyFrameAdded(link.to)) continue;
    Uncertainty uncertainty = link.uncertainty;
    for (float &u : uncertainty) u *= parameters.loopClosureLinkScale;
    ResidualBlockId id;
    // Passing the link's weight makes the constraint robust, with the map's own weight value used
    // as the switch variable.
    if (!addPoseGraphResidual(keyFrame, map.keyFrame(link.to, true), link.relativePose, uncertainty,
                              &link.weight, id)) {
      ++skipped.unweightedLoopClosureLink;
    }
  }

  for (const KeyFrameAttachment &attachment : map.attachments(keyFrame.id)) {
    if (attachment.kind == KeyFrameAttachment::kPosePrior) {
      if (!parameters.useAbsolutePosePrior) continue;
      const odometry::PosePrior &prior = attachment.posePrior;
      Uncertainty uncertainty;
      // The 18 uncertainty entries take the 3x3 orientation covariance first and the 3x3 position
      // covariance after it, each scaled by its own factor.
      for (int i = 0; i < 9; ++i) {
        uncertainty[i] = static_cast<float>(prior.orientationCovariance.data()[i]) *
                         parameters.absolutePosePriorOrientationScale;
        uncertainty[9 + i] = static_cast<float>(prior.positionCovariance.data()[i]) *
                             parameters.absolutePosePriorPositionScale;
      }
      const std::optional<std::array<float, 36>> weight =
          optimization::weightFactor(uncertainty, 1, 1);
      if (!weight) {
        ++skipped.unweightedPosePrior;
        continue;
      }
      Residual::PosePrior block;
      block.sqrtInformation = *weight;
      // A horizontal prior leaves the vertical position error unweighted.
      if (parameters.absolutePosePriorHorizontal) {
        // Zeroes entries 12 to 17, one whole line of the 6x6 square-root information.
        for (int row = 0; row < 6; ++row) block.sqrtInformation[row + 6 * 2] = 0;
      }
      block.position = {prior.position(0), prior.position(1), prior.position(2)};
      block.orientation = {prior.orientation.x(), prior.orientation.y(), prior.orientation.z(),
                           prior.orientation.w()};
      block.positionBlock = keyFrame.mapPose.position.data();
      block.orientationBlock = keyFrame.mapPose.orientation.coeffs().data();
      adapter->addPosePrior(block);
    } else if (attachment.kind != 2) {
      util::fatal("unsupported %d", static_cast<int>(attachment.kind));
    }
  }

  // Anchors the map pose to the odometry pose only when no absolute pose prior, no landmarks and
  // no skipping of odometry constraints are configured and the key frame carries a VIO prior.
  if (parameters.useVioAbsolutePrior && !parameters.useAbsolutePosePrior &&
      !parameters.useLandmarks && keyFrame.vioPrior && !parameters.skipVioConstraints) {
    Residual::PosePrior block;
    const util::SE3 &odometry = keyFrame.odometryPose;
    block.position = {odometry.position(0), odometry.position(1), odometry.position(2)};
    block.orientation = {odometry.orientation.x(), odometry.orientation.y(),
                         odometry.orientation.z(), odometry.orientation.w()};
    block.sqrtInformation =
        diagonal6(1.0 / static_cast<double>(parameters.vioAbsolutePriorPositionStd),
                  1.0 / static_cast<double>(parameters.vioAbsolutePriorOrientationStd));
    block.positionBlock = keyFrame.mapPose.position.data();
    block.orientationBlock = keyFrame.mapPose.orientation.coeffs().data();
    adapter->addPosePrior(block);
  }

  if (parameters.gravityPriorStd > 0 && !parameters.skipVioConstraints) {
    // The odometry's vertical seen from the body: the prior keeps the map
    // pose's tilt at the odometry's, whatever its heading.
    const Eigen::Quaternionf odometryOrientation = keyFrame.odometryPose.orientation.cast<float>();
    // The world z axis expressed in the body frame of the odometry orientation.
    const Eigen::Vector3f g = odometryOrientation.conjugate() * Eigen::Vector3f::UnitZ();
    const auto [u, w] = optimization::orthogonalPair(g);
    Residual::GravityPrior block;
    // The two vectors from orthogonalPair for g form the rows of the 2x3 projection applied to the
    // residual.
    block.projection = {u(0), u(1), u(2), w(0), w(1), w(2)};
    block.direction = {0, 0, 1};
    // For example, a gravityPriorStd of 0.01 gives s = 100 on both diagonal entries of the 2x2
    // square-root information.
    const float s = static_cast<float>(1.0 / static_cast<double>(parameters.gravityPriorStd));
    block.sqrtInformation = {s, 0, 0, s};
    block.orientation = keyFrame.mapPose.orientation.coeffs().data();
    adapter->addGravityPrior(block);
  }

  // Only the gauge key frame, and only when the map has no external gauge, gets a constraint that
  // ties its orientation to the odometry orientation, cast to float.
  if (keyFrame.id == workSlice.gaugeKeyFrame && !map.hasExternalGauge()) {
    const Eigen::Quaterniond &q = keyFrame.odometryPose.orientation;
    Residual::GaugeFixConstraint block;
    block.orientation = {static_cast<float>(q.x()), static_cast<float>(q.y()),
                         static_cast<float>(q.z()), static_cast<float>(q.w())};
    block.orientationBlock = keyFrame.mapPose.orientation.coeffs().data();
    adapter->addGaugeFixConstraint(block);
  }
}

void MapOptimizerImpl::addLandmarkResiduals(Map &map, KeyFrame &keyFrame) {
  for (const LandmarkObservation &observation : map.keyFrameLandmarkObservations(keyFrame.id)) {
    // The observation's corner i is paired with the landmark's corner i.
    Landmark &landmark = map.landmark(observation.landmark);
    LandmarkResidualGroup group{keyFrame.id, landmark.id, observation.camera, {}};
    const bool variable = cameraIntrinsicsVary(observation.camera);
    for (std::size_t i = 0; i < observation.corners.size(); ++i) {
      // A corner with no matching landmark corner, or with no depth while depths are claimed, is
      // counted and skipped; the other corners of the same observation are still added.
      if (i >= landmark.corners.size() ||
          (observation.hasCornerDepths && i >= observation.cornerDepths.size())) {
        ++skipped.missingLandmarkCorner;
        continue;
      }
      // -1 is passed when there are no depths, and it goes unused because withDepth is then false.
      const float depth = observation.hasCornerDepths ? observation.cornerDepths[i] : -1.0f;
      ResidualBlockId id;
      if (addReprojectionResidual(map, keyFrame, landmark.corners[i].data(), observation.camera,
                                  observation.corners[i], observation.hasCornerDepths, depth,
                                  variable, id)) {
        group.residuals.push_back(id);
      }
    }
    landmarkResidualGroups.push_back(std::move(group));
  }
}

void MapOptimizerImpl::addMapPointResiduals(Map &map, MapPoint &point) {
  const Map::IdRange sorted = map.sortedObservers(point.id);
  // The observers are copied into the reused member buffer, and their sorted order fixes the order
  // in which residuals are added.
  observers.assign(sorted.begin(), sorted.end());
  for (const std::int32_t keyFrameId : observers) {
    // Observers outside the problem add nothing.
    if (!keyFrameAdded(keyFrameId)) continue;
    KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
    const MapPointObservation &observation = map.observation(keyFrameId, point.id);
    // One residual per camera key point of the observation, and each successful one gets its own
    // record.
    for (const CameraKeyPoint &keyPoint : observation.keyPoints) {
      ReprojectionResidual record{keyFrameId, point.id, keyPoint.camera, observation.useDepth,
                                  nullptr};
      if (addReprojectionResidual(map, keyFrame, point.position.data(), keyPoint.camera,
                                  Eigen::Vector2f(keyPoint.x, keyPoint.y), observation.useDepth,
                                  observation.depth, cameraIntrinsicsVary(keyPoint.camera),
                                  record.residual)) {
        reprojectionResiduals.push_back(record);
      }
    }
  }
}

bool MapOptimizerImpl::addReprojectionResidual(Map &map, KeyFrame &keyFrame, double *point,
                                               std::int32_t cameraId,
                                               const Eigen::Vector2f &keyPoint, bool withDepth,
                                               float depth, bool variable, ResidualBlockId &id) {
  Camera &camera = map.camera(cameraId);
  const Camera::Model &model = *camera.model;
  // Intrinsics count as varying only when the caller says so and the model has at least one
  // parameter.
  const bool intrinsicsVary = variable && model.parameterCount() >= 1;
  Eigen::Vector2d normalized;
  // A key point that fails to unproject adds nothing and is not counted as skipped.
  if (!model.unproject(keyPoint, normalized)) return false;
  double *position = keyFrame.mapPose.position.data();
  double *orientation = keyFrame.mapPose.orientation.coeffs().data();

  if (withDepth) {
    // Residuals with depth are only made for cameras whose intrinsics are fixed; when intrinsics
    // vary, the whole key point is dropped.
    if (intrinsicsVary) {
      ++skipped.depthWithVariableCamera;
      return false;
    }
    if (!std::isfinite(depth)) {
      ++skipped.depthNotFinite;
      return false;
    }
    // The normalised ray and the depth become a ray rotation plus an inverse depth.
    const optimization::RayAlignment alignment =
        optimization::rayAlignment(normalized.cast<float>(), depth);
    Residual::ReprojectionErrorWithDepth block;
    block.rayRotation = alignment.rotation;
    block.inverseDepth = alignment.inverseDepth;
    block.sqrtInformation = depthWeight;
    // The camera extrinsics are copied by value here, so this residual never moves the camera
    // blocks.
    const util::SE3 &extrinsic = camera.pose;
    block.extrinsicPosition = {extrinsic.position(0), extrinsic.position(1), extrinsic.position(2)};
    block.extrinsicOrientation = {extrinsic.orientation.x(), extrinsic.orientation.y(),
                                  extrinsic.orientation.z(), extrinsic.orientation.w()};
    block.keyFramePosition = position;
    block.keyFrameOrientation = orientation;
    block.point = point;
    id = adapter->addReprojectionErrorWithDepth(block);
    return true;
  }

  // Scales the model's measurement scale at the key point by the reprojection deviation. For
  // example, with an identity scale and reprojectionStd 0.5, the square-root information is a
  // diagonal of 2.
  const Eigen::Matrix2f scale = model.measurementScale(keyPoint) / parameters.reprojectionStd;
  std::array<float, 4> sqrtInformation;
  // The 2x2 is stored in Eigen's column-major order.
  Eigen::Map<Eigen::Matrix2f>(sqrtInformation.data()) = scale;
  if (intrinsicsVary) {
    const auto function = projectionFunctions.find(cameraId);
    // This happens when the camera is outside the slice and no block or function was made for it.
    if (function == projectionFunctions.end()) {
      ++skipped.cameraWithoutProjection;
      return false;
    }
    Residual::ReprojectionErrorWithVariableCamera block;
    block.observation = {keyPoint(0), keyPoint(1)};
    block.sqrtInformation = sqrtInformation;
    block.intrinsicCount = model.parameterCount();
    block.cameraProjection = &function->second;
    block.keyFramePosition = position;
    block.keyFrameOrientation = orientation;
    block.point = point;
    block.cameraPosition = camera.pose.position.data();
    block.cameraOrientation = camera.pose.orientation.coeffs().data();
    // The same intrinsics array that was registered as the camera's parameter block.
    block.intrinsics = camera.model->parameters();
    id = adapter->addReprojectionErrorWithVariableCamera(block);
    return true;
  }
  Residual::ReprojectionError block;
  // The plain residual compares in normalised coordinates, the unprojected key point, and not in
  // pixels.
  block.observation = {static_cast<float>(normalized(0)), static_cast<float>(normalized(1))};
  block.sqrtInformation = sqrtInformation;
  block.keyFramePosition = position;
  block.keyFrameOrientation = orientation;
  block.point = point;
  block.cameraPosition = camera.pose.position.data();
  block.cameraOrientation = camera.pose.orientation.coeffs().data();
  id = adapter->addReprojectionError(block);
  return true;
}

bool MapOptimizerImpl::addPoseGraphResidual(KeyFrame &a, KeyFrame &b, const util::SE3 &relativePose,
                                            const Uncertainty &uncertainty, double *weight,
                                            ResidualBlockId &id) {
  // Position uncertainty scale. For example, with fixedMap set and constraintCovarianceScale 2, it
  // is 0.2 * 2 = 0.4.
  const float positionScale =
      (parameters.fixedMap ? 0.2f : 1.0f) * parameters.constraintCovarianceScale;
  const std::optional<std::array<float, 36>> weights =
      optimization::weightFactor(uncertainty, positionScale, parameters.constraintIsotropicScale);
  // Nothing is added, and id is left untouched, when the uncertainty gives no weight.
  if (!weights) return false;
  const std::array<float, 36> &s = *weights;
  const std::array<double, 3> position = {relativePose.position(0), relativePose.position(1),
                                          relativePose.position(2)};
  const std::array<double, 4> orientation = {
      relativePose.orientation.x(), relativePose.orientation.y(), relativePose.orientation.z(),
      relativePose.orientation.w()};
  if (weight != nullptr) {
    Residual::RobustPoseGraphConstraint block;
    block.relativePosition = position;
    block.relativeOrientation = orientation;
    block.sqrtInformation = s;
    // For example, a robustConstraintWeightVariance of 4 gives a switch-off weight of 1 / 2 = 0.5.
    block.switchOffWeight = static_cast<float>(
        1.0 / static_cast<double>(std::sqrt(parameters.robustConstraintWeightVariance)));
    block.positionA = a.mapPose.position.data();
    block.orientationA = a.mapPose.orientation.coeffs().data();
    block.positionB = b.mapPose.position.data();
    block.orientationB = b.mapPose.orientation.coeffs().data();
    block.switchWeight = weight;
    id = adapter->addRobustPoseGraphConstraint(block);
    return true;
  }
  Residual::PoseGraphConstraint block;
  block.relativePosition = position;
  block.relativeOrientation = orientation;
  block.sqrtInformation = s;
  block.positionA = a.mapPose.position.data();
  block.orientationA = a.mapPose.orientation.coeffs().data();
  block.positionB = b.mapPose.position.data();
  block.orientationB = b.mapPose.orientation.coeffs().data();
  id = adapter->addPoseGraphConstraint(block);
  return true;
}

}  // namespace

std::unique_ptr<MapOptimizer> MapOptimizer::create(const odometry::Parameters &parameters,
                                                   std::int32_t kind) {
  // Kind 0 chooses 2 when the secondary optimizer is configured and 1 otherwise.
  if (kind == 0) kind = parameters.slam.useSecondaryOptimizer ? 2 : 1;
  // Only kind 1 is built, so any other kind, including one chosen from kind 0, stops the program.
  if (kind != 1) util::fatal("built without support %d", kind);
  return std::make_unique<MapOptimizerImpl>(parameters, kind);
}

}  // namespace slam
