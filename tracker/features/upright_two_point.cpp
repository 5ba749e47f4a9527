/*
 * Estimates a camera pose whose rotation is known except for a turn about one axis, and uses it as
 * a RANSAC outlier test for stereo tracks. uprightTwoPointPose solves for the turn and translation
 * from two point–ray pairs. UprightEstimator feeds it the first two samples and scores candidates
 * by reprojection error. The stereo implementation triangulates the previous pixels, rotates
 * points and rays by the known camera rotations, runs RANSAC about world Z, and maps the inliers
 * back to track indices. Its correspondence and index buffers are reused between calls.
 */
#include "tracker/features/upright_two_point.h"

#include <cmath>
#include <cstdio>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/stereo_triangulation.h"
#include "util/sample_consensus/ransac_parameters.h"
#include "util/sample_consensus/sample_consensus_estimator.h"

namespace tracker {

void uprightTwoPointPose(const Eigen::Vector3d &axis, const Eigen::Vector3d points[2],
                         const Eigen::Vector3d rays[2], std::vector<UprightPose> *solutions) {
  solutions->clear();
  int first = 0;
  int second = 1;
  // A ray perpendicular to the axis would make r1a zero and the divisions below undefined. So the
  // other ray becomes the first one, and when both are perpendicular no solution is returned.
  if (std::abs(rays[0].dot(axis)) < 1e-9) {
    if (std::abs(rays[1].dot(axis)) > 1e-9) {
      std::swap(first, second);
    } else {
      return;
    }
  }
  const Eigen::Vector3d &r1 = rays[first];
  const Eigen::Vector3d &r2 = rays[second];
  const Eigen::Vector3d &p1 = points[first];
  const Eigen::Vector3d delta = p1 - points[second];

  // A turn about the axis keeps components along it, so
  // lambda1 (r1 . a) - lambda2 (r2 . a) = delta . a, i.e. lambda1 = c + k lambda2;
  // and it keeps lengths, |lambda1 r1 - lambda2 r2| = |delta|, a quadratic in lambda2.
  const double r1a = r1.dot(axis);
  const double c = delta.dot(axis) / r1a;
  const double k = r2.dot(axis) / r1a;
  const double g = r1.dot(r2);
  // Substituting lambda1 = c + k lambda2 into |lambda1 r1 - lambda2 r2|^2 = |delta|^2 with unit
  // rays gives qa lambda2^2 + qb lambda2 + qc = 0. For example, c = 0, k = 1 and g = 0 give qa =
  // 2, qb = 0, qc = -|delta|^2, so lambda2 = ±|delta|/sqrt(2).
  const double qa = k * k - 2.0 * k * g + 1.0;
  const double qb = 2.0 * c * (k - g);
  const double qc = c * c - delta.squaredNorm();

  double roots[2];
  int rootCount = 0;
  // A vanishing leading coefficient leaves a linear equation. If qb vanishes too, there is no
  // determined depth.
  if (std::abs(qa) < 1e-12) {
    if (std::abs(qb) < 1e-12) return;
    roots[rootCount++] = -qc / qb;
  } else {
    const double discriminant = qb * qb - 4.0 * qa * qc;
    if (discriminant < 0.0) return;
    const double s = std::sqrt(discriminant);
    roots[rootCount++] = (-qb + s) / (2.0 * qa);
    // A zero discriminant gives a double root, which is added only once.
    if (s > 0.0) roots[rootCount++] = (-qb - s) / (2.0 * qa);
  }

  // seen equals R(theta) delta, so theta is the signed angle about the axis from delta's
  // perpendicular part to seen's perpendicular part.
  const Eigen::Vector3d deltaPerp = delta - delta.dot(axis) * axis;
  for (int i = 0; i < rootCount; ++i) {
    const double lambda2 = roots[i];
    const double lambda1 = c + k * lambda2;
    // Written as negations so that NaN depths are rejected too.
    if (!(lambda2 > 0.0) || !(lambda1 > 0.0)) continue;
    const Eigen::Vector3d seen = lambda1 * r1 - lambda2 * r2;
    const Eigen::Vector3d seenPerp = seen - seen.dot(axis) * axis;
    const double theta = std::atan2(axis.dot(deltaPerp.cross(seenPerp)), deltaPerp.dot(seenPerp));
    UprightPose pose;
    pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(theta, axis));
    // Follows from lambda1 r1 = R p1 + t.
    pose.translation = lambda1 * r1 - pose.rotation * p1;
    solutions->push_back(pose);
  }
}

bool UprightEstimator::estimateModel(const std::vector<UprightCorrespondence> &data,
                                     std::vector<UprightPose> *models) const {
  // Only the first two correspondences are used; a smaller sample yields no model.
  if (data.size() < 2) {
    models->clear();
    return false;
  }
  const Eigen::Vector3d points[2] = {data[0].modelPoint, data[1].modelPoint};
  // The quadratic assumes unit rays, since g is taken as their cosine and the squared lengths as
  // 1.
  const Eigen::Vector3d rays[2] = {data[0].ray.normalized(), data[1].ray.normalized()};
  uprightTwoPointPose(axis_, points, rays, models);
  return !models->empty();
}

