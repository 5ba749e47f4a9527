#include "reconstruction/surface_finishing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace reconstruction {
namespace {

// Two triangles of the square [0, 1]^2 in the plane z = 0.3, normals up.
isoOctree::IsoSurfaceMesh squareIsoMesh() {
  isoOctree::IsoSurfaceMesh mesh;
  mesh.vertices = {{0, 0, 0.3f}, {1, 0, 0.3f}, {1, 1, 0.3f}, {0, 1, 0.3f}};
  mesh.triangles = {{0, 1, 2}, {0, 2, 3}};
  return mesh;
}

std::vector<VertexAttributes> attributesOf(const std::vector<Eigen::Vector3f> &normals,
                                           const std::vector<float> &qualities) {
  std::vector<VertexAttributes> attributes(normals.size());
  for (std::size_t v = 0; v < normals.size(); ++v) {
    attributes[v].normal = normals[v];
    attributes[v].quality = qualities[v];
    attributes[v].color = {static_cast<std::uint8_t>(10 * v), 0, 0};
  }
  return attributes;
}

Mesh assemble(const isoOctree::IsoSurfaceMesh &extraction,
              const std::vector<VertexAttributes> &attributes,
              const odometry::SlamParameters &parameters,
              const std::vector<FaceTexture> *faceTextures = nullptr,
              TextureRenderer *renderer = nullptr) {
  Mesh mesh;
  mesh.positions = extraction.vertices;
  std::vector<TextureCandidate> scratch;
  assembleFaces(extraction, attributes, faceTextures, renderer, parameters, scratch, mesh);
  return mesh;
}

TEST(SurfaceFinishingTest, FaceScoresAndTheScoreThreshold) {
  const Eigen::Vector3f up(0, 0, 1), down(0, 0, -1);
  struct Row {
    std::vector<Eigen::Vector3f> normals;
    std::vector<float> qualities;
    float threshold;
    std::vector<float> scores;  // of the kept faces
  };
  const std::vector<Row> rows = {
      {{up, up, up, up}, {1, 1, 1, 1}, -1.0f, {1.0f, 1.0f}},
      // A corner of quality 0 (no colour reached it): q = 2/3.
      {{up, up, up, up}, {1, 1, 1, 0}, -1.0f, {1.0f, 2.0f / 3.0f}},
      // Normals against the face: score 0, kept by default, dropped from 0 on.
      {{down, down, down, down}, {1, 1, 1, 1}, -1.0f, {0.0f, 0.0f}},
      {{down, down, down, down}, {1, 1, 1, 1}, 0.0f, {}},
      // One agreeing corner is enough; a tilted one agrees by min(1, 2 cos).
      {{down, up, down, down}, {1, 1, 1, 1}, 0.0f, {1.0f}},
      {{down, down, down, Eigen::Vector3f(0.8f, 0, 0.2f)}, {1, 1, 1, 1}, 0.0f, {0.4f}},
  };
  for (const Row &row : rows) {
    odometry::SlamParameters parameters;
    parameters.meshMinFaceWeight = row.threshold;
    const Mesh mesh =
        assemble(squareIsoMesh(), attributesOf(row.normals, row.qualities), parameters);
    ASSERT_EQ(mesh.faceScores.size(), row.scores.size());
    for (std::size_t f = 0; f < row.scores.size(); ++f) {
      EXPECT_NEAR(mesh.faceScores[f], row.scores[f], 1e-6f);
    }
    // One flat normal per kept face; colours index the vertices.
    EXPECT_EQ(mesh.normals.size(), row.scores.size());
    for (std::size_t f = 0; f < mesh.faceVertices.size(); ++f) {
      EXPECT_EQ(mesh.normals[mesh.faceNormals[f][0]], up);
      EXPECT_EQ(mesh.faceColors[f], mesh.faceVertices[f]);
    }
    EXPECT_TRUE(mesh.texCoords.empty());
  }
}

TEST(SurfaceFinishingTest, FacesThroughANonFiniteCornerAreNotMade) {
  const Eigen::Vector3f up(0, 0, 1);
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    isoOctree::IsoSurfaceMesh extraction = squareIsoMesh();
    extraction.vertices[3].y() = bad;
    const odometry::SlamParameters parameters;
    const Mesh mesh =
        assemble(extraction, attributesOf({up, up, up, up}, {1, 1, 1, 1}), parameters);
    EXPECT_EQ(mesh.faceVertices.size(), 1u);
    for (const auto &face : mesh.faceVertices) {
      for (const std::uint32_t v : face) EXPECT_TRUE(mesh.positions[v].allFinite());
    }
    for (const Eigen::Vector3f &n : mesh.normals) EXPECT_TRUE(n.allFinite());
  }
}

