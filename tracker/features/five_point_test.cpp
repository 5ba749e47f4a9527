#include "tracker/features/five_point.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "util/sample_consensus/quality_measurement.h"
#include "util/sample_consensus/sample_consensus_estimator.h"

namespace tracker {
namespace {

Eigen::Matrix3d skew(const Eigen::Vector3d &v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

struct TwoViews {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  std::vector<FeatureCorrespondence> matches;
};

// Points in front of both cameras of x2 = R x1 + t.
TwoViews makeTwoViews(std::mt19937 &rng, int count) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  TwoViews views;
  views.rotation =
      Eigen::AngleAxisd(0.2 * u(rng), Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized())
          .toRotationMatrix();
  views.translation = Eigen::Vector3d(u(rng), 0.3 * u(rng), 0.3 * u(rng)).normalized() * 0.5;
  while (static_cast<int>(views.matches.size()) < count) {
    const Eigen::Vector3d x1(2.0 * u(rng), 1.5 * u(rng), 4.0 + 2.0 * u(rng));
    const Eigen::Vector3d x2 = views.rotation * x1 + views.translation;
    if (x2.z() < 0.5) continue;
    FeatureCorrespondence c;
    c.first = x1.hnormalized();
    c.second = x2.hnormalized();
    views.matches.push_back(c);
  }
  return views;
}

// Models to score the views with: their true pose, the same with the
// translation reversed (every point behind the cameras), and a wrong pose
// turned by `angle` about y and moving along `direction`.
std::vector<RelativePose> scoringModels(const TwoViews &views, double angle,
                                        const Eigen::Vector3d &direction) {
  std::vector<RelativePose> models(3);
  models[0].rotation = views.rotation;
  models[0].translation = views.translation.normalized();
  models[1] = models[0];
  models[1].translation = -models[0].translation;
  models[2].rotation = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY()).toRotationMatrix();
  models[2].translation = direction.normalized();
  for (RelativePose &model : models) model.essential = skew(model.translation) * model.rotation;
  return models;
}

double distanceUpToScale(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
  const Eigen::Matrix3d an = a / a.norm();
  const Eigen::Matrix3d bn = b / b.norm();
  return std::min((an - bn).norm(), (an + bn).norm());
}

TEST(FivePointTest, TrueEssentialMatrixIsAmongTheSolutions) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    const TwoViews views = makeTwoViews(rng, 5);
    Eigen::Vector2d first[5], second[5];
    for (int i = 0; i < 5; ++i) {
      first[i] = views.matches[i].first;
      second[i] = views.matches[i].second;
    }
    std::vector<Eigen::Matrix3d> essentials;
    ASSERT_TRUE(fivePointEssentialMatrices(first, second, &essentials));
    EXPECT_LE(essentials.size(), 10u);
    const Eigen::Matrix3d truth = skew(views.translation) * views.rotation;
    double best = std::numeric_limits<double>::max();
    for (const Eigen::Matrix3d &e : essentials) {
      best = std::min(best, distanceUpToScale(e, truth));
      // Every solution satisfies the five epipolar constraints.
      for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(second[i].homogeneous().dot(e * first[i].homogeneous()), 0.0, 1e-8);
      }
    }
    EXPECT_LT(best, 1e-6) << "trial " << trial;
  }
}

// Every solution, not only the true one, is an essential matrix: det E = 0
// and 2 E E^T E - tr(E E^T) E = 0, which only the right (x, y, z) of the
// null-space combination give; so it decomposes into rotations. Samples from two views with image
// noise, and samples of unrelated points (as outliers make them), whose solutions are no true
// motion but still essential matrices.
TEST(FivePointTest, EverySolutionIsAnEssentialMatrix) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, 2e-3);
  int solutions = 0;
  for (int trial = 0; trial < 400; ++trial) {
    Eigen::Vector2d first[5], second[5];
    if (trial % 2 == 0) {
      const TwoViews views = makeTwoViews(rng, 5);
      for (int i = 0; i < 5; ++i) {
        first[i] = views.matches[i].first;
        second[i] = views.matches[i].second + Eigen::Vector2d(noise(rng), noise(rng));
      }
    } else {
      for (int i = 0; i < 5; ++i) {
        first[i] = Eigen::Vector2d(u(rng), u(rng));
        second[i] = Eigen::Vector2d(u(rng), u(rng));
      }
    }
    std::vector<Eigen::Matrix3d> essentials;
    if (!fivePointEssentialMatrices(first, second, &essentials)) continue;
    for (const Eigen::Matrix3d &e : essentials) {
      ++solutions;
      EXPECT_NEAR(e.norm(), 1.0, 1e-9);
      EXPECT_LT(std::abs(e.determinant()), 1e-8) << "trial " << trial;
      const Eigen::Matrix3d eet = e * e.transpose();
      EXPECT_LT((2.0 * eet * e - eet.trace() * e).norm(), 1e-8) << "trial " << trial;
      // Each of its four decompositions is a rotation and a unit translation
      // that give it back.
      Eigen::Matrix3d rotations[4];
      Eigen::Vector3d translations[4];
      decomposeEssentialMatrix(e, rotations, translations);
      for (int k = 0; k < 4; ++k) {
        EXPECT_LT((rotations[k].transpose() * rotations[k] - Eigen::Matrix3d::Identity()).norm(),
                  1e-9)
            << "trial " << trial;
        EXPECT_NEAR(rotations[k].determinant(), 1.0, 1e-9) << "trial " << trial;
        EXPECT_NEAR(translations[k].norm(), 1.0, 1e-12) << "trial " << trial;
        EXPECT_LT(distanceUpToScale(skew(translations[k]) * rotations[k], e), 1e-9)
            << "trial " << trial;
      }
    }
  }
  // Up to ten each, in practice about four.
  EXPECT_GT(solutions, 400);
}

