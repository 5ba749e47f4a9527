/*
 * Builds seeded synthetic 2-D/3-D match sets and reorders them. One mt19937_64 engine drives every
 * draw in a fixed sequence: rotation axis, angle, camera position, the shuffle choosing wrong
 * matches, then each match's point, noise and any redraws. An option that changes the number of
 * draws, such as count or wrongFraction, therefore changes everything drawn after it. Each scene
 * keeps the true camera-space point beside the world point handed out.
 */
#include "testing/absolute_pose_scene.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <numeric>
#include <random>

namespace testing_support {
namespace {

double uniform(std::mt19937_64 &engine, double low, double high) {
  // The top 53 bits of a draw, times 2^-53, give an evenly spaced double in [0, 1), which is then
  // scaled to [low, high).
  return low + (high - low) * (static_cast<double>(engine() >> 11) * 0x1.0p-53);
}

double normal(std::mt19937_64 &engine) {
  // Box-Muller from two uniforms; the logarithm's argument is in (0, 1].
  const double u1 = 1.0 - uniform(engine, 0.0, 1.0);
  const double u2 = uniform(engine, 0.0, 1.0);
  // One standard normal value per call; the second value Box-Muller could give from the same pair
  // is not used.
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// The draws of a vector are taken one statement each: the order in which a
// call's arguments are evaluated is unspecified, and GCC and Clang differ, so
// draws in one argument list would give each compiler other scenes. The
// order is the one the scenes were first made with, last coordinate first.
Eigen::Vector3d pointInView(std::mt19937_64 &engine, const AbsolutePoseSceneOptions &options) {
  const double z = uniform(engine, options.minDepth, options.maxDepth);
  const double y = uniform(engine, -0.45, 0.45) * z;
  const double x = uniform(engine, -0.6, 0.6) * z;
  return Eigen::Vector3d(x, y, z);
}

Eigen::Vector3d uniformVector(std::mt19937_64 &engine, double low, double high) {
  const double z = uniform(engine, low, high);
  const double y = uniform(engine, low, high);
  const double x = uniform(engine, low, high);
  return Eigen::Vector3d(x, y, z);
}

Eigen::Vector2d normalVector(std::mt19937_64 &engine) {
  const double y = normal(engine);
  const double x = normal(engine);
  return Eigen::Vector2d(x, y);
}

}  // namespace

Eigen::Matrix4d AbsolutePoseScene::worldToCamera() const {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = rotation;
  // The camera maps a world point X to R (X - c), hence the translation -R c.
  pose.topRightCorner<3, 1>() = -rotation * position;
  return pose;
}

std::vector<int> AbsolutePoseScene::cleanIndices() const {
  std::vector<int> indices;
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    if (!wrong[i]) indices.push_back(static_cast<int>(i));
  }
  return indices;
}

AbsolutePoseScene makeAbsolutePoseScene(const AbsolutePoseSceneOptions &options) {
  std::mt19937_64 engine(options.seed);
  AbsolutePoseScene scene;
  const Eigen::Vector3d axis = uniformVector(engine, -1, 1);
  scene.rotation =
      Eigen::AngleAxisd(uniform(engine, 0.1, 3.0), axis.normalized()).toRotationMatrix();
  scene.position = uniformVector(engine, -5, 5);

  const int n = options.count;
  // Rounded: a fraction of 0.25 with 100 matches gives 25 wrong ones, 0.333 with 10 gives 3.
  const int wrongCount = static_cast<int>(std::lround(options.wrongFraction * n));
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), engine);
  scene.wrong.assign(static_cast<std::size_t>(n), false);
  // The first wrongCount entries of a random permutation pick the replaced indices, independently
  // of the points drawn later.
  for (int i = 0; i < wrongCount; ++i) scene.wrong[order[i]] = true;

  for (int i = 0; i < n; ++i) {
    const Eigen::Vector3d cameraPoint = pointInView(engine, options);
    theia::FeatureCorrespondence2D3D match;
    // Normalised image coordinates; by pointInView's ranges they lie within ±0.6 horizontally and
    // ±0.45 vertically before noise.
    match.feature = cameraPoint.head<2>() / cameraPoint.z();
    // The two normal draws happen even when featureNoise is 0, so the noise setting does not shift
    // later draws.
    match.feature += options.featureNoise * normalVector(engine);
    // The inverse of worldToCamera: X = R^T x + c.
    match.worldPoint = scene.rotation.transpose() * cameraPoint + scene.position;
    if (scene.wrong[i]) {
      // An unrelated point that projects far from the feature.
      Eigen::Vector3d other;
      do {
        other = pointInView(engine, options);
      } while ((other.head<2>() / other.z() - match.feature).norm() < 0.05);
      match.worldPoint = scene.rotation.transpose() * other + scene.position;
    }
    scene.matches.push_back(match);
    scene.cameraPoints.push_back(cameraPoint);
  }
  return scene;
}

void putCleanMatchesFirst(AbsolutePoseScene *scene) {
  std::vector<int> order(scene->matches.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so each group keeps its order: wrong flags F, T, F, T give the order 0, 2, 1, 3.
  std::stable_partition(order.begin(), order.end(), [&](int i) { return !scene->wrong[i]; });
  // Copying the whole scene keeps rotation and position; the loop reads only from the untouched
  // original, so nothing is overwritten before it is read.
  AbsolutePoseScene sorted = *scene;
  for (std::size_t i = 0; i < order.size(); ++i) {
    sorted.matches[i] = scene->matches[order[i]];
    sorted.cameraPoints[i] = scene->cameraPoints[order[i]];
    sorted.wrong[i] = scene->wrong[order[i]];
  }
  *scene = sorted;
}

}  // namespace testing_support
