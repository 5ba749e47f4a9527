#ifndef ORVANDEL_API_VISUALIZATION_COVARIANCE_IMAGE_H_
#define ORVANDEL_API_VISUALIZATION_COVARIANCE_IMAGE_H_

// The Kalman filter's state covariance as a picture: either the magnitudes of
// its entries or the correlations between state entries, each entry a 10 x 10
// block of a single-channel float image in [0, 1] (0 black: strong
// correlation, or a magnitude of 0.1 and more), with black lines between the
// state's blocks.

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace odometry {
struct Parameters;
}

namespace api {

// `covariance` is the whole n x n state covariance and `firstPoint` the state
// index of the first point block (n when the filter holds no points). The
// picture shows the first min(n, 47) entries (the inertial state and the
// first pose-trail entries) followed by at most three of the point blocks.
// When the state is too short to hold those entries apart from the point
// blocks, it shows the whole matrix with the point blocks where they are.
void drawCovariance(cv::Mat &target, const Eigen::MatrixXd &covariance, int firstPoint,
                    bool correlation, const odometry::Parameters &parameters);

// `values` (m x m, single-precision) enlarged by `scale` with nearest
// neighbours, then lines (value 0) at the state blocks of the parameters'
// layout, at each pose-trail entry below `stateEnd`, and every 3 entries
// from `stateEnd` on.
void drawCovarianceImage(cv::Mat &target, const cv::Mat &values, int scale, int stateEnd,
                         const odometry::Parameters &parameters);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_COVARIANCE_IMAGE_H_
