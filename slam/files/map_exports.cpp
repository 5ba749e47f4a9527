/*
 * Writes a map to disk in the format its file name picks. Text output is CSV, PLY or PCD, holding
 * either the map points (sparse) or every key frame's point cloud moved into map coordinates
 * (dense). Any other name gets a binary map, and a name ending in "._" gets a PCD file plus a
 * binary file without point clouds. Each save stages every file into one util::AtomicFileWrite and
 * commits them together, so nothing is replaced until every file has been written. The text
 * writers use DenseCloud for per-point transforms and denseColumns for headers, and each returns
 * the stream's state so staging can detect a failed write.
 */
#include "slam/files/map_exports.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "slam/files/binary_map.h"
#include "slam/map/map.h"
#include "util/atomic_file_write.h"
#include "util/logging.h"

namespace slam {
namespace {

// One key frame's cloud in map coordinates: P(p) = R p + t in double
// precision, normals rotated in single precision. A point beyond the end of
// its cloud's normal or colour column gets zeros, so clouds with and
// without a column can share one export.
class DenseCloud {
 public:
  // Keeps a reference to the key frame's cloud, so the key frame must outlive this object. It also
  // needs a non-null pointCloud, which callers ensure through hasPoints; the float rotation is
  // cast once here rather than for each normal.
  explicit DenseCloud(const KeyFrame &keyFrame)
      : cloud_(*keyFrame.pointCloud),
        rotation_(keyFrame.mapPose.rotationMatrix()),
        rotationf_(rotation_.cast<float>()),
        translation_(keyFrame.mapPose.position) {}

  std::size_t size() const { return cloud_.points.size(); }
  bool hasColors() const { return !cloud_.colors.empty(); }
  bool hasNormals() const { return !cloud_.normals.empty(); }

  Eigen::Vector3d point(std::size_t i) const {
    return rotation_ * cloud_.points[i].cast<double>() + translation_;
  }
  Eigen::Vector3f normal(std::size_t i) const {
    if (i >= cloud_.normals.size()) return Eigen::Vector3f::Zero();
    return rotationf_ * cloud_.normals[i];
  }
  std::array<int, 3> color(std::size_t i) const {
    // Value-initialised, so a point without a colour stays black.
    std::array<std::uint8_t, 3> rgb{};
    if (i < cloud_.colors.size()) cloud_.colors.getRgb(i, rgb);
    return {rgb[0], rgb[1], rgb[2]};
  }

 private:
  const util::PointCloud &cloud_;
  Eigen::Matrix3d rotation_;
  Eigen::Matrix3f rotationf_;
  Eigen::Vector3d translation_;
};

bool hasPoints(const KeyFrame &keyFrame) {
  return keyFrame.pointCloud && !keyFrame.pointCloud->points.empty();
}

bool isDense(const Map &map, bool sparse) {
  // sparse forces map points. Otherwise any key frame with a non-empty cloud makes the export
  // dense, and a map with no cloud points falls back to map points.
  if (sparse) return false;
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    if (hasPoints(keyFrame)) return true;
  }
  return false;
}

// What a PLY or PCD header announces: the number of points and which
// columns any of the clouds has.
struct DenseColumns {
  std::size_t count = 0;
  bool colors = false;
  bool normals = false;
};

DenseColumns denseColumns(const Map &map) {
  DenseColumns columns;
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    if (!keyFrame.pointCloud) continue;
    const util::PointCloud &cloud = *keyFrame.pointCloud;
    // Empty clouds add nothing, so the count equals the number of rows the dense bodies write for
    // the clouds that hasPoints lets through.
    columns.count += cloud.points.size();
    columns.colors = columns.colors || !cloud.colors.empty();
    columns.normals = columns.normals || !cloud.normals.empty();
  }
  return columns;
}

// printf "%g": six significant digits, fixed or exponent, whichever is
// shorter.
void useDefaultFormat(std::ostream &out) {
  // Clears any fixed or scientific setting left by an earlier write on the same stream.
  out.unsetf(std::ios::floatfield);
  out.precision(6);
}

