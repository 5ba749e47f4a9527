#include "reconstruction/sync_reconstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reconstruction/reconstruction_test_helpers.h"
#include "testing/temporary_directory.h"

namespace reconstruction {
namespace {

using testing_helpers::KeyFrameMaker;

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k];
}

class RoomReconstructionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene = testing_helpers::roomWithBoxes();
    const KeyFrameMaker maker(scene, 320, 240);
    const std::vector<Eigen::Matrix4d> poses = testing_helpers::roomTour(12);
    keyFrames = new std::vector<orvandel::mapping::KeyFrame>();
    for (std::size_t i = 0; i < poses.size(); ++i) {
      keyFrames->push_back(maker.make(static_cast<std::int64_t>(i + 1), poses[i], {}));
    }
  }
  static void TearDownTestSuite() {
    delete keyFrames;
    keyFrames = nullptr;
    scene.reset();
  }

  static std::shared_ptr<testing_support::Scene> scene;
  static std::vector<orvandel::mapping::KeyFrame> *keyFrames;
};

std::shared_ptr<testing_support::Scene> RoomReconstructionTest::scene;
std::vector<orvandel::mapping::KeyFrame> *RoomReconstructionTest::keyFrames = nullptr;

// The vertices that faces use.
std::vector<std::size_t> usedVertices(const Mesh &mesh) {
  std::vector<bool> used(mesh.positions.size(), false);
  for (const auto &t : mesh.faceVertices) {
    for (const std::uint32_t v : t) used[v] = true;
  }
  std::vector<std::size_t> result;
  for (std::size_t v = 0; v < used.size(); ++v) {
    if (used[v]) result.push_back(v);
  }
  return result;
}

// The share of faces whose normal points towards a point of the map.
double shareFacing(const Mesh &mesh, const Eigen::Vector3f &point) {
  const Eigen::Vector3f local = (point.cast<double>() - mesh.origin).cast<float>();
  std::size_t towards = 0;
  for (std::size_t f = 0; f < mesh.faceVertices.size(); ++f) {
    const auto &t = mesh.faceVertices[f];
    const Eigen::Vector3f centroid =
        (mesh.positions[t[0]] + mesh.positions[t[1]] + mesh.positions[t[2]]) / 3.0f;
    if (mesh.normals[mesh.faceNormals[f][0]].dot(local - centroid) > 0.0f) ++towards;
  }
  return static_cast<double>(towards) / static_cast<double>(mesh.faceVertices.size());
}

TEST_F(RoomReconstructionTest, MeshLiesOnTheSurfacesFacesTheCamerasAndHasTheirColours) {
  // Faces whose normals disagree with the fitted surface (score 0) are left
  // out: the sheet that closes the distance field's negative band behind
  // every surface.
  odometry::SlamParameters parameters;
  parameters.meshMinFaceWeight = 0.0f;
  auto builder = SyncReconstruction::create(parameters);
  Mesh mesh;
  builder->buildMesh(*keyFrames, mesh);
  ASSERT_GT(mesh.faceVertices.size(), 10000u);
  ASSERT_EQ(mesh.colors.size(), mesh.positions.size());
  EXPECT_EQ(mesh.faceNormals.size(), mesh.faceVertices.size());
  EXPECT_EQ(mesh.faceScores.size(), mesh.faceVertices.size());
  EXPECT_TRUE(mesh.textures.empty());

  std::vector<double> distances, colorErrors;
  std::vector<int> verticesOnPlane(scene->planes().size(), 0);
  for (const std::size_t v : usedVertices(mesh)) {
    const auto truth = testing_helpers::nearestSurface(*scene, mesh.mapPosition(v));
    distances.push_back(truth.distance);
    if (truth.distance < 0.05) ++verticesOnPlane[truth.plane];
    if (truth.distance < 0.05) {
      colorErrors.push_back((mesh.colors.getRgbFloat(v) - truth.color).cwiseAbs().mean());
    }
  }
  // The finest cells are 0.05 to 0.1 m across.
  std::cout << "distance to the surfaces: median " << quantile(distances, 0.5) << " m, 95% "
            << quantile(distances, 0.95) << " m; colour error median " << quantile(colorErrors, 0.5)
            << ", 90% " << quantile(colorErrors, 0.9) << "\n";
  EXPECT_LT(quantile(distances, 0.5), 0.02);
  EXPECT_LT(quantile(distances, 0.95), 0.1);
  EXPECT_LT(quantile(colorErrors, 0.5), 0.02);
  EXPECT_LT(quantile(colorErrors, 0.9), 0.05);
  // Floor, walls and both boxes' tops are there.
  for (const int plane : {0, 2, 3, 4, 5, 6, 11}) EXPECT_GT(verticesOnPlane[plane], 30) << plane;

  // Every surface of the room and of the boxes faces the middle of the room,
  // where the cameras are.
  const double share = shareFacing(mesh, Eigen::Vector3f(0.0f, 0.0f, 1.4f));
  std::cout << "faces towards the cameras: " << share << "\n";
  EXPECT_GT(share, 0.97);
}