double UprightEstimator::error(const UprightCorrespondence &datum, const UprightPose &model) const {
  // Takes the point into the rotated current frame, then backRotation undoes the rotation that was
  // applied to the rays, giving current-camera coordinates for a pinhole projection.
  const Eigen::Vector3d p =
      backRotation_ * (model.rotation.toRotationMatrix() * datum.modelPoint + model.translation);
  const double dx = p.x() / p.z() - datum.imagePoint.x();
  const double dy = p.y() / p.z() - datum.imagePoint.y();
  return dx * dx + dy * dy;
}

namespace {

class StereoUpright2pImplementation : public StereoUpright2p {
 public:
  explicit StereoUpright2pImplementation(const odometry::Parameters &parameters) {
    const auto &tracker = parameters.tracker;
    ransacParameters_ = ransacParameters(
        tracker, tracker.uprightErrorThreshold, tracker.uprightFailureProbability,
        tracker.uprightMinIterations, tracker.uprightMaxIterations, tracker.uprightUseMle);
  }

  bool estimate(const std::array<Frame *, 2> &previousFrames,
                const std::array<Frame *, 2> &currentFrames,
                const std::array<PointLists, 2> &points,
                const std::array<Eigen::Matrix4d, 2> &poses, RansacPipeline::Result &result,
                std::vector<bool> &inlierFlags) override {
    const Frame &a0 = *previousFrames[0];
    const Frame &a1 = *previousFrames[1];
    const Frame &b0 = *currentFrames[0];
    // Maps coordinates of the second camera into the first, built from the two IMU-to-camera
    // transforms.
    const Eigen::Matrix4d secondToFirst = a0.getImuToCamera() * a1.getImuToCamera().inverse();
    const Eigen::Matrix3d previousRotation = poses[0].topLeftCorner<3, 3>();
    const Eigen::Matrix3d currentRotation = poses[1].topLeftCorner<3, 3>();

    correspondences_.clear();
    trackIndices_.clear();
    // All four point lists are indexed by k, so they must have the same length and track order.
    const std::size_t n = points[0].first.size();
    for (std::size_t k = 0; k < n; ++k) {
      Eigen::Vector3d x;
      if (!triangulateStereoPixels(*a0.camera, *a1.camera, points[0].first[k], points[1].first[k],
                                   secondToFirst, x)) {
        continue;
      }
      Eigen::Vector3d ray;
      const Feature::Point &current = points[0].second[k];
      if (!b0.camera->pixelToRay(Eigen::Vector2d(current.x, current.y), ray)) continue;
      // A ray that does not point forward has no image point.
      if (!(ray.z() > 0.0)) continue;
      UprightCorrespondence c;
      // With both the point and the ray in world orientation, the remaining rotation is modelled
      // as a turn about world Z.
      c.modelPoint = previousRotation * x;
      c.ray = currentRotation * ray;
      // Taken from the unrotated ray, which matches the current-camera coordinates that error
      // projects into.
      c.imagePoint = Eigen::Vector2d(ray.x() / ray.z(), ray.y() / ray.z());
      correspondences_.push_back(c);
      // Skipped tracks leave gaps. If tracks 1 and 3 fail, correspondence 2 belongs to track 4.
      trackIndices_.push_back(k);
    }
    if (correspondences_.size() < 2) return false;

    const UprightEstimator estimator(Eigen::Vector3d::UnitZ(), currentRotation.inverse());
    theia::Ransac<UprightEstimator> ransac(ransacParameters_, estimator);
    // A failed initialisation is only reported, and estimation is still attempted.
    if (!ransac.initialize()) {
      std::printf(
          "Could not initialize ransac estimator for estimating two view reconstructions\n");
    }
    UprightPose pose;
    theia::RansacSummary summary;
    if (!ransac.estimate(correspondences_, &pose, &summary)) return false;
    result.inlierCount = summary.inliers.size();
    // inlierFlags needs at least n entries. Flags are only set to true here, never cleared.
    for (int inlier : summary.inliers) inlierFlags[trackIndices_[inlier]] = true;
    result.kind = RansacPipeline::ModelKind::UPRIGHT_STEREO;
    return true;
  }

 private:
  theia::RansacParameters ransacParameters_;
  std::vector<UprightCorrespondence> correspondences_;
  std::vector<std::size_t> trackIndices_;
};

}  // namespace

std::unique_ptr<StereoUpright2p> StereoUpright2p::build(const odometry::Parameters &parameters) {
  return std::make_unique<StereoUpright2pImplementation>(parameters);
}

}  // namespace tracker
