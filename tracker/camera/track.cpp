#include "tracker/camera/track.h"

namespace tracker {

const char *trackStatusDisplayName(TrackStatus status) {
  // Padded to a fixed width so that status columns line up in debug listings.
  static const char *const kNames[kTrackStatusCount] = {
      "none                ", "TRACKED             ", "TRACKED (promoted)  ",
      "flow                ", "ransac              ", "flow range          ",
      "range               ", "epipolar            ", "culled              ",
      "masked              ",
  };
  const int code = static_cast<int>(status);
  if (code < 0 || code >= kTrackStatusCount) return "";
  return kNames[code];
}

}  // namespace tracker
