/*
 * Implements ProblemAdapter on top of Ceres. Callers add parameter blocks (poses, cameras, points,
 * velocity-bias) and residual records, then call solve. The adapter builds one ceres::Problem,
 * picks solver options from which kinds of block are variable, normalises orientations afterwards
 * and restores every parameter value when a solve fails. Cost functions come from per-kind pools
 * that are reused across problems, so reset must run before the next problem is built. Several
 * pieces of state are shared between the add, solve, evaluate and reset calls: the flags for
 * variable points and velocity-bias blocks, the lists of orientation blocks and added blocks, and
 * the snapshot.
 */
#include <ceres/crs_matrix.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>

#include <Eigen/SparseCore>
#include <memory>
#include <tuple>
#include <vector>

#include "parameters/parameters.h"
#include "slam/optimization/ceres_error_terms.h"
#include "slam/optimization/problem_adapter.h"
#include "util/logging.h"

namespace slam {
namespace optimization {

// Only the linear solver, the iteration limit and the initial trust region are set; everything
// else keeps the Ceres defaults, including the linear solver whenever points are fixed or a
// velocity-bias block is variable.
ceres::Solver::Options solverOptions(int32_t maxIterations, double damping, bool pointBlockVariable,
                                     bool velocityBiasBlockVariable) {
  ceres::Solver::Options options;
  // With only points and poses variable, the Schur complement eliminates the
  // points and leaves a small dense pose system.
  if (pointBlockVariable && !velocityBiasBlockVariable) {
    options.linear_solver_type = ceres::DENSE_SCHUR;
  }
  options.max_num_iterations = maxIterations;
  // The initial trust region radius is the inverse of the damping, so a damping of 0.01 gives a
  // radius of 100. A damping of zero starts at the maximum radius, and a negative damping leaves
  // the Ceres default.
  if (damping > 0) {
    options.initial_trust_region_radius = 1 / damping;
  } else if (damping == 0) {
    options.initial_trust_region_radius = options.max_trust_region_radius;
  }
  return options;
}

}  // namespace optimization

namespace {

using Residual = ProblemAdapter::ResidualBlock;
using optimization::GenericCeresErrorTerm;
using optimization::GenericCeresErrorTermWithNoiseParameters;

// A solve fails when an orientation leaves [1e-6, 1e6] in squared norm or
// the cost ends above this bound.
constexpr double kMinQuaternionSquaredNorm = 1e-6;
// These checks run after ceres::Solve in solve; when either bound is crossed, the snapshot taken
// before the solve is written back.
constexpr double kMaxQuaternionSquaredNorm = 1e6;
// The check is written so that a NaN final cost also fails it.
constexpr double kMaxFinalCost = 1e10;

// The cost functions of one kind, kept from one problem to the next. Every
// problem holds thousands of them; allocating and freeing each one (and its
// size list) per problem cost about as much as adding it. The problem does
// not own them: a reset only rewinds the pool, and the next problem refills
// the same objects in place. The pool keeps as many as the largest problem
// held.
template <typename Term>
class CostFunctionPool {
 public:
  template <typename Record, typename... Extra>
  Term *take(const Record &record, Extra... extra) {
    // The pool grows only when every term it holds is in use. For example, a problem of 1000 terms
    // followed by one of 600 refills the first 600, and the other 400 stay idle.
    if (used_ == terms_.size()) {
      terms_.push_back(std::make_unique<Term>(record, extra...));
    } else {
      // A reused term swaps only its record. The extra constructor arguments count only on first
      // construction, so a reused noise term keeps the noise pointer it was built with, which is
      // this adapter's own.
      terms_[used_]->assign(record);
    }
    // The returned pointer stays valid until the pool is destroyed, because the unique_ptrs never
    // move their objects.
    return terms_[used_++].get();
  }

  // Only once no problem refers to the cost functions handed out.
  void rewind() { used_ = 0; }

 private:
  std::vector<std::unique_ptr<Term>> terms_;
  std::size_t used_ = 0;
};

// Holds one pool per term type in a tuple, and take selects the pool by type. Each Term type must
// therefore appear only once in the list, or std::get by type does not compile.
template <typename... Terms>
class CostFunctionPools {
 public:
  template <typename Term, typename Record, typename... Extra>
  Term *take(const Record &record, Extra... extra) {
    return std::get<CostFunctionPool<Term>>(pools_).take(record, extra...);
  }

