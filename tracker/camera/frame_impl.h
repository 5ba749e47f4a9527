#ifndef ORVANDEL_TRACKER_CAMERA_FRAME_IMPL_H_
#define ORVANDEL_TRACKER_CAMERA_FRAME_IMPL_H_

// The one implementation of tracker::Frame. Internal to the frame-set code:
// the configuration's `build` reads the frame's own values and attaches the
// frame to its camera set-up.

#include <stdexcept>

#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set_config.h"

namespace tracker {

class FrameImpl : public Frame {
 public:
  void setWidth(int w) override { width = w; }
  void setHeight(int h) override { height = h; }
  void setImuToCamera(const Eigen::Matrix4d &m) override { imuToCamera = m; }
  void setRollingShutter(const RollingShutter &r) override { rollingShutter = r; }
  void setPaired(bool p) override { paired = p; }
  void setPartnerIndex(int p) override { partnerIndex = p; }
  void setFrameIndices(const std::vector<std::size_t> &f) override { frameIndices = f; }
  void clear() override;
  void setFromInputFrame(const orvandel::InputFrame &input) override;
  void copyFrom(const Frame &other) override;
  int getCameraIndex() const override;
  int getCameraWidth() const override;
  int getCameraHeight() const override;
  int getWidth() const override { return width; }
  int getHeight() const override { return height; }
  Eigen::Matrix4d getImuToCamera() const override;
  RollingShutter getRollingShutter() const override;
  bool isPaired() const override;
  int getPartnerIndex() const override;

  // The set-up this frame belongs to, or null before `build` saw it.
  const CameraSetup *setup() const { return cameraSetup; }
  void attach(const CameraSetup *setup) { cameraSetup = setup; }
  const Eigen::Matrix4d &ownImuToCamera() const { return imuToCamera; }
  bool ownPaired() const { return paired; }
  int ownPartnerIndex() const { return partnerIndex; }
  const std::vector<std::size_t> &ownFrameIndices() const { return frameIndices; }

 private:
  const CameraSetup &requireSetup() const;

  const CameraSetup *cameraSetup = nullptr;
  int width = -1;
  int height = -1;
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Zero();
  RollingShutter rollingShutter;
  bool paired = false;
  int partnerIndex = -1;
  std::vector<std::size_t> frameIndices;
};

// Every frame of a frame set is a FrameImpl.
FrameImpl &frameImpl(Frame &frame);
const FrameImpl &frameImpl(const Frame &frame);

// std::vector::at with the engine's documented message.
template <typename T>
const T &checkedAt(const std::vector<T> &v, std::size_t i) {
  if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
  return v[i];
}

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_FRAME_IMPL_H_
