#ifndef ORVANDEL_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_H_
#define ORVANDEL_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_H_

// The least-squares problem behind every map optimisation, and the records
// the map optimiser fills to build one.
//
// Parameter blocks are arrays of doubles owned by the caller (normally the
// map being optimised): key-frame position (3) and orientation (4, a unit
// quaternion stored x, y, z, w), velocity and biases (9: velocity, gyroscope
// bias, accelerometer bias), map point (3), camera extrinsic position (3) and
// orientation (4), camera intrinsics (3 or 4), and the switch weight (1) of a
// robust pose-graph constraint. A key-frame pose maps body to world, a camera
// extrinsic maps body to camera; world z points up. The adapter keeps
// pointers to the blocks: they must stay where they are until the next
// `reset`, and the solver writes its result straight into them.
//
// Each residual record holds value fields followed by the pointers of its
// parameter blocks, in the solver's order. Adding a residual copies the
// record into a cost function, so the caller may reuse the record at once.
// Square-root information matrices are single precision and column-major:
// element (i, j) of an n-row matrix is entry i + n·j.

#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

// Maps a normalised image point through a camera model with the given
// intrinsics: (normalised point (2), intrinsics, output measurement point
// (2), optional 2×2 Jacobian with respect to the point, optional 2×N Jacobian
// with respect to the intrinsics, both column-major) → success.
using CameraProjectionFunction =
    std::function<bool(const double *normalizedPoint, const double *intrinsics, double *measurement,
                       double *pointJacobian, double *intrinsicsJacobian)>;

namespace nextGen {
// Tag of the inertial factor given as an affine map of a nonlinear
// relative-state vector.
struct NonLinearRecoveredImuFactor;
}  // namespace nextGen

namespace optimization {

template <typename Factor>
struct ImuBlock;

// A Gaussian factor between two inertial states, residuals = linearMap·x +
// offset with x the 23-entry relative state (see inertial_residuals.h).
template <>
struct ImuBlock<nextGen::NonLinearRecoveredImuFactor> {
  static constexpr int kResidualCount = 15;
  static constexpr int kStateSize = 23;
  std::array<double, 4> referenceRotation{};  // x, y, z, w
  std::array<double, 6> gravityProjection{};  // two rows of three
  std::array<double, 15 * 23> linearMap{};    // column-major
  std::array<double, 15> offset{};
  float dt = 0;
  double *position1 = nullptr;
  double *orientation1 = nullptr;
  double *velocityBias1 = nullptr;
  double *position2 = nullptr;
  double *orientation2 = nullptr;
  double *velocityBias2 = nullptr;
};

}  // namespace optimization

class ProblemAdapter {
 public:
  using ResidualBlockId = ceres::ResidualBlockId;

  // Weights derived once from the parameters (see fromParameters). Of these,
  // the Huber loss uses `huberScale`, the gauge fix `gaugeWeight` and the
  // inertial factor `gravity` and the position, velocity, rotation and bias
  // weights; the prior weights are kept for the inertial problems that need
  // them.
  struct NoiseParameters {
    float huberScale = 0;
    float reprojectionNoise = 0;
    float gravity = 0;
    float positionWeight = 0;
    float velocityWeight = 0;
    float rotationWeight = 0;
    float accelerometerBiasNoise = 0;
    float gyroscopeBiasNoise = 0;
    float velocityPriorWeight = 0;
    float accelerometerBiasPriorWeight = 0;
    float gyroscopeBiasPriorWeight = 0;
    float gaugeWeight = 0;
    float orientationPriorWeight = 0;
    float auxiliaryPriorWeight = 0;

    // The inertial noise terms are scaled by reprojectionStd /
    // (visualPixelStd · 0.00218353) so that inertial and visual residuals
    // keep the balance the odometry filter has. A zero noise parameter
    // makes its weight infinite.
    static NoiseParameters fromParameters(const odometry::Parameters &parameters);

    // reprojectionStd / (visualPixelStd · 0.00218353): how much noisier the
    // map's reprojection residuals are taken to be than the filter's visual
    // measurements before its noise scale.
    static double mapNoiseScale(const odometry::Parameters &parameters);
  };

  struct VelocityBiasBlock {
    double *values = nullptr;  // 9
    bool constant = false;
  };
  struct PointBlock {
    double *position = nullptr;  // 3
    bool constant = false;
  };
  struct PoseBlock {
    double *position = nullptr;     // 3
    double *orientation = nullptr;  // 4
    bool positionConstant = false;
    bool orientationConstant = false;
  };
  struct CameraBlock {
    double *position = nullptr;     // 3
    double *orientation = nullptr;  // 4
    double *intrinsics = nullptr;
    int32_t intrinsicCount = 0;
    bool positionConstant = true;
    bool orientationConstant = true;
    bool intrinsicsFixed = true;
  };
  struct NormalPrior9 {
    int32_t kind = 0;
    double *block = nullptr;  // 9
  };
  struct NormalPrior4 {
    std::array<double, 4> mean{};
    std::array<float, 16> matrix{};
    double *block = nullptr;
  };
  struct NormalPrior3 {
    std::array<double, 3> mean{};
    std::array<float, 9> matrix{};
    double *block = nullptr;
  };