// Samples of rank below five (a repeated correspondence, no motion at all,
// one point five times) have no unique answer, and those of a pure rotation
// or of points on a plane are critical for the relative pose: the solver may
// return none or any, but every essential matrix it returns is finite, of
// unit norm and satisfies the five constraints.
TEST(FivePointTest, DegenerateSamplesGiveNoSolutionOrValidOnes) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 20; ++trial) {
    const TwoViews views = makeTwoViews(rng, 5);
    Eigen::Vector2d first[5], second[5];
    for (int i = 0; i < 5; ++i) {
      first[i] = views.matches[i].first;
      second[i] = views.matches[i].second;
    }
    struct Case {
      const char *name;
      Eigen::Vector2d first[5], second[5];
      bool finite;
    };
    Case cases[7] = {{"repeated correspondence", {}, {}, true}, {"no motion", {}, {}, true},
                     {"one point five times", {}, {}, true},    {"a NaN coordinate", {}, {}, false},
                     {"an infinite coordinate", {}, {}, false}, {"pure rotation", {}, {}, true},
                     {"points on a plane", {}, {}, true}};
    // The plane n . x = 1 in the first camera's frame.
    const Eigen::Vector3d normal(0.1, -0.05, 0.2);
    for (int i = 0; i < 5; ++i) {
      const int repeated = i == 4 ? 1 : i;
      cases[0].first[i] = first[repeated];
      cases[0].second[i] = second[repeated];
      cases[1].first[i] = cases[1].second[i] = first[i];
      cases[2].first[i] = first[0];
      cases[2].second[i] = second[0];
      cases[3].first[i] = cases[4].first[i] = first[i];
      cases[3].second[i] = cases[4].second[i] = second[i];
      cases[5].first[i] = cases[6].first[i] = first[i];
      cases[5].second[i] = (views.rotation * first[i].homogeneous()).hnormalized();
      const Eigen::Vector3d onPlane = first[i].homogeneous() / normal.dot(first[i].homogeneous());
      cases[6].second[i] = (views.rotation * onPlane + views.translation).hnormalized();
    }
    cases[3].first[2].x() = std::numeric_limits<double>::quiet_NaN();
    cases[4].second[4].y() = std::numeric_limits<double>::infinity();
    for (const Case &c : cases) {
      std::vector<Eigen::Matrix3d> essentials;
      const bool found = fivePointEssentialMatrices(c.first, c.second, &essentials);
      EXPECT_EQ(found, !essentials.empty()) << c.name;
      // Non-finite input has no solution, and must not make the root search
      // run on without end.
      if (!c.finite) {
        EXPECT_FALSE(found) << c.name << ", trial " << trial;
      }
      for (const Eigen::Matrix3d &e : essentials) {
        ASSERT_TRUE(e.allFinite()) << c.name << ", trial " << trial;
        EXPECT_NEAR(e.norm(), 1.0, 1e-9) << c.name;
        for (int i = 0; i < 5; ++i) {
          EXPECT_NEAR(c.second[i].homogeneous().dot(e * c.first[i].homogeneous()), 0.0, 1e-8)
              << c.name << ", trial " << trial;
        }
      }
    }
  }
}

