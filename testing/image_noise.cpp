#include "testing/image_noise.h"

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

// Standard normal values by table lookup: entry i is the normal quantile at
// (i + 0.5) / 65536, so 16 random bits pick an equally likely value. The
// result is a normal distribution discretised into 65536 steps and cut off
// beyond 4.3 sigma, indistinguishable from the real thing once rounded to
// grey levels, and many times cheaper than one logarithm per value.
const std::vector<float> &normalTable() {
  static const std::vector<float> table = [] {
    const boost::math::normal normal;
    std::vector<float> values(65536);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<float>(boost::math::quantile(normal, (i + 0.5) / 65536.0));
    }
    return values;
  }();
  return table;
}

}  // namespace

void addImageNoise(cv::Mat &image, double sigma, std::uint64_t seed) {
  if (image.depth() != CV_8U) throw std::invalid_argument("image noise needs an 8-bit image");
  if (!(sigma >= 0.0)) throw std::invalid_argument("image noise sigma must not be negative");
  if (sigma == 0.0 || image.empty()) return;
  const std::vector<float> &table = normalTable();
  const float scale = static_cast<float>(sigma);
  // The raw engine output is the same everywhere (no library distribution);
  // each 64-bit draw gives four table indices.
  std::mt19937_64 engine(seed);
  std::uint64_t bits = 0;
  int left = 0;
  const int values = image.cols * image.channels();
  for (int row = 0; row < image.rows; ++row) {
    uchar *p = image.ptr<uchar>(row);
    for (int i = 0; i < values; ++i) {
      if (left == 0) {
        bits = engine();
        left = 4;
      }
      const float noise = scale * table[bits & 0xffff];
      bits >>= 16;
      --left;
      p[i] = cv::saturate_cast<uchar>(p[i] + noise);
    }
  }
}

}  // namespace testing_support
