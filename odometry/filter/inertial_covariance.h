#ifndef ORVANDEL_ODOMETRY_FILTER_INERTIAL_COVARIANCE_H_
#define ORVANDEL_ODOMETRY_FILTER_INERTIAL_COVARIANCE_H_

// The covariance step of the extended inertial propagation,
//   P[I,I] = F P[I,I] F' + G Q G',  P[X,I] = P[X,I] F',  P[I,X] = F P[I,X],
// with F the n x n inertial transition, G the n x 12 noise Jacobian, Q the
// diagonal 12 x 12 noise, I the n inertial entries and X the rest of the
// state. F is the identity plus a few small blocks and G has few non-zeros,
// so the products visit only their structural non-zeros (known from the
// layout) and keep the bits of Eigen's dense products (sparse_products.h).
// Where that argument does not hold (an inf or NaN among the inputs or in
// F P[I,I] or G Q, a Q that is not diagonal, an Eigen build whose order is
// not described) the dense products run instead.

#include <Eigen/Core>
#include <array>
#include <vector>

#include "odometry/filter/ekf_state_layout.h"
#include "odometry/filter/product_order.h"
#include "odometry/filter/sparse_products.h"

namespace odometry {

// F's structural non-zeros for the layout with their values taken from F:
// while moving, POS <- VEL (dt I), VEL <- VEL, ORI, BGA, BAA, BAT,
// ORI <- ORI, BGA and the identity elsewhere; held stationary, the identity.
void transitionPattern(const Eigen::MatrixXd &F, const EkfStateLayout &layout, bool moving,
                       SparseRows &out);

// G's structural non-zeros: while moving, VEL <- accelerometer and gyroscope
// noise, ORI <- gyroscope noise; always BGA and BAA <- their random walks.
void noisePattern(const Eigen::MatrixXd &G, const EkfStateLayout &layout, bool moving,
                  SparseRows &out);

class InertialCovariance {
 public:
  // inertialSize n, stateSize the covariance's size.
  InertialCovariance(int inertialSize, int stateSize);

  // Applies the step to P (stateSize x stateSize). `moving` false means the
  // stationary hold: F = I and G only the bias columns.
  void propagate(const Eigen::MatrixXd &F, const Eigen::MatrixXd &G, const Eigen::MatrixXd &Q,
                 const EkfStateLayout &layout, bool moving, Eigen::MatrixXd &P);

 private:
  void usePatterns(const Eigen::MatrixXd &F, const Eigen::MatrixXd &G, const EkfStateLayout &layout,
                   bool moving);
  // Also scans the cross blocks into cross_ and copies P[X,I] into work_.
  bool structuredApplies(const Eigen::MatrixXd &F, const Eigen::MatrixXd &G,
                         const Eigen::MatrixXd &Q, const Eigen::MatrixXd &P);
  // One term (G Q)(i, k) G(j, k) of (G Q) G' by its entries in the patterns.
  struct NoiseTerm {
    int left;   // entry of G Q (G's pattern)
    int right;  // entry of G
    bool odd;   // k odd
  };
  // Entry (row, column) of (G Q) G' sums terms[begin, end).
  struct NoisePair {
    int row = 0;
    int column = 0;
    int begin = 0;
    int end = 0;
    int peeled = 0;  // leading terms Eigen sums in two accumulators
    bool paired = false;
  };
  struct NoiseSums {
    std::vector<NoisePair> pairs;
    std::vector<NoiseTerm> terms;
  };
  void buildNoiseSums(const SparseRows &g, NoiseSums &out) const;
  void noiseProduct(const Eigen::MatrixXd &Q);
  void addNoise(Eigen::MatrixXd &P) const;
  void propagateDense(const Eigen::MatrixXd &F, const Eigen::MatrixXd &G, const Eigen::MatrixXd &Q,
                      Eigen::MatrixXd &P);

  int n_;
  int rest_;
  bool orderKnown_;
  ProductOrder inertialLeft_;  // F P[I,I] and (F P[I,I]) F'
  ProductOrder noiseOrder_;    // (G Q) G'
  ProductOrder crossRight_;    // P[X,I] F'
  ProductOrder crossLeft_;     // F P[I,X]
  // Patterns of F and G per hold (index 0) and motion (1), built for the
  // layout of patternKey_; f_ and g_ point at the ones of the present step.
  std::array<SparseRows, 2> transitions_;
  std::array<SparseRows, 2> noises_;
  std::array<std::array<int, 6>, 2> patternKey_{};
  std::array<bool, 2> patternBuilt_{};
  const SparseRows *f_ = nullptr;
  const SparseRows *g_ = nullptr;
  // Where the entries of F's and G's patterns sit in their storage.
  std::array<std::vector<int>, 2> transitionOffsets_;
  std::array<std::vector<int>, 2> noiseOffsets_;
  std::vector<double> gq_;  // G Q in G's pattern
  std::array<NoiseSums, 2> noiseSums_;
  const NoiseSums *noise_ = nullptr;
  CrossScan cross_;
  Eigen::MatrixXd work_;
  Eigen::MatrixXd crossWork_;
  Eigen::MatrixXd blockWork_;
  Eigen::MatrixXd noiseWork_;
  std::vector<double> transposeWork_;
};

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_FILTER_INERTIAL_COVARIANCE_H_
