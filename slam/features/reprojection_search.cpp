/*
 * Stages the candidate map points first: each one that has descriptors and passes the filter is
 * moved into the camera frame, reduced to a unit direction and filed by index in grid_ at its
 * stereographic coordinates. Key-point records are then walked in runs of equal group. Each run's
 * pixel is unprojected to a ray, the grid gives nearby candidates, and an exact angle test keeps
 * the close ones. The smallest comparable Hamming distance for each kept candidate goes to
 * matcher_. The grid, matcher and scratch vectors are members reset on every call, so calls must
 * not overlap.
 */
#include "slam/features/reprojection_search.h"

#include <cmath>

#include "parameters/parameters.h"
#include "slam/features/descriptors.h"
#include "slam/map/map.h"
#include "util/point_grid.h"
#include "util/unique_matcher.h"

namespace slam {
namespace {

// Stereographic coordinates of a unit direction, scaled into [0, 1)²: the
// projection from (0, 0, -1) onto the plane z = 1 halved and shifted. False
// for directions at or near the back pole and outside the unit square
// (more than 90 degrees from the optical axis).
bool stereographic(float x, float y, float z, float &u, float &v) {
  // w is zero at the back pole (0, 0, -1), and the threshold also refuses directions so close to
  // it that the division would blow up; the axis (0, 0, 1) gives w = 2 and u = v = 0.5, the
  // square's centre.
  const float w = z + 1.0f;
  if (w < 1e-6f) return false;
  u = (x / w + 1.0f) * 0.5f;
  v = (y / w + 1.0f) * 0.5f;
  // Example: (1, 0, 0) gives w = 1 and u = 1.0, which fails the strict upper bound and is dropped.
  return std::min(u, v) >= 0.0f && std::max(u, v) < 1.0f;
}

class ReprojectionSearchImpl : public ReprojectionSearch {
 public:
  // cosAngle_ holds the cosine of the search angle converted from degrees; maxDistanceRatio_ is
  // the allowed fraction of descriptor bits.
  explicit ReprojectionSearchImpl(const odometry::SlamParameters &parameters)
      : cosAngle_(std::cos(double(parameters.reprojectionSearchAngle) / 180.0 * M_PI)),
        maxDistanceRatio_(parameters.maxDescriptorDistance),
        descriptors_(Descriptors::create(parameters)),
        matcher_(util::UniqueMatcher::create()) {}

  const std::vector<cv::DMatch> &searchByReprojection(
      const Map &map, const KeyFrame &keyFrame, const Camera &camera,
      const std::vector<std::int32_t> &candidates,
      const std::vector<KeyPointWithDescriptorObservation> &keyPoints, const Filter &filter,
      bool unique) override {
    matcher_->clear();
    // Takes map coordinates into this camera's frame, the frame the key-point rays are unprojected
    // in, so candidate directions and rays compare directly.
    const util::SE3 mapToCamera = camera.pose * keyFrame.mapPose.inverse();
    // Cells about half the search angle across (at most 20 x 20).
    grid_.reset(1, 1, static_cast<float>(std::sqrt(1.0 - cosAngle_ * cosAngle_) * 0.5));
    candidateDirections_.clear();
    candidateIds_.clear();
    for (std::int32_t id : candidates) {
      const MapPoint &point = map.mapPoint(id, true);
      // Skipped candidates never enter the grid, so they cannot appear in any match.
      if (!map.hasDescriptors(id) || !filter(point)) continue;
      const Eigen::Vector3f p = (mapToCamera * point.position).cast<float>();
      const float squaredNorm = p.squaredNorm();
      // A point at the camera centre has no direction; this avoids dividing by zero.
      if (squaredNorm < 1e-12f) continue;
      const Eigen::Vector3f d = p / std::sqrt(squaredNorm);
      float u, v;
      if (!stereographic(d.x(), d.y(), d.z(), u, v)) continue;
      // The grid stores an index into candidateIds_ and candidateDirections_, which grow in step,
      // so one index addresses both.
      grid_.add(u, v, candidateIds_.size());
      candidateIds_.push_back(id);
      candidateDirections_.push_back(d);
    }
    // With nothing staged the grid is not built, and the just-cleared matcher's results are
    // returned.
    if (candidateIds_.empty()) return finish(unique);
    // All adds must come before build, and build before the queries in searchGroup.
    grid_.build();

    const std::size_t size = map.descriptorSize();
    // size counts bytes and words counts 8-byte words; maxDistance is a share of all bits, so 32
    // bytes and a ratio of 0.2 give 4 words and 0.2 × 256 = 51.2 bits.
    const int words = static_cast<int>(size / 8);
    const float maxDistance = maxDistanceRatio_ * 8.0f * static_cast<float>(size);
    // Scales are compared as logarithms: two logDistance values may differ by at most the log of
    // the allowed scale ratio.
    const float maxLogScaleDifference = std::log(descriptors_->maxScaleRatio());
    const float viewCos = std::cos(descriptors_->maxViewAngleDegrees() / 180.0f * float(M_PI));

    // Records of one key point are contiguous, so each run of equal group is searched once; the
    // same group appearing again later, not adjacent, counts as another key point.
    for (std::size_t begin = 0; begin < keyPoints.size();) {
      std::size_t end = begin + 1;
      while (end < keyPoints.size() && keyPoints[end].group == keyPoints[begin].group) ++end;
      searchGroup(map, camera, keyPoints, begin, end, words, maxDistance, maxLogScaleDifference,
                  viewCos);
      begin = end;
    }
    return finish(unique);
  }