void useFixed4(std::ostream &out) { out << std::fixed << std::setprecision(4); }

// The colour as the PCD "rgb" field: the float whose bits are 0x00RRGGBB.
float packedColor(const std::array<int, 3> &rgb) {
  const std::uint32_t bits = (static_cast<std::uint32_t>(rgb[0]) << 16) |
                             (static_cast<std::uint32_t>(rgb[1]) << 8) |
                             static_cast<std::uint32_t>(rgb[2]);
  float value = 0.0f;
  // memcpy reinterprets the bits without breaking aliasing rules; (255, 0, 0) becomes the float
  // whose bits are 0x00ff0000.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Sparse PLY and PCD bodies: the map points, separated by spaces.
bool writeSparseBody(const Map &map, std::ostream &out) {
  useDefaultFormat(out);
  for (const MapPoint &point : map.mapPoints()) {
    out << point.position.x() << ' ' << point.position.y() << ' ' << point.position.z() << '\n';
  }
  return static_cast<bool>(out);
}

bool endsWith(const std::string &name, const std::string &ending) {
  const std::size_t at = name.find(ending);
  // For example, in "map.ply" find gives 3, and 3 + 4 = 7, the name's length.
  return at != std::string::npos && at + ending.size() == name.size();
}

bool namesSparseExport(const std::string &name) {
  const std::string marker = ".sparse.";
  const std::size_t at = name.find(marker);
  // The marker must be followed by exactly three characters: in "map.sparse.ply" it sits at 3, and
  // 3 + 8 + 3 = 14, the name's length.
  return at != std::string::npos && at + marker.size() + 3 == name.size();
}

[[noreturn]] void failedToWrite(const std::string &name) {
  util::warn("failed to write map to %s\n", name.c_str());
  // The exception text leaves out the file name; only the warning gives it.
  throw std::runtime_error("failed to write map");
}

// Writes one file of a save to its temporary file; nothing it replaces
// changes before the save's commit.
void stageFile(util::AtomicFileWrite &save, const std::string &name,
               const std::function<bool(std::ostream &)> &writer) {
  // Each FileWriteResult value either returns or throws; an open failure carries the save's error
  // text.
  switch (save.stage(name, writer)) {
    case util::FileWriteResult::kWritten:
      return;
    case util::FileWriteResult::kNotOpened:
      throw std::runtime_error("failed to open " + name + " for writing: " + save.error());
    case util::FileWriteResult::kNotWritten:
      failedToWrite(name);
  }
}

void commitFiles(util::AtomicFileWrite &save, const std::string &name) {
  // A failed commit is reported under the name passed in, which for a "._" pair is the caller's
  // name, not the name of either file.
  if (!save.commit()) failedToWrite(name);
}

void stageBinaryMap(util::AtomicFileWrite &save, const Map &map, const std::string &name,
                    bool writePointClouds) {
  stageFile(save, name,
            [&](std::ostream &out) { return writeBinaryMap(map, out, writePointClouds); });
}

using TextWriter = bool (*)(const Map &, bool, std::ostream &);

TextWriter textWriter(TextMapFormat format) {
  switch (format) {
    case TextMapFormat::kPcd:
      return writePcd;
    case TextMapFormat::kCsv:
      return writeCsv;
    case TextMapFormat::kPly:
      return writePly;
    default:
      // Reached by any TextMapFormat value outside the three handled ones.
      throw std::invalid_argument("Unkown text format!");
  }
}

void stageTextMap(util::AtomicFileWrite &save, const Map &map, const std::string &name,
                  TextMapFormat format, bool sparse) {
  const TextWriter writer = textWriter(format);
  stageFile(save, name, [&](std::ostream &out) { return writer(map, sparse, out); });
}

}  // namespace

