#ifndef ORVANDEL_REPLAY_DESCRIPTOR_FILTERS_H_
#define ORVANDEL_REPLAY_DESCRIPTOR_FILTERS_H_

// Filters that attach recorded FREAK key points to the camera frames of the
// samples that carry images, so a descriptor tracker sees the recorded points.

#include <string>

#include "replay/input_filters.h"

namespace replay {

// Reads each imaged frame's FREAK file of the recording folder:
// - a frame with a "descriptorPath" (the recorder's files) is read from that
//   path in the recorder's 78-byte record layout, or in the layout that the
//   folder's info.json names for "freak1/";
// - without info.json, a frame without a path is read from
//   freak<camera + 1>/<sample counter, 8 digits>.bin in the 96-byte layout of
//   other recording tools.
// A path that is not relative and inside the folder is ignored with a
// warning; a missing file gives no key points. Key points with non-finite
// coordinates are skipped with a warning. A malformed info.json throws.
InputFilterPtr createFilterFreakParser(InputFilterPtr inner, const std::string &folder);

// Reads precomputed key points from freak-bin<camera + 1>/<counter>.bin
// (84-byte records) for every camera that has an image. The engine has no
// FREAK detector of its own: a missing file throws std::runtime_error "Built
// without FREAK detector support.".
InputFilterPtr createFilterFreakDetector(InputFilterPtr inner, const std::string &folder);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_DESCRIPTOR_FILTERS_H_
