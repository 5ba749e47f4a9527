#include "reconstruction/mesh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace reconstruction {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two faces over four corners of the unit square in the plane z = 0.
Mesh square() {
  Mesh mesh;
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  mesh.faceVertices = {{0, 1, 2}, {0, 2, 3}};
  return mesh;
}

// Every group as (id, face list), walking the lazy ranges.
std::vector<std::pair<int, std::vector<std::size_t>>> groups(const Mesh &mesh) {
  std::vector<std::pair<int, std::vector<std::size_t>>> result;
  for (const auto &[id, faces] : mesh.getFacesGroupedByTextureId()) {
    std::vector<std::size_t> list;
    for (const std::size_t face : faces) list.push_back(face);
    result.emplace_back(id, list);
  }
  return result;
}

using Groups = std::vector<std::pair<int, std::vector<std::size_t>>>;

TEST(MeshTest, GroupsFacesByTextureId) {
  EXPECT_TRUE(Mesh().empty());
  EXPECT_EQ(groups(Mesh()), (Groups{{0, {}}}));

  Mesh mesh = square();
  EXPECT_FALSE(mesh.empty());
  EXPECT_EQ(groups(mesh), (Groups{{0, {0, 1}}}));

  // An empty image first, then the atlas every face uses.
  mesh.textures = {cv::Mat(), cv::Mat(2, 2, CV_8UC3)};
  mesh.faceTextureIds = {1, 1};
  EXPECT_EQ(groups(mesh), (Groups{{0, {}}, {1, {0, 1}}}));

  // A face without texture (-1) or with an id past the images is in no group.
  mesh.positions.push_back({2, 2, 0});
  mesh.faceVertices.push_back({1, 4, 2});
  mesh.faceVertices.push_back({2, 4, 3});
  mesh.faceTextureIds = {-1, 0, 1, 2};
  EXPECT_EQ(groups(mesh), (Groups{{0, {1}}, {1, {2}}}));
}

TEST(MeshTest, FaceGathersItsAttributes) {
  Mesh mesh = square();
  mesh.normals = {{0, 0, 1}, {0, 0, -1}};
  mesh.faceNormals = {{0, 0, 0}, {1, 1, 0}};
  mesh.colors.addRgb(255, 255, 255);
  mesh.colors.addRgb(0, 51, 255);
  mesh.faceColors = {{0, 1, 0}, {1, 1, 1}};
  mesh.texCoords = {{0.25f, 0.75f}};
  mesh.faceTexCoords = {{0, 0, 0}, {0, 0, 0}};
  mesh.faceScores = {0.5f, 0.25f};
  mesh.faceTextureIds = {3, 4};

  const Mesh::Face face = mesh.getFace(1, false);
  EXPECT_EQ(face.positions[1], Eigen::Vector3f(1, 1, 0));
  EXPECT_EQ(face.normals[2], Eigen::Vector3f(0, 0, 1));
  EXPECT_EQ(face.normals[0], Eigen::Vector3f(0, 0, -1));
  EXPECT_EQ(face.colors[0], Eigen::Vector3f(0, 0.2f, 1));
  EXPECT_EQ(face.texCoords[2], Eigen::Vector2f(0.25f, 0.75f));
  EXPECT_EQ(face.score, 0.25f);
  EXPECT_EQ(face.textureId, 4);

  // Flat normals: the unit face normal on all three corners.
  const Mesh::Face flat = mesh.getFace(1, true);
  for (const auto &n : flat.normals) EXPECT_EQ(n, Eigen::Vector3f(0, 0, 1));
}

TEST(MeshTest, MissingAttributesReadAsDefaults) {
  const Mesh mesh = square();
  // No normals: zero normals even when flat ones are asked for.
  const Mesh::Face face = mesh.getFace(0, true);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(face.normals[k], Eigen::Vector3f::Zero());
    EXPECT_EQ(face.colors[k], Eigen::Vector3f::Zero());
    EXPECT_EQ(face.texCoords[k], Eigen::Vector2f::Zero());
  }
  EXPECT_EQ(face.score, 1.0f);
  EXPECT_EQ(face.textureId, -1);

  // A degenerate face of a mesh with normals gets zero flat normals.
  Mesh line = square();
  line.positions[2] = {2, 0, 0};
  line.normals = {{0, 0, 1}};
  line.faceNormals = {{0, 0, 0}, {0, 0, 0}};
  for (const auto &n : line.getFace(0, true).normals) EXPECT_EQ(n, Eigen::Vector3f::Zero());
}

TEST(MeshTest, IndicesPastTheEndThrow) {
  Mesh mesh = square();
  EXPECT_THROW(mesh.getFace(2, false), std::out_of_range);
  mesh.normals = {{0, 0, 1}};
  mesh.faceNormals = {{0, 0, 0}, {0, 1, 0}};
  EXPECT_NO_THROW(mesh.getFace(0, false));
  EXPECT_THROW(mesh.getFace(1, false), std::out_of_range);
  // A per-face list shorter than the faces.
  mesh.faceNormals = {{0, 0, 0}};
  EXPECT_THROW(mesh.getFace(1, false), std::out_of_range);
}

TEST(MeshTest, ClearEmptiesEveryListAndKeepsItsStorage) {
  Mesh mesh = square();
  mesh.normals = {{0, 0, 1}};
  mesh.faceNormals = {{0, 0, 0}, {0, 0, 0}};
  mesh.colors.addRgb(1, 2, 3);
  mesh.faceColors = {{0, 0, 0}, {0, 0, 0}};
  mesh.texCoords = {{0, 0}};
  mesh.faceTexCoords = {{0, 0, 0}, {0, 0, 0}};
  mesh.faceScores = {1, 1};
  mesh.faceTextureIds = {0, 0};
  mesh.textures = {cv::Mat(4, 4, CV_8UC1)};
  const std::size_t capacity = mesh.faceVertices.capacity();

  mesh.clear();
  EXPECT_TRUE(mesh.empty());
  EXPECT_THAT(mesh.normals, IsEmpty());
  EXPECT_THAT(mesh.texCoords, IsEmpty());
  EXPECT_TRUE(mesh.colors.empty());
  EXPECT_EQ(mesh.colors.channels, 0);
  EXPECT_THAT(mesh.faceNormals, IsEmpty());
  EXPECT_THAT(mesh.faceColors, IsEmpty());
  EXPECT_THAT(mesh.faceTexCoords, IsEmpty());
  EXPECT_THAT(mesh.faceScores, IsEmpty());
  EXPECT_THAT(mesh.faceTextureIds, IsEmpty());
  EXPECT_THAT(mesh.textures, IsEmpty());
  EXPECT_EQ(mesh.faceVertices.capacity(), capacity);

  // Refilled with fewer faces: nothing of the old content is left.
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  mesh.faceVertices.push_back({0, 1, 2});
  EXPECT_THAT(mesh.faceVertices, ElementsAre(std::array<std::uint32_t, 3>{0, 1, 2}));
  EXPECT_EQ(groups(mesh), (Groups{{0, {0}}}));
}

}  // namespace
}  // namespace reconstruction
