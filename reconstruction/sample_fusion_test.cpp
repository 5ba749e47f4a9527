#include "reconstruction/sample_fusion.h"

#include <gtest/gtest.h>

#include <vector>

#include "reconstruction/key_frame_samples.h"
#include "reconstruction/reconstruction_test_helpers.h"

namespace reconstruction {
namespace {

using testing_helpers::VectorPointCloud;

// A sample 2 m in front of a camera at the origin looking along +z.
Sample frontalSample() {
  Sample s;
  s.position = Eigen::Vector3f(0, 0, 2);
  s.viewDirection = Eigen::Vector3f(0, 0, 1);
  s.normal = Eigen::Vector3f(0, 0, 1);
  s.distance = 2.0f;
  return s;
}

TEST(SampleFusionTest, FreeSpaceAndBehindSurfaceFractions) {
  const odometry::SlamParameters parameters;  // 5 free-space, 2 behind, margin 0.5, 1.3 cells
  std::mt19937 random(0);
  std::vector<FusionPoint> points;
  const float rootSize = 6.4f;
  const std::int32_t level = 6;  // cells of 0.1 m
  fusionPoints(frontalSample(), level, rootSize, parameters, random, points);
  ASSERT_EQ(points.size(), 7u);

  // Fractions of the distance towards the camera, then cells behind.
  const std::vector<float> towardsCamera = {0.02f, 0.08f, 0.18f, 0.32f, 0.5f};
  for (std::size_t j = 0; j < towardsCamera.size(); ++j) {
    const float a = towardsCamera[j] * 2.0f;
    EXPECT_NEAR(points[j].position.z(), 2.0f - a, 1e-5f) << j;
    EXPECT_NEAR(points[j].signedDistance, a, 1e-5f) << j;
    EXPECT_FLOAT_EQ(points[j].weight, 0.5f / 5.0f);
  }
  const std::vector<float> cellsBehind = {0.325f, 1.3f};
  for (std::size_t j = 0; j < cellsBehind.size(); ++j) {
    const FusionPoint &p = points[towardsCamera.size() + j];
    const float a = cellsBehind[j] * 0.1f;
    EXPECT_NEAR(p.position.z(), 2.0f + a, 1e-5f) << j;
    EXPECT_NEAR(p.signedDistance, -a, 1e-6f) << j;
    EXPECT_FLOAT_EQ(p.weight, 0.5f / 2.0f);
  }
}

TEST(SampleFusionTest, RandomPlacementFollowsTheGenerator) {
  odometry::SlamParameters parameters;
  parameters.meshRandomSamples = true;
  std::mt19937 random(0);
  std::vector<FusionPoint> first, second, again;
  fusionPoints(frontalSample(), 6, 6.4f, parameters, random, first);
  fusionPoints(frontalSample(), 6, 6.4f, parameters, random, second);
  std::mt19937 fresh(0);
  fusionPoints(frontalSample(), 6, 6.4f, parameters, fresh, again);
  ASSERT_EQ(first.size(), 7u);
  bool differs = false;
  for (std::size_t j = 0; j < first.size(); ++j) {
    EXPECT_EQ(first[j].position, again[j].position);
    differs = differs || first[j].position != second[j].position;
    // Still within the free-space margin and the truncation band.
    EXPECT_LE(std::abs(first[j].signedDistance), j < 5 ? 1.0f : 0.13f);
  }
  EXPECT_TRUE(differs);
}

// Keeps the samples of a cloud seen by a camera at the origin.
std::vector<Sample> samplesOf(const VectorPointCloud &cloud,
                              const odometry::SlamParameters &parameters,
                              const ColorView *view = nullptr) {
  std::vector<Sample> samples;
  appendKeyFrameSamples(7, cloud, Eigen::Matrix4f::Identity(), Eigen::Vector3d::Zero(), view,
                        parameters, samples);
  return samples;
}

TEST(KeyFrameSamplesTest, KeepsPointsWithinTheDistanceBounds) {
  VectorPointCloud cloud;
  for (const float z : {0.49f, 0.5f, 1.0f, 4.0f, 4.01f, 0.0f}) cloud.positions.push_back({0, 0, z});
  const odometry::SlamParameters parameters;  // 0.5 .. 4.0 m
  std::vector<float> kept;
  for (const Sample &s : samplesOf(cloud, parameters)) kept.push_back(s.distance);
  EXPECT_EQ(kept, (std::vector<float>{0.5f, 1.0f, 4.0f}));
}

TEST(KeyFrameSamplesTest, NormalsPointAwayFromTheCamera) {
  VectorPointCloud cloud;
  cloud.positions = {{0, 0, 2}};
  const odometry::SlamParameters parameters;
  // Without normals the view direction stands in.
  EXPECT_EQ(samplesOf(cloud, parameters).at(0).normal, Eigen::Vector3f(0, 0, 1));
  // A cloud normal faces the camera; the sample's points into the surface,
  // turned into the world with the camera.
  cloud.normals = {{0.6f, 0, -0.8f}};
  std::vector<Sample> samples;
  Eigen::Matrix4f turned = Eigen::Matrix4f::Identity();
  turned.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;  // 90 degrees about z
  appendKeyFrameSamples(1, cloud, turned, Eigen::Vector3d::Zero(), nullptr, parameters, samples);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_TRUE(samples[0].normal.isApprox(Eigen::Vector3f(0, -0.6f, 0.8f)));
  EXPECT_EQ(samples[0].keyFrameId, 0);
}

TEST(KeyFrameSamplesTest, ColoursAndTheKeyFrameOfTheColourImage) {
  // One point inside a 64 x 48 pinhole image, one outside it, one black.
  VectorPointCloud cloud;
  cloud.positions = {{0, 0, 2}, {3, 0, 2}, {0, 0.1f, 2}};
  cloud.colors = {{255, 0, 51}, {10, 20, 30}, {0, 0, 0}};
  ColorView view;
  view.camera = orvandel::Camera::buildPinhole({{{50, 0, 32}, {0, 50, 24}, {0, 0, 1}}}, 64, 48);
  view.width = 64;
  view.height = 48;

  struct Row {
    bool texturing, skipUncolored;
    std::vector<int> keyFrameIds;  // of the kept samples, in order
    std::vector<float> reds;
  };
  const std::vector<Row> rows = {
      {false, false, {0, 0, 0}, {1.0f, 10 / 255.0f, 0.0f}},
      {false, true, {0, 0}, {1.0f, 10 / 255.0f}},
      // The point outside the image keeps its sample without colour.
      {true, false, {7, 0, 7}, {1.0f, 0.0f, 0.0f}},
      {true, true, {7}, {1.0f}},
  };
  for (const Row &row : rows) {
    odometry::SlamParameters parameters;
    parameters.meshTexturing = row.texturing;
    parameters.meshSkipUncoloredPoints = row.skipUncolored;
    std::vector<int> ids;
    std::vector<float> reds;
    for (const Sample &s : samplesOf(cloud, parameters, &view)) {
      ids.push_back(s.keyFrameId);
      reds.push_back(s.color.x());
    }
    EXPECT_EQ(ids, row.keyFrameIds) << row.texturing << row.skipUncolored;
    EXPECT_EQ(reds, row.reds) << row.texturing << row.skipUncolored;
  }

  // A colour camera beside the primary one sees the points where they are:
  // 2 m to its left the first point falls outside its image.
  odometry::SlamParameters parameters;
  parameters.meshTexturing = true;
  view.colorFromPrimary(0, 3) = 2.0f;
  EXPECT_EQ(samplesOf(cloud, parameters, &view).at(0).keyFrameId, 0);
  // Without a colour view no point is seen.
  EXPECT_EQ(samplesOf(cloud, parameters, nullptr).at(0).keyFrameId, 0);
}

}  // namespace
}  // namespace reconstruction
