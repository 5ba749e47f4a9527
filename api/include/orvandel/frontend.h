#ifndef ORVANDEL_FRONTEND_H_
#define ORVANDEL_FRONTEND_H_

// An external front end: a host that detects and tracks features itself on
// the grey 8-bit images the engine prepares. The host implements it and hands
// it to the Vio builder, which owns it from then on.

#include <string>
#include <vector>

#include "orvandel/types.h"

namespace orvandel {

class Frontend {
 public:
  virtual ~Frontend() = default;

  // The configuration text (YAML) the Vio is built with.
  virtual void configure(const std::string &yaml) { (void)yaml; }

  // Fills `newPoints` with the positions of new features in an 8-bit
  // single-channel image of packed rows.
  virtual void detectFeatures(int width, int height, const std::uint8_t *pixels,
                              std::vector<PixelCoordinates> &newPoints) = 0;

  // Tracks `previousPoints` from the previous image into the current one
  // (both 8-bit single-channel, same size, packed rows): one position per
  // previous point in `trackedPoints` (which hold initial guesses when
  // `useInitialFlow` is set) and one flag per previous point in `found`, set
  // where the point was tracked. `found` is kept by the engine from call to
  // call and never cleared by it: the front end sizes it. Other counts of
  // points or flags stop the odometry with std::invalid_argument, which the
  // Vio's next input throws.
  virtual void trackFeatures(int width, int height, const std::uint8_t *previousPixels,
                             const std::uint8_t *currentPixels,
                             const std::vector<PixelCoordinates> &previousPoints,
                             std::vector<PixelCoordinates> &trackedPoints, std::vector<bool> &found,
                             bool useInitialFlow) = 0;
};

}  // namespace orvandel

#endif  // ORVANDEL_FRONTEND_H_
