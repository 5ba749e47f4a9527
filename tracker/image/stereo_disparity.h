#ifndef ORVANDEL_TRACKER_IMAGE_STEREO_DISPARITY_H_
#define ORVANDEL_TRACKER_IMAGE_STEREO_DISPARITY_H_

// Block-matching disparity between the two images of a rectified stereo pair,
// and 3-D points from disparities through the pair's disparity-to-point
// matrix. One object serves one camera set-up: size and matrix are fixed.

#include <Eigen/Core>
#include <memory>

namespace util {
class Bitmap;
}

namespace tracker {

class StereoDisparity {
 public:
  virtual ~StereoDisparity() = default;
  // A 4-channel 8-bit bitmap of the disparity size for the drawings below.
  virtual std::unique_ptr<util::Bitmap> createVisualizationBitmap() const = 0;
  // Fixed-point disparities (value / 16 = pixels) into a pooled 16-bit signed
  // bitmap. Both inputs must be 8-bit single-channel of the construction size;
  // others are refused with std::invalid_argument.
  virtual std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap &left,
                                                         const util::Bitmap &right) = 0;
  // Distance from the first camera centre to the point, or a negative value.
  virtual float getDepth(const util::Bitmap &disparity, float x, float y) const = 0;
  // The point behind the pixel; returns its squared distance, or -1.
  virtual float getPoint(const util::Bitmap &disparity, float x, float y, float point[3]) const = 0;
  virtual void visualizeDisparity(const util::Bitmap &disparity, util::Bitmap &output) const = 0;
  virtual void visualizeDepth(const util::Bitmap &disparity, util::Bitmap &output) const = 0;

  static std::unique_ptr<StereoDisparity> build(int width, int height,
                                                const Eigen::Matrix4d &disparityToPoint);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_STEREO_DISPARITY_H_