TEST_F(RoomReconstructionTest, FacesTurnedAwayFromTheCamerasScoreZero) {
  // Under the default threshold every face is kept; the faces of the sheet
  // behind the surfaces are the ones with score 0.
  const odometry::SlamParameters parameters;
  auto builder = SyncReconstruction::create(parameters);
  Mesh mesh;
  builder->buildMesh(*keyFrames, mesh);
  const Eigen::Vector3f middle = (Eigen::Vector3d(0.0, 0.0, 1.4) - mesh.origin).cast<float>();
  std::size_t away = 0, awayScored = 0;
  for (std::size_t f = 0; f < mesh.faceVertices.size(); ++f) {
    const auto &t = mesh.faceVertices[f];
    const Eigen::Vector3f centroid =
        (mesh.positions[t[0]] + mesh.positions[t[1]] + mesh.positions[t[2]]) / 3.0f;
    if (mesh.normals[mesh.faceNormals[f][0]].dot(middle - centroid) > 0.0f) continue;
    ++away;
    if (mesh.faceScores[f] > 0.0f) ++awayScored;
  }
  std::cout << away << " faces turned away, " << awayScored << " of them scored\n";
  EXPECT_GT(away, mesh.faceVertices.size() / 4);
  EXPECT_LT(awayScored, away / 20);
}

// The edges of a mesh: how many faces each joins, and the holes (connected
// runs of edges with one face).
struct EdgeCounts {
  std::size_t edges = 0, boundaryEdges = 0, overusedEdges = 0, holes = 0;
};

EdgeCounts edgeCounts(const Mesh &mesh) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> use;
  for (const auto &t : mesh.faceVertices) {
    for (int k = 0; k < 3; ++k) ++use[std::minmax(t[k], t[(k + 1) % 3])];
  }
  EdgeCounts counts;
  std::vector<std::uint32_t> parent(mesh.positions.size());
  std::iota(parent.begin(), parent.end(), 0u);
  const std::function<std::uint32_t(std::uint32_t)> root = [&](std::uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  std::set<std::uint32_t> onBoundary;
  for (const auto &[edge, faces] : use) {
    ++counts.edges;
    if (faces > 2) ++counts.overusedEdges;
    if (faces != 1) continue;
    ++counts.boundaryEdges;
    onBoundary.insert(edge.first);
    onBoundary.insert(edge.second);
    parent[root(edge.first)] = root(edge.second);
  }
  std::set<std::uint32_t> loops;
  for (const std::uint32_t v : onBoundary) loops.insert(root(v));
  counts.holes = loops.size();
  return counts;
}

