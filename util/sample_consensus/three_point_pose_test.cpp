#include "util/sample_consensus/three_point_pose.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

namespace theia {
namespace {

struct Pose {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
};

// A scene seen by a camera with a known pose: three world points placed at
// given depths along given rays.
struct Scene {
  Pose truth;
  Eigen::Vector2d features[3];
  Eigen::Vector3d points[3];
};

Scene sceneFrom(const Pose &truth, const Eigen::Vector3d cameraPoints[3]) {
  Scene scene;
  scene.truth = truth;
  for (int i = 0; i < 3; ++i) {
    scene.features[i] = cameraPoints[i].hnormalized();
    scene.points[i] = truth.rotation.transpose() * (cameraPoints[i] - truth.translation);
  }
  return scene;
}

Pose randomPose(std::mt19937 &random) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Pose pose;
  pose.rotation =
      Eigen::Quaterniond(
          Eigen::Vector4d(unit(random), unit(random), unit(random), unit(random)).normalized())
          .toRotationMatrix();
  pose.translation = Eigen::Vector3d(unit(random), unit(random), unit(random)) * 3.0;
  return pose;
}

// Three points in front of the camera within a field of view of about 90
// degrees, at depths from `near` to `far`.
Scene randomScene(std::mt19937 &random, double near = 1.0, double far = 10.0) {
  std::uniform_real_distribution<double> image(-0.8, 0.8);
  std::uniform_real_distribution<double> depth(near, far);
  Eigen::Vector3d cameraPoints[3];
  for (int i = 0; i < 3; ++i) {
    cameraPoints[i] = Eigen::Vector3d(image(random), image(random), 1.0) * depth(random);
  }
  return sceneFrom(randomPose(random), cameraPoints);
}

double rotationDifference(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
  return (a - b).norm();
}

double translationDifference(const Eigen::Vector3d &a, const Eigen::Vector3d &b) {
  return (a - b).norm() / std::max(1.0, b.norm());
}

// Smallest distance of the true pose to one of the solutions.
double distanceToTruth(const Scene &scene, const Eigen::Matrix3d *rotations,
                       const Eigen::Vector3d *translations, int count) {
  double best = std::numeric_limits<double>::infinity();
  for (int k = 0; k < count; ++k) {
    best = std::min(best, rotationDifference(rotations[k], scene.truth.rotation) +
                              translationDifference(translations[k], scene.truth.translation));
  }
  return best;
}

// Every solution is a rotation that sees the three points in front of the
// camera at the three features.
void expectConsistent(const Scene &scene, const Eigen::Matrix3d *rotations,
                      const Eigen::Vector3d *translations, int count, double tolerance) {
  for (int k = 0; k < count; ++k) {
    EXPECT_NEAR((rotations[k] * rotations[k].transpose() - Eigen::Matrix3d::Identity()).norm(), 0.0,
                1e-12);
    EXPECT_NEAR(rotations[k].determinant(), 1.0, 1e-12);
    for (int i = 0; i < 3; ++i) {
      const Eigen::Vector3d x = rotations[k] * scene.points[i] + translations[k];
      EXPECT_GT(x.z(), 0.0);
      EXPECT_LT((x.hnormalized() - scene.features[i]).norm(), tolerance);
    }
  }
}

TEST(RealQuarticRoots, FindsTheRealRootsOfATableOfPolynomials) {
  struct Case {
    const char *name;
    std::vector<double> roots;    // the real roots
    std::vector<double> complex;  // pairs (re, im) of complex roots
    double leading;
  };
  const std::vector<Case> cases = {
      {"four simple", {1.0, 2.0, 3.0, 4.0}, {}, 1.0},
      {"scaled, mixed signs", {-3.5, -0.01, 0.2, 70.0}, {}, -2.5e-3},
      {"double root", {-2.0, 1.0, 1.0, 5.0}, {}, 1.0},
      {"two real, two complex", {-0.25, 0.5}, {0.3, 1.2}, 4.0},
      {"none real", {}, {1.0, 1.0, -1.0, 0.5}, 1.0},
      {"zero root", {-1.0, 0.0, 1.0, 2.0}, {}, 1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Expand leading * prod (x - root) * prod (x^2 - 2 re x + re^2 + im^2).
    std::vector<double> coefficients = {c.leading};  // ascending
    const auto multiplyBy = [&](const std::vector<double> &factor) {
      std::vector<double> product(coefficients.size() + factor.size() - 1, 0.0);
      for (std::size_t i = 0; i < coefficients.size(); ++i) {
        for (std::size_t j = 0; j < factor.size(); ++j)
          product[i + j] += coefficients[i] * factor[j];
      }
      coefficients = product;
    };
    for (double root : c.roots) multiplyBy({-root, 1.0});
    for (std::size_t k = 0; k + 1 < c.complex.size(); k += 2) {
      const double re = c.complex[k], im = c.complex[k + 1];
      multiplyBy({re * re + im * im, -2.0 * re, 1.0});
    }
    ASSERT_EQ(coefficients.size(), 5u);
    double found[4];
    const int count = realQuarticRoots(coefficients.data(), found);
    std::vector<double> sorted(found, found + count);
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), c.roots.size());
    for (std::size_t k = 0; k < sorted.size(); ++k) {
      EXPECT_NEAR(sorted[k], c.roots[k], 1e-7 * std::max(1.0, std::abs(c.roots[k])));
    }
  }
  // A vanishing leading coefficient leaves a cubic: (x - 1)(x - 2)(x + 3).
  const double cubic[5] = {6.0, -7.0, 0.0, 1.0, 0.0};
  double found[4];
  const int count = realQuarticRoots(cubic, found);
  std::vector<double> sorted(found, found + count);
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(count, 3);
  EXPECT_NEAR(sorted[0], -3.0, 1e-12);
  EXPECT_NEAR(sorted[1], 1.0, 1e-12);
  EXPECT_NEAR(sorted[2], 2.0, 1e-12);
}

