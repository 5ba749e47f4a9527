#ifndef ORVANDEL_UTIL_SAMPLE_CONSENSUS_QUALITY_MEASUREMENT_H_
#define ORVANDEL_UTIL_SAMPLE_CONSENSUS_QUALITY_MEASUREMENT_H_

// Scores a model by the residuals of all data: a lower cost is a better
// model. A datum is an inlier when its residual is below the threshold; a
// residual that is not a number never counts as an inlier.

#include <cstddef>
#include <vector>

namespace theia {

class QualityMeasurement {
 public:
  explicit QualityMeasurement(double errorThreshold) : errorThreshold_(errorThreshold) {}
  virtual ~QualityMeasurement();

  virtual bool initialize() { return true; }

  // Cost of the residuals; replaces `inliers` with the inlier indices.
  virtual double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) = 0;

  // `cost` plus the cost of `count` more residuals, whose inliers are added
  // to `inlierCount`: a cost summed block by block, in the same order and so
  // to the same value as computeCost(). No term is negative, so a partial
  // cost never exceeds the full one.
  virtual double addCost(const double *residuals, std::size_t count, double cost,
                         int *inlierCount) = 0;

 protected:
  double errorThreshold_;
};

// Cost = number of outliers.
class InlierSupport : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) override;
  double addCost(const double *residuals, std::size_t count, double cost,
                 int *inlierCount) override;
};

// Cost = sum of residuals truncated at the threshold (MLESAC-style), so that
// among models with the same support the tighter fit wins.
class MLEQualityMeasurement : public QualityMeasurement {
 public:
  using QualityMeasurement::QualityMeasurement;
  double computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) override;
  double addCost(const double *residuals, std::size_t count, double cost,
                 int *inlierCount) override;
};

}  // namespace theia

#endif  // ORVANDEL_UTIL_SAMPLE_CONSENSUS_QUALITY_MEASUREMENT_H_
