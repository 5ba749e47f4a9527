#ifndef ORVANDEL_UTIL_GROW_ONLY_MATRIX_H_
#define ORVANDEL_UTIL_GROW_ONLY_MATRIX_H_

// A dynamic matrix (or vector) whose storage only grows. An Eigen::MatrixXd
// frees and allocates again on every change of its size; a member that is
// reshaped from call to call (a measurement Jacobian whose rows follow the
// track length) then allocates on most calls. A GrowOnly<MatrixXd> is used
// like the plain matrix (resize, setZero(rows, cols), assignment from any
// expression, blocks, products), but once it has held the largest shape,
// reshaping allocates nothing.
//
// It is a Map over storage of its own, rebound on every reshape; the storage
// starts as aligned as a MatrixXd's, so Eigen's kernels take the same paths
// (and give the same bits) on it as on a plain matrix of the same shape. As
// with a plain matrix, the entries are unspecified after a resize, and a
// product assigned with `=` is evaluated into a temporary: use noalias().
// Functions that read one should take it as a const reference of this type,
// a Ref or a template: binding it to `const MatrixXd &` copies it.

#include <Eigen/Core>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace util {

template <typename Plain>
class GrowOnly : public Eigen::Map<Plain, Eigen::AlignedMax> {
  static_assert(std::is_trivially_copyable<typename Plain::Scalar>::value,
                "GrowOnly copies its entries as memory");

 public:
  using Base = Eigen::Map<Plain, Eigen::AlignedMax>;
  using Scalar = typename Plain::Scalar;
  using Index = Eigen::Index;

  GrowOnly() : Base(nullptr, fixedRows(0), fixedCols(0)) {}
  GrowOnly(const GrowOnly &other) : GrowOnly() { *this = other; }
  GrowOnly(GrowOnly &&other) noexcept : GrowOnly() { swap(other); }
  template <typename Derived>
  GrowOnly(const Eigen::DenseBase<Derived> &other) : GrowOnly() {  // NOLINT: like MatrixXd
    *this = other;
  }

  // Both hold their entries contiguously: the copy is one block of memory.
  GrowOnly &operator=(const GrowOnly &other) {
    if (this != &other) {
      resize(other.rows(), other.cols());
      if (other.size() > 0) {
        std::memcpy(this->data(), other.data(),
                    static_cast<std::size_t>(other.size()) * sizeof(Scalar));
      }
    }
    return *this;
  }
  GrowOnly &operator=(GrowOnly &&other) noexcept {
    swap(other);
    return *this;
  }
  // Takes the shape of `other`, then its entries. As for a plain matrix, an
  // expression that reads this matrix must not change its shape.
  template <typename Derived>
  GrowOnly &operator=(const Eigen::DenseBase<Derived> &other) {
    resize(other.rows(), other.cols());
    Base::operator=(other.derived());
    return *this;
  }

  // Shapes the matrix to rows x cols, growing the storage if it is too small.
  void resize(Index rows, Index cols) {
    if (rows * cols > storage_.size()) storage_.resize(rows * cols);
    rebind(rows, cols);
  }
  // A vector's resize (or a matrix of one column).
  void resize(Index size) {
    if (Plain::ColsAtCompileTime == 1) {
      resize(size, 1);
    } else {
      resize(1, size);
    }
  }
  void setZero(Index rows, Index cols) {
    resize(rows, cols);
    Base::setZero();
  }
  void setZero(Index size) {
    resize(size);
    Base::setZero();
  }
  using Base::setZero;

  // Entries the matrix can hold without allocating.
  Index capacity() const { return storage_.size(); }

  void swap(GrowOnly &other) noexcept {
    const Index rows = this->rows(), cols = this->cols();
    const Index otherRows = other.rows(), otherCols = other.cols();
    storage_.swap(other.storage_);
    rebind(otherRows, otherCols);
    other.rebind(rows, cols);
  }

 private:
  static constexpr Index fixedRows(Index fallback) {
    return Plain::RowsAtCompileTime == Eigen::Dynamic ? fallback : Index(Plain::RowsAtCompileTime);
  }
  static constexpr Index fixedCols(Index fallback) {
    return Plain::ColsAtCompileTime == Eigen::Dynamic ? fallback : Index(Plain::ColsAtCompileTime);
  }

  // A Map cannot be pointed elsewhere; constructing it anew in place is the
  // way Eigen's documentation gives for it.
  void rebind(Index rows, Index cols) {
    new (static_cast<Base *>(this)) Base(storage_.data(), rows, cols);
  }

  Eigen::Matrix<Scalar, Eigen::Dynamic, 1> storage_;
};

using GrowOnlyMatrix = GrowOnly<Eigen::MatrixXd>;
using GrowOnlyVector = GrowOnly<Eigen::VectorXd>;

}  // namespace util

#endif  // ORVANDEL_UTIL_GROW_ONLY_MATRIX_H_
