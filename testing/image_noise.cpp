#include "testing/image_noise.h"

#include <cmath>
#include <stdexcept>

#include "testing/scene_random.h"

namespace testing_support {

void addImageNoise(cv::Mat &image, double sigma, std::uint64_t seed) {
  if (image.depth() != CV_8U) throw std::invalid_argument("image noise needs an 8-bit image");
  if (!(sigma >= 0.0)) throw std::invalid_argument("image noise sigma must not be negative");
  if (sigma == 0.0 || image.empty()) return;
  SceneRandom random(seed);
  const int values = image.cols * image.channels();
  for (int row = 0; row < image.rows; ++row) {
    uchar *p = image.ptr<uchar>(row);
    for (int i = 0; i < values; ++i) {
      p[i] = cv::saturate_cast<uchar>(p[i] + sigma * random.normal());
    }
  }
}

}  // namespace testing_support
