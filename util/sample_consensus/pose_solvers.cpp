/*
 * Wraps OpenCV's SQPnP behind Eigen types. The matches are copied into double matrices and solved
 * with an identity camera and no distortion. Each rotation vector is turned into a matrix and each
 * translation into a double vector, and any solution with a non-finite entry is dropped.
 */
#include "util/sample_consensus/pose_solvers.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

namespace theia {
namespace {

// Normalised coordinates are pixel coordinates of a camera with unit focal
// length and the principal point at the origin.
const cv::Matx33d kIdentityCamera = cv::Matx33d::eye();

// Rodrigues turns the axis-angle vector (axis by direction, angle by length) into a 3x3 matrix,
// which is then copied into Eigen.
Eigen::Matrix3d rotationOf(const cv::Mat &rotationVector) {
  cv::Matx33d rotation;
  cv::Rodrigues(rotationVector, rotation);
  Eigen::Matrix3d result;
  cv::cv2eigen(rotation, result);
  return result;
}

// The fast path reads three doubles straight from a continuous double matrix; any other type or
// layout is converted to double first.
Eigen::Vector3d translationOf(const cv::Mat &translationVector) {
  if (translationVector.type() == CV_64F && translationVector.isContinuous()) {
    const double *t = translationVector.ptr<double>();
    return Eigen::Vector3d(t[0], t[1], t[2]);
  }
  cv::Mat asDouble;
  translationVector.convertTo(asDouble, CV_64F);
  return Eigen::Vector3d(asDouble.at<double>(0), asDouble.at<double>(1), asDouble.at<double>(2));
}

// Appends the finite solutions of an OpenCV solver, each rotation converted to
// the caller's representation (matrix or quaternion).
template <typename Rotation>
void appendFiniteSolutions(int count, const std::vector<cv::Mat> &rotationVectors,
                           const std::vector<cv::Mat> &translationVectors,
                           std::vector<Rotation> *rotations,
                           std::vector<Eigen::Vector3d> *translations) {
  for (int i = 0; i < count; ++i) {
    const Eigen::Matrix3d rotation = rotationOf(rotationVectors[i]);
    const Eigen::Vector3d translation = translationOf(translationVectors[i]);
    // Dropping the rotation and the translation together keeps the two lists paired index by
    // index.
    if (!rotation.allFinite() || !translation.allFinite()) continue;
    // Rotation is built from the matrix, which gives a copy for a matrix type and a conversion for
    // a quaternion.
    rotations->push_back(Rotation(rotation));
    translations->push_back(translation);
  }
}

}  // namespace

bool leastSquaresPnp(const std::vector<Eigen::Vector2d> &features,
                     const std::vector<Eigen::Vector3d> &points,
                     std::vector<Eigen::Quaterniond> *rotations,
                     std::vector<Eigen::Vector3d> *translations) {
  rotations->clear();
  translations->clear();
  // Mismatched sizes or fewer than four matches fail before OpenCV is called, leaving both lists
  // empty.
  if (features.size() != points.size() || features.size() < 4) return false;
  const int n = static_cast<int>(features.size());
  // One match per row: three world coordinates and two normalised image coordinates.
  cv::Mat objectPoints(n, 3, CV_64F), imagePoints(n, 2, CV_64F);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 3; ++j) objectPoints.at<double>(i, j) = points[i](j);
    for (int j = 0; j < 2; ++j) imagePoints.at<double>(i, j) = features[i](j);
  }
  std::vector<cv::Mat> rotationVectors, translationVectors;
  int count = 0;
  try {
    // With no extrinsic guess (false), the call returns how many solutions it wrote.
    count = cv::solvePnPGeneric(objectPoints, imagePoints, kIdentityCamera, cv::noArray(),
                                rotationVectors, translationVectors, false, cv::SOLVEPNP_SQPNP);
  } catch (const cv::Exception &) {
    // Any OpenCV exception is reported as failure, with the lists still cleared.
    return false;
  }
  appendFiniteSolutions(count, rotationVectors, translationVectors, rotations, translations);
  // Succeeds only if at least one finite solution remained.
  return !rotations->empty();
}

}  // namespace theia
