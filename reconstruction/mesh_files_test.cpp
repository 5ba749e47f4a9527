/*
 * Exercises the mesh writers through their public calls: splitObjPath, Mesh::saveObj and
 * saveTexturePng, each writing into a TemporaryDirectory and reading the files back. The OBJ tests
 * compare whole file texts, so they pin down number formatting, index layout and line order
 * exactly. The error tests block a target path with a directory or a plain file, then check which
 * failures throw, which only warn on stderr, and which stop the process. The PNG tests decode the
 * written files with LodePNG and OpenCV and compare colour type, bit depth and samples.
 */
#include "reconstruction/mesh_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "reconstruction/mesh.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace reconstruction {
namespace {

using testing_support::TemporaryDirectory;

std::string read(const std::string &path) { return util::readFile(path); }

// Traced for "out/my.scan.obj": the last "/" sits at index 3, giving directory "out/" and file
// name "my.scan.obj", whose last "." leaves the stem "my.scan". For "out/" the file name is empty,
// so the stem is empty too.
TEST(MeshFilesTest, SplitsTheObjPathIntoDirectoryAndStem) {
  struct Row {
    std::string path, directory, stem;
  };
  const std::vector<Row> rows = {
      {"mesh.obj", "", "mesh"},
      {"out/mesh.obj", "out/", "mesh"},
      {"out/my.scan.obj", "out/", "my.scan"},
      {"/abs/dir.d/mesh", "/abs/dir.d/", "mesh"},
      {"out/.obj", "out/", ""},
      {"a\\b.obj", "", "a\\b"},  // a backslash is no separator
      {"out/", "out/", ""},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(splitObjPath(row.path), std::make_pair(row.directory, row.stem)) << row.path;
  }
}

// One triangle, with the attributes the test adds.
Mesh triangle() {
  Mesh mesh;
  // The origin stays zero, so positionDigits returns six digits: 1e-7 prints as "1e-07" and
  // 123456789 rounds to "1.23457e+08".
  mesh.positions = {{0, 0, 0}, {0.5f, 1e-7f, -2.25f}, {123456789.0f, 0.1f, 1}};
  mesh.faceVertices = {{0, 1, 2}};
  return mesh;
}

const char *kVertexLines =
    "v 0 0 0\n"
    "v 0.5 1e-07 -2.25\n"
    "v 1.23457e+08 0.1 1\n";

TEST(MeshFilesTest, ObjWithoutTexturesListsVerticesThenFaces) {
  TemporaryDirectory directory;
  const std::string path = directory.file("mesh.obj");

  // Without textures no "mtllib" or "usemtl" line is written, so the file is just the v lines and
  // a single face line.
  triangle().saveObj(path);
  EXPECT_EQ(read(path), std::string(kVertexLines) + "f 1 2 3\n");

  Mesh withNormals = triangle();
  withNormals.normals = {{0, 0, 1}};
  withNormals.faceNormals = {{0, 0, 0}};
  withNormals.saveObj(path);
  // With normals but no texture coordinates a corner is written as "1//1": writeCorner adds the
  // first "/", writes no texture index, then "/" and the normal index plus one.
  EXPECT_EQ(read(path), std::string(kVertexLines) + "vn 0 0 1\nf 1//1 2//1 3//1\n");

  Mesh withTexCoords = triangle();
  withTexCoords.texCoords = {{0, 0}, {1, 0.5f}, {0.25f, 1}};
  withTexCoords.faceTexCoords = {{2, 1, 0}};
  withTexCoords.saveObj(path);
  // The face's texture indices {2, 1, 0} become 1-based "3", "2" and "1", and with no normals no
  // second "/" follows.
  EXPECT_EQ(read(path), std::string(kVertexLines) + "vt 0 0\nvt 1 0.5\nvt 0.25 1\nf 1/3 2/2 3/1\n");

  EXPECT_FALSE(util::fileExists(directory.file("mesh.mtl")));
}

TEST(MeshFilesTest, MeshAwayFromTheOriginIsWrittenInMapCoordinates) {
  TemporaryDirectory directory;
  Mesh mesh;
  // The origin is nonzero, so the digits come from the largest absolute map coordinate,
  // 5000192.125: ceil(log10) is 7, plus 4 gives 11 significant digits, enough to print 5000192.125
  // and -1000450.5 exactly.
  mesh.origin = Eigen::Vector3d(5000192.0, -1000448.0, 0.0);
  mesh.positions = {{0.0f, 0.0f, 0.0f}, {0.125f, -2.5f, 1.0f}};
  mesh.saveObj(directory.file("far.obj"));
  EXPECT_EQ(read(directory.file("far.obj")),
            "v 5000192 -1000448 0\n"
            "v 5000192.125 -1000450.5 1\n");
}

TEST(MeshFilesTest, TexturedObjNamesItsMaterialsAndWritesTheirImages) {
  TemporaryDirectory directory;
  Mesh mesh = triangle();
  mesh.normals = {{0, 0, 1}};
  mesh.faceNormals = {{0, 0, 0}};
  mesh.texCoords = {{0, 0}, {1, 0}, {0, 1}};
  mesh.faceTexCoords = {{0, 1, 2}};
  mesh.textures = {cv::Mat(), cv::Mat(2, 3, CV_8UC3, cv::Scalar(10, 20, 30))};
  mesh.faceTextureIds = {1};

  // The directory is made, with its parents.
  mesh.saveObj(directory.file("out/scans/my.scan.obj"));
  const std::string out = directory.file("out/scans/");
  // Each group gets its own "usemtl" line, including group 0 that no face uses, so "usemtl
  // texture0" comes first with no face under it.
  EXPECT_EQ(read(out + "my.scan.obj"), std::string("mtllib my.scan.mtl\n") + kVertexLines +
                                           "vn 0 0 1\n"
                                           "vt 0 0\nvt 1 0\nvt 0 1\n"
                                           "usemtl texture0\n"
                                           "usemtl texture1\n"
                                           "f 1/1/1 2/2/1 3/3/1\n");
  // Only texture 1 gets a material block, because stageMaterials skips empty images; for the same
  // reason no PNG is written for texture 0.
  EXPECT_EQ(read(out + "my.scan.mtl"),
            "newmtl texture1\n"
            "Ka 1.000 1.000 1.000\n"
            "Kd 1.000000 1.000000 1.000000\n"
            "Tr 1.000000\n"
            "illum 1\n"
            "Ns 0.000000\n"
            "map_Kd my.scan_1.png\n");
  EXPECT_FALSE(util::fileExists(out + "my.scan_0.png"));
  const cv::Mat image = cv::imread(out + "my.scan_1.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(image.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(image, mesh.textures[1], cv::NORM_INF), 0.0);
}

TEST(MeshFilesTest, PathWithoutDirectoryWritesIntoTheWorkingDirectory) {
  TemporaryDirectory directory;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  // The path has no directory part, so saveObj neither tests nor creates one and writes relative
  // to the working directory. The previous directory is restored before any check that could end
  // the test early.
  ASSERT_EQ(chdir(directory.path().c_str()), 0);
  Mesh mesh = triangle();
  mesh.textures = {cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))};
  mesh.faceTextureIds = {0};
  mesh.saveObj("mesh.obj");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(util::fileExists(directory.file("mesh.obj")));
  EXPECT_TRUE(util::fileExists(directory.file("mesh.mtl")));
  EXPECT_TRUE(util::fileExists(directory.file("mesh_0.png")));
}