  void rewind() {
    // Rewinds every pool through a fold expression over the tuple.
    std::apply([](auto &...pool) { (pool.rewind(), ...); }, pools_);
  }

 private:
  std::tuple<CostFunctionPool<Terms>...> pools_;
};

using VioFactorTerm = GenericCeresErrorTerm<Residual::VioFactor, 3, 4, 9, 3, 4, 9>;
using ImuBlockTerm =
    GenericCeresErrorTerm<optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor>, 3, 4, 9, 3,
                          4, 9>;
using ImuFactorTerm =
    GenericCeresErrorTermWithNoiseParameters<Residual::ImuFactor, 3, 4, 9, 3, 4, 9>;
using GaugeFixTerm = GenericCeresErrorTermWithNoiseParameters<Residual::GaugeFixConstraint, 4>;
using GravityPriorTerm = GenericCeresErrorTerm<Residual::GravityPrior, 4>;
using AbsolutePositionPriorTerm = GenericCeresErrorTerm<Residual::AbsolutePositionPrior, 3, 4>;
using PosePriorTerm = GenericCeresErrorTerm<Residual::PosePrior, 3, 4>;
using RobustPoseGraphTerm =
    GenericCeresErrorTerm<Residual::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>;
using PoseGraphTerm = GenericCeresErrorTerm<Residual::PoseGraphConstraint, 3, 4, 3, 4>;
using VariableCamera3Term = optimization::ReprojectionErrorWithVariableCamera<3>;
using VariableCamera4Term = optimization::ReprojectionErrorWithVariableCamera<4>;
using DepthTerm = optimization::ReprojectionErrorWithDepthTerm;
using ReprojectionTerm = GenericCeresErrorTerm<Residual::ReprojectionError, 3, 4, 3, 3, 4>;
using PaddedReprojectionTerm =
    optimization::PaddedCeresErrorTerm<Residual::ReprojectionError, 3, 4, 3, 3, 4>;

// The adapter owns every cost function, loss and manifold it hands to the problem. The problem
// only borrows them, which is why the members the problem refers to are declared before it.
class CeresProblemAdapter : public ProblemAdapter {
 public:
  // noise is declared before huberLoss, so it is initialised first and huberScale can be read from
  // it. heightManifold holds index 2, the z value of a three-value position, constant.
  explicit CeresProblemAdapter(const odometry::Parameters &parameters)
      : noise(NoiseParameters::fromParameters(parameters)),
        heightManifold(3, {2}),
        huberLoss(static_cast<double>(noise.huberScale)),
        fixKeyFramePositionZ(parameters.slam.mapForce2d) {
    // The adapter keeps the cost functions (pooled across problems).
    problemOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    // The problem must not delete the shared Huber loss or the manifolds: they are members of the
    // adapter and serve every problem.
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.enable_fast_removal = false;
    problemOptions.disable_all_safety_checks = false;
    problem = std::make_unique<ceres::Problem>(problemOptions);
    // Until the first solve, lastSummary reports this message with costs of -1.
    summary.message = "ceres::Solve was not called.";
    summary.initial_cost = -1;
    summary.final_cost = -1;
  }

  // A velocity-bias block has nine values. One variable block is enough to rule out DENSE_SCHUR
  // for this problem.
  void addVelocityBiasBlock(const VelocityBiasBlock &block) override {
    addBlock(block.values, 9);
    if (block.constant) {
      problem->SetParameterBlockConstant(block.values);
    } else {
      velocityBiasBlockVariable = true;
    }
  }

  // One variable point is enough for solverOptions to consider DENSE_SCHUR.
  void addPointBlock(const PointBlock &block) override {
    addBlock(block.position, 3);
    if (block.constant) {
      problem->SetParameterBlockConstant(block.position);
    } else {
      pointBlockVariable = true;
    }
  }

  void addPoseBlock(const PoseBlock &block) override {
    addRigidBlocks(block.position, block.orientation, block.positionConstant,
                   block.orientationConstant);
    // A planar map never moves key frames off their height, also when the
    // position is otherwise free.
    if (fixKeyFramePositionZ) problem->SetManifold(block.position, &heightManifold);
  }

