#ifndef ORVANDEL_TRACKER_IMAGE_IMAGE_PYRAMID_H_
#define ORVANDEL_TRACKER_IMAGE_IMAGE_PYRAMID_H_

// Image pyramids with derivative images, in the form pyramidal Lucas-Kanade
// optical flow consumes, kept in a pool so their buffers are reused from frame
// to frame; and sub-pixel refinement of corner positions.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "tracker/camera/frame.h"
#include "tracker/camera/track.h"

namespace odometry {
struct TrackerParameters;
}
namespace util {
class Bitmap;
}

namespace tracker {

class ImagePyramid {
 public:
  // Hooks for pyramids held on an accelerator. The CPU pyramid has none and
  // stops the process with "TODO" when either is called.
  virtual void uploadToAccelerator() = 0;
  virtual void downloadFromAccelerator() = 0;

  // For each level from 0 (full resolution) to the maximum level: the level
  // image, then its 16-bit signed two-channel derivative image (x, y). The
  // derivative images are filled in on demand; this call completes them.
  virtual std::vector<cv::Mat> &levels() = 0;

  // The same list without completing the derivative images: only the
  // coarsest level's and those flowLevels() computed are; the others have
  // the right shape and type but unspecified pixels. Enough for flow into
  // this pyramid and for comparing pyramids.
  virtual std::vector<cv::Mat> &partialLevels() = 0;

  // The list for optical flow from this pyramid: partialLevels() with the
  // derivative images of levels 1 to `maxLevel` computed and level 0 listed
  // without one. The flow computes the gradients of the few full-resolution
  // windows it reads from the level image (see LucasKanadeTracker::track),
  // far fewer pixels than the level's. Flow reads the derivatives of the
  // pyramid it tracks from only: an image that flow only tracks into (the
  // second camera's) never pays for them. Safe beside levels() on another
  // thread.
  virtual const std::vector<cv::Mat> &flowLevels(int maxLevel) = 0;

  // Names the pyramid's current contents: a number, never 0, that no other
  // build of this or any other pyramid in the process has. Pooled pyramids
  // are rebuilt in place, so this, not the address, tells whether what was
  // read from a pyramid earlier still holds.
  virtual std::uint64_t generation() const = 0;

  // Lets go of the input image where level 0 shows it instead of a copy
  // (see Factory::fromMat), so that a pyramid back in its pool holds no
  // caller's pixels. For the last holder only: level 0 is empty until the
  // pyramid is built again.
  virtual void releaseInput() {}

  virtual ~ImagePyramid() = default;

  class Factory : public PyramidSource {
   public:
    // Level 0 shows `image` itself, not a copy, when it is a region of a
    // larger matrix with room for the flow window's border around it.
    virtual std::shared_ptr<ImagePyramid> fromMat(const cv::Mat &image) = 0;
    // Builds from the bitmap's matrix.
    std::shared_ptr<ImagePyramid> fromBitmap(const util::Bitmap &bitmap) override;
    // Debug drawing into an 8-bit 3- or 4-channel output at least as large as
    // level 0: every level over the top-left corner, the level-1 derivative
    // flush with the bottom-left corner.
    virtual void toColorImage(ImagePyramid &pyramid, cv::Mat &output) = 0;
    virtual ~Factory() = default;

    // Pooled ("CPU image pyramid", at most 100 held at once).
    static std::unique_ptr<Factory> build(const odometry::TrackerParameters &parameters);
  };
};

class SubPixelAdjuster {
 public:
  virtual ~SubPixelAdjuster() = default;
  // Refines the points in place on the 8-bit image. A point whose refinement
  // leaves the image gets its earlier position back.
  virtual void adjust(const cv::Mat &image, std::vector<Feature::Point> &points) = 0;

  static std::unique_ptr<SubPixelAdjuster> build(const odometry::TrackerParameters &parameters);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_IMAGE_PYRAMID_H_