TEST(FivePointTest, DecompositionRecoversThePoseInFrontOfTheCameras) {
  std::mt19937 rng(5);
  const TwoViews views = makeTwoViews(rng, 5);
  const Eigen::Matrix3d essential = skew(views.translation) * views.rotation;
  Eigen::Matrix3d rotations[4];
  Eigen::Vector3d translations[4];
  decomposeEssentialMatrix(essential, rotations, translations);
  int inFront = 0;
  for (int k = 0; k < 4; ++k) {
    bool all = true;
    for (const auto &m : views.matches) {
      all = all && inFrontOfBothCameras(rotations[k], translations[k], m.first, m.second);
    }
    if (!all) continue;
    ++inFront;
    EXPECT_LT((rotations[k] - views.rotation).norm(), 1e-9);
    EXPECT_LT((translations[k] - views.translation.normalized()).norm(), 1e-9);
  }
  EXPECT_EQ(inFront, 1);
}

TEST(FivePointTest, EstimatorResidualsAndSampleConsensusMarkOutliers) {
  std::mt19937 rng(11);
  TwoViews views = makeTwoViews(rng, 100);
  // Every third match is moved off its epipolar line (a move along the line
  // would be undetectable by any two-view model).
  const Eigen::Matrix3d trueEssential = skew(views.translation) * views.rotation;
  std::vector<bool> outlier(views.matches.size(), false);
  for (std::size_t i = 0; i < views.matches.size(); i += 3) {
    const Eigen::Vector3d line = trueEssential * views.matches[i].first.homogeneous();
    views.matches[i].second += line.head<2>().normalized() * 0.05;
    outlier[i] = true;
  }
  RelativePoseEstimator estimator;
  RelativePose truth;
  truth.rotation = views.rotation;
  truth.translation = views.translation.normalized();
  truth.essential = skew(truth.translation) * truth.rotation;
  EXPECT_NEAR(estimator.error(views.matches[1], truth), 0.0, 1e-20);
  // A point behind the cameras gets the largest residual.
  FeatureCorrespondence behind = views.matches[1];
  RelativePose flipped = truth;
  flipped.translation = -truth.translation;
  EXPECT_EQ(estimator.error(behind, flipped), std::numeric_limits<double>::max());

  theia::RansacParameters parameters;
  parameters.rng = std::make_shared<theia::RandomNumberGenerator>(4649u);
  parameters.errorThreshold = 5e-5;
  parameters.failureProbability = 1e-4;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 50;
  parameters.maxIterations = 75;
  parameters.useMle = true;
  theia::Ransac<RelativePoseEstimator> ransac(parameters, estimator);
  ASSERT_TRUE(ransac.initialize());
  RelativePose pose;
  theia::RansacSummary summary;
  ASSERT_TRUE(ransac.estimate(views.matches, &pose, &summary));
  std::vector<bool> isInlier(views.matches.size(), false);
  for (int i : summary.inliers) isInlier[i] = true;
  for (std::size_t i = 0; i < views.matches.size(); ++i) EXPECT_NE(isInlier[i], outlier[i]) << i;
  EXPECT_LT(distanceUpToScale(pose.essential, truth.essential), 1e-6);
}

// The one-pass residuals of prepared data are the per-datum residuals: the
// same cheirality decision and the same Sampson distance to rounding, also
// after an estimation on more data (buffers larger than needed), for a
// range of the data and for data that were not prepared.
TEST(FivePointTest, OnePassResidualsMatchThePerDatumResiduals) {
  std::mt19937 rng(5);
  TwoViews views = makeTwoViews(rng, 60);
  for (std::size_t i = 0; i < views.matches.size(); i += 4) {
    views.matches[i].second += Eigen::Vector2d(0.03, -0.02);  // off the epipolar lines
  }
  // A match behind the cameras of the true pose (same ray, mirrored).
  views.matches[1].second = -views.matches[1].second;
  RelativePoseEstimator estimator;
  const std::vector<RelativePose> models =
      scoringModels(views, 0.1, Eigen::Vector3d(0.2, 1.0, -0.1));

  const std::vector<FeatureCorrespondence> larger(views.matches.begin(), views.matches.end());
  std::vector<FeatureCorrespondence> data(views.matches.begin(), views.matches.begin() + 45);
  estimator.prepareData(larger);
  estimator.prepareData(data);
  std::vector<double> residuals;
  for (const RelativePose &model : models) {
    estimator.residuals(data, model, &residuals);
    ASSERT_EQ(residuals.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double expected = estimator.error(data[i], model);
      if (expected == std::numeric_limits<double>::max()) {
        EXPECT_EQ(residuals[i], expected) << i;
      } else {
        EXPECT_NEAR(residuals[i], expected, 1e-12 * std::max(1.0, expected)) << i;
      }
    }
  }
  EXPECT_EQ(estimator.error(data[1], models[0]), std::numeric_limits<double>::max());
  // A range scores as the whole does.
  for (const RelativePose &model : models) {
    estimator.residuals(data, model, &residuals);
    double range[30];
    estimator.residualsOfRange(data, model, 7, 37, range);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(range[i], residuals[7 + i]) << i;
  }
  // Data that were not prepared are scored one by one.
  const std::vector<FeatureCorrespondence> other(views.matches.begin() + 10, views.matches.end());
  estimator.residuals(other, models[0], &residuals);
  ASSERT_EQ(residuals.size(), other.size());
  for (std::size_t i = 0; i < other.size(); ++i) {
    EXPECT_EQ(residuals[i], estimator.error(other[i], models[0]));
  }
}

