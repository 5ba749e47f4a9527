#ifndef ORVANDEL_RECORDER_FREAK_DESCRIPTOR_FILE_H_
#define ORVANDEL_RECORDER_FREAK_DESCRIPTOR_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvandel/types.h"

// FREAK descriptor files of a recording: one per frame of a frame set that
// carries FREAK key points, no header, one 78-byte little-endian record per key
// point: the 64 descriptor bytes, float x, float y, the 4 bytes of the first
// attribute, then the first byte of each of the two following 4-byte fields.
namespace recorder {

constexpr std::size_t kDescriptorRecordBytes = 78;
using DescriptorRecord = std::array<std::uint8_t, kDescriptorRecordBytes>;

DescriptorRecord toDescriptorRecord(const orvandel::FreakKeyPoint &keyPoint);

// The frame's key points as file records when it carries FREAK key points
// (descriptor kind 7 with a list); empty otherwise.
std::vector<DescriptorRecord> descriptorRecords(const orvandel::InputFrame &frame);

// Where the key points of frame `frameIndex` (0-based within its frame set) of
// frame line `lineNumber` go: the folder relative to the recording
// ("freak1" for frame 0) and the file name ("00000012.bin" for line 12).
std::string descriptorFolderName(std::size_t frameIndex);
std::string descriptorFileName(std::size_t lineNumber);

// Creates `folder` when needed and writes the records to folder/name. False
// when the file could not be written.
bool writeDescriptorFile(const std::string &folder, const std::string &name,
                         const std::vector<DescriptorRecord> &records);

}  // namespace recorder

#endif  // ORVANDEL_RECORDER_FREAK_DESCRIPTOR_FILE_H_