// The room's mesh with every face kept (the default) and with the faces
// turned away from the fitted surface left out: no edge ever joins more than
// two faces.
TEST_F(RoomReconstructionTest, NoEdgeJoinsMoreThanTwoFaces) {
  for (const float threshold : {-1.0f, 0.0f}) {
    odometry::SlamParameters parameters;
    parameters.meshMinFaceWeight = threshold;
    Mesh mesh;
    SyncReconstruction::create(parameters)->buildMesh(*keyFrames, mesh);
    ASSERT_GT(mesh.faceVertices.size(), 10000u);
    const EdgeCounts counts = edgeCounts(mesh);
    const double share = shareFacing(mesh, Eigen::Vector3f(0.0f, 0.0f, 1.4f));
    std::cout << "room, meshMinFaceWeight " << threshold << ": " << mesh.positions.size()
              << " vertices (" << usedVertices(mesh).size() << " in faces), "
              << mesh.faceVertices.size() << " faces, " << counts.edges << " edges, "
              << counts.boundaryEdges << " on " << counts.holes << " holes, "
              << counts.overusedEdges << " in more than two faces; " << share
              << " of the faces towards the cameras\n";
    EXPECT_EQ(counts.overusedEdges, 0u);
    for (const auto &p : mesh.positions) ASSERT_TRUE(p.allFinite());
  }
}

// What a viewer reads back from an OBJ file: positions, texture coordinates
// and each face's position and texture indices (0-based).
struct ObjContent {
  std::vector<Eigen::Vector3f> positions;
  std::vector<Eigen::Vector2f> texCoords;
  std::vector<std::array<int, 3>> facePositions, faceTexCoords;
  std::vector<std::string> materials;
};

ObjContent readObj(const std::string &path) {
  ObjContent obj;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "v") {
      Eigen::Vector3f p;
      fields >> p.x() >> p.y() >> p.z();
      obj.positions.push_back(p);
    } else if (kind == "vt") {
      Eigen::Vector2f t;
      fields >> t.x() >> t.y();
      obj.texCoords.push_back(t);
    } else if (kind == "usemtl") {
      std::string name;
      fields >> name;
      obj.materials.push_back(name);
    } else if (kind == "f") {
      std::array<int, 3> p{}, t{};
      for (int k = 0; k < 3; ++k) {
        std::string corner;
        fields >> corner;
        char slash;
        std::istringstream(corner) >> p[k] >> slash >> t[k];
        --p[k];
        --t[k];
      }
      obj.facePositions.push_back(p);
      obj.faceTexCoords.push_back(t);
    }
  }
  return obj;
}

// Writes the mesh as OBJ with its PNG atlas, reads both back as a viewer
// would and, per face, compares the atlas at the face's middle (in texture
// coordinates) with the scene's colour at the face's middle (in space).
std::vector<double> savedAtlasErrors(const Mesh &mesh, const testing_support::Scene &scene) {
  testing_support::TemporaryDirectory directory;
  mesh.saveObj(directory.file("mesh.obj"));
  const ObjContent obj = readObj(directory.file("mesh.obj"));
  const cv::Mat atlas = cv::imread(directory.file("mesh_1.png"), cv::IMREAD_COLOR);
  EXPECT_FALSE(atlas.empty());
  EXPECT_EQ(obj.facePositions.size(), mesh.faceVertices.size());
  EXPECT_EQ(obj.materials, (std::vector<std::string>{"texture0", "texture1"}));
  std::vector<double> errors;
  if (atlas.empty()) return errors;
  for (std::size_t f = 0; f < obj.facePositions.size(); ++f) {
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
    Eigen::Vector2f uv = Eigen::Vector2f::Zero();
    for (int k = 0; k < 3; ++k) {
      centroid += obj.positions.at(obj.facePositions[f][k]) / 3.0f;
      uv += obj.texCoords.at(obj.faceTexCoords[f][k]) / 3.0f;
    }
    const auto truth = testing_helpers::nearestSurface(scene, centroid.cast<double>());
    cv::Mat pixel;
    cv::getRectSubPix(atlas, cv::Size(1, 1),
                      cv::Point2f(uv.x() * atlas.cols, (1.0f - uv.y()) * atlas.rows), pixel);
    const cv::Vec3b bgr = pixel.at<cv::Vec3b>(0, 0);
    const Eigen::Vector3f rgb(bgr[2] / 255.0f, bgr[1] / 255.0f, bgr[0] / 255.0f);
    errors.push_back((rgb - truth.color).cwiseAbs().mean());
  }
  return errors;
}

