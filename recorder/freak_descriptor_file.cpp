/*
 * Turns the FREAK key points an input frame carries into fixed 78-byte records and writes them to
 * one file per frame line. descriptorRecords finds the key point list in the frame's extra data,
 * toDescriptorRecord packs each point by copying its fields straight from memory, and
 * writeDescriptorFile writes the records back to back. The folder and file name helpers fix where
 * a line's records live, so that a reader can find them from the line.
 */
#include "recorder/freak_descriptor_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "util/file_utils.h"

namespace recorder {

// Raw memory copies give little-endian fields only on a little-endian host, so the build stops on
// any other.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "descriptor records are copied from memory as little-endian values");

DescriptorRecord toDescriptorRecord(const orvandel::FreakKeyPoint &keyPoint) {
  DescriptorRecord record{};
  std::uint8_t *out = record.data();
  // Byte offsets: descriptor 0–63, x 64, y 68, attribute 72, then one byte each at 76 and 77, 78
  // bytes in all.
  std::memcpy(out, keyPoint.descriptor, 64);
  std::memcpy(out + 64, &keyPoint.x, 4);
  std::memcpy(out + 68, &keyPoint.y, 4);
  std::memcpy(out + 72, &keyPoint.attribute, 4);
  // Only the low byte of each of the last two fields is kept.
  std::memcpy(out + 76, &keyPoint.reserved, 1);
  std::memcpy(out + 77, &keyPoint.size, 1);
  return record;
}

std::vector<DescriptorRecord> descriptorRecords(const orvandel::InputFrame &frame) {
  std::vector<DescriptorRecord> records;
  // Any other kind of extra data, or none at all, gives an empty list.
  if (frame.extraDataType != orvandel::InputFrame::kFreakKeyPoints || !frame.extraData) {
    return records;
  }
  const auto &list = *static_cast<const orvandel::FreakKeyPointList *>(frame.extraData);
  if (!list.keyPoints) return records;
  records.reserve(list.count);
  for (std::size_t i = 0; i < list.count; ++i) {
    records.push_back(toDescriptorRecord(list.keyPoints[i]));
  }
  return records;
}

std::string descriptorFolderName(std::size_t frameIndex) {
  return "freak" + std::to_string(frameIndex + 1);
}

std::string descriptorFileName(std::size_t lineNumber) {
  char name[32];
  // The number is padded with zeros to eight digits so that names sort in line order; larger
  // numbers simply get more digits.
  std::snprintf(name, sizeof(name), "%08zu.bin", lineNumber);
  return name;
}

bool writeDescriptorFile(const std::string &folder, const std::string &name,
                         const std::vector<DescriptorRecord> &records) {
  if (!util::isDirectory(folder)) util::createDirectories(folder);
  std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
  for (const DescriptorRecord &record : records) {
    file.write(reinterpret_cast<const char *>(record.data()),
               static_cast<std::streamsize>(record.size()));
  }
  // Closing first flushes the buffered records, so that a failed write shows in the stream state
  // tested next.
  file.close();
  return static_cast<bool>(file);
}

}  // namespace recorder
