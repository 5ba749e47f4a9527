// The point-cloud and mesh wrappers of mapper outputs.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "reconstruction/mesh.h"
#include "slam/engine/mesh_wrapper.h"
#include "slam/engine/point_cloud_wrapper.h"
#include "testing/temporary_directory.h"
#include "util/point_cloud.h"

namespace slam {
namespace {

// Point i sits at (0.5i, 1, 2+i) with gray 100+i or colour (i, 20, 200+i), so point 2 is (1, 1,
// 4).
std::shared_ptr<util::PointCloud> cloud(int points, int channels, bool normals) {
  auto result = std::make_shared<util::PointCloud>();
  for (int i = 0; i < points; ++i) {
    result->points.emplace_back(0.5f * i, 1.0f, 2.0f + i);
    if (normals) result->normals.emplace_back(0.0f, 0.0f, -1.0f);
    if (channels == 1) result->colors.addGray(static_cast<std::uint8_t>(100 + i));
    if (channels == 3) {
      result->colors.addRgb(static_cast<std::uint8_t>(i), 20, static_cast<std::uint8_t>(200 + i));
    }
  }
  return result;
}

// Checks the message too, which EXPECT_THROW cannot.
void expectOutOfRange(const std::function<void()> &call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
}

TEST(PointCloudWrapperTest, ReadsTheSharedCloud) {
  const std::shared_ptr<util::PointCloud> rgb = cloud(3, 3, true);
  const PointCloudWrapper wrapper(rgb);
  EXPECT_EQ(wrapper.size(), 3u);
  EXPECT_FALSE(wrapper.empty());
  EXPECT_TRUE(wrapper.hasNormals());
  EXPECT_TRUE(wrapper.hasColors());
  EXPECT_EQ(wrapper.getPosition(2).x, 1.0f);
  EXPECT_EQ(wrapper.getPosition(2).z, 4.0f);
  EXPECT_EQ(wrapper.getNormal(1).z, -1.0f);
  EXPECT_EQ(wrapper.getRGB24(1), (std::array<std::uint8_t, 3>{1, 20, 201}));
  // Pointer equality shows the wrapper hands out the shared cloud's own array.
  EXPECT_EQ(wrapper.getPositionData(), rgb->points[0].data());
  // Index 3*2+2 is the z of point 2, which is 2+2.
  EXPECT_EQ(wrapper.getPositionData()[3 * 2 + 2], 4.0f);
  // Index 5 is the z of normal 1.
  EXPECT_EQ(wrapper.getNormalData()[5], -1.0f);
  const std::uint8_t *bytes = wrapper.getRGB24Data();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 9),
            (std::vector<std::uint8_t>{0, 20, 200, 1, 20, 201, 2, 20, 202}));
  EXPECT_EQ(wrapper.getRGB24Data(), bytes);  // made once
  // Index 3 is one past the last of three points.
  expectOutOfRange([&] { wrapper.getPosition(3); });
  expectOutOfRange([&] { wrapper.getNormal(3); });
  expectOutOfRange([&] { wrapper.getRGB24(3); });
}

TEST(PointCloudWrapperTest, GrayColoursAndMissingLists) {
  const PointCloudWrapper gray(cloud(2, 1, false));
  EXPECT_EQ(gray.getRGB24(1), (std::array<std::uint8_t, 3>{101, 101, 101}));
  EXPECT_FALSE(gray.hasNormals());
  EXPECT_EQ(gray.getNormalData(), nullptr);
  // A cloud without normals throws even at index 0.
  expectOutOfRange([&] { gray.getNormal(0); });

  const PointCloudWrapper plain(cloud(2, 0, false));
  EXPECT_FALSE(plain.hasColors());
  EXPECT_EQ(plain.getRGB24Data(), nullptr);
  // Without colours any index reads black instead of throwing.
  EXPECT_EQ(plain.getRGB24(0), (std::array<std::uint8_t, 3>{0, 0, 0}));

  const PointCloudWrapper empty(cloud(0, 0, false));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.getPositionData(), nullptr);
}

// The unit square in the z=0 plane as two faces wound counter-clockwise; with normals, the two
// normals are shared through per-face indices.
reconstruction::Mesh square(bool withNormals) {
  reconstruction::Mesh mesh;
  mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  mesh.faceVertices = {{0, 1, 2}, {0, 2, 3}};
  if (withNormals) {
    mesh.normals = {{0, 0, 1}, {0, 0.6f, 0.8f}};
    // Face 1 uses normal 0 at its first corner and normal 1 at the other two.
    mesh.faceNormals = {{0, 0, 1}, {0, 1, 1}};
  }
  return mesh;
}

