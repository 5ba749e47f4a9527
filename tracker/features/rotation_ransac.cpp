#include "tracker/features/rotation_ransac.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/features/jacobi_svd3.h"
#include "tracker/features/rotation_agreement.h"
#include "util/logging.h"

namespace tracker {
namespace {

class RotRansacImpl : public RotRansac {
 public:
  explicit RotRansacImpl(const odometry::Parameters &parameters)
      : cosineThreshold_(std::cos(static_cast<float>(
            static_cast<double>(parameters.tracker.rotationRansacThreshold) * M_PI / 180.0))),
        iterations_(parameters.tracker.rotationRansacIterations) {}

  void estimate(const std::vector<Feature::Point> &pointsA,
                const std::vector<Feature::Point> &pointsB, const Camera &cameraA,
                const Camera &cameraB, std::vector<std::int32_t> &statuses,
                std::uint64_t &inlierCount, std::mt19937 &generator) override {
    const std::size_t n = pointsA.size();
    ORVANDEL_CHECK(pointsB.size() == n);
    if (n < 2) {
      // No pair to fit a rotation from: nothing confirms a lone track.
      statuses.assign(n, static_cast<std::int32_t>(TrackStatus::RANSAC));
      inlierCount = 0;
      return;
    }
    makeRays(pointsA, cameraA, raysA_);
    makeRays(pointsB, cameraB, raysB_);
    makeColumns();
    inlierCount = 0;
    // The fit of the best sample, kept so that it is not decomposed again;
    // the pair (0, 1) when no sample finds an agreeing ray.
    Eigen::Matrix3f bestRotation = Eigen::Matrix3f::Identity();
    bool bestFitted = false;

    // The iterations go in batches whose samples are drawn and decomposed
    // together (jacobiSvd3Batch()), then counted one after the other as
    // before. When every ray agrees the loop stops, and the generator is set
    // back to where the draws of the iterations that ran would have left it.
    bool allAgree = false;
    for (std::int64_t iteration = 0; iteration < iterations_ && !allAgree; iteration += kBatch) {
      const int batch = static_cast<int>(std::min<std::int64_t>(kBatch, iterations_ - iteration));
      snapshot_ = generator;
      int fits = 0;
      for (int b = 0; b < batch; ++b) {
        const std::uint64_t g1 = generator();
        const std::uint64_t g2 = generator();
        samples_[b] = {static_cast<std::size_t>(g1 % n), static_cast<std::size_t>(g2 % n)};
        if (samples_[b][0] == samples_[b][1]) continue;
        Eigen::Map<Eigen::Matrix3f>(correlations_.data() + 9 * fits) =
            correlation(samples_[b].data(), 2);
        ++fits;
      }
      jacobiSvd3Batch(correlations_.data(), fits, u_.data(), v_.data());
      int decomposed = 0;
      for (int b = 0; b < batch; ++b) {
        if (samples_[b][0] == samples_[b][1]) continue;
        const Eigen::Matrix3f rotation =
            rotationOf(Eigen::Map<const Eigen::Matrix3f>(u_.data() + 9 * decomposed),
                       Eigen::Map<const Eigen::Matrix3f>(v_.data() + 9 * decomposed));
        ++decomposed;
        const std::uint64_t count = countAgreeingBeyond(rotation, inlierCount);
        if (count > inlierCount) {
          inlierCount = count;
          bestRotation = rotation;
          bestFitted = true;
        }
        if (count == n) {
          generator = snapshot_;
          generator.discard(2 * static_cast<unsigned long long>(b + 1));
          allAgree = true;
          break;
        }
      }
    }

    const std::size_t firstPair[2] = {0, 1};
    Eigen::Matrix3f rotation = bestFitted ? bestRotation : fit(firstPair, 2);
    countAgreeing(rotation, &inlierIndices_);
    if (inlierIndices_.size() >= 2) rotation = fit(inlierIndices_.data(), inlierIndices_.size());

    inlierCount = 0;
    statuses.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const bool agrees = agreesWith(rotation, k);
      statuses[k] = static_cast<std::int32_t>(agrees ? TrackStatus::TRACKED : TrackStatus::RANSAC);
      if (agrees) ++inlierCount;
    }
  }

