#ifndef ORVANDEL_TRACKER_IMAGE_IMAGE_FUNCTIONS_H_
#define ORVANDEL_TRACKER_IMAGE_IMAGE_FUNCTIONS_H_

// Comparing camera images for duplicates, and adjusting recorded images:
// brightness and contrast towards a reference, quarter-turn rotation.

#include <opencv2/core.hpp>
#include <vector>

namespace tracker {

// True when the two pictures differ. Compares the coarsest levels first with a
// tolerance of 2 grey levels per pixel (cheap early exit), then the finest
// levels with the given tolerance. Both lists hold at least one level.
bool pyramidsDiffer(const std::vector<cv::Mat> &first, const std::vector<cv::Mat> &second,
                    double tolerance);

// Same size, and either the same pixel data, exactly equal (tolerance <= 0) or
// a summed absolute difference strictly below rows x columns x tolerance.
bool matsEqual(const cv::Mat &a, const cv::Mat &b, double tolerance);

// Moves the image's mean and standard deviation towards the reference's by
// `factor` (1 = fully, 0 = unchanged). Both 8-bit single-channel.
void matchImageIntensity(const cv::Mat &reference, cv::Mat &image, double factor);

// As above with explicit targets. `destination` may be `source`.
void adjustImageIntensity(const cv::Mat &source, cv::Mat &destination, double targetMean,
                          double targetDeviation, double factor);

// Rotates by quarter turns clockwise (negative counts turn counter-clockwise).
void rotateImage(const cv::Mat &source, cv::Mat &destination, int quarterTurns);

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_IMAGE_FUNCTIONS_H_
