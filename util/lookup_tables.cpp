/*
 * Defines the constant tables; the two lookups keep their maps as function-local statics built on
 * the first call and read them with at(), so an unknown key throws std::out_of_range instead of
 * adding an entry.
 */
#include "util/lookup_tables.h"

#include <map>
#include <unordered_map>

namespace util {

const std::array<const char *, 4> kTrackStatisticsLabels = {"recent origin", "recent lost",
                                                            "all origin", "all lost"};

const char *const kRawFrameExtension = "bin";

int descriptorLayoutCode(const std::string &layoutName) {
  // C++ runs this initialisation once, even when threads make their first call at the same time.
  static const std::map<std::string, int> codes = {{"64Bfffffii", 0}, {"64BfffBB", 1}};
  return codes.at(layoutName);
}

const std::string &stateBlockName(int code) {
  static const std::unordered_map<int, std::string> names = {{0, "POS"}, {1, "VEL"}, {2, "ORI"},
                                                             {3, "BGA"}, {4, "BAA"}, {5, "BAT"},
                                                             {6, "SFT"}, {7, "CAM"}};
  return names.at(code);
}

}  // namespace util
