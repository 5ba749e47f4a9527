#ifndef ORVANDEL_VISUALIZATION_H_
#define ORVANDEL_VISUALIZATION_H_

// A picture of the engine's state that a host shows or saves: the camera
// video with tracking overlays ("VIDEO"), the trajectory ("POSE"), the
// filter's covariance as magnitudes ("COVARIANCE_MAGNITUDES") or as
// correlations ("CORRELATION"), and where tracks start and end
// ("TRACK_STATISTICS"). Made by the Vio; the host feeds it each output it
// receives and has it draw whenever it wants a picture. Nothing opens a
// window.
//
// One visualisation is not synchronised: its update and render must not
// overlap. It refers to its Vio without owning it and must not be used after
// the Vio is destroyed.

#include <memory>

#include "orvandel/bitmap.h"
#include "orvandel/export.h"
#include "orvandel/output.h"

namespace orvandel {

class ORVANDEL_EXPORT Visualization {
 public:
  // A bitmap of the right size and format for render.
  virtual std::unique_ptr<Bitmap> createRenderTarget() = 0;
  // Hands over the latest output.
  virtual void update(std::shared_ptr<const VioOutput> output) = 0;
  // Draws the current picture into the target, whose pixels may be
  // reallocated to another size or format.
  virtual void render(Bitmap &target) = 0;
  // Whether render can draw.
  virtual bool ready() const = 0;
  virtual ~Visualization();
};

}  // namespace orvandel

#endif  // ORVANDEL_VISUALIZATION_H_
