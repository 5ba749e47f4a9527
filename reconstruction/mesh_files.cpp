#include "reconstruction/mesh_files.h"

#include <lodepng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "reconstruction/mesh.h"
#include "util/atomic_file_write.h"
#include "util/file_utils.h"
#include "util/logging.h"

namespace reconstruction {
namespace {

struct PngLayout {
  LodePNGColorType colorType;
  unsigned bitDepth;
};

// The PNG colour type and bit depth of a texture image; fatal for any other
// type than the four a mesh may hold.
PngLayout pngLayout(const cv::Mat &image) {
  switch (image.type()) {
    case CV_8UC1:
      return {LCT_GREY, 8};
    case CV_16UC1:
      return {LCT_GREY, 16};
    case CV_8UC3:
      return {LCT_RGB, 8};
    case CV_8UC4:
      return {LCT_RGBA, 8};
    default:
      util::fatal("unsupported image type");
  }
}

// The samples in PNG order: RGB(A) instead of BGR(A), 16-bit samples
// big-endian. Rows follow each other without gaps.
std::vector<unsigned char> pngSamples(const cv::Mat &image) {
  cv::Mat converted;
  switch (image.type()) {
    case CV_8UC3:
      cv::cvtColor(image, converted, cv::COLOR_BGR2RGB);
      break;
    case CV_8UC4:
      cv::cvtColor(image, converted, cv::COLOR_BGRA2RGBA);
      break;
    default:
      converted = image.isContinuous() ? image : image.clone();
  }
  const auto *bytes = converted.ptr<unsigned char>();
  std::vector<unsigned char> samples(bytes, bytes + converted.total() * converted.elemSize());
  if (image.depth() == CV_16U) {
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
  }
  return samples;
}

void unwritable(const std::string &path, bool failuresThrow) {
  if (failuresThrow) throw std::runtime_error("Could not write mesh file " + path);
  util::warn("Could not write mesh file %s\n", path.c_str());
}

// The texture's PNG, written to its temporary file.
void stageTexturePng(util::AtomicFileWrite &save, const cv::Mat &image, const std::string &path) {
  const PngLayout layout = pngLayout(image);
  const std::vector<unsigned char> samples = pngSamples(image);

  // Without this LodePNG would pick the smallest colour type that holds the
  // pixels (an RGB image of gray pixels would become gray); the file must keep
  // the image's own type.
  lodepng::State state;
  state.encoder.auto_convert = 0;
  state.info_raw.colortype = layout.colorType;
  state.info_raw.bitdepth = layout.bitDepth;
  state.info_png.color.colortype = layout.colorType;
  state.info_png.color.bitdepth = layout.bitDepth;

  std::vector<unsigned char> png;
  const unsigned error = lodepng::encode(png, samples, static_cast<unsigned>(image.cols),
                                         static_cast<unsigned>(image.rows), state);
  const auto write = [&png](std::ostream &out) {
    return static_cast<bool>(
        out.write(reinterpret_cast<const char *>(png.data()), std::streamsize(png.size())));
  };
  if (error != 0 || save.stage(path, write) != util::FileWriteResult::kWritten) {
    throw std::runtime_error("Failed to save image " + path + ".");
  }
}

// Seven lines per non-empty texture, and each texture's PNG, written to
// their temporary files.
void stageMaterials(util::AtomicFileWrite &save, const Mesh &mesh, const std::string &directory,
                    const std::string &stem, bool failuresThrow) {
  const std::string mtlPath = directory + stem + ".mtl";
  const auto write = [&](std::ostream &mtl) {
    for (std::size_t i = 0; i < mesh.textures.size(); ++i) {
      if (mesh.textures[i].empty()) continue;
      mtl << "newmtl texture" << i << "\n"
          << "Ka 1.000 1.000 1.000\n"
          << "Kd 1.000000 1.000000 1.000000\n"
          << "Tr 1.000000\n"
          << "illum 1\n"
          << "Ns 0.000000\n"
          << "map_Kd " << stem << "_" << i << ".png\n";
    }
    return static_cast<bool>(mtl);
  };
  if (save.stage(mtlPath, write) != util::FileWriteResult::kWritten) {
    unwritable(mtlPath, failuresThrow);
  }
  for (std::size_t i = 0; i < mesh.textures.size(); ++i) {
    if (mesh.textures[i].empty()) continue;
    stageTexturePng(save, mesh.textures[i], directory + stem + "_" + std::to_string(i) + ".png");
  }
}

// One corner of a face line: position[/texture][/normal], 1-based.
void writeCorner(std::ostream &obj, const Mesh &mesh, std::size_t face, int k) {
  obj << ' ' << std::uint64_t{mesh.faceVertices[face][k]} + 1;
  const bool hasTexCoords = !mesh.faceTexCoords.empty();
  const bool hasNormals = !mesh.faceNormals.empty();
  if (!hasTexCoords && !hasNormals) return;
  obj << '/';
  if (hasTexCoords) obj << std::uint64_t{mesh.faceTexCoords.at(face)[k]} + 1;
  if (hasNormals) obj << '/' << std::uint64_t{mesh.faceNormals.at(face)[k]} + 1;
}

// Significant digits of the "v" numbers: six, printf's "%g", while that
// keeps 0.1 mm (and always for a mesh in map coordinates); more for a mesh
// built far from the map's origin.
int positionDigits(const Mesh &mesh) {
  if (mesh.origin.isZero()) return 6;
  double largest = 0.0;
  for (const auto &p : mesh.positions) {
    largest = std::max(largest, (mesh.origin + p.cast<double>()).cwiseAbs().maxCoeff());
  }
  if (!(largest >= 100.0) || !std::isfinite(largest)) return 6;
  return static_cast<int>(std::ceil(std::log10(largest))) + 4;
}

void writeObjBody(std::ostream &obj, const Mesh &mesh) {
  // Positions leave in the map frame; the digits their distance needs.
  const std::streamsize precision = obj.precision(positionDigits(mesh));
  for (const auto &p : mesh.positions) {
    const Eigen::Vector3d v = mesh.origin + p.cast<double>();
    obj << "v " << v.x() << ' ' << v.y() << ' ' << v.z() << '\n';
  }
  obj.precision(precision);
  for (const auto &n : mesh.normals) obj << "vn " << n.x() << ' ' << n.y() << ' ' << n.z() << '\n';
  for (const auto &t : mesh.texCoords) obj << "vt " << t.x() << ' ' << t.y() << '\n';

  const bool textured = !mesh.textures.empty();
  for (const auto &[group, faces] : mesh.getFacesGroupedByTextureId()) {
    if (textured) obj << "usemtl texture" << group << '\n';
    for (const std::size_t face : faces) {
      obj << 'f';
      for (int k = 0; k < 3; ++k) writeCorner(obj, mesh, face, k);
      obj << '\n';
    }
  }
}

}  // namespace

std::pair<std::string, std::string> splitObjPath(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string fileName = path.substr(directory.size());
  const std::size_t dot = fileName.rfind('.');
  const std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  return {directory, stem};
}

void saveTexturePng(const cv::Mat &image, const std::string &path) {
  util::AtomicFileWrite save;
  stageTexturePng(save, image, path);
  if (!save.commit()) throw std::runtime_error("Failed to save image " + path + ".");
}

void Mesh::saveObj(const std::string &path, bool failuresThrow) const {
  const auto [directory, stem] = splitObjPath(path);
  // An empty directory is the working directory, neither tested nor created.
  if (!directory.empty() && !util::isDirectory(directory) && !util::createDirectories(directory)) {
    throw std::runtime_error("Could not create directory: " + directory);
  }

  // Every file is written in full before any replaces an earlier mesh's, and
  // the OBJ comes last, so that every image exists before it names a face.
  util::AtomicFileWrite save;
  if (!textures.empty()) stageMaterials(save, *this, directory, stem, failuresThrow);
  const auto write = [&](std::ostream &obj) {
    if (!textures.empty()) obj << "mtllib " << stem << ".mtl\n";
    writeObjBody(obj, *this);
    return static_cast<bool>(obj);
  };
  // Without its OBJ the rest of a mesh replaces nothing.
  if (save.stage(path, write) != util::FileWriteResult::kWritten || !save.commit()) {
    unwritable(path, failuresThrow);
  }
}

}  // namespace reconstruction
