#ifndef ORVANDEL_SLAM_FILES_MAP_EXPORTS_H_
#define ORVANDEL_SLAM_FILES_MAP_EXPORTS_H_

// Saving a map under a file name whose ending chooses the output: point
// exports as CSV, PLY or PCD text, a combined PCD plus binary map, or the
// binary map itself. Dense exports write every key frame's point cloud in
// map coordinates; sparse exports write the map points.

#include <iosfwd>
#include <string>
#include <vector>

namespace slam {

class Map;

enum class TextMapFormat { kPcd = 0, kCsv = 1, kPly = 2 };

// By the name's ending (the first occurrence of the ending must end the
// name):
//   ".csv", ".ply", ".pcd"  text export; sparse when ".sparse." is followed
//                           by exactly three more characters (map.sparse.ply)
//   "._"                    the PCD export to <base>.pcd and the binary map
//                           without point clouds to <base>.bin
//   anything else           the binary map with point clouds
// Each file is written to a temporary file beside it and replaces the old
// file only once written in full (the two files of "._" only together), so a
// save that fails leaves what was there as it was.
// Throws std::invalid_argument for an empty name and std::runtime_error with
// "failed to open <name> for writing: <the system's reason>" or "failed to
// write map" (after a warning naming the file). A binary map saved with too
// few map points that carry descriptors to localise in (`fewDescriptors`) is
// saved with a warning that says so.
void saveMap(const Map &map, const std::string &name);

// The files saveMap writes for the name.
std::vector<std::string> mapSaveFiles(const std::string &name);

// True when `saveMap` writes the binary map with point clouds under the name
// (none of the endings above).
bool namesBinaryMap(const std::string &name);

// Writes the bytes of a binary map file as they are under the name: a map
// saved exactly as it was read. Throws as `saveMap` does.
void saveBinaryMapBytes(const std::string &bytes, const std::string &name);

// Writes the export of that format under the name, as saveMap writes a file.
void writeTextMap(const Map &map, const std::string &name, TextMapFormat format, bool sparse);

// The text exports. A dense export (not asked to be sparse, and some key
// frame has points) writes the key frames' points; its colour and normal
// columns are written as zeros for points whose cloud lacks them. False when
// the stream failed.
bool writeCsv(const Map &map, bool sparse, std::ostream &out);
bool writePly(const Map &map, bool sparse, std::ostream &out);
bool writePcd(const Map &map, bool sparse, std::ostream &out);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FILES_MAP_EXPORTS_H_