  // Intrinsics are registered only when they are free. Fixed intrinsics are therefore not in
  // allBlocks, so they never become a column in evaluateJacobian.
  void addCameraBlock(const CameraBlock &block) override {
    addRigidBlocks(block.position, block.orientation, block.positionConstant,
                   block.orientationConstant);
    if (!block.intrinsicsFixed) addBlock(block.intrinsics, block.intrinsicCount);
  }

  ResidualBlockId addNormalPrior9(const NormalPrior9 &prior) override {
    // A zero matrix: its nine residuals vanish for every value of the block.
    const ceres::Matrix a = ceres::Matrix::Zero(9, 9);
    const ceres::Vector b = ceres::Vector::Zero(9);
    // The prior only brings the block into the problem. Its cost function lives in
    // ownedCostFunctions until the next reset.
    return problem->AddResidualBlock(own(new ceres::NormalPrior(a, b)), nullptr, prior.block);
  }

  ResidualBlockId addVioFactor(const Residual::VioFactor &block) override {
    return problem->AddResidualBlock(costFunctions.take<VioFactorTerm>(block), nullptr,
                                     block.position1, block.orientation1, block.velocityBias1,
                                     block.position2, block.orientation2, block.velocityBias2);
  }

  ResidualBlockId addImuBlock(
      const optimization::ImuBlock<nextGen::NonLinearRecoveredImuFactor> &block) override {
    return problem->AddResidualBlock(costFunctions.take<ImuBlockTerm>(block), nullptr,
                                     block.position1, block.orientation1, block.velocityBias1,
                                     block.position2, block.orientation2, block.velocityBias2);
  }

  // Terms of this kind read the adapter's noise parameters through a pointer, so the adapter must
  // outlive the problem.
  ResidualBlockId addImuFactor(const Residual::ImuFactor &block) override {
    return problem->AddResidualBlock(costFunctions.take<ImuFactorTerm>(block, &noise), nullptr,
                                     block.position1, block.orientation1, block.velocityBias1,
                                     block.position2, block.orientation2, block.velocityBias2);
  }

  ResidualBlockId addGaugeFixConstraint(const Residual::GaugeFixConstraint &block) override {
    return problem->AddResidualBlock(costFunctions.take<GaugeFixTerm>(block, &noise), nullptr,
                                     block.orientationBlock);
  }

  ResidualBlockId addGravityPrior(const Residual::GravityPrior &block) override {
    return problem->AddResidualBlock(costFunctions.take<GravityPriorTerm>(block), nullptr,
                                     block.orientation);
  }

  ResidualBlockId addAbsolutePositionPrior(const Residual::AbsolutePositionPrior &block) override {
    return problem->AddResidualBlock(costFunctions.take<AbsolutePositionPriorTerm>(block), nullptr,
                                     block.positionBlock, block.orientation);
  }

  ResidualBlockId addPosePrior(const Residual::PosePrior &block) override {
    return problem->AddResidualBlock(costFunctions.take<PosePriorTerm>(block), nullptr,
                                     block.positionBlock, block.orientationBlock);
  }

  ResidualBlockId addNormalPrior4(const NormalPrior4 &prior) override {
    return addNormalPrior<4>(prior.matrix, prior.mean, prior.block);
  }

  ResidualBlockId addNormalPrior3(const NormalPrior3 &prior) override {
    return addNormalPrior<3>(prior.matrix, prior.mean, prior.block);
  }

  // The switch weight is a one-value parameter block limited to [0, 1]. The pose-graph term reads
  // it as its fifth block.
  ResidualBlockId addRobustPoseGraphConstraint(
      const Residual::RobustPoseGraphConstraint &block) override {
    addBlock(block.switchWeight, 1);
    problem->SetParameterLowerBound(block.switchWeight, 0, 0.0);
    problem->SetParameterUpperBound(block.switchWeight, 0, 1.0);
    return problem->AddResidualBlock(costFunctions.take<RobustPoseGraphTerm>(block), nullptr,
                                     block.positionA, block.orientationA, block.positionB,
                                     block.orientationB, block.switchWeight);
  }

