#include "tracker/image/image_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <stdexcept>

namespace tracker {
namespace {

// Coarse pictures agreeing within this mean grey difference send the
// comparison on to full resolution.
constexpr double kCoarseTolerance = 2.0;

int positiveModulo(int a, int b) { return ((a % b) + b) % b; }

// Whether the summed absolute difference of two matrices of one size and
// element type (8-bit unsigned or 16-bit signed) is below `limit`. The sum is
// the library's L1 norm of the difference: an integer, exact in a double.
// It only grows from row to row, so once it reaches the limit the answer is
// no and the remaining rows need no reading (a NaN limit never stops it and
// gives no, as the comparison after the whole sum did).
template <typename T>
bool differenceBelow(const cv::Mat &a, const cv::Mat &b, double limit) {
  // 2^15 differences of at most 2^16 - 1 each fit an int.
  constexpr int kBlock = 1 << 15;
  const int length = a.cols * a.channels();
  std::int64_t sum = 0;
  for (int y = 0; y < a.rows; ++y) {
    const T *p = a.ptr<T>(y);
    const T *q = b.ptr<T>(y);
    for (int start = 0; start < length; start += kBlock) {
      const int end = std::min(length, start + kBlock);
      int block = 0;
      for (int x = start; x < end; ++x) block += std::abs(int{p[x]} - int{q[x]});
      sum += block;
    }
    if (static_cast<double>(sum) >= limit) return false;
  }
  return static_cast<double>(sum) < limit;
}

}  // namespace

bool matsEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
  if (a.rows != b.rows || a.cols != b.cols) return false;
  if (a.data == b.data) return true;
  // Matrices of one size but another element type cannot be compared element
  // by element; the image library would stop the process. They are not equal.
  if (a.type() != b.type()) return false;
  if (tolerance <= 0.0) {
    cv::Mat differing;
    cv::compare(a.reshape(1), b.reshape(1), differing, cv::CMP_NE);
    return cv::countNonZero(differing) == 0;
  }
  const double limit = static_cast<double>(a.rows) * a.cols * tolerance;
  // The row by row sum reads two-dimensional matrices only: one of more
  // dimensions has rows and columns of -1 and would be summed over nothing.
  if (a.dims <= 2) {
    if (a.depth() == CV_8U) return differenceBelow<std::uint8_t>(a, b, limit);
    if (a.depth() == CV_16S) return differenceBelow<std::int16_t>(a, b, limit);
  }
  return cv::norm(a, b, cv::NORM_L1) < limit;
}

bool pyramidsDiffer(const std::vector<cv::Mat> &first, const std::vector<cv::Mat> &second,
                    double tolerance) {
  if (first.empty() || second.empty()) {
    throw std::invalid_argument("pyramidsDiffer: a level list is empty");
  }
  if (!matsEqual(first.back(), second.back(), kCoarseTolerance)) return true;
  return !matsEqual(first.front(), second.front(), tolerance);
}

void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination, double targetMean,
                          double targetDeviation, double factor) {
  if (source.type() != CV_8UC1) {
    throw std::invalid_argument("adjustImageIntensity: expected an 8-bit single-channel image");
  }
  cv::Scalar mean, deviation;
  cv::meanStdDev(source, mean, deviation);
  const double s = deviation[0];
  // A flat image has no contrast to scale; leave it as it is.
  if (s <= 0.0) {
    if (destination.data != source.data) source.copyTo(destination);
    return;
  }
  double sum = 0.0;
  for (int row = 0; row < source.rows; ++row) {
    const uint8_t *pixels = source.ptr<uint8_t>(row);
    for (int column = 0; column < source.cols; ++column) sum += pixels[column];
  }
  const double n = static_cast<double>(source.rows) * source.cols;
  const double gain = ((targetDeviation - s) * factor + s) / s;
  const double scaledMean = sum * gain / n;
  const double offset = (targetMean - scaledMean) * factor;
  if (destination.data != source.data) destination.create(source.size(), CV_8UC1);
  for (int row = 0; row < source.rows; ++row) {
    const uint8_t *in = source.ptr<uint8_t>(row);
    uint8_t *out = destination.ptr<uint8_t>(row);
    for (int column = 0; column < source.cols; ++column) {
      const double v = std::round(in[column] * gain + offset);  // halves away from zero
      out[column] = static_cast<uint8_t>(v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v));
    }
  }
}

void matchImageIntensity(const cv::Mat &reference, cv::Mat &image, double factor) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(reference, mean, deviation);
  adjustImageIntensity(image, image, mean[0], deviation[0], factor);
}

void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns) {
  switch (positiveModulo(quarterTurns, 4)) {
    case 1:
      cv::rotate(source, destination, cv::ROTATE_90_CLOCKWISE);
      break;
    case 2:
      cv::rotate(source, destination, cv::ROTATE_180);
      break;
    case 3:
      cv::rotate(source, destination, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      if (&source != &destination) source.copyTo(destination);
      break;
  }
}

}  // namespace tracker
