#ifndef ORVANDEL_UTIL_WORK_BUFFER_H_
#define ORVANDEL_UTIL_WORK_BUFFER_H_

// Scratch storage for a work matrix whose shape changes from call to call.
// An Eigen matrix frees and allocates again on every change of its size; a
// filter whose measurements differ in size from track to track would then
// allocate several times per track. A work buffer's storage only grows:
// once it has held the largest shape, reshaping it allocates nothing.
//
// The views are column-major and contiguous, and start as aligned as a
// MatrixXd's own storage, so that Eigen's kernels take the same paths (and
// give the same bits) on them as on a MatrixXd of the same shape. The
// contents are unspecified after a resize. A view stays valid until the next
// resize that grows the storage.

#include <Eigen/Core>

namespace util {

class WorkBuffer {
 public:
  using MatrixView = Eigen::Map<Eigen::MatrixXd, Eigen::AlignedMax>;
  using ConstMatrixView = Eigen::Map<const Eigen::MatrixXd, Eigen::AlignedMax>;
  using VectorView = Eigen::Map<Eigen::VectorXd, Eigen::AlignedMax>;
  using ConstVectorView = Eigen::Map<const Eigen::VectorXd, Eigen::AlignedMax>;

  // Shapes the buffer to rows x cols, growing its storage if it is too small.
  MatrixView resize(Eigen::Index rows, Eigen::Index cols) {
    if (rows * cols > storage_.size()) storage_.resize(rows * cols);
    rows_ = rows;
    cols_ = cols;
    return matrix();
  }

  // Shapes the buffer to a column of `size` entries.
  VectorView resizeVector(Eigen::Index size) {
    resize(size, 1);
    return VectorView(storage_.data(), size);
  }

  // The buffer at its current shape.
  MatrixView matrix() { return MatrixView(storage_.data(), rows_, cols_); }
  ConstMatrixView matrix() const { return ConstMatrixView(storage_.data(), rows_, cols_); }

  // The buffer's entries as one column (the shape resizeVector gives).
  VectorView vector() { return VectorView(storage_.data(), rows_ * cols_); }
  ConstVectorView vector() const { return ConstVectorView(storage_.data(), rows_ * cols_); }

  Eigen::Index rows() const { return rows_; }
  Eigen::Index cols() const { return cols_; }

 private:
  Eigen::VectorXd storage_;
  Eigen::Index rows_ = 0;
  Eigen::Index cols_ = 0;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_WORK_BUFFER_H_