bool writeCsv(const Map &map, bool sparse, std::ostream &out) {
  useDefaultFormat(out);
  if (!isDense(map, sparse)) {
    out << "x,y,z\n";
    for (const MapPoint &point : map.mapPoints()) {
      out << point.position.x() << ',' << point.position.y() << ',' << point.position.z() << '\n';
    }
    return static_cast<bool>(out);
  }
  // The first cloud with points chooses the columns for the whole file.
  bool headerWritten = false;
  // If the first cloud has no colours and a later one does, the file gets no r,g,b columns. A
  // later cloud lacking normals that the header announces gets zeros.
  bool colors = false;
  bool normals = false;
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    if (!hasPoints(keyFrame)) continue;
    const DenseCloud cloud(keyFrame);
    if (!headerWritten) {
      colors = cloud.hasColors();
      normals = cloud.hasNormals();
      out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << '\n';
      headerWritten = true;
    }
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      const Eigen::Vector3d p = cloud.point(i);
      out << p.x() << ',' << p.y() << ',' << p.z();
      if (colors) {
        const std::array<int, 3> rgb = cloud.color(i);
        out << ',' << rgb[0] << ',' << rgb[1] << ',' << rgb[2];
      }
      if (normals) {
        const Eigen::Vector3f n = cloud.normal(i);
        out << ',' << n.x() << ',' << n.y() << ',' << n.z();
      }
      out << '\n';
    }
    // Stops after the first cloud whose rows left the stream failed.
    if (!out) return false;
  }
  return static_cast<bool>(out);
}

bool writePly(const Map &map, bool sparse, std::ostream &out) {
  const bool dense = isDense(map, sparse);
  // Aggregate initialisation sets only count and leaves colors and normals false, so the sparse
  // header has just x, y and z.
  const DenseColumns columns = dense ? denseColumns(map) : DenseColumns{map.mapPointCount()};
  out << "ply\n"
      << "format ascii 1.0\n"
      << "element vertex " << columns.count << '\n'
      << "property float x\n"
      << "property float y\n"
      << "property float z\n";
  if (columns.colors) {
    out << "property uint8 red\n"
        << "property uint8 green\n"
        << "property uint8 blue\n";
  }
  if (columns.normals) {
    out << "property float nx\n"
        << "property float ny\n"
        << "property float nz\n";
  }
  out << "end_header\n";
  if (!dense) return writeSparseBody(map, out);

  // Dense rows use fixed four-decimal notation, with a space after every value, including the last
  // one before the newline.
  useFixed4(out);
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    if (!hasPoints(keyFrame)) continue;
    const DenseCloud cloud(keyFrame);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      const Eigen::Vector3d p = cloud.point(i);
      out << p.x() << ' ' << p.y() << ' ' << p.z() << ' ';
      if (columns.colors) {
        const std::array<int, 3> rgb = cloud.color(i);
        out << rgb[0] << ' ' << rgb[1] << ' ' << rgb[2] << ' ';
      }
      if (columns.normals) {
        const Eigen::Vector3f n = cloud.normal(i);
        out << n.x() << ' ' << n.y() << ' ' << n.z() << ' ';
      }
      out << '\n';
    }
    if (!out) return false;
  }
  return static_cast<bool>(out);
}