 private:
  // A pixel that cannot be unprojected gets the zero ray: it adds nothing to a
  // fit and never agrees with any rotation, so it always ends as an outlier
  // instead of entering the fit with an undefined direction.
  static void makeRays(const std::vector<Feature::Point> &points, const Camera &camera,
                       std::vector<Eigen::Vector3f> &rays) {
    rays.resize(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
      Eigen::Vector3d ray = Eigen::Vector3d::Zero();
      const Eigen::Vector2d pixel(points[k].x, points[k].y);
      if (!camera.pixelToRay(pixel, ray) || !ray.allFinite()) ray.setZero();
      rays[k] = ray.cast<float>();
    }
  }

  bool agreesWith(const Eigen::Matrix3f &rotation, std::size_t k) const {
    return raysB_[k].dot(rotation * raysA_[k]) >= cosineThreshold_;
  }

  std::uint64_t countAgreeing(const Eigen::Matrix3f &rotation, std::vector<std::size_t> *indices) {
    if (indices) indices->clear();
    std::uint64_t count = 0;
    for (std::size_t k = 0; k < raysA_.size(); ++k) {
      if (!agreesWith(rotation, k)) continue;
      ++count;
      if (indices) indices->push_back(k);
    }
    return count;
  }

  // The rays as coordinate columns, for the counts of the iterations.
  void makeColumns() {
    const std::size_t n = raysA_.size();
    for (std::vector<float> &column : columns_) column.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      for (int i = 0; i < 3; ++i) {
        columns_[i][k] = raysA_[k](i);
        columns_[3 + i][k] = raysB_[k](i);
      }
    }
  }

  // Counts the rays that agree with the rotation, but gives up (returning a
  // count no larger than `best`) as soon as the rays left could no longer lift
  // the count above `best`: a candidate that cannot win needs no exact count.
  std::uint64_t countAgreeingBeyond(const Eigen::Matrix3f &rotation, std::uint64_t best) const {
    const RayColumns rays = {columns_[0].data(), columns_[1].data(), columns_[2].data(),
                             columns_[3].data(), columns_[4].data(), columns_[5].data(),
                             raysA_.size()};
    float rowMajor[9];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) rowMajor[3 * i + j] = rotation(i, j);
    }
    return countAgreeingPairs(rays, rowMajor, cosineThreshold_, best);
  }

  // sum b a^T over the pairs of rays of `indices`.
  Eigen::Matrix3f correlation(const std::size_t *indices, std::size_t count) const {
    Eigen::Matrix3f sum = Eigen::Matrix3f::Zero();
    for (std::size_t i = 0; i < count; ++i) {
      sum += raysB_[indices[i]] * raysA_[indices[i]].transpose();
    }
    return sum;
  }

  // Orthogonal Procrustes: the rotation closest to the correlation whose
  // singular vectors are u and v.
  static Eigen::Matrix3f rotationOf(const Eigen::Matrix3f &u, const Eigen::Matrix3f &v) {
    Eigen::Matrix3f rotation = u * v.transpose();
    if (rotation.determinant() < 0.0f) {
      Eigen::Matrix3f flip = Eigen::Matrix3f::Identity();
      flip(2, 2) = -1.0f;
      rotation = u * flip * v.transpose();
    }
    return rotation;
  }

  Eigen::Matrix3f fit(const std::size_t *indices, std::size_t count) const {
    Eigen::Matrix3f u, v;
    jacobiSvd3(correlation(indices, count), &u, &v);
    return rotationOf(u, v);
  }

  // Samples per batch: one per lane of jacobiSvd3Batch()'s vectors.
  static constexpr int kBatch = 8;
  const float cosineThreshold_;
  const std::int64_t iterations_;
  std::vector<Eigen::Vector3f> raysA_;
  std::vector<Eigen::Vector3f> raysB_;
  // x, y, z of raysA_, then of raysB_.
  std::array<std::vector<float>, 6> columns_;
  std::vector<std::size_t> inlierIndices_;
  // The batch's samples, the correlations of those of two different rays
  // and their singular vectors (column-major), and the generator before it.
  std::array<std::array<std::size_t, 2>, kBatch> samples_;
  std::array<float, 9 * kBatch> correlations_, u_, v_;
  std::mt19937 snapshot_;
};

}  // namespace

std::unique_ptr<RotRansac> RotRansac::build(const odometry::Parameters &parameters) {
  return std::make_unique<RotRansacImpl>(parameters);
}

}  // namespace tracker
