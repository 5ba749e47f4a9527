/*
 * Undistorts 8-bit bitmaps onto an ideal target camera, built from the tracker parameters or
 * passed in. Construction fixes only the target camera and its size. The first undistort call
 * fixes the rest: the source size, channels and type, the output pool, the source camera and the
 * resampling map. Each later call is checked against that first input and reuses the map. Each
 * output is a pooled bitmap of the target size.
 */
#include "tracker/image/undistorter.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/image_remap.h"
#include "util/logging.h"

namespace tracker {
namespace {

// pool_ doubles as the first-call flag: the source fields below are set only in the same block
// that creates it.
class UndistorterImplementation : public Undistorter {
 public:
  explicit UndistorterImplementation(std::shared_ptr<const Camera> target)
      : target_(std::move(target)) {
    // The target camera's size is the output size, used by the pool's bitmaps, the map and the
    // output check.
    target_->getImageSize(width_, height_);
  }

  const Camera *getTargetCamera() const final { return target_.get(); }

  Result undistort(const util::Bitmap &bitmap, std::shared_ptr<const Camera> sourceCamera) final {
    if (!sourceCamera) {
      throw std::invalid_argument("Undistortion needs the camera of the image it is given");
    }
    const cv::Mat &input = bitmap.getMat();
    const int channels = bitmap.getChannels();
    const int bytesPerChannel = static_cast<int>(input.elemSize1());
    if (!pool_) {
      // The output is 8-bit with the input's channels, interpolated per byte.
      if (input.depth() != CV_8U || channels < 1 || channels > 4) {
        throw std::invalid_argument("Undistortion needs 8-bit images with 1 to 4 channels");
      }
      // The factory captures the first input's channel count, so every pooled bitmap has that many
      // 8-bit channels at the target size.
      pool_ = std::make_unique<util::Allocator<util::Bitmap>>(
          [this, channels] {
            return util::Bitmap::createFilledWithType(width_, height_, channels,
                                                      util::Bitmap::DataType::UINT8);
          },
          "Undistorter image", 0);
      sourceWidth_ = input.cols;
      sourceHeight_ = input.rows;
      sourceChannels_ = channels;
      sourceType_ = input.type();
    }
    // The map was made for the first bitmap: anything else would be read out
    // of bounds or as the wrong pixels.
    if (input.cols != sourceWidth_ || input.rows != sourceHeight_ || channels != sourceChannels_ ||
        input.type() != sourceType_) {
      throw std::invalid_argument(
          "Undistortion input of " + std::to_string(input.cols) + "x" + std::to_string(input.rows) +
          " with " + std::to_string(channels) + " channels differs from the first input of " +
          std::to_string(sourceWidth_) + "x" + std::to_string(sourceHeight_) + " with " +
          std::to_string(sourceChannels_) + " channels");
    }
    std::shared_ptr<util::Bitmap> output = pool_->acquire();
    // After the first call a new source camera is only compared by focal length and then dropped:
    // the map keeps the first camera. For example, 500.0 against 500.5 warns with diff 0.5.
    if (source_) {
      const double difference =
          std::abs(source_->getFocalLength() - sourceCamera->getFocalLength());
      if (difference > 1e-6) {
        util::warn("Per-frame camera parameters ignored in undistortion (diff %g)\n", difference);
      }
    } else {
      source_ = std::move(sourceCamera);
      // source_ is assigned just above because the map's position function reads it.
      remap_ = util::ImageRemap::create(sourceWidth_, sourceHeight_, width_, height_,
                                        [this](int x, int y) { return sourcePosition(x, y); });
    }
    // The remap reads and writes packed rows.
    const cv::Mat packed = input.isContinuous() ? input : input.clone();
    cv::Mat &out = output->getMat();
    // A pooled bitmap is reallocated only when its shape or type differs, so a reused buffer is
    // written in place.
    if (out.rows != height_ || out.cols != width_ || out.type() != CV_MAKETYPE(CV_8U, channels)) {
      out.create(height_, width_, CV_MAKETYPE(CV_8U, channels));
    }
    // bytesPerChannel is 1 here, since the first input had to be CV_8U and later inputs must share
    // its type.
    remap_->remap(packed.data, channels, bytesPerChannel, true, out.data);
    return Result{target_, output};
  }

 private:
  // Maps a target pixel to the source: the target camera's ray through it, projected by the source
  // camera. If either step fails, the result is (-1, -1).
  util::ImageRemap::Point sourcePosition(int x, int y) const {
    Eigen::Vector3d ray;
    Eigen::Vector2d pixel;
    if (target_->pixelToRay(Eigen::Vector2d(x, y), ray) && source_->rayToPixel(ray, pixel)) {
      return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    }
    return {-1.0f, -1.0f};
  }

  int width_ = 0, height_ = 0;
  std::unique_ptr<util::Allocator<util::Bitmap>> pool_;
  std::shared_ptr<const Camera> source_;
  std::shared_ptr<const Camera> target_;
  std::unique_ptr<util::ImageRemap> remap_;
  int sourceWidth_ = 0, sourceHeight_ = 0, sourceChannels_ = 0, sourceType_ = 0;
};

}  // namespace

// The target is a pinhole or cylindrical camera with equal focal lengths and its principal point
// at the image centre.
std::unique_ptr<Undistorter> Undistorter::build(int width, int height, float focalLength,
                                                const odometry::TrackerParameters &parameters) {
  if (!parameters.undistortImages) return nullptr;
  // Undistorting single cameras and taking the input as already rectified
  // exclude each other.
  if (parameters.useRectification) {
    throw std::invalid_argument(
        "undistortImages and useRectification exclude each other: a single camera is undistorted "
        "only without rectification");
  }
  int targetWidth = width, targetHeight = height;
  float scale = 1.0f;
  if (parameters.undistortWidth > 0) {
    targetWidth = parameters.undistortWidth;
    // For example, width 640, height 480 and undistortWidth 320 give scale 0.5 and targetHeight
    // int(240 + 0.5) = 240.
    scale = static_cast<float>(targetWidth) / static_cast<float>(width);
    targetHeight = static_cast<int>(height * scale + 0.5f);
  }
  // The focal length follows the width scaling, so a resized target keeps the configured focal
  // scale relative to its width.
  const float focal = focalLength * parameters.undistortFocalScale * scale;
  CameraModelDefinition definition;
  definition.focalLengthX = focal;
  definition.focalLengthY = focal;
  definition.principalPointX = targetWidth * 0.5;
  definition.principalPointY = targetHeight * 0.5;
  definition.model = static_cast<int>(parameters.undistortToCylinder ? CameraModel::CYLINDRICAL
                                                                     : CameraModel::PINHOLE);
  std::shared_ptr<const Camera> target = Camera::build(definition, targetWidth, targetHeight);
  return std::make_unique<UndistorterImplementation>(std::move(target));
}

// The sizes are unused. This form returns null when rectification is on, where the other form
// throws.
std::unique_ptr<Undistorter> Undistorter::build(int, int,
                                                std::shared_ptr<const Camera> targetCamera,
                                                const odometry::TrackerParameters &parameters) {
  if (!parameters.undistortImages || parameters.useRectification) return nullptr;
  return std::make_unique<UndistorterImplementation>(std::move(targetCamera));
}

}  // namespace tracker