TEST_F(RoomReconstructionTest, TexturedRoomReproducesTheRenderedColours) {
  odometry::SlamParameters parameters;
  parameters.meshTexturing = true;
  parameters.maxTextureSize = 2048;
  auto builder = SyncReconstruction::create(parameters);
  Mesh mesh;
  builder->buildMesh(*keyFrames, mesh);
  ASSERT_GT(mesh.faceVertices.size(), 10000u);
  // Faces turned away from the cameras have no view and are left out.
  EXPECT_GT(shareFacing(mesh, Eigen::Vector3f(0.0f, 0.0f, 1.4f)), 0.97);
  const std::vector<double> errors = savedAtlasErrors(mesh, *scene);
  std::cout << "room atlas colour error: median " << quantile(errors, 0.5) << ", 90% "
            << quantile(errors, 0.9) << "\n";
  EXPECT_LT(quantile(errors, 0.5), 0.03);
  EXPECT_LT(quantile(errors, 0.9), 0.08);
}

// A textured wall 3 m in front of cameras that look at it from a few places.
std::shared_ptr<testing_support::Scene> wallScene() {
  auto scene = std::make_shared<testing_support::Scene>();
  scene->addPlane(testing_support::makeTexturedRectangle(
      11, Eigen::Vector3d(-2.5, -2.0, 3.0), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 5.0,
      4.0, testing_support::TextureScale{100.0, 0.1, true}));
  return scene;
}

std::vector<Eigen::Matrix4d> wallViews() {
  std::vector<Eigen::Matrix4d> poses;
  for (const Eigen::Vector3d &position :
       {Eigen::Vector3d(-0.4, -0.3, 0.0), Eigen::Vector3d(0.4, -0.3, 0.2),
        Eigen::Vector3d(0.4, 0.3, 0.0), Eigen::Vector3d(-0.4, 0.3, -0.2)}) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 3) = position;
    // Turned a little towards the wall's middle.
    const Eigen::Vector3d forward = (Eigen::Vector3d(0, 0, 3) - position).normalized();
    pose.topLeftCorner<3, 3>() =
        Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), forward).toRotationMatrix();
    poses.push_back(pose);
  }
  return poses;
}

TEST(TexturedReconstructionTest, AtlasReproducesTheRenderedColours) {
  const auto scene = wallScene();
  const KeyFrameMaker maker(scene, 320, 240);
  // The point clouds come from the colour camera itself, or from a primary
  // camera 6 cm beside it.
  Eigen::Matrix4d beside = Eigen::Matrix4d::Identity();
  beside(0, 3) = -0.06;
  for (const Eigen::Matrix4d &colorFromPrimary : {Eigen::Matrix4d::Identity().eval(), beside}) {
    KeyFrameMaker::Options options;
    options.colorFromPrimary = colorFromPrimary;
    std::vector<orvandel::mapping::KeyFrame> keyFrames;
    const auto poses = wallViews();
    for (std::size_t i = 0; i < poses.size(); ++i) {
      keyFrames.push_back(maker.make(static_cast<std::int64_t>(i + 1), poses[i], options));
    }
    odometry::SlamParameters parameters;
    parameters.meshTexturing = true;
    parameters.maxTextureSize = 2048;
    auto builder = SyncReconstruction::create(parameters);
    Mesh mesh;
    builder->buildMesh(keyFrames, mesh);
    ASSERT_EQ(mesh.textures.size(), 2u);
    EXPECT_TRUE(mesh.textures[0].empty());
    ASSERT_GT(mesh.faceVertices.size(), 2000u);

    const std::vector<double> errors = savedAtlasErrors(mesh, *scene);
    std::cout << "atlas colour error: median " << quantile(errors, 0.5) << ", 90% "
              << quantile(errors, 0.9) << "\n";
    EXPECT_LT(quantile(errors, 0.5), 0.03);
    EXPECT_LT(quantile(errors, 0.9), 0.08);
  }
}