  // The residual records; their evaluation is described beside each
  // evaluate function (pose_residuals.h, reprojection_residuals.h,
  // inertial_residuals.h).
  struct ResidualBlock {
    struct VioFactor {
      static constexpr int kResidualCount = 26;
      static constexpr int kStateSize = 26;
      std::array<double, 4> referenceRotation{};
      std::array<double, 6> gravityProjection{};
      std::array<double, 26 * 26> linearMap{};
      std::array<double, 26> offset{};
      double *position1 = nullptr;
      double *orientation1 = nullptr;
      double *velocityBias1 = nullptr;
      double *position2 = nullptr;
      double *orientation2 = nullptr;
      double *velocityBias2 = nullptr;
    };
    struct ImuFactor {
      static constexpr int kResidualCount = 15;
      float dt = 0;
      std::array<float, 3> gyroscope{};
      std::array<float, 3> accelerometer{};
      double *position1 = nullptr;
      double *orientation1 = nullptr;
      double *velocityBias1 = nullptr;
      double *position2 = nullptr;
      double *orientation2 = nullptr;
      double *velocityBias2 = nullptr;
    };
    struct GaugeFixConstraint {
      static constexpr int kResidualCount = 1;
      std::array<float, 4> orientation{0, 0, 0, 1};
      double *orientationBlock = nullptr;
    };
    struct GravityPrior {
      static constexpr int kResidualCount = 2;
      std::array<float, 6> projection{};  // two rows of three
      std::array<float, 3> direction{};
      std::array<float, 4> sqrtInformation{};
      double *orientation = nullptr;
    };
    struct AbsolutePositionPrior {
      static constexpr int kResidualCount = 3;
      std::array<double, 3> position{};
      std::array<float, 3> offset{};
      std::array<float, 9> sqrtInformation{};
      double *positionBlock = nullptr;
      double *orientation = nullptr;
    };
    struct PosePrior {
      static constexpr int kResidualCount = 6;
      std::array<double, 3> position{};
      std::array<double, 4> orientation{0, 0, 0, 1};
      std::array<float, 36> sqrtInformation{};
      double *positionBlock = nullptr;
      double *orientationBlock = nullptr;
    };
    struct PoseGraphConstraint {
      static constexpr int kResidualCount = 6;
      std::array<double, 3> relativePosition{};
      std::array<double, 4> relativeOrientation{0, 0, 0, 1};
      std::array<float, 36> sqrtInformation{};
      double *positionA = nullptr;
      double *orientationA = nullptr;
      double *positionB = nullptr;
      double *orientationB = nullptr;
    };
    struct RobustPoseGraphConstraint {
      static constexpr int kResidualCount = 7;
      std::array<double, 3> relativePosition{};
      std::array<double, 4> relativeOrientation{0, 0, 0, 1};
      std::array<float, 36> sqrtInformation{};
      float switchOffWeight = 0;
      double *positionA = nullptr;
      double *orientationA = nullptr;
      double *positionB = nullptr;
      double *orientationB = nullptr;
      double *switchWeight = nullptr;
    };
    struct ReprojectionErrorWithVariableCamera {
      static constexpr int kResidualCount = 2;
      std::array<float, 2> observation{};
      std::array<float, 4> sqrtInformation{};
      int32_t intrinsicCount = 0;
      // Not owned; must outlive the problem.
      const CameraProjectionFunction *cameraProjection = nullptr;
      double *keyFramePosition = nullptr;
      double *keyFrameOrientation = nullptr;
      double *point = nullptr;
      double *cameraPosition = nullptr;
      double *cameraOrientation = nullptr;
      double *intrinsics = nullptr;
    };
    struct ReprojectionErrorWithDepth {
      static constexpr int kResidualCount = 3;
      std::array<float, 9> rayRotation{};
      float inverseDepth = 0;
      std::array<float, 9> sqrtInformation{};
      std::array<double, 3> extrinsicPosition{};
      std::array<double, 4> extrinsicOrientation{0, 0, 0, 1};
      double *keyFramePosition = nullptr;
      double *keyFrameOrientation = nullptr;
      double *point = nullptr;
    };
    struct ReprojectionError {
      static constexpr int kResidualCount = 2;
      std::array<float, 2> observation{};
      std::array<float, 4> sqrtInformation{};
      double *keyFramePosition = nullptr;
      double *keyFrameOrientation = nullptr;
      double *point = nullptr;
      double *cameraPosition = nullptr;
      double *cameraOrientation = nullptr;
    };
  };