  ResidualBlockId addPoseGraphConstraint(const Residual::PoseGraphConstraint &block) override {
    return problem->AddResidualBlock(costFunctions.take<PoseGraphTerm>(block), nullptr,
                                     block.positionA, block.orientationA, block.positionB,
                                     block.orientationB);
  }

  ResidualBlockId addReprojectionErrorWithVariableCamera(
      const Residual::ReprojectionErrorWithVariableCamera &block) override {
    ceres::CostFunction *cost = nullptr;
    // The intrinsic count selects the fixed-size term type. Any count other than 3 or 4 ends the
    // program through util::fatal.
    if (block.intrinsicCount == 3) {
      cost = costFunctions.take<VariableCamera3Term>(block);
    } else if (block.intrinsicCount == 4) {
      cost = costFunctions.take<VariableCamera4Term>(block);
    } else {
      util::fatal("unsupported number of intrinsics %d", block.intrinsicCount);
    }
    // In this file the Huber loss is applied only to the reprojection residuals; priors, inertial
    // and pose-graph residuals are added without a loss.
    return problem->AddResidualBlock(cost, &huberLoss, block.keyFramePosition,
                                     block.keyFrameOrientation, block.point, block.cameraPosition,
                                     block.cameraOrientation, block.intrinsics);
  }

  ResidualBlockId addReprojectionErrorWithDepth(
      const Residual::ReprojectionErrorWithDepth &block) override {
    return problem->AddResidualBlock(costFunctions.take<DepthTerm>(block), &huberLoss,
                                     block.keyFramePosition, block.keyFrameOrientation,
                                     block.point);
  }

  ResidualBlockId addReprojectionError(const Residual::ReprojectionError &block) override {
    // With uniform rows set, every reprojection residual has three rows: the padded term adds a
    // zero third row.
    if (uniformReprojectionRows) {
      return problem->AddResidualBlock(
          costFunctions.take<PaddedReprojectionTerm>(block), &huberLoss, block.keyFramePosition,
          block.keyFrameOrientation, block.point, block.cameraPosition, block.cameraOrientation);
    }
    return problem->AddResidualBlock(costFunctions.take<ReprojectionTerm>(block), &huberLoss,
                                     block.keyFramePosition, block.keyFrameOrientation, block.point,
                                     block.cameraPosition, block.cameraOrientation);
  }

  // This affects only reprojection errors added after the call; residuals already in the problem
  // keep their row count.
  void setUniformReprojectionRows(bool uniform) override { uniformReprojectionRows = uniform; }

  void problemComplete() override {}

  double residualCost(ResidualBlockId id) override {
    double cost = 0;
    // The loss is not applied, so the result is the plain Ceres cost, half the squared residual
    // norm, without Huber. The return value is ignored, so a failed evaluation reads as zero.
    problem->EvaluateResidualBlock(id, false, &cost, nullptr, nullptr);
    return cost;
  }

  // Returns 0 when the cost fell, 1 when it did not fall, and 2 after restoring the snapshot when
  // an orientation degenerated, the solver did not terminate normally or the final cost is too
  // large.
  int32_t solve(int32_t maxIterations, double damping) override {
    const ceres::Solver::Options options = optimization::solverOptions(
        maxIterations, damping, pointBlockVariable, velocityBiasBlockVariable);
    // The snapshot must be taken before ceres::Solve, because the solve writes straight into the
    // callers' arrays.
    takeSnapshot();
    ceres::Solve(options, problem.get(), &summary);
    // Each orientation is rescaled to unit length. For example, a squared norm of 4 divides every
    // component by 2. A norm outside the bounds restores the snapshot, and any quaternion already
    // normalised by then is overwritten again.
    for (double *q : orientationBlocks) {
      const double squaredNorm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
      if (squaredNorm < kMinQuaternionSquaredNorm || squaredNorm > kMaxQuaternionSquaredNorm) {
        restoreSnapshot();
        return 2;
      }
      const double norm = std::sqrt(squaredNorm);
      for (int i = 0; i < 4; ++i) q[i] /= norm;
    }
    // Only these two termination types are accepted; any other termination type counts as a
    // failure.
    const bool terminated = summary.termination_type == ceres::CONVERGENCE ||
                            summary.termination_type == ceres::NO_CONVERGENCE;
    if (!terminated || !(summary.final_cost <= kMaxFinalCost)) {
      restoreSnapshot();
      return 2;
    }
    // An unchanged cost gives 1, the same status as an increase.
    return summary.final_cost < summary.initial_cost ? 0 : 1;
  }