bool writePcd(const Map &map, bool sparse, std::ostream &out) {
  const bool dense = isDense(map, sparse);
  const DenseColumns columns = dense ? denseColumns(map) : DenseColumns{map.mapPointCount()};
  out << "# .PCD v.7 - Point Cloud Data file format\n"
      << "VERSION .7\n";
  // PCD gets a packed rgb field when any cloud has colours, but never a normal field.
  if (columns.colors) {
    out << "FIELDS x y z rgb\n"
        << "SIZE 4 4 4 4\n"
        << "TYPE F F F F\n"
        << "COUNT 1 1 1 1\n";
  } else {
    out << "FIELDS x y z\n"
        << "SIZE 4 4 4\n"
        << "TYPE F F F\n"
        << "COUNT 1 1 1\n";
  }
  out << "WIDTH " << columns.count << '\n'
      << "HEIGHT 1\n"
      << "VIEWPOINT 0 0 0 1 0 0 0\n"
      << "POINTS " << columns.count << '\n'
      << "DATA ascii\n";
  if (!dense) return writeSparseBody(map, out);

  for (const KeyFrame &keyFrame : map.keyFrames()) {
    if (!hasPoints(keyFrame)) continue;
    const DenseCloud cloud(keyFrame);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
      // Set again for every point because the colour field below leaves the stream in scientific
      // notation with 18 digits.
      useFixed4(out);
      const Eigen::Vector3d p = cloud.point(i);
      out << p.x() << ' ' << p.y() << ' ' << p.z();
      if (columns.colors) {
        out << ' ' << std::scientific << std::setprecision(18) << packedColor(cloud.color(i));
      }
      out << '\n';
    }
    if (!out) return false;
  }
  return static_cast<bool>(out);
}

void writeTextMap(const Map &map, const std::string &name, TextMapFormat format, bool sparse) {
  util::AtomicFileWrite save;
  stageTextMap(save, map, name, format, sparse);
  commitFiles(save, name);
}

std::vector<std::string> mapSaveFiles(const std::string &name) {
  const bool text = endsWith(name, ".csv") || endsWith(name, ".ply") || endsWith(name, ".pcd");
  // For example, "run._" gives {"run.pcd", "run.bin"}, the two files saveMap writes for that name.
  if (!text && endsWith(name, "._")) {
    const std::string base = name.substr(0, name.size() - 2);
    return {base + ".pcd", base + ".bin"};
  }
  return {name};
}

void saveMap(const Map &map, const std::string &name) {
  if (name.empty()) throw std::invalid_argument("the map file name is empty");
  // The sparse marker applies to whichever text file is written, including the PCD of a "._" pair;
  // the binary file ignores it.
  const bool sparse = namesSparseExport(name);
  // Every file is written in full before any replaces what is there.
  util::AtomicFileWrite save;
  std::string binaryName;
  if (endsWith(name, ".csv")) {
    stageTextMap(save, map, name, TextMapFormat::kCsv, sparse);
  } else if (endsWith(name, ".ply")) {
    stageTextMap(save, map, name, TextMapFormat::kPly, sparse);
  } else if (endsWith(name, ".pcd")) {
    stageTextMap(save, map, name, TextMapFormat::kPcd, sparse);
  } else if (endsWith(name, "._")) {
    const std::string base = name.substr(0, name.size() - 2);
    stageTextMap(save, map, base + ".pcd", TextMapFormat::kPcd, sparse);
    binaryName = base + ".bin";
    // The binary file of a pair is written without point clouds, while a plain binary name below
    // gets them.
    stageBinaryMap(save, map, binaryName, false);
  } else {
    binaryName = name;
    stageBinaryMap(save, map, binaryName, true);
  }
  commitFiles(save, name);
  // Only a binary map is loaded again to localise in.
  const std::string few = binaryName.empty() ? "" : fewDescriptors(map);
  if (!few.empty()) {
    util::warn("the map saved to %s holds %s: a run that loads it can hardly localise in it\n",
               binaryName.c_str(), few.c_str());
  }
}

bool namesBinaryMap(const std::string &name) {
  // Mirrors the branch in which saveMap writes a plain binary map with point clouds.
  return !name.empty() && !endsWith(name, ".csv") && !endsWith(name, ".ply") &&
         !endsWith(name, ".pcd") && !endsWith(name, "._");
}

void saveBinaryMapBytes(const std::string &bytes, const std::string &name) {
  if (name.empty()) throw std::invalid_argument("the map file name is empty");
  util::AtomicFileWrite save;
  stageFile(save, name, [&](std::ostream &out) {
    // The bytes go out unchanged; write returns the stream, whose state reports any failure.
    return static_cast<bool>(out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
  });
  commitFiles(save, name);
}

}  // namespace slam