TEST(SurfaceFinishingTest, TexturedFacesWithoutAnEntryAreDropped) {
  odometry::SlamParameters parameters;
  parameters.meshTexturing = true;
  parameters.maxTextureSize = 64;
  auto renderer = TextureRenderer::create(parameters);
  auto image = orvandel::Bitmap::create(8, 6, orvandel::ColorFormat::RGB);
  image->asOpenCV(false).setTo(cv::Scalar::all(50));
  ASSERT_TRUE(renderer->addKeyFrameImage(3, *image));
  renderer->reserveColorPatches(1);
  renderer->beginTexture();

  // Face 0 has no entry; face 1 a colour patch.
  FaceTexture patch;
  patch.face = 1;
  patch.candidate.colorPatch = true;
  patch.candidate.colors = {{{200, 0, 0}, {0, 200, 0}, {0, 0, 200}}};
  const std::vector<FaceTexture> entries = {patch};
  const Eigen::Vector3f up(0, 0, 1);
  const Mesh mesh = assemble(squareIsoMesh(), attributesOf({up, up, up, up}, {1, 1, 1, 1}),
                             parameters, &entries, renderer.get());
  ASSERT_EQ(mesh.faceVertices.size(), 1u);
  EXPECT_EQ(mesh.faceVertices[0], (std::array<std::uint32_t, 3>{0, 2, 3}));
  EXPECT_EQ(mesh.positions.size(), 4u);  // the dropped face's vertices stay
  EXPECT_EQ(mesh.faceTextureIds, std::vector<int>{1});
  ASSERT_EQ(mesh.texCoords.size(), 3u);
  // The patch's first pixel holds corner 0's colour (BGR).
  const Eigen::Vector2f t = mesh.texCoords[mesh.faceTexCoords[0][0]];
  const cv::Mat &texture = renderer->texture();
  const int column = static_cast<int>(t.x() * texture.cols);
  const int row = static_cast<int>((1.0f - t.y()) * texture.rows);
  EXPECT_EQ(texture.at<cv::Vec3b>(row, column), cv::Vec3b(0, 0, 200));
}

Sample planeSample(float x, float y, Eigen::Vector3f color) {
  Sample s;
  s.position = Eigen::Vector3f(x, y, 0.3f);
  s.normal = s.viewDirection = Eigen::Vector3f(0, 0, -1);
  s.color = color;
  s.distance = 1.0f;
  return s;
}

// 1600 samples of the plane z = 0.3 in the unit cube, red on the left half
// (x < 0.5) when coloured, uncoloured elsewhere.
void fillPlaneSamples(SampleOctree &octree, bool colored = true) {
  octree.samples().push_back(planeSample(0, 0, Eigen::Vector3f::Zero()));
  octree.samples().back().position.z() = 0.0f;
  octree.samples().push_back(planeSample(1, 1, Eigen::Vector3f::Zero()));
  octree.samples().back().position.z() = 1.0f;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) {
      const float x = (i + 0.5f) / 40.0f, y = (j + 0.5f) / 40.0f;
      octree.samples().push_back(planeSample(
          x, y, colored && x < 0.5f ? Eigen::Vector3f(1, 0, 0) : Eigen::Vector3f::Zero()));
    }
  }
  octree.sortSamples();
  octree.buildTree();
}

TEST(SurfaceFinishingTest, VertexColoursComeFromTheNearestColouredSamples) {
  odometry::SlamParameters parameters;
  parameters.meshResolution = 0.1f;
  SampleOctree octree(parameters);
  fillPlaneSamples(octree);
  const VertexAttributes red = vertexAttributes(octree, {0.25f, 0.5f, 0.3f}, 0.1f);
  EXPECT_EQ(red.color, (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_NEAR(red.normal.z(), 1.0f, 1e-5f);
  // The finest cells (1/8 m) are fine: quality 2.5 x 0.1 / 0.125, at most 1.
  EXPECT_FLOAT_EQ(red.quality, 1.0f);
  // Far from coloured samples the coarse node of the whole cube colours the
  // vertex, with the quality of that level.
  const VertexAttributes coarse = vertexAttributes(octree, {0.85f, 0.5f, 0.3f}, 0.1f);
  EXPECT_EQ(coarse.color, (std::array<std::uint8_t, 3>{255, 0, 0}));
  EXPECT_NEAR(coarse.quality, 0.25f, 1e-6f);
  // Without any coloured sample: no colour, no quality.
  SampleOctree colorless(parameters);
  fillPlaneSamples(colorless, false);
  const VertexAttributes none = vertexAttributes(colorless, {0.25f, 0.5f, 0.3f}, 0.1f);
  EXPECT_EQ(none.color, (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(none.quality, 0.0f);
  EXPECT_NEAR(none.normal.z(), 1.0f, 1e-5f);
}

TEST(SurfaceFinishingTest, SmoothingPullsANoisySurfaceOntoTheFittedPlane) {
  odometry::SlamParameters parameters;
  parameters.meshResolution = 0.1f;
  SampleOctree octree(parameters);
  fillPlaneSamples(octree);

  // A 20 x 20 grid over the plane, its heights disturbed by up to 2 cm.
  isoOctree::IsoSurfaceMesh mesh;
  std::mt19937 random(4);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  const int n = 20;
  for (int r = 0; r <= n; ++r) {
    for (int c = 0; c <= n; ++c) {
      mesh.vertices.emplace_back(0.2f + 0.03f * c, 0.2f + 0.03f * r, 0.3f + noise(random));
    }
  }
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      const std::int64_t v = r * (n + 1) + c;
      mesh.triangles.push_back({v, v + 1, v + n + 2});
      mesh.triangles.push_back({v, v + n + 2, v + n + 1});
    }
  }
  const auto rms = [&mesh] {
    double sum = 0.0;
    for (const auto &p : mesh.vertices) sum += std::pow(p.z() - 0.3, 2);
    return std::sqrt(sum / static_cast<double>(mesh.vertices.size()));
  };
  const double before = rms();
  const auto triangles = mesh.triangles;
  MeshSmoother smoother;
  smoother.smoothMesh(octree, mesh);
  EXPECT_LT(rms(), 0.3 * before);
  EXPECT_EQ(mesh.triangles, triangles);
  // The grid keeps its extent: smoothing moves vertices by a fraction of an
  // edge, mostly across the surface.
  EXPECT_NEAR(mesh.vertices[n + 2].x(), 0.23f, 0.01f);
}

}  // namespace
}  // namespace reconstruction
