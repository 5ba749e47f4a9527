#ifndef ORVANDEL_SLAM_ENGINE_UNDISTORTER_H_
#define ORVANDEL_SLAM_ENGINE_UNDISTORTER_H_

// Resampling of one camera's images to an undistorted pinhole camera of the
// same size, for the frames of mapper outputs. The pinhole camera has its
// principal point at the integer image centre and one focal length, zoomed
// so that the distorted image fills the undistorted one except for a few
// stray boundary pixels (the 95th percentile of each side decides).
//
// Built once per source camera and image size; afterwards immutable, so any
// number of threads may undistort with one undistorter.

#include <memory>

#include "orvandel/bitmap.h"
#include "orvandel/camera.h"

namespace util {
class ImageRemap;
}

namespace slam {

class Undistorter {
 public:
  // Throws std::invalid_argument for a width or height below 1 and
  // std::runtime_error when the camera's boundary does not enclose the image
  // centre (no positive zoom exists).
  Undistorter(std::shared_ptr<const orvandel::Camera> source, int width, int height);
  ~Undistorter();
  Undistorter(const Undistorter &) = delete;
  Undistorter &operator=(const Undistorter &) = delete;

  // False when the source camera already is such a pinhole camera: its
  // principal point is exactly (floor(w / 2), floor(h / 2)) and fx == fy.
  bool needsRemap() const { return remap != nullptr; }
  // The undistorted camera; the source camera when no remap is needed.
  const std::shared_ptr<const orvandel::Camera> &targetCamera() const { return target; }
  double focalScale() const { return scale; }
  int width() const { return width_; }
  int height() const { return height_; }

  // A new image of the source's size and colour format, resampled through
  // the undistorted camera: bilinear for 8-bit samples, nearest otherwise;
  // pixels without a source pixel are 0. The image must have this
  // undistorter's size and a remap must be needed.
  std::shared_ptr<orvandel::Bitmap> undistort(const orvandel::Bitmap &image) const;

  // The pinhole camera of the source's mean focal length times `scale`,
  // principal point at the integer image centre.
  static std::shared_ptr<const orvandel::Camera> pinholeCamera(const orvandel::Camera &source,
                                                               double scale, int width, int height);

 private:
  double computeScale(const orvandel::Camera &unscaled) const;

  std::shared_ptr<const orvandel::Camera> source;
  std::shared_ptr<const orvandel::Camera> target;
  std::unique_ptr<util::ImageRemap> remap;
  double scale = 1.0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_UNDISTORTER_H_