// Two small views of the wall.
std::vector<orvandel::mapping::KeyFrame> smallWallKeyFrames(
    const KeyFrameMaker::Options &options = {}) {
  const KeyFrameMaker maker(wallScene(), 160, 120);
  std::vector<orvandel::mapping::KeyFrame> keyFrames;
  const auto poses = wallViews();
  for (int i = 0; i < 2; ++i) keyFrames.push_back(maker.make(i + 1, poses[i], options));
  return keyFrames;
}

TEST(SyncReconstructionTest, IncompleteKeyFramesAreSkipped) {
  const odometry::SlamParameters parameters;
  auto builder = SyncReconstruction::create(parameters);
  const auto keyFrames = smallWallKeyFrames();
  Mesh reference;
  builder->buildMesh(keyFrames, reference);
  ASSERT_GT(reference.faceVertices.size(), 500u);

  // Without a frame set, without a primary frame, without a point cloud.
  std::vector<orvandel::mapping::KeyFrame> mixed = keyFrames;
  orvandel::mapping::KeyFrame noFrameSet = keyFrames[0];
  noFrameSet.id = 10;
  noFrameSet.frameSet.reset();
  orvandel::mapping::KeyFrame noPrimary = keyFrames[0];
  noPrimary.id = 11;
  noPrimary.frameSet = std::make_shared<testing_helpers::RenderedFrameSet>();
  orvandel::mapping::KeyFrame noCloud = keyFrames[0];
  noCloud.id = 12;
  noCloud.pointCloud.reset();
  mixed.insert(mixed.end(), {noFrameSet, noPrimary, noCloud});
  Mesh mesh;
  builder->buildMesh(mixed, mesh);
  EXPECT_EQ(mesh.positions, reference.positions);
  EXPECT_EQ(mesh.faceVertices, reference.faceVertices);

  // An empty list empties the mesh.
  builder->buildMesh({}, mesh);
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.faceVertices.empty());
}

// Key frames whose clouds carry normals (towards their camera) and colours.
std::vector<orvandel::mapping::KeyFrame> withNormals(std::vector<orvandel::mapping::KeyFrame> in) {
  for (auto &keyFrame : in) {
    auto cloud = std::make_shared<testing_helpers::VectorPointCloud>(
        dynamic_cast<const testing_helpers::VectorPointCloud &>(*keyFrame.pointCloud));
    for (const orvandel::Vector3f &p : cloud->positions) {
      const Eigen::Vector3f towards = -Eigen::Vector3f(p.x, p.y, p.z).normalized();
      cloud->normals.push_back({towards.x(), towards.y(), towards.z()});
    }
    keyFrame.pointCloud = cloud;
  }
  return in;
}

bool allFinite(const std::vector<Eigen::Vector3f> &points) {
  return std::all_of(points.begin(), points.end(),
                     [](const Eigen::Vector3f &p) { return p.allFinite(); });
}

