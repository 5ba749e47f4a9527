#ifndef ORVANDEL_TESTING_IMAGE_NOISE_H_
#define ORVANDEL_TESTING_IMAGE_NOISE_H_

// Sensor noise on rendered images: a real camera's pixels carry read and shot
// noise of a grey level or two, which rendered images lack; without it a
// tracker's thresholds and sub-pixel refinement are tested on unrealistically
// clean corners.

#include <cstdint>
#include <opencv2/core.hpp>

namespace testing_support {

// Adds independent zero-mean Gaussian noise of standard deviation `sigma`
// (grey levels) to every channel of every pixel of an 8-bit image, rounding
// and saturating to [0, 255]. The normal values come from a table of 65536
// equally likely quantiles (cut off beyond 4.3 sigma), about 1 ms for a
// 752x480 image. The same seed gives the same noise. Throws
// std::invalid_argument for an image that is not 8-bit or a negative sigma.
void addImageNoise(cv::Mat &image, double sigma, std::uint64_t seed);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_IMAGE_NOISE_H_