TEST(MeshFilesTest, DirectoryThatCannotBeMadeThrowsWithItsName) {
  TemporaryDirectory directory;
  // A plain file sits where a parent directory must go, so createDirectories fails. The message
  // names the directory part with its trailing slash.
  std::ofstream(directory.file("plain.txt")) << "not a directory";
  const std::string path = directory.file("plain.txt/sub/mesh.obj");
  try {
    triangle().saveObj(path);
    FAIL() << "no exception";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(std::string(error.what()),
              "Could not create directory: " + directory.file("plain.txt/sub/"));
  }
}

TEST(MeshFilesTest, FileThatCannotBeOpenedIsReportedNotPassedOver) {
  TemporaryDirectory directory;
  // A directory where the OBJ file should go.
  ASSERT_EQ(mkdir(directory.file("taken.obj").c_str(), 0777), 0);
  ::testing::internal::CaptureStderr();
  // With failuresThrow false, a directory in the OBJ's place makes staging fail, which only warns.
  // The warning's exact text, prefix included, is compared.
  EXPECT_NO_THROW(triangle().saveObj(directory.file("taken.obj")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Could not write mesh file " + directory.file("taken.obj") + "\n");

  // The same for the material file; the OBJ is still written.
  ASSERT_EQ(mkdir(directory.file("mesh.mtl").c_str(), 0777), 0);
  Mesh mesh = triangle();
  mesh.textures = {cv::Mat(1, 1, CV_8UC1, cv::Scalar(7))};
  mesh.faceTextureIds = {0};
  ::testing::internal::CaptureStderr();
  // The MTL failure only warns, and the OBJ is still staged and committed, starting with its
  // "mtllib" line.
  mesh.saveObj(directory.file("mesh.obj"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Could not write mesh file " + directory.file("mesh.mtl") + "\n");
  EXPECT_THAT(read(directory.file("mesh.obj")),
              ::testing::StartsWith("mtllib mesh.mtl\nv 0 0 0\n"));
}

TEST(MeshFilesTest, ImageThatCannotBeSavedThrowsWithItsPath) {
  TemporaryDirectory directory;
  ASSERT_EQ(mkdir(directory.file("mesh_0.png").c_str(), 0777), 0);
  Mesh mesh = triangle();
  mesh.textures = {cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4))};
  mesh.faceTextureIds = {0};
  try {
    // Unlike OBJ and MTL failures, a PNG that cannot be staged always throws, whatever
    // failuresThrow says.
    mesh.saveObj(directory.file("mesh.obj"));
    FAIL() << "no exception";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(std::string(error.what()),
              "Failed to save image " + directory.file("mesh_0.png") + ".");
  }
  EXPECT_THROW(saveTexturePng(cv::Mat(2, 2, CV_8UC1), directory.file("missing/x.png")),
               std::runtime_error);
}

struct PngRow {
  const char *name;
  int type;
  LodePNGColorType colorType;
  unsigned bitDepth;
};

// Each PngRow pairs an OpenCV type with the PNG colour type and bit depth pngLayout must pick for
// it; the name labels the instantiated test.
class PngRoundTripTest : public ::testing::TestWithParam<PngRow> {};

// The file keeps the image's own colour type and bit depth, and decodes to
// the same samples in PNG order.
TEST_P(PngRoundTripTest, KeepsTypeDepthAndSamples) {
  const PngRow &row = GetParam();
  TemporaryDirectory directory;
  const std::string path = directory.file("texture.png");

  // Five columns by three rows, cut out of a wider image so that its rows do
  // not follow each other in memory.
  cv::Mat wide(3, 8, row.type);
  // randu's upper bound is exclusive, so 65536 and 256 cover the full range of the depth.
  cv::randu(wide, 0, CV_MAT_DEPTH(row.type) == CV_16U ? 65536 : 256);
  // The column range keeps the parent's row stride, so the image is not continuous and pngSamples
  // must pack the rows without gaps, either by clone or by cvtColor's output.
  const cv::Mat image = wide.colRange(1, 6);
  saveTexturePng(image, path);

  std::vector<unsigned char> png;
  ASSERT_EQ(lodepng::load_file(png, path), 0u);
  lodepng::State state;
  unsigned width = 0, height = 0;
  ASSERT_EQ(lodepng_inspect(&width, &height, &state, png.data(), png.size()), 0u);
  EXPECT_EQ(width, 5u);
  EXPECT_EQ(height, 3u);
  EXPECT_EQ(state.info_png.color.colortype, row.colorType);
  EXPECT_EQ(state.info_png.color.bitdepth, row.bitDepth);

  std::vector<unsigned char> samples;
  ASSERT_EQ(lodepng::decode(samples, width, height, path, row.colorType, row.bitDepth), 0u);
  const int channels = image.channels();
  const int bytes = static_cast<int>(image.elemSize1());
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(15 * channels * bytes));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      for (int c = 0; c < channels; ++c) {
        // PNG holds R, G, B(, A) where the image holds B, G, R(, A).
        const int source = channels >= 3 && c < 3 ? 2 - c : c;
        // Example: y = 1, x = 2, c = 0 with three 8-bit channels gives ((1 * 5 + 2) * 3 + 0) * 1 =
        // 21.
        const std::size_t at = static_cast<std::size_t>(((y * 5 + x) * channels + c) * bytes);
        if (bytes == 2) {
          const unsigned value = image.at<std::uint16_t>(y, x);
          EXPECT_EQ(samples[at], value >> 8);  // big-endian
          EXPECT_EQ(samples[at + 1], value & 0xff);
        } else {
          EXPECT_EQ(samples[at], image.ptr<std::uint8_t>(y)[x * channels + source]);
        }
      }
    }
  }
  // An independent reader agrees.
  EXPECT_EQ(cv::norm(cv::imread(path, cv::IMREAD_UNCHANGED), image, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Types, PngRoundTripTest,
                         ::testing::Values(PngRow{"Gray8", CV_8UC1, LCT_GREY, 8},
                                           PngRow{"Gray16", CV_16UC1, LCT_GREY, 16},
                                           PngRow{"Bgr", CV_8UC3, LCT_RGB, 8},
                                           PngRow{"Bgra", CV_8UC4, LCT_RGBA, 8}),
                         [](const ::testing::TestParamInfo<PngRow> &info) {
                           return std::string(info.param.name);
                         });

TEST(MeshFilesTest, SixteenBitSampleIsStoredBigEndian) {
  TemporaryDirectory directory;
  // 0x0102 must come back as the byte 0x01 followed by 0x02, which holds only because pngSamples
  // swaps each byte pair of a 16-bit image.
  saveTexturePng(cv::Mat(1, 1, CV_16UC1, cv::Scalar(0x0102)), directory.file("x.png"));
  std::vector<unsigned char> samples;
  unsigned width = 0, height = 0;
  ASSERT_EQ(lodepng::decode(samples, width, height, directory.file("x.png"), LCT_GREY, 16), 0u);
  EXPECT_THAT(samples, ::testing::ElementsAre(0x01, 0x02));
}

TEST(MeshFilesTest, GrayPixelsOfAColourImageStayColour) {
  TemporaryDirectory directory;
  // Every pixel is gray (9, 9, 9), so this holds only because stageTexturePng turns LodePNG's
  // auto_convert off.
  saveTexturePng(cv::Mat(2, 2, CV_8UC3, cv::Scalar(9, 9, 9)), directory.file("x.png"));
  std::vector<unsigned char> png;
  ASSERT_EQ(lodepng::load_file(png, directory.file("x.png")), 0u);
  lodepng::State state;
  unsigned width = 0, height = 0;
  ASSERT_EQ(lodepng_inspect(&width, &height, &state, png.data(), png.size()), 0u);
  EXPECT_EQ(state.info_png.color.colortype, LCT_RGB);
}

TEST(MeshFilesDeathTest, UnsupportedImageTypeStops) {
  TemporaryDirectory directory;
  // CV_8UC2 and CV_32FC1 are not among the four types pngLayout accepts, so util::fatal ends the
  // process with its error line.
  EXPECT_DEATH(saveTexturePng(cv::Mat(2, 2, CV_8UC2), directory.file("x.png")),
               "Orvandel ERROR: unsupported image type");
  EXPECT_DEATH(saveTexturePng(cv::Mat(2, 2, CV_32FC1), directory.file("x.png")),
               "Orvandel ERROR: unsupported image type");
}

}  // namespace
}  // namespace reconstruction