// A point whose position or normal is not a finite number never becomes a
// sample: the mesh is the one built without those points.
TEST(SyncReconstructionTest, NonFinitePointsAndNormalsAreLeftOut) {
  const odometry::SlamParameters parameters;
  const auto keyFrames = withNormals(smallWallKeyFrames());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const orvandel::Vector3f bad[] = {{nan, 0.0f, 0.0f}, {0.0f, inf, 0.0f}, {0.0f, 0.0f, -inf}};

  auto spoiled = keyFrames;
  auto cloud = std::make_shared<testing_helpers::VectorPointCloud>(
      dynamic_cast<const testing_helpers::VectorPointCloud &>(*keyFrames[0].pointCloud));
  auto reduced = std::make_shared<testing_helpers::VectorPointCloud>(*cloud);
  // Three normals and three positions spoiled, spread over the wall.
  std::vector<std::size_t> spoilt;
  for (std::size_t k = 0; k < 6; ++k) spoilt.push_back((2 * k + 1) * cloud->size() / 13);
  for (std::size_t k = 0; k < 6; ++k) {
    (k < 3 ? cloud->normals : cloud->positions)[spoilt[k]] = bad[k % 3];
  }
  for (auto k = spoilt.rbegin(); k != spoilt.rend(); ++k) {
    reduced->positions.erase(reduced->positions.begin() + static_cast<long>(*k));
    reduced->normals.erase(reduced->normals.begin() + static_cast<long>(*k));
    reduced->colors.erase(reduced->colors.begin() + static_cast<long>(*k));
  }
  spoiled[0].pointCloud = cloud;
  auto expected = keyFrames;
  expected[0].pointCloud = reduced;

  Mesh mesh, reference;
  SyncReconstruction::create(parameters)->buildMesh(spoiled, mesh);
  SyncReconstruction::create(parameters)->buildMesh(expected, reference);
  ASSERT_GT(reference.faceVertices.size(), 500u);
  EXPECT_TRUE(allFinite(mesh.positions));
  EXPECT_TRUE(allFinite(mesh.normals));
  EXPECT_EQ(mesh.positions, reference.positions);
  EXPECT_EQ(mesh.faceVertices, reference.faceVertices);
}

// The key frames moved by `offset` in the map frame.
std::vector<orvandel::mapping::KeyFrame> moved(std::vector<orvandel::mapping::KeyFrame> keyFrames,
                                               const Eigen::Vector3d &offset) {
  for (auto &keyFrame : keyFrames) {
    auto frameSet = std::make_shared<testing_helpers::RenderedFrameSet>(
        dynamic_cast<const testing_helpers::RenderedFrameSet &>(*keyFrame.frameSet));
    for (auto *frame : {&frameSet->primaryFrame, &frameSet->rgbFrame, &frameSet->depthFrame}) {
      if (!*frame) continue;
      *frame = std::make_shared<orvandel::mapping::Frame>(**frame);
      orvandel::Vector3d &p = (*frame)->cameraPose.pose.position;
      p = {p.x + offset.x(), p.y + offset.y(), p.z + offset.z()};
    }
    keyFrame.frameSet = frameSet;
  }
  return keyFrames;
}

// Twice the area of every face, from positions relative to the origin.
std::vector<double> faceSizes(const Mesh &mesh) {
  std::vector<double> sizes;
  for (const auto &t : mesh.faceVertices) {
    const Eigen::Vector3d a = mesh.positions[t[0]].cast<double>();
    const Eigen::Vector3d b = mesh.positions[t[1]].cast<double>();
    const Eigen::Vector3d c = mesh.positions[t[2]].cast<double>();
    sizes.push_back((b - a).cross(c - a).norm());
  }
  return sizes;
}