  // The Ceres back end.
  static std::unique_ptr<ProblemAdapter> create(const odometry::Parameters &parameters);

  // Parameter blocks. A block is added once per problem.
  virtual void addVelocityBiasBlock(const VelocityBiasBlock &block) = 0;
  virtual void addPointBlock(const PointBlock &block) = 0;
  virtual void addPoseBlock(const PoseBlock &block) = 0;
  virtual void addCameraBlock(const CameraBlock &block) = 0;

  // Residual blocks. A parameter block not added before is added as a
  // variable block.
  virtual ResidualBlockId addNormalPrior9(const NormalPrior9 &prior) = 0;
  virtual ResidualBlockId addVioFactor(const ResidualBlock::VioFactor &block) = 0;
  virtual ResidualBlockId addImuBlock(
      const optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block) = 0;
  virtual ResidualBlockId addImuFactor(const ResidualBlock::ImuFactor &block) = 0;
  virtual ResidualBlockId addGaugeFixConstraint(const ResidualBlock::GaugeFixConstraint &block) = 0;
  virtual ResidualBlockId addGravityPrior(const ResidualBlock::GravityPrior &block) = 0;
  virtual ResidualBlockId addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior &block) = 0;
  virtual ResidualBlockId addPosePrior(const ResidualBlock::PosePrior &block) = 0;
  virtual ResidualBlockId addNormalPrior4(const NormalPrior4 &prior) = 0;
  virtual ResidualBlockId addNormalPrior3(const NormalPrior3 &prior) = 0;
  virtual ResidualBlockId addRobustPoseGraphConstraint(
      const ResidualBlock::RobustPoseGraphConstraint &block) = 0;
  virtual ResidualBlockId addPoseGraphConstraint(
      const ResidualBlock::PoseGraphConstraint &block) = 0;
  // Stops the process with "unsupported number of intrinsics %d" unless the
  // record's intrinsic count is 3 or 4.
  virtual ResidualBlockId addReprojectionErrorWithVariableCamera(
      const ResidualBlock::ReprojectionErrorWithVariableCamera &block) = 0;
  virtual ResidualBlockId addReprojectionErrorWithDepth(
      const ResidualBlock::ReprojectionErrorWithDepth &block) = 0;
  virtual ResidualBlockId addReprojectionError(const ResidualBlock::ReprojectionError &block) = 0;
  // When set (it stays set across `reset`), the reprojection errors added
  // from then on carry a third residual that is always zero, with zero
  // Jacobian rows: cost, gradient and normal equations stay the same, but a
  // problem that mixes them with the three-row errors with depth has
  // residual blocks of one size, for which the solver eliminates the points
  // with fixed-size kernels instead of dynamically sized ones.
  virtual void setUniformReprojectionRows(bool uniform) = 0;

  // Called after the last block of a problem.
  virtual void problemComplete() = 0;

  // Cost (half the squared norm of the residuals) of one residual block,
  // without its loss function.
  virtual double residualCost(ResidualBlockId id) = 0;

  // Solves the problem in place. Returns 0 when the cost decreased, 1 when it
  // did not, 2 when the solver failed; after a failure every parameter block
  // holds the value it had before the call. Orientations are normalised after
  // a successful solve. `damping` > 0 starts the trust region at radius
  // 1/damping, 0 at the largest radius, a negative value at the default.
  virtual int32_t solve(int32_t maxIterations, double damping) = 0;

  // Called after every solve whose result is not 2.
  virtual void solutionAccepted() = 0;

  // Evaluates the whole problem (loss functions applied) over the variable
  // blocks that were added explicitly, in insertion order; each block
  // contributes its tangent size of columns. Every output may be null.
  // Returns the cost.
  virtual double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                                  Eigen::MatrixXd *normalMatrix,
                                  Eigen::VectorXd *negativeGradient) = 0;

  // Starts a new, empty problem. Residual ids handed out before are invalid.
  virtual void reset() = 0;

  // The solver's report of the last solve.
  virtual const ceres::Solver::Summary &lastSummary() const = 0;

  virtual ~ProblemAdapter() = default;
};

namespace optimization {

// The solver settings of one solve: the library's defaults except the
// iteration limit, the initial trust-region radius (from `damping` as
// described at ProblemAdapter::solve) and the dense Schur complement when
// some point block is variable and no velocity-and-bias block is.
ceres::Solver::Options solverOptions(int32_t maxIterations, double damping, bool pointBlockVariable,
                                     bool velocityBiasBlockVariable);

}  // namespace optimization

}  // namespace slam

#endif  // ORVANDEL_SLAM_OPTIMIZATION_PROBLEM_ADAPTER_H_