  bool debugMatchFlag(std::int32_t) const override { return false; }
  cv::Mat visualize(const cv::Mat &image) override { return image; }

 private:
  // With unique, the matcher's greedy one-to-one list is returned, otherwise all matches sorted by
  // distance; both lists belong to matcher_.
  const std::vector<cv::DMatch> &finish(bool unique) {
    return unique ? matcher_->uniqueMatches() : matcher_->sortedMatches();
  }

  // Matches the key point of records [begin, end) against the candidates near
  // its ray.
  void searchGroup(const Map &map, const Camera &camera,
                   const std::vector<KeyPointWithDescriptorObservation> &keyPoints,
                   std::size_t begin, std::size_t end, int words, float maxDistance,
                   float maxLogScaleDifference, float viewCos) {
    const KeyPointWithDescriptorObservation &first = keyPoints[begin];
    // Only the first record decides whether the key point is searched; later records without an
    // observation are skipped one by one below.
    if (!first.observation) return;
    Eigen::Vector2f measurement;
    Eigen::Vector3d ray;
    if (!camera.model->pixelToMeasurement(first.pixel, measurement) ||
        !camera.model->unprojectToRay(measurement, ray)) {
      return;
    }
    float u, v;
    // Key points whose rays fall outside the stereographic square get no matches.
    if (!stereographic(float(ray.x()), float(ray.y()), float(ray.z()), u, v)) return;
    grid_.query(u, v, nearby_);
    for (std::size_t n : nearby_) {
      // The grid only narrows the candidates by cell; this dot product is the actual angle test.
      if (ray.dot(candidateDirections_[n].cast<double>()) < cosAngle_) continue;
      const std::int32_t id = candidateIds_[n];
      // -1 marks that no descriptor pair has passed comparable yet.
      float best = -1.0f;
      for (const DescriptorObservation &stored : map.descriptors(id)) {
        for (std::size_t g = begin; g < end; ++g) {
          const DescriptorObservation *observed = keyPoints[g].observation;
          if (!observed) continue;
          if (!comparable(stored, *observed, maxLogScaleDifference, viewCos)) continue;
          const float d =
              descriptors_->distance(stored.descriptor(), observed->descriptor(), words);
          if (best < 0.0f || d < best) best = d;
        }
      }
      // The limit is inclusive: with 51.2 bits, a distance of 51 is kept and 52 is not.
      if (best >= 0.0f && best <= maxDistance) {
        // The query index is the run's first record and the train index the map-point id; the
        // image index is unused (-1).
        matcher_->add(cv::DMatch(static_cast<int>(begin), id, -1, best));
      }
    }
  }

  // Two descriptors are compared only when their scales differ by at most the
  // scale tolerance (or either scale is unknown) and they were seen from
  // directions within the view-angle tolerance (an unmeasured direction is
  // zero and passes).
  static bool comparable(const DescriptorObservation &a, const DescriptorObservation &b,
                         float maxLogScaleDifference, float viewCos) {
    // -1 marks an unknown scale; the negated <= also refuses a NaN difference.
    if (a.logDistance != -1.0f && b.logDistance != -1.0f &&
        !(std::abs(a.logDistance - b.logDistance) <= maxLogScaleDifference)) {
      return false;
    }
    const float cosine = a.direction[0] * b.direction[0] + a.direction[1] * b.direction[1] +
                         a.direction[2] * b.direction[2];
    // A zero direction gives cosine 0 and passes; opposite directions give a negative cosine and
    // pass too.
    return cosine <= 0.0f || cosine >= viewCos;
  }

  const double cosAngle_;
  const float maxDistanceRatio_;
  std::unique_ptr<Descriptors> descriptors_;
  std::unique_ptr<util::UniqueMatcher> matcher_;
  std::vector<Eigen::Vector3f> candidateDirections_;
  std::vector<std::int32_t> candidateIds_;
  // Scratch list that grid_.query fills for each key point.
  std::vector<std::size_t> nearby_;
  util::PointGrid grid_;
};

}  // namespace

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::create(
    const odometry::SlamParameters &parameters) {
  return std::make_unique<ReprojectionSearchImpl>(parameters);
}

}  // namespace slam
