#ifndef ORVANDEL_SLAM_FILES_BINARY_MAP_FORMAT_H_
#define ORVANDEL_SLAM_FILES_BINARY_MAP_FORMAT_H_

// What the binary map's reader and writer share: the fixed sizes and ids of
// the format. Private to slam/files.

#include <cstddef>
#include <cstdint>

namespace slam {
namespace binary_map_format {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the map file's fields are copied as they lie in memory: little-endian");

// The format carries no descriptor width: 32-byte descriptors only.
inline constexpr std::size_t kFileDescriptorBytes = 32;
inline constexpr std::uint32_t kMaxCameraParameters = 99;
// No camera model parameter lies beyond this in size. The engine's own
// cameras hold a residual correction near (1, 1, 0, 0) or (1, 0, 0); a
// camera in pixels holds what a calibration gives, and calibrations stop at
// 1e7 pixels.
inline constexpr double kMaxCameraParameter = 1e7;
// Camera ids below this are shifted up by it when read.
inline constexpr std::int32_t kCameraIdOffset = 1000000;
// Ids from here to the offset collide with shifted ids on the next load.
inline constexpr std::int32_t kLargeCameraId = 500000;

// Sizes of the file's items, or the least size of items that continue with
// counted lists; a count is refused when that many items cannot fit in the
// bytes left.
inline constexpr std::size_t kPoseBytes = 16 * sizeof(double);
inline constexpr std::size_t kUncertaintyBytes = 18 * sizeof(float);
inline constexpr std::size_t kDescriptorEntryBytes = 4 + kFileDescriptorBytes + 3 * 4 + 4;
inline constexpr std::size_t kMapPointBytes = 4 + 3 * 8 + 4;
inline constexpr std::size_t kCameraBytes = 4 + kPoseBytes + 4 + 4;
inline constexpr std::size_t kKeyFrameBytes =
    4 + 8 + 2 * kPoseBytes + 1 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 1;
inline constexpr std::size_t kKeyPointBytes = 4 + 4 + 4;
inline constexpr std::size_t kObservationBytes = 4 + 1 + 4 + 4 + kKeyPointBytes;
inline constexpr std::size_t kLinkBytes = 4 + 4 + kPoseBytes + kUncertaintyBytes;
inline constexpr std::size_t kVectorBytes = 3 * sizeof(float);
inline constexpr std::size_t kColorBytes = 3;
static_assert(kDescriptorEntryBytes == 52, "a descriptor entry is 52 bytes");

// The largest key-frame or map-point id a file may hold. The engine numbers
// both from 1, one by one, and a session that loads a map goes on numbering
// above the loaded ids: no map comes anywhere near 2^30 records, and a larger
// id would leave those counters too little room before they overflow.
inline constexpr std::uint32_t kMaxRecordId = (1u << 30) - 1;

// The file's u32 for an id; ids are non-negative in practice.
inline std::uint32_t fileId(std::int32_t id) { return static_cast<std::uint32_t>(id); }

}  // namespace binary_map_format
}  // namespace slam

#endif  // ORVANDEL_SLAM_FILES_BINARY_MAP_FORMAT_H_
