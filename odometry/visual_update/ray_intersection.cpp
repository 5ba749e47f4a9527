// Ray-intersection triangulation: the least-squares point of all observation
// rays, with its derivatives in closed form.
//
// Observation i gives the world ray c_i + s u_i, u_i = d_i / |d_i| with
// d_i = R_i^T (x_i, y_i, 1). With the projector P_i = I - u_i u_i^T onto the
// plane across the ray, the point minimising sum |P_i (X - c_i)|^2 solves
//   A X = b,  A = sum P_i,  b = sum P_i c_i.

#include <Eigen/Dense>
#include <cmath>

#include "odometry/visual_update/track_update.h"

namespace odometry {

namespace {

struct Ray {
  Eigen::Vector3d direction;  // d, before normalisation
  Eigen::Vector3d unit;       // u
  Eigen::Matrix3d projector;  // I - u u^T
};

Ray rayOf(const TrailCameraPose &camera, const Eigen::Vector2d &observation) {
  Ray ray;
  ray.direction = camera.worldToCamera.transpose() * observation.homogeneous();
  const double squaredNorm = ray.direction.squaredNorm();
  ray.unit =
      squaredNorm > 0.0 ? Eigen::Vector3d(ray.direction / std::sqrt(squaredNorm)) : ray.direction;
  ray.projector = Eigen::Matrix3d::Identity() - ray.unit * ray.unit.transpose();
  return ray;
}

}  // namespace

TrackUpdateStatus TrackUpdateInput::intersectRays(TriangulatedPoint &point) const {
  const std::vector<TrailCameraPose> &cameras = *cameraPoses;
  const std::size_t n = cameras.size();

  Eigen::Matrix3d A = Eigen::Matrix3d::Zero();
  Eigen::Vector3d b = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Ray ray = rayOf(cameras[i], checkedAt(*observations, i));
    A += ray.projector;
    b += ray.projector * cameras[i].center;
  }
  // Cofactor inverse (Eigen's closed form for 3x3): a singular A, from
  // parallel rays or a single observation, gives non-finite values.
  const Eigen::Matrix3d Ainv = A.inverse();
  const Eigen::Vector3d X = Ainv * b;
  // A non-finite point is never written.
  if (!X.allFinite()) return TrackUpdateStatus::ILL_CONDITIONED;
  point.position = X;

  if (computeJacobians) {
    point.positionJacobians.clear();
    point.orientationJacobians.clear();
    point.timeShiftJacobian.setZero();
    for (std::size_t g = 0; g < n; ++g) {
      const TrailCameraPose &camera = cameras[g];
      const Eigen::Vector2d &z = checkedAt(*observations, g);
      const Ray ray = rayOf(camera, z);
      // b moves with the centre through P c.
      point.positionJacobians.push_back(Ainv * ray.projector);
      // A unit change of u_k changes A by -H_k and b by -H_k c with
      // H_k = e_k u^T + u e_k^T, so X moves by A^-1 H_k (X - c).
      Eigen::Matrix3d B;
      for (int k = 0; k < 3; ++k) {
        Eigen::Matrix3d H = ray.unit * Eigen::Vector3d::Unit(k).transpose();
        H += H.transpose().eval();
        B.col(k) = Ainv * H * (X - camera.center);
      }
      // du/dd = P / |d|.
      const Eigen::Matrix3d V = B * ray.projector / ray.direction.norm();
      Eigen::Matrix<double, 3, 4> D;
      for (int l = 0; l < 4; ++l) {
        D.col(l) = camera.rotationDerivatives[l].transpose() * z.homogeneous();
      }
      point.orientationJacobians.push_back(V * D);
      if (withTimeShift) {
        const Eigen::Vector2d &w = checkedAt(*velocities, g);
        point.timeShiftJacobian +=
            V * camera.worldToCamera.transpose() * Eigen::Vector3d(w.x(), w.y(), 0.0);
      }
    }
    if (!jacobiansFinite(point)) {
      point.positionJacobians.clear();
      point.orientationJacobians.clear();
      return TrackUpdateStatus::ILL_CONDITIONED;
    }
  }
  return behindAnyCamera(cameras, X) ? TrackUpdateStatus::BEHIND_CAMERA
                                     : TrackUpdateStatus::POINT_AVAILABLE;
}

}  // namespace odometry
