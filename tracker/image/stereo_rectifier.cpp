/*
 * Computes the rectification of a stereo pair once, in the constructor, from the two sets of
 * intrinsics and the IMU-to-camera transforms. OpenCV's stereoRectify gives the rectifying
 * rotations and projections. Each projection is scaled to the target width, shifted by the
 * tracker's principal offsets and made into a new camera that carries the rotation back to its
 * real camera. The disparity-to-point matrix is built from both principal points, the first focal
 * length and q from the reprojection matrix, then turned into the first real camera's frame. The
 * getters only return these stored results.
 */
#include "tracker/image/stereo_rectifier.h"

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <stdexcept>

#include "parameters/parameters.h"
#include "util/logging.h"

namespace tracker {
namespace {

class RectifierImplementation : public StereoRectifier {
 public:
  RectifierImplementation(int width, int height, const CameraModelDefinition &first,
                          const CameraModelDefinition &second,
                          const std::vector<Eigen::Matrix4d> &imuToCameras,
                          const odometry::Parameters &parameters) {
    const odometry::TrackerParameters &tracker = parameters.tracker;
    // Intrinsics only: the rectified cameras are resampled from the real ones
    // through their own models, so distortion plays no part here.
    const CameraModelDefinition *definitions[2] = {&first, &second};
    cv::Mat K[2] = {cv::Mat::zeros(3, 3, CV_64F), cv::Mat::zeros(3, 3, CV_64F)};
    // The second camera's intrinsics are filled only when tracker.useStereo is set; otherwise K[1]
    // stays all zero.
    const int setUp = tracker.useStereo ? 2 : 1;
    // The focal scale multiplies both focal lengths; the principal points are left unscaled.
    const double m = tracker.undistortFocalScale;
    for (int i = 0; i < setUp; ++i) {
      K[i].at<double>(0, 0) = m * definitions[i]->focalLengthX;
      K[i].at<double>(1, 1) = m * definitions[i]->focalLengthY;
      K[i].at<double>(0, 2) = definitions[i]->principalPointX;
      K[i].at<double>(1, 2) = definitions[i]->principalPointY;
      K[i].at<double>(2, 2) = 1.0;
    }
    const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);

    // Two transforms are required; with fewer, std::out_of_range is thrown before any of them is
    // read.
    if (imuToCameras.size() < 2) throw std::out_of_range("invalid vector subscript");
    // Maps points from the first camera's frame into the second's; its rotation and translation
    // are what stereoRectify takes as R and T.
    const Eigen::Matrix4d firstToSecond = imuToCameras[1] * imuToCameras[0].inverse();
    const Eigen::Matrix3d rotation = firstToSecond.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = firstToSecond.topRightCorner<3, 1>();
    // Only an exactly zero baseline is refused; any nonzero one, however short, is accepted.
    if (translation.norm() == 0.0) {
      util::fatal("Stereo rectifier requires non-zero translation between cameras.");
    }
    cv::Mat R, t, R1, R2, P1, P2, Q;
    cv::eigen2cv(rotation, R);
    cv::eigen2cv(translation, t);
    // CALIB_ZERO_DISPARITY gives both rectified cameras the same principal point, alpha -1 keeps
    // OpenCV's default scaling, and the zero size keeps the input size.
    cv::stereoRectify(K[0], noDistortion, K[1], noDistortion, cv::Size(width, height), R, t, R1, R2,
                      P1, P2, Q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

    int targetWidth = width, targetHeight = height;
    float scale = 1.0f;
    // A positive undistortWidth rescales focal lengths and principal points. For example, 640 x
    // 480 at width 320 gives scale 0.5 and height 480 x 0.5 + 0.5 = 240.5, truncated to 240.
    if (tracker.undistortWidth > 0) {
      targetWidth = tracker.undistortWidth;
      scale = static_cast<float>(targetWidth) / static_cast<float>(width);
      targetHeight = static_cast<int>(height * scale + 0.5f);
    }
    const cv::Mat *rectifications[2] = {&R1, &R2};
    const cv::Mat *projections[2] = {&P1, &P2};
    double cx[2], cy[2], fx[2];
    for (int i = 0; i < 2; ++i) {
      const cv::Mat &P = *projections[i];
      // sigma moves the two principal points apart. A shift of 0.1 with fx 400 adds 40 to the
      // first and subtracts 40 from the second, so they end up 80 apart.
      const double sigma = i == 0 ? 1.0 : -1.0;
      fx[i] = scale * P.at<double>(0, 0);
      const double fy = scale * P.at<double>(1, 1);
      cx[i] = sigma * tracker.rectifiedPrincipalShiftX * fx[i] + scale * P.at<double>(0, 2);
      cy[i] = tracker.rectifiedPrincipalShiftY * fy + scale * P.at<double>(1, 2);
      CameraModelDefinition definition;
      definition.focalLengthX = fx[i];
      definition.focalLengthY = fy;
      definition.principalPointX = cx[i];
      definition.principalPointY = cy[i];
      definition.model = static_cast<int>(tracker.undistortToCylinder ? CameraModel::CYLINDRICAL
                                                                      : CameraModel::PINHOLE);
      Eigen::Matrix3d Ri;
      cv::cv2eigen(*rectifications[i], Ri);
      // From the rectified frame to the real camera's frame.
      const Eigen::Matrix3d toReal = Ri.transpose();
      cameras_[i] = Camera::build(definition, targetWidth, targetHeight, &toReal);
    }

    // Disparity-to-point matrix in the rectified frame, then turned into the
    // first real camera's frame.
    const double q = Q.at<double>(3, 2);
    // cx[0] is rounded to float before the difference. With equal principal points, D(3,3) is then
    // just that rounding residue times -q.
    const double cx0Single = static_cast<float>(cx[0]);
    Eigen::Matrix4d D;
    D << 1, 0, 0, -cx[0],  //
        0, 1, 0, -cy[0],   //
        0, 0, 0, fx[0],    //
        0, 0, q, (cx0Single - cx[1]) * (-q);
    Eigen::Matrix3d R1e;
    cv::cv2eigen(R1, R1e);
    // Only the rotation part is set, because the rectified and real first cameras share one
    // centre.
    Eigen::Matrix4d toReal = Eigen::Matrix4d::Identity();
    toReal.topLeftCorner<3, 3>() = R1e.transpose();
    disparityToPoint_ = toReal * D;
  }

  std::array<std::shared_ptr<const Camera>, 2> getCameras() const final { return cameras_; }
  Eigen::Matrix4d getDisparityToPointMatrix() const final { return disparityToPoint_; }

 private:
  Eigen::Matrix4d disparityToPoint_ = Eigen::Matrix4d::Identity();
  std::array<std::shared_ptr<const Camera>, 2> cameras_;
};

}  // namespace

std::unique_ptr<StereoRectifier> StereoRectifier::build(
    int width, int height, const CameraModelDefinition &first, const CameraModelDefinition &second,
    const std::vector<Eigen::Matrix4d> &imuToCameras, const odometry::Parameters &parameters) {
  return std::make_unique<RectifierImplementation>(width, height, first, second, imuToCameras,
                                                   parameters);
}

}  // namespace tracker