TEST(MeshWrapperTest, CountsDataAndFaces) {
  const MeshWrapper withNormals(std::make_shared<reconstruction::Mesh>(square(true)));
  EXPECT_FALSE(withNormals.empty());
  EXPECT_TRUE(withNormals.hasNormals());
  EXPECT_EQ(withNormals.vertexCount(), 4u);
  EXPECT_EQ(withNormals.normalCount(), 2u);
  EXPECT_EQ(withNormals.faceCount(), 2u);
  EXPECT_EQ(withNormals.getPositionData()[3 * 2 + 1], 1.0f);
  // Flat index 5 is the third corner of face 1, vertex 3.
  EXPECT_EQ(withNormals.getFaceVertices()[5], 3u);
  // Flat index 3+1 is the second corner of face 1, which points at normal 1.
  EXPECT_EQ(withNormals.getFaceNormals()[3 + 1], 1u);
  // Index 4 is the y of normal 1.
  EXPECT_EQ(withNormals.getNormalData()[4], 0.6f);
  const orvandel::mapping::Mesh::Face face = withNormals.getFace(1);
  EXPECT_EQ(face.positions[2].y, 1.0f);
  EXPECT_EQ(face.normals[0].z, 1.0f);
  // Corner 1 of face 1 takes normal 1, so its y is 0.6.
  EXPECT_EQ(face.normals[1].y, 0.6f);
  // Index 2 is one past the last of two faces.
  EXPECT_THROW(withNormals.getFace(2), std::out_of_range);

  // Without normals every corner gets the face normal.
  const MeshWrapper plain(std::make_shared<reconstruction::Mesh>(square(false)));
  EXPECT_FALSE(plain.hasNormals());
  EXPECT_EQ(plain.normalCount(), 0u);
  EXPECT_EQ(plain.getNormalData(), nullptr);
  EXPECT_EQ(plain.getFaceNormals(), nullptr);
  // Face 0's edges (1,0,0) and (1,1,0) cross to (0,0,1), already of unit length.
  for (const orvandel::Vector3f &n : plain.getFace(0).normals) {
    EXPECT_EQ(n.x, 0.0f);
    EXPECT_EQ(n.y, 0.0f);
    EXPECT_EQ(n.z, 1.0f);
  }

  // A default mesh has no positions or faces, so both pointers are null.
  const MeshWrapper empty(std::make_shared<reconstruction::Mesh>());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.getPositionData(), nullptr);
  EXPECT_EQ(empty.getFaceVertices(), nullptr);
}

// A mesh kept relative to a local origin far from the map's: the host sees
// map-frame positions, and face normals keep their precision.
TEST(MeshWrapperTest, PositionsInTheMapFrame) {
  // Both shifted coordinates stay below 2^24 in magnitude, so the expected floats are exact.
  auto far = std::make_shared<reconstruction::Mesh>(square(false));
  far->origin = Eigen::Vector3d(5e6, -2e6, 10.0);
  const MeshWrapper wrapper(far);
  const float *positions = wrapper.getPositionData();
  EXPECT_EQ(wrapper.getPositionData(), positions);  // made once
  // Vertex 2 is (1,1,0), so each component is the origin plus one, or plus zero for z.
  EXPECT_EQ(positions[3 * 2 + 0], 5e6f + 1.0f);
  EXPECT_EQ(positions[3 * 2 + 1], -2e6f + 1.0f);
  EXPECT_EQ(positions[3 * 2 + 2], 10.0f);
  const orvandel::mapping::Mesh::Face face = wrapper.getFace(0);
  EXPECT_EQ(face.positions[1].x, 5e6f + 1.0f);
  // The normal comes out exactly (0,0,1) because it is taken from the small local positions, not
  // the large map-frame ones.
  EXPECT_EQ(face.normals[2].z, 1.0f);
  EXPECT_EQ(face.normals[2].x, 0.0f);
}

TEST(MeshWrapperTest, SavesObjUnlessEmpty) {
  testing_support::TemporaryDirectory folder;
  // A temporary wrapper is enough: saveObj writes during the call.
  MeshWrapper(std::make_shared<reconstruction::Mesh>()).saveObj(folder.file("empty.obj"));
  EXPECT_FALSE(std::ifstream(folder.file("empty.obj")).good());
  MeshWrapper(std::make_shared<reconstruction::Mesh>(square(false))).saveObj(folder.file("m.obj"));
  std::ifstream written(folder.file("m.obj"));
  ASSERT_TRUE(written.good());
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // A line starting with "f " shows at least one face reached the OBJ.
  EXPECT_NE(text.find("\nf "), std::string::npos);
}

}  // namespace
}  // namespace slam