  void solutionAccepted() override {}

  // Columns are only the variable blocks, in the order they were added. Blocks that Ceres added
  // implicitly through a residual are not in allBlocks and get no column. The returned cost
  // includes the loss.
  double evaluateJacobian(Eigen::MatrixXd *jacobian, Eigen::VectorXd *residuals,
                          Eigen::MatrixXd *normalMatrix,
                          Eigen::VectorXd *negativeGradient) override {
    ceres::Problem::EvaluateOptions options;
    options.apply_loss_function = true;
    options.num_threads = 1;
    for (double *block : allBlocks) {
      if (!problem->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
    }
    // The solver reads an empty list as "every block": with nothing
    // variable, evaluate without columns.
    const bool noColumns = options.parameter_blocks.empty();
    const bool wantsJacobian = !noColumns && (jacobian != nullptr || normalMatrix != nullptr);
    double cost = 0;
    std::vector<double> residualValues;
    std::vector<double> gradient;
    ceres::CRSMatrix crs;
    // The gradient and the sparse Jacobian are requested only when there is at least one column
    // and the caller asked for them.
    problem->Evaluate(options, &cost, residuals != nullptr ? &residualValues : nullptr,
                      !noColumns && negativeGradient != nullptr ? &gradient : nullptr,
                      wantsJacobian ? &crs : nullptr);
    // The row count comes from the problem, so an evaluation without columns still gets a Jacobian
    // with the right number of rows.
    const Eigen::Index rows = problem->NumResiduals();
    if (residuals != nullptr) {
      *residuals = Eigen::Map<const Eigen::VectorXd>(
          residualValues.data(), static_cast<Eigen::Index>(residualValues.size()));
    }
    if (negativeGradient != nullptr) {
      *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(
          gradient.data(), static_cast<Eigen::Index>(gradient.size()));
    }
    if (noColumns) {
      if (jacobian != nullptr) jacobian->resize(rows, 0);
      if (normalMatrix != nullptr) normalMatrix->resize(0, 0);
      return cost;
    }
    if (!wantsJacobian) return cost;
    // This view maps the CRS arrays without copying them, so crs must stay alive until the dense
    // copies below are made.
    const Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor>> sparse(
        crs.num_rows, crs.num_cols, static_cast<Eigen::Index>(crs.values.size()), crs.rows.data(),
        crs.cols.data(), crs.values.data());
    if (jacobian != nullptr) *jacobian = Eigen::MatrixXd(sparse);
    if (normalMatrix != nullptr) {
      // The normal matrix is J^T J, built from the sparse Jacobian before it is made dense.
      const Eigen::SparseMatrix<double> product = sparse.transpose() * sparse;
      *normalMatrix = Eigen::MatrixXd(product);
      // Mirror the lower triangle so that the result is exactly symmetric.
      normalMatrix->triangularView<Eigen::StrictlyUpper>() = normalMatrix->transpose();
    }
    return cost;
  }

  void reset() override {
    // Assigning the new problem destroys the old one first, so no problem refers to the pooled or
    // owned cost functions when they are rewound and freed.
    problem = std::make_unique<ceres::Problem>(problemOptions);
    // The old problem is gone: its cost functions may be refilled.
    costFunctions.rewind();
    ownedCostFunctions.clear();
    velocityBiasBlockVariable = false;
    pointBlockVariable = false;
    orientationBlocks.clear();
    allBlocks.clear();
  }

  const ceres::Solver::Summary &lastSummary() const override { return summary; }

 private:
  // Every explicitly added block is recorded here. evaluateJacobian uses this list to choose its
  // columns.
  void addBlock(double *values, int size) {
    problem->AddParameterBlock(values, size);
    allBlocks.push_back(values);
  }

  void addRigidBlocks(double *position, double *orientation, bool positionConstant,
                      bool orientationConstant) {
    addBlock(position, 3);
    addBlock(orientation, 4);
    // The quaternion manifold keeps each orientation update on the unit sphere and uses Eigen's x,
    // y, z, w storage order. Every orientation block is also listed for the normalisation after a
    // solve.
    problem->SetManifold(orientation, &quaternionManifold);
    orientationBlocks.push_back(orientation);
    if (positionConstant) problem->SetParameterBlockConstant(position);
    if (orientationConstant) problem->SetParameterBlockConstant(orientation);
  }

  template <int N>
  ResidualBlockId addNormalPrior(const std::array<float, N * N> &matrix,
                                 const std::array<double, N> &mean, double *block) {
    // The record's matrix enters transposed.
    const ceres::Matrix a = Eigen::Map<const Eigen::Matrix<float, N, N>>(matrix.data())
                                .transpose()
                                .template cast<double>();
    // The mean maps directly as N doubles; only the matrix is cast from float to double.
    const ceres::Vector b = Eigen::Map<const Eigen::Matrix<double, N, 1>>(mean.data());
    return problem->AddResidualBlock(own(new ceres::NormalPrior(a, b)), nullptr, block);
  }

  // The adapter keeps the cost function until the next reset.
  ceres::CostFunction *own(ceres::CostFunction *cost) {
    ownedCostFunctions.emplace_back(cost);
    return cost;
  }

  // Every parameter block of the problem (those added implicitly by a
  // residual included), so that a failed solve can be undone.
  void takeSnapshot() {
    // GetParameterBlocks also returns blocks that Ceres added implicitly, so these are restored as
    // well.
    problem->GetParameterBlocks(&snapshotBlocks);
    snapshotValues.clear();
    for (double *block : snapshotBlocks) {
      const int size = problem->ParameterBlockSize(block);
      snapshotValues.insert(snapshotValues.end(), block, block + size);
    }
  }

  // Values are copied back in the order they were taken. This relies on the problem's blocks
  // staying unchanged between takeSnapshot and this call.
  void restoreSnapshot() {
    std::size_t at = 0;
    for (double *block : snapshotBlocks) {
      const int size = problem->ParameterBlockSize(block);
      std::copy(snapshotValues.begin() + at, snapshotValues.begin() + at + size, block);
      at += size;
    }
  }

  NoiseParameters noise;
  ceres::Problem::Options problemOptions;
  ceres::EigenQuaternionManifold quaternionManifold;
  ceres::SubsetManifold heightManifold;
  ceres::HuberLoss huberLoss;
  // Declared before the problem, which refers to them and goes first.
  CostFunctionPools<VioFactorTerm, ImuBlockTerm, ImuFactorTerm, GaugeFixTerm, GravityPriorTerm,
                    AbsolutePositionPriorTerm, PosePriorTerm, RobustPoseGraphTerm, PoseGraphTerm,
                    VariableCamera3Term, VariableCamera4Term, DepthTerm, ReprojectionTerm,
                    PaddedReprojectionTerm>
      costFunctions;
  // Cost functions made for one problem only (the normal priors).
  std::vector<std::unique_ptr<ceres::CostFunction>> ownedCostFunctions;
  // Declared after the pools, the loss and the manifolds, so it is destroyed before the objects it
  // refers to.
  std::unique_ptr<ceres::Problem> problem;
  ceres::Solver::Summary summary;
  // Set by the add calls and cleared by reset; solverOptions reads both flags to choose the linear
  // solver.
  bool velocityBiasBlockVariable = false;
  bool pointBlockVariable = false;
  bool fixKeyFramePositionZ;
  bool uniformReprojectionRows = false;
  // After every solve these orientation blocks are checked and normalised.
  std::vector<double *> orientationBlocks;
  std::vector<double *> allBlocks;
  // The snapshot keeps block pointers and their values side by side: snapshotValues holds each
  // block's values, concatenated in the order of snapshotBlocks.
  std::vector<double *> snapshotBlocks;
  std::vector<double> snapshotValues;
};

}  // namespace

// Each adapter owns its own pools, noise parameters and problem.
std::unique_ptr<ProblemAdapter> ProblemAdapter::create(const odometry::Parameters &parameters) {
  return std::make_unique<CeresProblemAdapter>(parameters);
}

}  // namespace slam