// Prepared residuals come in fours (where the processor has AVX), then in
// pairs from where those end, the last of an odd rest alone: each datum's
// residual must not depend on which, nor on where the range starts. Awkward data are scored as
// error() does: a non-finite coordinate, the epipole (zero Sampson denominator), a point on the
// baseline (zero triangulation determinant) and exact copies.
TEST(FivePointTest, PreparedResidualsDoNotDependOnTheRange) {
  std::mt19937 rng(11);
  TwoViews views = makeTwoViews(rng, 24);
  RelativePose model;
  model.rotation = views.rotation;
  model.translation = views.translation.normalized();
  model.essential = skew(model.translation) * model.rotation;
  std::vector<FeatureCorrespondence> data = views.matches;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  data[3].first.x() = nan;
  data[6].second.y() = nan;
  // The epipole of the second view: E^T q = 0 there, and with p on the
  // epipolar line of the first view's epipole, E p = 0 as well.
  const Eigen::Vector3d epipole = model.translation / model.translation.z();
  data[9].second = epipole.head<2>();
  data[9].first = (model.rotation.transpose() * -model.translation).hnormalized();
  // A point seen along the translation in both views: R p parallel to q.
  data[12].first = (model.rotation.transpose() * epipole).hnormalized();
  data[12].second = epipole.head<2>();
  data[15] = data[14];
  data[17] = data[16];
  data[17].second.x() += 0.01;  // off its epipolar line: a positive distance

  RelativePoseEstimator estimator;
  estimator.prepareData(data);
  std::vector<double> whole;
  estimator.residuals(data, model, &whole);
  const double rejected = std::numeric_limits<double>::max();
  for (std::size_t i : {3, 6, 9, 12}) {
    EXPECT_EQ(whole[i], rejected) << i;
    EXPECT_EQ(estimator.error(data[i], model), rejected) << i;
  }
  EXPECT_EQ(whole[14], whole[15]);
  EXPECT_GT(whole[17], whole[16]);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (whole[i] == rejected) continue;
    EXPECT_NEAR(whole[i], estimator.error(data[i], model), 1e-12) << i;
  }
  double range[24];
  for (std::size_t begin = 0; begin < 6; ++begin) {
    for (std::size_t end = begin + 1; end <= data.size(); ++end) {
      estimator.residualsOfRange(data, model, begin, end, range);
      for (std::size_t i = begin; i < end; ++i) {
        ASSERT_EQ(std::memcmp(&range[i - begin], &whole[i], sizeof(double)), 0)
            << begin << " " << end << " " << i;
      }
    }
  }
}

