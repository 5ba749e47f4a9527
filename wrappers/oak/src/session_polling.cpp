// The worker's two reading steps: one IMU message, and one synchronised
// frame group fed through the one engine input that matches the
// configuration. Both run with the interpreter lock held; it is given up only
// while the engine processes a frame, so everything read from the messages
// (their pixel pointers included) is read before.

#include <cmath>
#include <memory>
#include <string>

#include "wrappers/oak/src/image_buffer.h"
#include "wrappers/oak/src/plugin_messages.h"
#include "wrappers/oak/src/session_impl.h"

namespace orvandel {
namespace daiPlugin {
namespace internal {
namespace {

// The middle of the exposure: device timestamps mark its end.
double midExposureTime(const DeviceMessage &message) {
  return message.deviceTime() - 0.5 * message.exposureSeconds();
}

// The pixels of a key-frame candidate, checked like any image the engine
// reads; the candidate streams carry empty frames between candidates, which
// give none.
const std::uint8_t *keyframePixels(const std::shared_ptr<DeviceMessage> &message, const char *label,
                                   ImageSize size, PixelFormat format) {
  if (!message || message->width() <= 0) return nullptr;
  return checkedPixels(*message, label, size.width, size.height, format);
}

Vector3d vectorOf(const ImuReport &report) {
  return {static_cast<double>(report.x), static_cast<double>(report.y),
          static_cast<double>(report.z)};
}

}  // namespace

void SessionImpl::callHook(const Hook &hook, RawMessage &message) {
  if (hook) hook(message);
}

bool SessionImpl::pollImu() {
  if (!imuQueue_->has()) return false;
  const std::shared_ptr<ImuMessage> message = imuQueue_->get();
  const std::vector<ImuPacket> packets = message->packets();
  callHook(hooks_.imu, *message);
  for (const ImuPacket &packet : packets) {
    // Each sensor keeps its own device time; the engine pairs them.
    vio_->addAcc(packet.accelerometer.time, vectorOf(packet.accelerometer));
    vio_->addGyro(packet.gyroscope.time, vectorOf(packet.gyroscope));
  }
  return true;
}

void SessionImpl::checkImageSize(const std::shared_ptr<DeviceMessage> &message, const char *label,
                                 int width, int height) const {
  // A stream the configuration needs but the pipeline does not stream.
  if (!message) throw pluginError(std::string("no ") + label + " image in the frame group");
  if (message->width() != width || message->height() != height) {
    throw pluginError(std::string("unexpected dimensions in ") + label + " image");
  }
}

const std::uint8_t *SessionImpl::imagePixels(const std::shared_ptr<DeviceMessage> &message,
                                             const char *label, ImageSize size,
                                             PixelFormat format) const {
  checkImageSize(message, label, size.width, size.height);
  return checkedPixels(*message, label, size.width, size.height, format);
}

bool SessionImpl::pollFrames() {
  if (!sync_->poll() || !sync_->isComplete()) return false;
  const QueueSync::FrameGroup group = sync_->popFrames();
  const std::shared_ptr<DeviceMessage> primary = group.frame("primary");
  const std::shared_ptr<DeviceMessage> secondary = group.frame("secondary");
  const std::shared_ptr<DeviceMessage> depth = group.frame("depth");
  const std::shared_ptr<DeviceMessage> primaryScript = group.frame("primaryScript");
  const std::shared_ptr<DeviceMessage> secondaryScript = group.frame("secondaryScript");
  const Configuration &c = configuration_;

  double frameTime = primary ? midExposureTime(*primary) : -1.0;
  if (depth) {
    frameTime = midExposureTime(*depth);
    callHook(hooks_.depth, *depth);
  }
  // Sequence numbers match frames whatever their times: a device time or
  // exposure that is not a number would reach the engine and the exposure
  // history.
  if ((primary || depth) && !std::isfinite(frameTime)) {
    warn("Dropping a frame group with a non-finite time\n");
    return true;
  }
  if (primaryScript) callHook(c.useColor ? hooks_.color : hooks_.monoPrimary, *primaryScript);
  if (secondaryScript) callHook(hooks_.monoSecondary, *secondaryScript);

  if (c.useVioAutoExposure) {
    const std::shared_ptr<DeviceMessage> source = primary ? primary : primaryScript;
    if (source) {
      exposures_.record({source->exposureMicroseconds(), source->sensitivity()}, frameTime);
    }
  }

  if (c.useStereo && !c.useFeatureTracker && c.useGrayDepth) {
    const std::uint8_t *depthPixels = imagePixels(depth, "depth", monoSize_, kDepthPixels);
    checkImageSize(primary, "primary stereo", inputSize_.width, inputSize_.height);
    callHook(hooks_.monoPrimary, *primary);
    const std::uint8_t *gray = imagePixels(primary, "primary stereo", inputSize_, kGrayPixels);
    LockReleased released(*lock_);
    vio_->addRGBDFrame(frameTime, inputSize_.width, inputSize_.height, gray, depthPixels,
                       ColorFormat::GRAY, ColorFormat::GRAY16, calibration_.depthScale, 0);
  } else if (c.useStereo && !c.useFeatureTracker) {
    checkImageSize(primary, "primary stereo", inputSize_.width, inputSize_.height);
    checkImageSize(secondary, "secondary stereo", inputSize_.width, inputSize_.height);
    callHook(hooks_.monoPrimary, *primary);
    callHook(hooks_.monoSecondary, *secondary);
    const std::uint8_t *first = imagePixels(primary, "primary stereo", inputSize_, kGrayPixels);
    const std::uint8_t *second =
        imagePixels(secondary, "secondary stereo", inputSize_, kGrayPixels);
    LockReleased released(*lock_);
    vio_->addStereoFrames(frameTime, inputSize_.width, inputSize_.height, first, second,
                          ColorFormat::GRAY, 0);
  } else if (group.features("trackedFeatures")) {
    feedFeatures(group, frameTime);
  } else {
    checkImageSize(primary, "primary mono", inputSize_.width, inputSize_.height);
    callHook(c.useColor ? hooks_.color : hooks_.monoPrimary, *primary);
    const std::uint8_t *pixels =
        imagePixels(primary, "primary mono", inputSize_, c.useColor ? kRgbPixels : kGrayPixels);
    LockReleased released(*lock_);
    vio_->addMonoFrame(frameTime, inputSize_.width, inputSize_.height, pixels,
                       c.useColor ? ColorFormat::RGB : ColorFormat::GRAY, 0);
  }
  return true;
}

void SessionImpl::feedFeatures(const QueueSync::FrameGroup &group, double frameTime) {
  const Configuration &c = configuration_;
  const QueueSync::TrackedFeatures &tracked = *group.features("trackedFeatures");
  callHook(hooks_.trackedFeatures, *tracked.message);
  // The buffer keeps its storage from frame to frame.
  features_.clear();
  for (std::size_t i = 0; i < tracked.features->size(); ++i) {
    features_.push_back(tracked.features->at(i));
  }
  const std::shared_ptr<DeviceMessage> primaryScript = group.frame("primaryScript");
  const std::shared_ptr<DeviceMessage> depth = group.frame("depth");
  const double scale = calibration_.depthScale;

  if (c.useColor && c.useStereo) {
    const std::uint8_t *depthPixels = imagePixels(depth, "depth", monoSize_, kDepthPixels);
    // The engine reads the candidate as an RGB image of the input size.
    const std::uint8_t *keyframe =
        keyframePixels(primaryScript, "primary key-frame", inputSize_, kRgbPixels);
    LockReleased released(*lock_);
    vio_->addUnalignedDepthFeatures(frameTime, inputSize_.width, inputSize_.height,
                                    features_.data(), features_.size(), monoSize_.width,
                                    monoSize_.height, depthPixels, ColorFormat::GRAY16, scale,
                                    keyframe, keyframe ? ColorFormat::RGB : ColorFormat::NONE, 0);
  } else if (c.useStereo) {
    const std::uint8_t *depthPixels = imagePixels(depth, "depth", monoSize_, kDepthPixels);
    // The engine reads the pair as gray images of the depth's size.
    const std::uint8_t *keyframe =
        keyframePixels(primaryScript, "primary key-frame", monoSize_, kGrayPixels);
    const std::uint8_t *second = keyframePixels(group.frame("secondaryScript"),
                                                "secondary key-frame", monoSize_, kGrayPixels);
    // The pair goes in whole or not at all.
    const bool pair = keyframe && second;
    LockReleased released(*lock_);
    vio_->addDepthFeatures(frameTime, monoSize_.width, monoSize_.height, features_.data(),
                           features_.size(), depthPixels, ColorFormat::GRAY16,
                           pair ? keyframe : nullptr, pair ? second : nullptr,
                           pair ? ColorFormat::GRAY : ColorFormat::NONE, scale, 0);
  } else {
    checkImageSize(group.frame("primary"), "primary mono (meta)", inputSize_.width,
                   inputSize_.height);
    if (primaryScript && primaryScript->width() > 0) {
      throw pluginError("Mono SLAM not supported here");
    }
    LockReleased released(*lock_);
    vio_->addMonoFeatures(frameTime, inputSize_.width, inputSize_.height, features_.data(),
                          features_.size(), 0);
  }
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace orvandel
