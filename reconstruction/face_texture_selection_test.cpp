/*
 * Builds one reconstruction end to end in SetUp: a textured 4 x 3 m plane spanning x -2..2 and y
 * -1.5..1.5 at z = 2, two key frames with identity rotation 0.6 m apart along x, samples fused
 * into the octree, a mesh extracted and its vertex attributes computed. Each test then changes
 * parameters and calls select(), which makes a fresh UVMapper and selector every time, so a
 * parameter changed inside a test takes effect on the next call.
 */
#include "reconstruction/face_texture_selection.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <map>
#include <random>
#include <vector>

#include "reconstruction/reconstruction_test_helpers.h"
#include "reconstruction/sample_fusion.h"

namespace reconstruction {
namespace {

// The extracted surface of a wall 2 m in front of two key frames, with
// everything the selection reads.
class FaceTextureSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parameters feed sample appending, fusion and the vertex attributes, so this flag is set
    // before any of them.
    parameters.meshTexturing = true;
    auto scene = std::make_shared<testing_support::Scene>();
    scene->addPlane(testing_support::makeTexturedRectangle(
        3, Eigen::Vector3d(-2.0, -1.5, 2.0), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
        4.0, 3.0, testing_support::TextureScale{40.0, 0.3, true}));
    const testing_helpers::KeyFrameMaker maker(scene, 160, 120);
    for (int id = 1; id <= 2; ++id) {
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      pose(0, 3) = id == 1 ? -0.3 : 0.3;
      const orvandel::mapping::KeyFrame keyFrame = maker.make(id, pose, {});
      ColorView view;
      view.camera = maker.camera;
      view.width = 160;
      view.height = 120;
      colorViews[id] = view;
      // The key-frame pose is camera-to-world, so the selector's worldToCamera is its inverse.
      const Eigen::Matrix4f cameraToWorld = pose.cast<float>();
      worldToCamera[id] = cameraToWorld.inverse();
      // Points at the ColorView stored in the map, whose address stays fixed as later map entries
      // are added.
      appendKeyFrameSamples(id, *keyFrame.pointCloud, cameraToWorld, pose.block<3, 1>(0, 3),
                            &colorViews[id], parameters, octree.samples());
    }
    // Sorting comes first because tree nodes index ranges of the sorted samples.
    octree.sortSamples();
    octree.buildTree();
    // A fixed seed keeps fusion, and so the mesh and the counts below, repeatable.
    std::mt19937 random(0);
    std::vector<FusionPoint> scratch;
    fuseSamples(octree, parameters, random, scratch);
    isoOctree::Octree<float>::buildMesh(octree, extraction);
    for (const auto &v : extraction.vertices) {
      attributes.push_back(vertexAttributes(octree, v, parameters.meshResolution));
    }
    // Guards the ratio checks below against a mesh too small to mean anything.
    ASSERT_GT(extraction.triangles.size(), 500u);
  }

  std::vector<FaceTexture> select() {
    std::vector<FaceTexture> faceTextures;
    auto mapper = UVMapper::create();
    FaceTextureSelector selector;
    selector.selectFaceTextures({octree, extraction, attributes, worldToCamera, colorViews},
                                parameters, *mapper, faceTextures);
    return faceTextures;
  }

  // Faces whose normal points at the cameras (the wall's front).
  std::size_t frontFaces() const {
    std::size_t count = 0;
    for (const auto &t : extraction.triangles) {
      const Eigen::Vector3f n = (extraction.vertices[t[1]] - extraction.vertices[t[0]])
                                    .cross(extraction.vertices[t[2]] - extraction.vertices[t[0]]);
      // The cameras sit at z = 0 looking towards the wall at z = 2, so a face with a negative-z
      // winding normal faces them.
      if (n.z() < 0.0f) ++count;
    }
    return count;
  }

  odometry::SlamParameters parameters;
  SampleOctree octree{parameters};
  isoOctree::IsoSurfaceMesh extraction;
  std::vector<VertexAttributes> attributes;
  std::map<int, Eigen::Matrix4f> worldToCamera;
  std::map<int, ColorView> colorViews;
};

TEST_F(FaceTextureSelectionTest, BlendedWeightsSumToOneAndFacesStayInOrder) {
  const std::vector<FaceTexture> faceTextures = select();
  ASSERT_FALSE(faceTextures.empty());
  std::map<std::uint64_t, float> sums;
  std::size_t twoViews = 0;
  for (std::size_t i = 0; i < faceTextures.size(); ++i) {
    const FaceTexture &entry = faceTextures[i];
    if (i > 0) {
      EXPECT_GE(entry.face, faceTextures[i - 1].face);
    }
    sums[entry.face] += entry.candidate.weight;
    EXPECT_FALSE(entry.candidate.colorPatch);
    EXPECT_TRUE(entry.candidate.keyFrameId == 1 || entry.candidate.keyFrameId == 2);
    for (const auto &uv : entry.candidate.uv) {
      // With v = 1 - row / height, pixel row 0 maps to v = 1, and v = 0 would need row = height,
      // hence the flipped half-open ranges.
      EXPECT_TRUE(uv.x() >= 0.0f && uv.x() < 1.0f && uv.y() > 0.0f && uv.y() <= 1.0f);
    }
    // Each repeat of the previous face marks one extra view, i.e. a face textured by both key
    // frames.
    if (i > 0 && faceTextures[i - 1].face == entry.face) ++twoViews;
  }
  for (const auto &[face, sum] : sums) EXPECT_NEAR(sum, 1.0f, 1e-5f) << face;
  // Most of the front of the wall is textured; where the views' best regions
  // meet, faces blend both.
  EXPECT_GT(sums.size(), frontFaces() * 8 / 10);
  EXPECT_GT(twoViews, sums.size() / 20);
}

TEST_F(FaceTextureSelectionTest, WithoutBlendingEachFaceTakesItsBestViewAlone) {
  parameters.meshTextureBlending = false;
  const std::vector<FaceTexture> faceTextures = select();
  ASSERT_FALSE(faceTextures.empty());
  for (std::size_t i = 0; i < faceTextures.size(); ++i) {
    EXPECT_FLOAT_EQ(faceTextures[i].candidate.weight, 1.0f);
    if (i > 0) {
      // Strictly increasing faces mean exactly one entry per face.
      EXPECT_GT(faceTextures[i].face, faceTextures[i - 1].face);
    }
  }
}

TEST_F(FaceTextureSelectionTest, FacesTurnedAwayGetNoViewOrAColourPatch) {
  // Vertex normals turned around: every face looks away from its surface.
  for (VertexAttributes &a : attributes) a.normal = -a.normal;
  // Every face now fails the facing test, and with fallback off none gets an entry.
  EXPECT_TRUE(select().empty());
  parameters.meshVertexColorFallback = true;
  const std::vector<FaceTexture> patches = select();
  // One patch per triangle, in face order, with keyFrameId left at its default of 0.
  ASSERT_EQ(patches.size(), extraction.triangles.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    EXPECT_EQ(patches[i].face, i);
    EXPECT_TRUE(patches[i].candidate.colorPatch);
    EXPECT_EQ(patches[i].candidate.keyFrameId, 0);
    EXPECT_EQ(patches[i].candidate.colors[1], attributes[extraction.triangles[i][1]].color);
  }
}

}  // namespace
}  // namespace reconstruction