// The fused truncated cost is the maximum-likelihood cost of the whole
// residuals, summed in data order: the same bits and inlier count whenever
// that cost is below the bound, and a cost at least the bound otherwise. For
// data of every length up to past a few quads (the quads, pairs and last
// single one), models that reject some or all data, a datum that is not a
// number, and bounds on both sides of and at the full cost.
TEST(FivePointTest, TruncatedCostIsTheMaximumLikelihoodCost) {
  std::mt19937 rng(17);
  TwoViews views = makeTwoViews(rng, 41);
  for (std::size_t i = 0; i < views.matches.size(); i += 3) {
    views.matches[i].second += Eigen::Vector2d(0.004, -0.003);
  }
  views.matches[2].second = -views.matches[2].second;  // behind the true pose's cameras
  views.matches[5].first.y() = std::numeric_limits<double>::quiet_NaN();
  const std::vector<RelativePose> models =
      scoringModels(views, 0.02, Eigen::Vector3d(0.9, 0.1, -0.1));

  constexpr double kThreshold = 1e-5;
  RelativePoseEstimator estimator;
  for (std::size_t n = 0; n <= views.matches.size(); ++n) {
    const std::vector<FeatureCorrespondence> data(views.matches.begin(), views.matches.begin() + n);
    estimator.prepareData(data);
    for (const RelativePose &model : models) {
      std::vector<double> residuals;
      estimator.residuals(data, model, &residuals);
      double full = 0.0;
      int fullInliers = 0;
      theia::MLEQualityMeasurement measure(kThreshold);
      full = measure.addCost(residuals.data(), residuals.size(), full, &fullInliers);
      const double infinity = std::numeric_limits<double>::infinity();
      for (const double bound : {infinity, std::numeric_limits<double>::max(), full,
                                 std::nextafter(full, infinity), 0.5 * full, 3 * kThreshold, 0.0}) {
        double cost = -1.0;
        int inliers = -1;
        ASSERT_TRUE(estimator.truncatedCost(data, model, kThreshold, bound, &cost, &inliers));
        if (full < bound) {
          EXPECT_EQ(std::memcmp(&cost, &full, sizeof(double)), 0) << n << " " << bound;
          EXPECT_EQ(inliers, fullInliers) << n << " " << bound;
        } else {
          EXPECT_GE(cost, bound) << n;
          EXPECT_LE(cost, full) << n;
        }
      }
    }
  }
  // Data other than the prepared ones are left to the block-wise scoring.
  const std::vector<FeatureCorrespondence> other(views.matches.begin(), views.matches.end() - 1);
  double cost;
  int inliers;
  EXPECT_FALSE(estimator.truncatedCost(other, models[0], kThreshold, 1.0, &cost, &inliers));
}

// The estimator with the fused scoring turned off: the sample consensus then
// scores each candidate by blocks of residuals.
class BlockScoredEstimator : public RelativePoseEstimator {
 public:
  bool truncatedCost(const std::vector<FeatureCorrespondence> &, const RelativePose &, double,
                     double, double *, int *) const override {
    return false;
  }
};

// The sample consensus with the tracker's settings picks the same model, to
// the bit, with the same inliers after the same number of iterations, whether
// candidates are scored by the fused cost or by blocks, on scenes of few to
// many data and outliers.
TEST(FivePointTest, FusedScoringChoosesTheModelOfBlockScoring) {
  struct Scene {
    unsigned seed;
    int count, outlierEvery;
  };
  for (const Scene &scene : {Scene{3, 150, 10}, Scene{8, 90, 3}, Scene{13, 200, 2},
                             Scene{21, 37, 5}, Scene{34, 120, 4}}) {
    std::mt19937 rng(scene.seed);
    TwoViews views = makeTwoViews(rng, scene.count);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (std::size_t i = 0; i < views.matches.size(); ++i) {
      views.matches[i].second += Eigen::Vector2d(noise(rng), noise(rng));
      if (i % scene.outlierEvery == 0) views.matches[i].second += Eigen::Vector2d(0.05, -0.04);
    }
    theia::RansacParameters parameters;
    parameters.errorThreshold = 5e-5;
    parameters.failureProbability = 1e-4;
    parameters.minInlierRatio = 0.1;
    parameters.minIterations = 50;
    parameters.maxIterations = 75;
    parameters.useMle = true;
    RelativePose fused, blocks;
    theia::RansacSummary fusedSummary, blockSummary;
    {
      parameters.rng = std::make_shared<theia::RandomNumberGenerator>(scene.seed);
      const RelativePoseEstimator estimator;
      theia::Ransac<RelativePoseEstimator> ransac(parameters, estimator);
      ASSERT_TRUE(ransac.initialize());
      ASSERT_TRUE(ransac.estimate(views.matches, &fused, &fusedSummary)) << scene.seed;
    }
    {
      parameters.rng = std::make_shared<theia::RandomNumberGenerator>(scene.seed);
      const BlockScoredEstimator estimator;
      theia::Ransac<BlockScoredEstimator> ransac(parameters, estimator);
      ASSERT_TRUE(ransac.initialize());
      ASSERT_TRUE(ransac.estimate(views.matches, &blocks, &blockSummary)) << scene.seed;
    }
    EXPECT_EQ(fusedSummary.inliers, blockSummary.inliers) << scene.seed;
    EXPECT_EQ(fusedSummary.numIterations, blockSummary.numIterations) << scene.seed;
    EXPECT_EQ(std::memcmp(fused.essential.data(), blocks.essential.data(), 9 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(fused.rotation.data(), blocks.rotation.data(), 9 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(fused.translation.data(), blocks.translation.data(), 3 * sizeof(double)),
              0);
  }
}

}  // namespace
}  // namespace tracker
