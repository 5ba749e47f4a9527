#ifndef ORVANDEL_TRACKER_FEATURES_FIVE_POINT_H_
#define ORVANDEL_TRACKER_FEATURES_FIVE_POINT_H_

// Calibrated relative pose of two views from five point correspondences, and
// the model estimator that runs it inside the sample-consensus loop.
//
// Convention: a point seen at normalised image coordinates p in the first
// view and q in the second satisfies (q, 1)^T E (p, 1) = 0 with the essential
// matrix E = [t]x R, where x_second = R x_first + t.

#include <Eigen/Core>
#include <vector>

#include "util/sample_consensus/estimator.h"

namespace tracker {

// Every essential matrix (up to scale, unit Frobenius norm) consistent with the
// five correspondences; at most ten. False when there is none.
bool fivePointEssentialMatrices(const Eigen::Vector2d first[5], const Eigen::Vector2d second[5],
                                std::vector<Eigen::Matrix3d> *essentials);

// The four (R, t) pairs with E ~ [t]x R, |t| = 1.
void decomposeEssentialMatrix(const Eigen::Matrix3d &essential, Eigen::Matrix3d rotations[4],
                              Eigen::Vector3d translations[4]);

// (q, 1)^T E (p, 1) squared over the sum of the squared first two entries of
// E (p, 1) and E^T (q, 1): the squared first-order distance to the epipolar
// geometry.
double squaredSampsonDistance(const Eigen::Matrix3d &essential, const Eigen::Vector2d &first,
                              const Eigen::Vector2d &second);

// True when the point seen at `first` and `second` lies in front of both
// cameras of the pose (R, t).
bool inFrontOfBothCameras(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                          const Eigen::Vector2d &first, const Eigen::Vector2d &second);

struct FeatureCorrespondence {
  Eigen::Vector2d first = Eigen::Vector2d::Zero();   // normalised, previous view
  Eigen::Vector2d second = Eigen::Vector2d::Zero();  // normalised, current view
};

struct RelativePose {
  Eigen::Matrix3d essential = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Five-point model estimator for the sample-consensus kit. Each essential
// matrix of a sample is decomposed into the pose that puts the most sample
// points in front of both cameras. The residual is the squared Sampson
// distance, or the largest double when the point is behind a camera.
class RelativePoseEstimator : public theia::Estimator<FeatureCorrespondence, RelativePose> {
 public:
  int sampleSize() const override { return 5; }
  bool estimateModel(const std::vector<FeatureCorrespondence> &data,
                     std::vector<RelativePose> *models) const override;
  double error(const FeatureCorrespondence &datum, const RelativePose &model) const override;

  // Keeps the coordinates of the correspondences in separate arrays, so that
  // residualsOfRange() scores a model on a range of them in one loop the
  // compiler vectorises (the same test and distance as error()).
  void prepareData(const std::vector<FeatureCorrespondence> &data) const override;
  void residualsOfRange(const std::vector<FeatureCorrespondence> &data, const RelativePose &model,
                        std::size_t begin, std::size_t end, double *out) const override;
  // For prepared data: the residuals of residualsOfRange() summed as they
  // come, four at a time, so that a losing model stops within four data of
  // where its cost reaches the bound.
  bool truncatedCost(const std::vector<FeatureCorrespondence> &data, const RelativePose &model,
                     double threshold, double bound, double *cost, int *inlierCount) const override;

 private:
  mutable std::vector<Eigen::Matrix3d> essentials_;
  // The prepared correspondences (of `preparedData_`, `preparedSize_` long):
  // (x, y) of the first view, (u, v) of the second and the squared norm of
  // (u, v, 1), which does not depend on the model. Kept between calls.
  mutable std::vector<double> x_, y_, u_, v_, secondNorms_;
  mutable const void *preparedData_ = nullptr;
  mutable std::size_t preparedSize_ = 0;
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_FEATURES_FIVE_POINT_H_
