#ifndef ORVANDEL_TRACKER_CAMERA_FRAME_H_
#define ORVANDEL_TRACKER_CAMERA_FRAME_H_

// One camera's image in a frame set, with what the engine knows about it.
//
// The data members are read and written directly by the producers (the public
// frame inputs, the rectifier, depth handling). The camera-related getters
// (camera index and size, IMU-to-camera matrix, rolling shutter, pairing) read
// the frame's camera set-up in the run's frame-set configuration, which exists
// only after FrameSetConfig::build has seen the frame; the setters change the
// frame's own values, which `build` copies into new set-ups and checks.

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "orvandel/types.h"
#include "tracker/camera/descriptor_features.h"

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DepthFrame;
class ImagePyramid;

// What builds a frame's image pyramid. The image layer's pyramid factory is
// one; the frame only needs this much of it.
class PyramidSource {
 public:
  virtual std::shared_ptr<ImagePyramid> fromBitmap(const util::Bitmap &bitmap) = 0;

 protected:
  ~PyramidSource() = default;
};

// The calibration's rolling-shutter values of one camera; zero and false when
// absent.
struct RollingShutter {
  double shutterRollTimeSeconds = 0.0;
  bool rollingShutterLeftToRight = false;
};

class Frame {
 public:
  std::shared_ptr<const Camera> camera;
  std::shared_ptr<util::Bitmap> image;  // colour or grey, may be null
  std::shared_ptr<util::Bitmap> depth;  // may be null
  // Stereo depth of the first frame of a rectified pair; never copied.
  std::shared_ptr<DepthFrame> derivedData;
  // Set on the first frame of a rectified stereo pair: (column, row,
  // disparity, 1) -> homogeneous point in its camera frame. Never copied.
  Eigen::Matrix4d disparityToPoint = Eigen::Matrix4d::Zero();
  std::shared_ptr<ImagePyramid> pyramid;  // built lazily, dropped by every refill
  std::vector<orvandel::MonocularFeature> features;
  std::vector<OrbDescriptorFeature> orbFeatures;
  std::vector<odometry::FreakDescriptorFeature> freakFeatures;

  virtual void setWidth(int width) = 0;
  virtual void setHeight(int height) = 0;
  // All zero means unset; `build` then takes the calibration's matrix.
  virtual void setImuToCamera(const Eigen::Matrix4d &imuToCamera) = 0;
  virtual void setRollingShutter(const RollingShutter &rollingShutter) = 0;
  virtual void setPaired(bool paired) = 0;
  virtual void setPartnerIndex(int partnerIndex) = 0;
  virtual void setFrameIndices(const std::vector<std::size_t> &frameIndices) = 0;
  // Empties the frame for reuse.
  virtual void clear() = 0;
  // Refills from a host frame; the pixels are wrapped, not copied.
  virtual void setFromInputFrame(const orvandel::InputFrame &input) = 0;
  virtual void copyFrom(const Frame &other) = 0;
  // From the camera set-up (valid after FrameSetConfig::build).
  virtual int getCameraIndex() const = 0;
  virtual int getCameraWidth() const = 0;
  virtual int getCameraHeight() const = 0;
  // The frame's own size, -1 when unknown.
  virtual int getWidth() const = 0;
  virtual int getHeight() const = 0;
  // From the camera set-up: maps IMU coordinates into camera coordinates.
  virtual Eigen::Matrix4d getImuToCamera() const = 0;
  virtual RollingShutter getRollingShutter() const = 0;
  virtual bool isPaired() const = 0;
  virtual int getPartnerIndex() const = 0;
  virtual ~Frame() = default;

  // Builds the pyramid from the image through the factory when the frame holds
  // none yet, and keeps it, so every flow of a step that reads this frame
  // shares one pyramid. The frame must have an image.
  void ensurePyramid(PyramidSource &factory);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_FRAME_H_
