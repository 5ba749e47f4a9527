#ifndef ORVANDEL_UTIL_LOOKUP_TABLES_H_
#define ORVANDEL_UTIL_LOOKUP_TABLES_H_

// Small constant name and code tables that several subsystems look up. They
// are complete before any component runs and never change, so any thread may
// read them without a lock.

#include <array>
#include <string>

namespace util {

// Code of a binary descriptor record layout named in a descriptor folder's
// "info.json": "64Bfffffii" -> 0, "64BfffBB" -> 1. Any other name throws
// std::out_of_range; there is no default layout.
int descriptorLayoutCode(const std::string &layoutName);

// Labels of the four stacked track-statistics plots, top to bottom.
extern const std::array<const char *, 4> kTrackStatisticsLabels;

// File-name extension of raw frame files.
extern const char *const kRawFrameExtension;

// Short name of a filter state block by its code (0 "POS" .. 7 "CAM"). An
// unknown code throws std::out_of_range.
const std::string &stateBlockName(int code);

}  // namespace util

#endif  // ORVANDEL_UTIL_LOOKUP_TABLES_H_
