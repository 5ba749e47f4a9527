/*
 * Two costs over residuals, each offered in two forms. The whole-vector form also lists the inlier
 * indices; the block form adds to a running cost and inlier count. An inlier is a residual
 * strictly below the threshold. InlierSupport counts the outliers, and the MLE cost sums residuals
 * capped at the threshold.
 */
#include "util/sample_consensus/quality_measurement.h"

namespace theia {
namespace {

// The strict comparison makes a residual equal to the threshold an outlier, and it rejects NaN.
void collectInliers(const std::vector<double> &residuals, double threshold,
                    std::vector<int> *inliers) {
  inliers->clear();
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    if (residuals[i] < threshold) inliers->push_back(static_cast<int>(i));
  }
}

}  // namespace

QualityMeasurement::~QualityMeasurement() = default;

double InlierSupport::computeCost(const std::vector<double> &residuals, std::vector<int> *inliers) {
  collectInliers(residuals, errorThreshold_, inliers);
  // For example, 10 residuals with 7 below the threshold cost 3.
  return static_cast<double>(residuals.size() - inliers->size());
}

double InlierSupport::addCost(const double *residuals, std::size_t count, double cost,
                              int *inlierCount) {
  int inliers = 0;
  // Each comparison adds 0 or 1.
  for (std::size_t i = 0; i < count; ++i) inliers += residuals[i] < errorThreshold_;
  *inlierCount += inliers;
  // For example, a block of 5 with 2 inliers adds 3 to the cost.
  return cost + static_cast<double>(count - static_cast<std::size_t>(inliers));
}

double MLEQualityMeasurement::computeCost(const std::vector<double> &residuals,
                                          std::vector<int> *inliers) {
  collectInliers(residuals, errorThreshold_, inliers);
  double cost = 0.0;
  // Written as "below the threshold or else the threshold" so that a residual
  // that is not a number costs the threshold instead of spoiling the sum.
  for (double residual : residuals) cost += residual < errorThreshold_ ? residual : errorThreshold_;
  return cost;
}

double MLEQualityMeasurement::addCost(const double *residuals, std::size_t count, double cost,
                                      int *inlierCount) {
  int inliers = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bool inlier = residuals[i] < errorThreshold_;
    inliers += inlier;
    // For example, with threshold 1e-4, the residuals 2e-5, 3e-4 and NaN add 2e-5 + 1e-4 + 1e-4 =
    // 2.2e-4 and count one inlier.
    cost += inlier ? residuals[i] : errorThreshold_;
  }
  *inlierCount += inliers;
  return cost;
}

}  // namespace theia
