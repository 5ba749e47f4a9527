#include "slam/features/two_view_triangulation.h"

#include <Eigen/Geometry>
#include <algorithm>

namespace slam {
namespace {

constexpr double kParallelSine = 1e-12;

}  // namespace

bool triangulateTwoRays(const Eigen::Vector3d &a, const Eigen::Vector3d &b,
                        const Eigen::Matrix3d &R, const Eigen::Vector3d &t, double dMin,
                        double dMax, Eigen::Vector3d &point) {
  // The other ray in the reference frame: t + lambdaB m.
  const Eigen::Vector3d m = R * b;
  const double crossRays = m.cross(a).norm();
  const double crossOther = m.cross(t).norm();
  const double crossReference = t.cross(a).norm();
  // Parallel rays meet nowhere (or everywhere). Rays that differ only by the
  // rounding of the rotation (sine of their angle near 1e-16) would meet some
  // 1e15 baselines away and pass every later test: below 1e-12 they count as
  // parallel.
  if (!(crossRays > kParallelSine)) return false;
  // Distances along each ray to the closest pair of points, by the sine rule
  // in the triangle of the two centres and the point.
  const double lambdaB = crossReference / crossRays;
  const double lambdaA = crossOther / crossRays;
  // The midpoint weighted by the other ray's depth: the nearer camera, whose
  // angular error moves the point less, counts more.
  const double w = crossOther / (crossReference + crossOther);
  const Eigen::Vector3d candidate = w * (t + lambdaB * (m + a));

  // Cheirality: the two ray points are closest with both depths positive
  // exactly when this sign combination gives the smallest gap of the four.
  const double positive = (t + lambdaB * m - lambdaA * a).squaredNorm();
  const double others = std::min({(t + lambdaB * m + lambdaA * a).squaredNorm(),
                                  (t - lambdaB * m - lambdaA * a).squaredNorm(),
                                  (t - lambdaB * m + lambdaA * a).squaredNorm()});
  if (!(positive <= others)) return false;

  const double squaredDistance = candidate.squaredNorm();
  if (!(squaredDistance > dMin * dMin && squaredDistance <= dMax * dMax)) return false;
  if (!candidate.allFinite()) return false;
  point = candidate;
  return true;
}

}  // namespace slam
