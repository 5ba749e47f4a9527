/*
 * Implements the single frame type: checked downcasts from the interface, emptying, refilling from
 * a host input frame, copying between frames, the lazily built pyramid, and the getters that read
 * the attached camera set-up. Every refill or copy detaches the set-up and drops the pyramid,
 * camera and derived depth, so the camera getters fail their check until FrameSetConfig::build
 * attaches the frame again. Host input is checked in full before any member changes, so a thrown
 * error leaves the frame as it was.
 */
#include <cstring>
#include <stdexcept>

#include "tracker/camera/frame_impl.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {

FrameImpl &frameImpl(Frame &frame) {
  // A frame of any other type fails the check here rather than producing a bad reference.
  auto *impl = dynamic_cast<FrameImpl *>(&frame);
  ORVANDEL_CHECK(impl != nullptr);
  return *impl;
}

const FrameImpl &frameImpl(const Frame &frame) {
  const auto *impl = dynamic_cast<const FrameImpl *>(&frame);
  ORVANDEL_CHECK(impl != nullptr);
  return *impl;
}

// Restores the default-constructed state, including a width and height of -1 and the all-zero
// IMU-to-camera matrix that build reads as unset.
void FrameImpl::clear() {
  camera.reset();
  image.reset();
  depth.reset();
  derivedData.reset();
  pyramid.reset();
  disparityToPoint.setZero();
  imuToCamera.setZero();
  rollingShutter = RollingShutter();
  features.clear();
  orbFeatures.clear();
  freakFeatures.clear();
  frameIndices.clear();
  width = -1;
  height = -1;
  paired = false;
  partnerIndex = -1;
  cameraSetup = nullptr;
}

void FrameImpl::setFromInputFrame(const orvandel::InputFrame &input) {
  // The host's record is checked before anything is read through it.
  if (input.featureCount > 0 && input.features == nullptr) {
    throw std::invalid_argument("inputFrame.features is nullptr but featureCount is not zero");
  }
  // Key points are read only when extraData is set and tagged as FREAK; any other tag falls
  // through to the warning at the end.
  const bool freak =
      input.extraData != nullptr && input.extraDataType == orvandel::InputFrame::kFreakKeyPoints;
  const auto *keyPoints =
      freak ? static_cast<const orvandel::FreakKeyPointList *>(input.extraData) : nullptr;
  if (keyPoints != nullptr && keyPoints->count > 0 && keyPoints->keyPoints == nullptr) {
    throw std::invalid_argument("inputFrame.extraData holds no key points but a non-zero count");
  }
  if (input.data != nullptr) {
    int channels;
    util::Bitmap::DataType dataType;
    // The layout lookup serves only as a format check here; its channel count and data type are
    // discarded.
    if (!util::colorFormatLayout(input.colorFormat, channels, dataType)) {
      throw std::invalid_argument("unsupported colorFormat");
    }
  }

  cameraSetup = nullptr;
  camera.reset();
  pyramid.reset();
  if (input.data != nullptr) {
    // Wrapped, not copied: the host keeps the pixels alive during the call.
    image = util::Bitmap::createReferenceWithFormat(input.width, input.height, input.colorFormat,
                                                    const_cast<std::uint8_t *>(input.data),
                                                    input.stride);
  } else {
    image.reset();
  }
  width = input.width;
  height = input.height;
  depth.reset();
  derivedData.reset();
  disparityToPoint.setZero();
  // With a zero featureCount and a null pointer this assigns an empty range.
  features.assign(input.features, input.features + input.featureCount);
  orbFeatures.clear();
  imuToCamera.setZero();
  rollingShutter = RollingShutter();
  paired = false;
  partnerIndex = -1;
  frameIndices.clear();

  freakFeatures.clear();
  if (keyPoints != nullptr) {
    freakFeatures.reserve(keyPoints->count);
    // Each FREAK key point is copied field by field; the size is narrowed to float and the
    // response set to -1 to mark it as coming from the input.
    for (std::size_t i = 0; i < keyPoints->count; ++i) {
      const orvandel::FreakKeyPoint &in = keyPoints->keyPoints[i];
      odometry::FreakDescriptorFeature out;
      std::memcpy(out.descriptor.data(), in.descriptor, out.descriptor.size());
      out.x = in.x;
      out.y = in.y;
      out.attribute = in.attribute;
      out.size = static_cast<float>(in.size);
      out.response = -1.0f;
      freakFeatures.push_back(out);
    }
  } else if (input.extraData != nullptr) {
    util::warn(
        "inputFrame.extraData is not nullptr and inputFrame.extraDataType is unknown type (%d)! "
        "Ignoring it\n",
        input.extraDataType);
  }
}

void FrameImpl::copyFrom(const Frame &other) {
  const FrameImpl &o = frameImpl(other);
  cameraSetup = nullptr;
  camera.reset();
  pyramid.reset();
  // Image and depth bitmaps are shared with the source through the shared pointers, not
  // duplicated; derived depth and the disparity matrix are not carried over.
  image = o.image;
  depth = o.depth;
  derivedData.reset();
  disparityToPoint.setZero();
  // When a frame is copied onto itself the feature lists and frame indices stay in place, while
  // the members reset above are still cleared.
  if (&o != this) {
    features = o.features;
    orbFeatures = o.orbFeatures;
    freakFeatures = o.freakFeatures;
    frameIndices = o.frameIndices;
  }
  width = o.width;
  height = o.height;
  imuToCamera = o.imuToCamera;
  rollingShutter = o.rollingShutter;
  paired = o.paired;
  partnerIndex = o.partnerIndex;
}

void Frame::ensurePyramid(PyramidSource &factory) {
  if (pyramid) return;
  ORVANDEL_CHECK(image != nullptr);
  pyramid = factory.fromBitmap(*image);
}

const CameraSetup &FrameImpl::requireSetup() const {
  // The set-up exists only once the configuration's build has seen the frame.
  ORVANDEL_CHECK(cameraSetup != nullptr);
  return *cameraSetup;
}

int FrameImpl::getCameraIndex() const { return static_cast<int>(requireSetup().cameraIndex); }
int FrameImpl::getCameraWidth() const { return requireSetup().width; }
int FrameImpl::getCameraHeight() const { return requireSetup().height; }
Eigen::Matrix4d FrameImpl::getImuToCamera() const { return requireSetup().imuToCamera; }
RollingShutter FrameImpl::getRollingShutter() const { return requireSetup().rollingShutter; }
bool FrameImpl::isPaired() const { return requireSetup().paired; }
int FrameImpl::getPartnerIndex() const { return requireSetup().partnerIndex; }

}  // namespace tracker