// Single-precision samples and cells, on a lattice of 2^20 steps across the
// sample cube, lost surface some 30 m from the map's origin and all of it far
// away (5e6 m: floats 0.5 m apart). Built around a local origin (whole
// metres) the mesh is the same wherever the key frames are.
TEST(SyncReconstructionTest, MeshFarFromTheMapOriginIsTheSameSurface) {
  const odometry::SlamParameters parameters;
  const auto keyFrames = smallWallKeyFrames();
  for (const Eigen::Vector3d &offset :
       {Eigen::Vector3d(32.0, 9.6, 0.0), Eigen::Vector3d(256.3, 76.9, -3.1),
        Eigen::Vector3d(4999999.0, -1000001.0, 12.0),
        Eigen::Vector3d(5.0e6 + 0.37, -1.0e6 - 0.21, 123.456)}) {
    SCOPED_TRACE(offset.transpose());
    // The same key frames near the map's origin, placed alike within a
    // metre (the wall is axis-aligned, and its mesh depends on where it
    // cuts the cells).
    const Eigen::Vector3d near = offset - offset.array().round().matrix();
    Mesh reference, far;
    SyncReconstruction::create(parameters)->buildMesh(moved(keyFrames, near), reference);
    SyncReconstruction::create(parameters)->buildMesh(moved(keyFrames, offset), far);
    ASSERT_GT(reference.faceVertices.size(), 500u);
    EXPECT_EQ((far.origin - reference.origin - (offset - near)).norm(), 0.0);
    ASSERT_EQ(far.faceVertices, reference.faceVertices);
    ASSERT_EQ(far.positions.size(), reference.positions.size());
    double error = 0.0;
    for (std::size_t v = 0; v < far.positions.size(); ++v) {
      error =
          std::max(error, (far.mapPosition(v) - reference.mapPosition(v) - (offset - near)).norm());
    }
    EXPECT_LT(error, 1e-4);
    const std::vector<double> sizes = faceSizes(far), expected = faceSizes(reference);
    EXPECT_EQ(*std::min_element(sizes.begin(), sizes.end()),
              *std::min_element(expected.begin(), expected.end()));
    // getFace gives map coordinates, with normals from the precise positions.
    const Mesh::Face face = far.getFace(0, true);
    const Mesh::Face home = reference.getFace(0, true);
    EXPECT_NEAR(face.positions[0].x(), home.positions[0].x() + (offset - near).x(), 1.0);
    EXPECT_LT((face.normals[0] - home.normals[0]).norm(), 1e-5f);
  }
}

TEST(SyncReconstructionTest, TexturingNeedsAColourImage) {
  odometry::SlamParameters parameters;
  parameters.meshTexturing = true;
  parameters.maxTextureSize = 1024;
  auto builder = SyncReconstruction::create(parameters);
  KeyFrameMaker::Options withoutColour;
  withoutColour.withColorFrame = false;
  Mesh mesh;
  ::testing::internal::CaptureStderr();
  builder->buildMesh(smallWallKeyFrames(withoutColour), mesh);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: no color data for texturization\n");
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.textures.empty());

  // A colour image without points: no surface, but the two textures.
  auto keyFrames = smallWallKeyFrames();
  for (auto &keyFrame : keyFrames) {
    keyFrame.pointCloud = std::make_shared<testing_helpers::VectorPointCloud>();
  }
  builder->buildMesh(keyFrames, mesh);
  EXPECT_TRUE(mesh.faceVertices.empty());
  ASSERT_EQ(mesh.textures.size(), 2u);
  EXPECT_TRUE(mesh.textures[0].empty());
  EXPECT_EQ(mesh.textures[1].type(), CV_8UC3);
}

TEST(SyncReconstructionTest, RandomSamplePlacementIsReproducible) {
  odometry::SlamParameters parameters;
  parameters.meshRandomSamples = true;
  const auto keyFrames = smallWallKeyFrames();
  auto builder = SyncReconstruction::create(parameters);
  Mesh first, second, again;
  builder->buildMesh(keyFrames, first);
  builder->buildMesh(keyFrames, second);
  SyncReconstruction::create(parameters)->buildMesh(keyFrames, again);
  ASSERT_GT(first.faceVertices.size(), 500u);
  EXPECT_NE(first.positions, second.positions);
  EXPECT_EQ(first.positions, again.positions);
  EXPECT_EQ(first.faceVertices, again.faceVertices);
}

}  // namespace
}  // namespace reconstruction