TEST(ThreePointPoses, RecoversKnownPoses) {
  std::mt19937 random(7);
  Eigen::Matrix3d rotations[kMaxThreePointPoses];
  Eigen::Vector3d translations[kMaxThreePointPoses];
  int failures = 0;
  const int trials = 2000;
  for (int trial = 0; trial < trials; ++trial) {
    const Scene scene = randomScene(random);
    const int count = threePointPoses(scene.features, scene.points, rotations, translations);
    ASSERT_LE(count, kMaxThreePointPoses);
    expectConsistent(scene, rotations, translations, count, 1e-8);
    if (!(distanceToTruth(scene, rotations, translations, count) < 1e-8)) ++failures;
  }
  // Random triangles include a few badly conditioned ones, nothing more.
  EXPECT_LE(failures, trials / 500);
}

TEST(ThreePointPoses, NearDegenerateConfigurations) {
  std::mt19937 random(11);
  Eigen::Matrix3d rotations[kMaxThreePointPoses];
  Eigen::Vector3d translations[kMaxThreePointPoses];
  struct Case {
    const char *name;
    Eigen::Vector3d cameraPoints[3];
    double tolerance;
    int minimumFound = 20;  // of 20 trials
  };
  const std::vector<Case> cases = {
      // Points 1000 times as far as they are apart: nearly parallel rays.
      {"distant small triangle",
       {{0.5, 0.2, 1000.0}, {1.3, -0.4, 1000.5}, {-0.2, 0.9, 999.2}},
       1e-4},
      // The third point 1e-4 off the line through the other two: the two
      // solutions near the truth merge into a double root, so the pose is
      // found to about the square root of the rounding, and often the
      // rounding splits it into a complex pair: no solution. The sample
      // consensus draws another sample.
      {"nearly collinear points", {{-1.0, 0.0, 5.0}, {1.0, 0.0, 5.0}, {0.0, 1e-4, 5.0}}, 3e-2, 5},
      {"slim triangle", {{-1.0, 0.0, 5.0}, {1.0, 0.0, 5.0}, {0.0, 1e-2, 5.0}}, 1e-4},
      // A very narrow field of view (a few pixels of a long lens).
      {"narrow field of view", {{0.001, 0.0, 4.0}, {-0.002, 0.001, 5.0}, {0.0, -0.002, 6.0}}, 1e-5},
      // The camera centre on the circumscribed cylinder of the triangle
      // (a right angle at the centre seen from the circle).
      {"near the danger cylinder",
       {{1.0, 0.0, 2.0}, {-1.0, 0.0, 2.0}, {0.0, 0.0, 2.0 + 1e-3}},
       1e-3},
      // Wide angles: the points about 80 degrees off the axis.
      {"wide angles", {{5.0, 0.5, 1.0}, {-4.0, 1.0, 1.0}, {0.3, -6.0, 1.2}}, 1e-6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int found = 0;
    for (int trial = 0; trial < 20; ++trial) {
      const Scene scene = sceneFrom(randomPose(random), c.cameraPoints);
      const int count = threePointPoses(scene.features, scene.points, rotations, translations);
      expectConsistent(scene, rotations, translations, count, 1e-6);
      found += distanceToTruth(scene, rotations, translations, count) < c.tolerance;
    }
    EXPECT_GE(found, c.minimumFound);
  }
}

TEST(ThreePointPoses, RefusesDegenerateInput) {
  Eigen::Matrix3d rotations[kMaxThreePointPoses];
  Eigen::Vector3d translations[kMaxThreePointPoses];
  const Eigen::Vector2d features[3] = {{0.1, 0.2}, {-0.3, 0.1}, {0.2, -0.4}};
  const Eigen::Vector3d collinear[3] = {{0, 0, 5}, {1, 1, 6}, {2, 2, 7}};
  const Eigen::Vector3d coincident[3] = {{0, 0, 5}, {0, 0, 5}, {1, 0, 5}};
  EXPECT_EQ(threePointPoses(features, collinear, rotations, translations), 0);
  EXPECT_EQ(threePointPoses(features, coincident, rotations, translations), 0);
  const Eigen::Vector2d sameRay[3] = {{0.1, 0.2}, {0.1, 0.2}, {0.2, -0.4}};
  const Eigen::Vector3d points[3] = {{0, 0, 5}, {1, 0, 6}, {0, 1, 5}};
  EXPECT_EQ(threePointPoses(sameRay, points, rotations, translations), 0);
  const Eigen::Vector2d notANumber[3] = {{std::nan(""), 0.2}, {-0.3, 0.1}, {0.2, -0.4}};
  EXPECT_EQ(threePointPoses(notANumber, points, rotations, translations), 0);
}

// The image library's solver (as used before) finds the same poses: each of
// its solutions with the points in front of the camera is one of ours.
TEST(ThreePointPoses, AgreesWithTheImageLibrarySolver) {
  std::mt19937 random(3);
  Eigen::Matrix3d rotations[kMaxThreePointPoses];
  Eigen::Vector3d translations[kMaxThreePointPoses];
  int compared = 0, unmatched = 0;
  for (int trial = 0; trial < 500; ++trial) {
    const Scene scene = randomScene(random);
    const int count = threePointPoses(scene.features, scene.points, rotations, translations);
    cv::Matx33d objectPoints;
    cv::Matx32d imagePoints;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) objectPoints(i, j) = scene.points[i](j);
      for (int j = 0; j < 2; ++j) imagePoints(i, j) = scene.features[i](j);
    }
    std::vector<cv::Mat> rotationVectors, translationVectors;
    const int theirs =
        cv::solveP3P(cv::Mat(objectPoints), cv::Mat(imagePoints), cv::Matx33d::eye(), cv::noArray(),
                     rotationVectors, translationVectors, cv::SOLVEPNP_AP3P);
    for (int k = 0; k < theirs; ++k) {
      cv::Matx33d r;
      cv::Rodrigues(rotationVectors[k], r);
      Eigen::Matrix3d rotation;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) rotation(i, j) = r(i, j);
      }
      const cv::Mat t = translationVectors[k];
      const Eigen::Vector3d translation(t.at<double>(0), t.at<double>(1), t.at<double>(2));
      bool inFront = true;
      double error = 0.0;
      for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d x = rotation * scene.points[i] + translation;
        inFront &= x.z() > 0.0;
        error = std::max(error, (x.hnormalized() - scene.features[i]).norm());
      }
      // Only their exact solutions in front of the camera are compared.
      if (!inFront || error > 1e-9) continue;
      ++compared;
      double best = std::numeric_limits<double>::infinity();
      for (int m = 0; m < count; ++m) {
        best = std::min(best, rotationDifference(rotations[m], rotation) +
                                  translationDifference(translations[m], translation));
      }
      if (!(best < 1e-6)) ++unmatched;
    }
  }
  EXPECT_GT(compared, 500);
  EXPECT_EQ(unmatched, 0);
}

}  // namespace
}  // namespace theia
