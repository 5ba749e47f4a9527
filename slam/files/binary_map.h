#ifndef ORVANDEL_SLAM_FILES_BINARY_MAP_H_
#define ORVANDEL_SLAM_FILES_BINARY_MAP_H_

// The binary map file: a whole map (descriptors, map points, cameras, key
// frames with their observations, odometry constraints, loop-closure links,
// point clouds and pose priors) as a flat sequence of little-endian fields,
// bound to one version of the engine by the version block at its start.
//
// Layout, in order (u32 counts; a pose is a 4x4 f64 matrix column by column):
//   version:      u32 length 6, then one u32 per character of "1.23.1"
//   descriptors:  u32 D; D x {u32 index, u8[32], f32[3] direction,
//                 f32 logDistance} (52 bytes each)
//   map points:   u32 P; P x {u32 id, f64[3], u32 k, k x u32 descriptor index}
//   cameras:      u32 C; C x {u32 id, pose, u32 model type, u32 n, n x f64}
//   key frames:   u32 K; K x {u32 id, f64 time, pose mapPose, pose
//                 odometryPose, u8 vioPrior, u32 previous id (0: none),
//                 u32 constraint flag [pose, f32[18]], u32 O observations
//                 {f32 depth, u8 useDepth, u32 map point, u32 m,
//                 m x {u32 camera, f32 x, f32 y}}, u32 L links {u32 from,
//                 u32 to, pose, f32[18]}, u32 N, N x f32[3] points, u32 0|N,
//                 normals, u32 0|N, u8[3] colours, u8 prior flag [prior]}
//
// The file is untrusted input: the reader checks every count against the
// bytes left and every reference against what it has read, and refuses a
// file that would break the map's own consistency rules or holds what the
// engine never writes (ids outside 1 to 2^30 - 1 or given twice, numbers
// that are not finite where the engine keeps finite ones, camera intrinsics
// no camera has, bytes after the last key frame), so a map it accepts is one
// the engine could have written.

#include <iosfwd>
#include <string>

namespace slam {

class Map;

// The only version of the file this engine reads and writes.
extern const char *const kBinaryMapVersion;

// Writes the map; without `writePointClouds` every key frame is written
// with an empty point cloud. False when the stream failed.
bool writeBinaryMap(const Map &map, std::ostream &out, bool writePointClouds);

// Replaces the map's content with the stream's. False, leaving the map
// empty, for a stream that ends early or a file that breaks the format;
// `error`, when given, then receives what is wrong and where: the records
// being read (ids of map points, cameras and key frames; positions from 0
// of the items within them), the fault and the byte offset of its field,
// e.g. "camera 1000000: focal length fx 0 is not positive at byte 532".
// Throws std::runtime_error "Binary map version (<file's>) must be the same
// as the SDK version (1.23.1)" for a file of another version.
bool readBinaryMap(Map &map, std::istream &in, std::string *error = nullptr);

// A run recognises places of a loaded map only by its map points'
// descriptors: a map in which fewer than one map point in ten carries any
// can hardly be localised in. For such a map, what it holds, as in
// "descriptors for 10 of its 978 map points"; empty for any other map (also
// one without map points).
std::string fewDescriptors(const Map &map);

// Reads the file at `path` into the map; only a regular file is opened.
// Throws std::runtime_error with "failed to open <path> for reading" (followed
// by ": not a regular file" for a named pipe, a device or a directory),
// "failed to read map from <path>: <what is wrong and where>" or the version
// message.
void loadMap(Map &map, const std::string &path);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FILES_BINARY_MAP_H_
