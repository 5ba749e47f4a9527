#include "api/vio/frame_inputs.h"

#include <array>
#include <atomic>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/frames/frame_set_assembler.h"
#include "api/values/calibration.h"
#include "api/values/conversions.h"
#include "api/visualization/visualization_helper.h"
#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/image.h"
#include "tracker/image/pre_tracked_image.h"
#include "tracker/image/rgbd_image.h"
#include "util/allocator.h"
#include "util/auto_exposure.h"
#include "util/bitmap.h"
#include "util/stage_profile.h"

namespace api {
namespace {

using orvandel::ColorFormat;
using Camera = std::shared_ptr<const tracker::Camera>;
using ImagePair = FrameSetAssembler::ImagePair;

// The nominal rate frames are recorded with when the configuration gives no
// camera rate (`frameRate`).
constexpr double kDefaultRecordingFrameRate = 30.0;

const char *const kMonoWithStereo =
    "Must set parameter `useStereo: False` if using monocular input.";
const char *const kStereoWithMono = "Must set parameter `useStereo: True` if using stereo input.";
const char *const kDepthFrameSet =
    "Depth inputs to VIO are currently not supported with `addFrameSet()`. To record, use "
    "`Vio::Builder::setRecordingOnly()`.";

[[noreturn]] void refuse(const std::string &message) { throw std::invalid_argument(message); }

void checkTag(int tag) {
  if (tag < 0) refuse("A frame's tag must not be negative, got " + std::to_string(tag) + ".");
}

template <class Feature>
void checkFeatures(const Feature *features, std::size_t count) {
  if (count > 0 && !features) refuse("Features are missing although their count is not zero.");
}

// Depth is read as 16-bit samples everywhere it is used; an 8-bit depth
// image is refused here, before it is recorded and counted.
void checkDepthFormat(ColorFormat format) {
  if (format == ColorFormat::GRAY) {
    refuse("Unsupported depth format 1: depth images must be GRAY16 (16-bit samples).");
  }
  if (format != ColorFormat::GRAY16) {
    refuse("Unsupported depth format " + std::to_string(static_cast<int>(format)));
  }
}

// Channels of an 8-bit host image by its format; 0 for formats that are not
// 8-bit camera images.
int hostChannels(ColorFormat format) {
  switch (format) {
    case ColorFormat::GRAY:
      return 1;
    case ColorFormat::RGB:
    case ColorFormat::BGR:
      return 3;
    case ColorFormat::RGBA:
    case ColorFormat::RGBA_ALT:
    case ColorFormat::BGRA:
      return 4;
    default:
      return 0;
  }
}

bool bgrOrder(ColorFormat format) {
  return format == ColorFormat::BGR || format == ColorFormat::BGRA;
}

// What the auto-exposure controller can measure.
bool measurable(ColorFormat format) {
  return hostChannels(format) > 0 && format != ColorFormat::RGBA_ALT;
}

// Bytes per pixel of a frame-set frame with pixels; 0 for a format that
// frame cannot have.
int frameBytesPerPixel(const orvandel::InputFrame &frame) {
  if (frame.isDepthFrame) return frame.colorFormat == ColorFormat::GRAY16 ? 2 : 0;
  if (frame.colorFormat == ColorFormat::GRAY16) return 2;
  if (frame.colorFormat == ColorFormat::RGBA_ALT) return 0;
  return hostChannels(frame.colorFormat);
}

std::string frameName(std::size_t i) { return "addFrameSet: frame " + std::to_string(i); }

std::string sizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// What every later frame set must keep of the first one: the odometry's
// frame-set configuration and the recorder's streams are made from it.
struct FrameLayout {
  bool hasPixels;
  bool isDepth;
  int width;
  int height;
};

FrameLayout layoutOf(const orvandel::InputFrame &frame) {
  return {frame.data != nullptr, frame.isDepthFrame, frame.width, frame.height};
}

// Checks one frame on its own: pixels need a positive size, a format of their
// kind and rows at least as long as their pixels; a frame without pixels
// needs its size.
void checkInputFrame(const orvandel::InputFrame &frame, std::size_t i) {
  if (frame.featureCount > 0 && !frame.features) {
    refuse(frameName(i) + " has a feature count of " + std::to_string(frame.featureCount) +
           " but no features.");
  }
  if (!frame.data) {
    if (frame.width <= 0 || frame.height <= 0) {
      refuse(frameName(i) + " has neither pixels nor a size.");
    }
    return;
  }
  if (frame.width <= 0 || frame.height <= 0) {
    refuse(frameName(i) + " has pixels but a size of " + sizeText(frame.width, frame.height) +
           "; width and height must be positive.");
  }
  const int bytes = frameBytesPerPixel(frame);
  const int format = static_cast<int>(frame.colorFormat);
  if (bytes == 0 && frame.isDepthFrame) {
    refuse(frameName(i) + " is a depth frame of format " + std::to_string(format) +
           "; depth frames must be GRAY16.");
  }
  if (bytes == 0) {
    refuse(frameName(i) + " has format " + std::to_string(format) +
           ", which is not a camera image format.");
  }
  const long long row = static_cast<long long>(frame.width) * bytes;
  if (frame.stride > 0 && frame.stride < row) {
    refuse(frameName(i) + " has a row stride of " + std::to_string(frame.stride) +
           " bytes, shorter than its row of " + std::to_string(row) + " bytes.");
  }
}

// Checks a frame against the same frame of the first frame set.
void checkSameLayout(const FrameLayout &first, const FrameLayout &frame, std::size_t i) {
  const std::string same = "frame " + std::to_string(i) + " of the first frame set";
  if (frame.hasPixels != first.hasPixels) {
    refuse(frameName(i) + (frame.hasPixels ? " has pixels; " + same + " had none."
                                           : " has no pixels; " + same + " had."));
  }
  if (frame.isDepth != first.isDepth) {
    refuse(frameName(i) + (frame.isDepth ? " is a depth frame; " + same + " was not."
                                         : " is not a depth frame; " + same + " was."));
  }
  if (frame.width != first.width || frame.height != first.height) {
    refuse(frameName(i) + " is " + sizeText(frame.width, frame.height) + "; " + same + " was " +
           sizeText(first.width, first.height) + ".");
  }
}

recorder::Intrinsics intrinsicsOf(const CameraParameters &p) {
  return {p.focalLengthX, p.focalLengthY, p.principalPointX, p.principalPointY};
}

// One host image for the length of a call: the host's pixels wrapped in
// place, or an 8-bit copy of a 16-bit grey image.
struct HostImage {
  std::shared_ptr<util::Bitmap> bitmap;
  ColorFormat format = ColorFormat::NONE;
  std::shared_ptr<util::Bitmap> gray;  // grey copy for the trackers, made on demand

  explicit operator bool() const { return static_cast<bool>(bitmap); }
  const std::uint8_t *pixels() const {
    return bitmap ? static_cast<const util::Bitmap &>(*bitmap).getData() : nullptr;
  }
};

class FrameInputsImpl : public FrameInputs {
 public:
  explicit FrameInputsImpl(const Setup &setup)
      : parameters(setup.parameters),
        settings(setup.settings),
        calibration(setup.calibration),
        assembler(setup.assembler),
        autoExposure(setup.autoExposure),
        recordingOnly(setup.recordingOnly),
        exposureControlled(setup.exposureControlled),
        keepColorFrames(setup.keepColorFrames) {}

  void setRecorder(recorder::Recorder *next) override { recorder = next; }

  void addMonoFrame(double t, const CameraParameters &cameraParameters, int width, int height,
                    const std::uint8_t *pixels, ColorFormat colorFormat, int tag) override {
    checkTag(tag);
    if (parameters.tracker.useStereo) refuse(kMonoWithStereo);
    HostImage host = wrap(pixels, width, height, colorFormat, 0);
    if (recorder) {
      const recorder::Intrinsics intrinsics = intrinsicsOf(cameraParameters);
      recorder->recordMonoFrame(t, width, height, host.pixels(), &intrinsics, host.format,
                                recordingFrameRate());
    }
    if (!admit(t, &host, tag)) return;
    if (!parameters.tracker.useFrameCameraParameters) {
      // Camera 0 comes from the calibration alone, built for this size.
      submitCopies(t, tag, {&host}, "API copy addFrame()");
      return;
    }
    // The host may change the intrinsics from frame to frame.
    const Camera camera = cameraFor(0, cameraParameters, width, height, true);
    const std::shared_ptr<tracker::FrameSet> frameSet = assembler.newFrameSet(t, tag);
    std::shared_ptr<tracker::Image> image;
    if (assembler.hasFrontend()) {
      image = assembler.makeFrontendImages(*host.bitmap, nullptr, camera, nullptr).first;
    } else {
      image = assembler.makeImage(trackerInput(host), camera, 0);
    }
    if (visualizationEnabled) {
      frameSet->visualization = helper(width, height).visualizeFrame(colorCopy(host, *image));
    }
    frameSet->images = {image, nullptr};
    assembler.submit(frameSet);
  }

  void addStereoFrames(double t, int width, int height, const std::uint8_t *firstPixels,
                       const std::uint8_t *secondPixels, ColorFormat colorFormat,
                       int tag) override {
    if (!parameters.tracker.useStereo) refuse(kStereoWithMono);
    HostImage first = wrap(firstPixels, width, height, colorFormat, 0);
    HostImage second = wrap(secondPixels, width, height, colorFormat, 1);
    if (recorder) {
      const recorder::Intrinsics intrinsics = intrinsicsOf(CameraParameters());
      recorder->recordStereoFrame(t, width, height, first.pixels(), second.pixels(), &intrinsics,
                                  &intrinsics, first.format, recordingFrameRate());
    }
    if (!admit(t, &first, tag)) return;
    const Camera firstCamera = cameraFor(0, CameraParameters(), width, height, false);
    const Camera secondCamera = cameraFor(1, CameraParameters(), width, height, false);
    if (!parameters.tracker.useFrameCameraParameters) {
      submitCopies(t, tag, {&first, &second}, "API copy addStereoFrames()");
      return;
    }
    const std::shared_ptr<tracker::FrameSet> frameSet = assembler.newFrameSet(t, tag);
    ImagePair images = assembler.hasFrontend()
                           ? assembler.makeFrontendImages(*first.bitmap, second.bitmap.get(),
                                                          firstCamera, secondCamera)
                           : assembler.makeStereoImages(trackerInput(first), trackerInput(second),
                                                        firstCamera, secondCamera);
    if (visualizationEnabled || keepColorFrames) {
      const std::shared_ptr<util::Bitmap> firstColor = colorCopy(first, *images.first);
      const std::shared_ptr<util::Bitmap> secondColor = colorCopy(second, *images.second);
      if (keepColorFrames) {
        images.first->setColorBitmap(firstColor);
        images.second->setColorBitmap(secondColor);
      }
      if (visualizationEnabled) {
        frameSet->visualization =
            helper(width, height).visualizeStereoFrames(firstColor, secondColor);
      }
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    assembler.submit(frameSet);
  }

  void addMonoFeatures(double t, int width, int height, const orvandel::MonocularFeature *features,
                       std::size_t count, int tag) override {
    checkTag(tag);
    checkFeatures(features, count);
    if (parameters.tracker.useStereo) refuse(kMonoWithStereo);
    // Recorded as a depth line without depth or images.
    if (recorder) {
      recorder->recordMonoDepthFeatures(t, width, height, features, count, nullptr,
                                        ColorFormat::NONE, nullptr, nullptr, ColorFormat::NONE, 1.0,
                                        recordingFrameRate());
    }
    HostImage none;
    addFeatureInput(t, width, height, features, count, width, height, nullptr, ColorFormat::NONE,
                    1.0, none, none, true, tag);
  }

  void addStereoFeatures(double t, int width, int height, const orvandel::StereoFeature *features,
                         std::size_t count, const std::uint8_t *firstPixels,
                         const std::uint8_t *secondPixels, ColorFormat colorFormat,
                         int tag) override {
    checkTag(tag);
    checkFeatures(features, count);
    if (!parameters.tracker.useStereo) refuse(kStereoWithMono);
    HostImage first = wrapOptional(firstPixels, width, height, colorFormat, 0);
    HostImage second = wrapOptional(secondPixels, width, height, colorFormat, 1);
    if (recorder) recorder->recordStereoFeatures(t, width, height, features, count);
    featuresFromStereo(features, count, featureList);
    if (!admit(t, first ? &first : nullptr, tag)) return;
    if (visualizationEnabled) helper(width, height);
    const Camera firstCamera = cameraFor(0, CameraParameters(), width, height, false);
    const Camera secondCamera = cameraFor(1, CameraParameters(), width, height, false);
    const std::shared_ptr<tracker::FrameSet> frameSet = assembler.newFrameSet(t, tag);
    ImagePair images = preTracked().makeStereo(width, height, featureList, firstCamera,
                                               secondCamera, first ? &trackerInput(first) : nullptr,
                                               second ? &trackerInput(second) : nullptr,
                                               calibration.imuToCameras());
    if (keepColorFrames && first && second) {
      const std::shared_ptr<util::Bitmap> firstColor = hostColorCopy(first);
      const std::shared_ptr<util::Bitmap> secondColor = hostColorCopy(second);
      images.first->setColorBitmap(firstColor);
      images.second->setColorBitmap(secondColor);
      if (visualizationEnabled) {
        frameSet->visualization =
            helper(width, height).visualizeStereoFrames(firstColor, secondColor);
      }
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    assembler.submit(frameSet);
  }

  void addDepthFeatures(double t, int width, int height, const orvandel::MonocularFeature *features,
                        std::size_t count, const std::uint8_t *depthPixels, ColorFormat depthFormat,
                        const std::uint8_t *image, const std::uint8_t *secondImage,
                        ColorFormat imageFormat, double depthScale, int tag) override {
    checkTag(tag);
    checkFeatures(features, count);
    if (depthPixels) checkDepthFormat(depthFormat);
    HostImage first = wrapOptional(image, width, height, imageFormat, 0);
    HostImage second = wrapOptional(secondImage, width, height, imageFormat, 1);
    if (recorder) {
      recorder->recordMonoDepthFeatures(
          t, width, height, features, count, depthPixels, depthFormat, first.pixels(),
          second.pixels(), formatOf(first, second, imageFormat), depthScale, recordingFrameRate());
    }
    addFeatureInput(t, width, height, features, count, width, height, depthPixels, depthFormat,
                    depthScale, first, second, true, tag);
  }

  void addUnalignedDepthFeatures(double t, int width, int height,
                                 const orvandel::MonocularFeature *features, std::size_t count,
                                 int depthWidth, int depthHeight, const std::uint8_t *depthPixels,
                                 ColorFormat depthFormat, double depthScale,
                                 const std::uint8_t *image, ColorFormat imageFormat,
                                 int tag) override {
    checkTag(tag);
    checkFeatures(features, count);
    if (depthPixels) checkDepthFormat(depthFormat);
    HostImage first = wrapOptional(image, width, height, imageFormat, 0);
    if (recorder) {
      recorder->recordUnalignedStereoDepth(
          t, width, height, features, count, depthWidth, depthHeight, depthPixels, depthFormat,
          depthScale, first.pixels(), formatOf(first, first, imageFormat), recordingFrameRate());
    }
    HostImage none;
    addFeatureInput(t, width, height, features, count, depthWidth, depthHeight, depthPixels,
                    depthFormat, depthScale, first, none, false, tag);
  }

  void addRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                    const std::uint8_t *image, const std::uint8_t *depthPixels,
                    ColorFormat imageFormat, ColorFormat depthFormat, double depthScale,
                    bool aligned, int tag) override {
    checkTag(tag);
    if (!depthPixels) refuse("An RGB-D frame needs its depth pixels.");
    checkDepthFormat(depthFormat);
    HostImage host = wrap(image, width, height, imageFormat, 0);
    if (recorder) {
      recorder->recordRGBDFrame(t, width, height, depthWidth, depthHeight, host.pixels(),
                                depthPixels, host.format, depthFormat, depthScale,
                                recordingFrameRate(), aligned);
    }
    if (!admit(t, &host, tag)) return;
    const Camera camera = cameraFor(0, CameraParameters(), width, height, false);
    cv::Mat depth = depthMatrix(depthWidth, depthHeight, depthPixels, depthFormat);
    if (visualizationEnabled) helper(width, height);
    const std::shared_ptr<tracker::FrameSet> frameSet = assembler.newFrameSet(t, tag);
    if (!parameters.tracker.useStereo) {
      // Without a second camera the depth is recorded but not tracked.
      frameSet->images = {assembler.makeImage(trackerInput(host), camera, 0), nullptr};
      assembler.submit(frameSet);
      return;
    }
    if (!rgbdFactory) {
      rgbdFactory = tracker::Image::RGBDFactory::build(parameters, calibration.imuToCameras());
    }
    const Camera depthCamera =
        aligned ? nullptr : cameraFor(1, CameraParameters(), depthWidth, depthHeight, false);
    const std::unique_ptr<util::Bitmap> depthBitmap = util::Bitmap::createReference(depth);
    ImagePair images =
        rgbdFactory->makeImages(camera, trackerInput(host), depthCamera, *depthBitmap, depthScale,
                                calibration.imuToCameras());
    if (keepColorFrames) {
      const std::shared_ptr<util::Bitmap> color = colorCopy(host, *images.first);
      images.first->setColorBitmap(color);
      if (visualizationEnabled) {
        frameSet->visualization =
            helper(width, height).visualizeRgbdFrame(color->getMat(), depth, depthScale, aligned);
      }
    }
    frameSet->images = {std::move(images.first), std::move(images.second)};
    assembler.submit(frameSet);
  }

  void addFrameSet(const orvandel::InputFrameSet *input) override {
    if (!input) refuse("addFrameSet: no frame set given.");
    if (input->frameCount == 0 || !input->frames) refuse("addFrameSet: a frame set needs a frame.");
    checkFrameSet(*input);
    if (recorder) recorder->recordFrameSet(*input, recordingFrameRate());
    if (autoExposure) {
      for (std::size_t i = 0; i < input->frameCount; ++i) {
        const orvandel::InputFrame &frame = input->frames[i];
        if (frame.isDepthFrame) continue;
        if (frame.data && measurable(frame.colorFormat)) {
          autoExposure->update(input->time, frame.width, frame.height, frame.data,
                               frame.colorFormat, frame.stride, input->tag);
        }
        break;
      }
    }
    if (!count()) return;
    for (std::size_t i = 0; i < input->frameCount; ++i) {
      if (input->frames[i].isDepthFrame) refuse(kDepthFrameSet);
    }
    const std::shared_ptr<tracker::FrameSet> frameSet =
        assembler.newFrameSet(input->time, input->tag);
    frameSet->setFromInputFrames(*input, frameSet->config, parameters.tracker.useStereo ? -1 : 1);
    std::vector<ColorFormat> formats;
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
      formats.push_back(input->frames[i].colorFormat);
    }
    // Every frame with pixels becomes a pooled grey copy: nothing refers to
    // the host's memory after the call.
    assembler.processFrameSet(frameSet, true, formats, decorator());
  }

  void addTrackerFrameSet(const tracker::FrameSet &given) override {
    // A session that only records has no odometry to give it to.
    if (recordingOnly) return;
    const std::shared_ptr<tracker::FrameSet> frameSet =
        assembler.newFrameSet(given.time, given.index);
    frameSet->copyFrom(given, frameSet->config, parameters.tracker.useStereo ? -1 : 1);
    assembler.processFrameSet(frameSet, false, {}, decorator());
  }

  void recordFrames(double t, const CameraParameters *first, const CameraParameters *second,
                    ColorFormat colorFormat, const util::Bitmap *firstImage,
                    const util::Bitmap *secondImage) override {
    if (!recorder) refuse("Frames can be recorded only by a Vio with a recording folder.");
    if (!first) refuse("Recorded frames need the first camera's parameters.");
    const int width = firstImage ? firstImage->getWidth() : 0;
    const int height = firstImage ? firstImage->getHeight() : 0;
    const recorder::Intrinsics firstIntrinsics = intrinsicsOf(*first);
    if (!secondImage) {
      recorder->recordMonoFrame(t, width, height, firstImage ? firstImage->getData() : nullptr,
                                &firstIntrinsics, colorFormat, recordingFrameRate());
      return;
    }
    if (!firstImage || !second) {
      refuse("A recorded second image needs the first image and the second camera's parameters.");
    }
    const recorder::Intrinsics secondIntrinsics = intrinsicsOf(*second);
    recorder->recordStereoFrame(t, width, height, firstImage->getData(), secondImage->getData(),
                                &firstIntrinsics, &secondIntrinsics, colorFormat,
                                recordingFrameRate());
  }

  void enableVisualization() override {
    visualizationEnabled = true;
    keepColorFrames = true;
  }

  api_visualization_helpers::VisualizationHelper &visualizationHelper() override {
    return helper(320, 200);
  }

  void release() override {
    preTrackedFactory.reset();
    rgbdFactory.reset();
  }

 private:
  // Videos are tagged with the camera's own rate when the configuration
  // gives it, so that a player and a replay that asks the video for its rate
  // see the rate the frames came at. No camera runs above 10 kHz; such a
  // value (as "unknown") keeps the nominal rate.
  double recordingFrameRate() const {
    const double rate = parameters.tracker.frameRate;
    return rate > 0.0 && rate <= 10000.0 ? rate : kDefaultRecordingFrameRate;
  }

  // Features from the host, with an optional depth image and up to two
  // images, as tracker images.
  void addFeatureInput(double t, int width, int height, const orvandel::MonocularFeature *features,
                       std::size_t count, int depthWidth, int depthHeight,
                       const std::uint8_t *depthPixels, ColorFormat depthFormat, double depthScale,
                       HostImage &first, HostImage &second, bool aligned, int tag) {
    const bool useSlam = parameters.slam.useSlam;
    // Brightness is measured only where mapping will keep the images.
    if (!admit(t, useSlam && first ? &first : nullptr, tag)) return;
    featuresFromMono(features, count, featureList);
    const Camera camera = cameraFor(0, CameraParameters(), width, height, false);
    const std::shared_ptr<tracker::FrameSet> frameSet = assembler.newFrameSet(t, tag);
    cv::Mat depth;
    std::unique_ptr<util::Bitmap> depthBitmap;
    if (depthPixels) {
      depth = depthMatrix(depthWidth, depthHeight, depthPixels, depthFormat);
      depthBitmap = util::Bitmap::createReference(depth);
    }
    tracker::Image::PreTrackedFactory &factory = preTracked();
    const auto &matrices = calibration.imuToCameras();
    if (depthBitmap && parameters.tracker.useStereo) {
      const Camera depthCamera =
          aligned ? camera : cameraFor(1, CameraParameters(), depthWidth, depthHeight, false);
      ImagePair images;
      if (useSlam && first) {
        images = factory.makeWithDepthAndBitmaps(
            width, height, featureList, camera, depthCamera, *depthBitmap, trackerInput(first),
            second ? &trackerInput(second) : nullptr, depthScale, aligned, matrices);
        if (keepColorFrames) {
          images.first->setColorBitmap(hostColorCopy(first));
          if (second) images.second->setColorBitmap(hostColorCopy(second));
        }
      } else {
        images = factory.makeWithDepth(width, height, featureList, camera, depthCamera,
                                       *depthBitmap, depthScale, aligned, matrices);
      }
      frameSet->images = {std::move(images.first), std::move(images.second)};
    } else {
      // Without a second camera the depth does not take part in tracking.
      frameSet->images = {factory.makeMono(width, height, featureList, camera, matrices), nullptr};
    }
    if (visualizationEnabled) {
      frameSet->visualization = helper(width, height)
                                    .visualizeDepthFrame(depth, depthScale, aligned,
                                                         first.bitmap.get(), second.bitmap.get());
    }
    assembler.submit(frameSet);
  }

  // Every frame on its own, then, from the second frame set on, against the
  // first one; the first frame set that passes fixes the layout.
  void checkFrameSet(const orvandel::InputFrameSet &input) {
    for (std::size_t i = 0; i < input.frameCount; ++i) checkInputFrame(input.frames[i], i);
    if (firstLayout.empty()) {
      for (std::size_t i = 0; i < input.frameCount; ++i) {
        firstLayout.push_back(layoutOf(input.frames[i]));
      }
      return;
    }
    if (input.frameCount != firstLayout.size()) {
      refuse("addFrameSet: the frame set has " + std::to_string(input.frameCount) +
             " frames; the first frame set had " + std::to_string(firstLayout.size()) + ".");
    }
    for (std::size_t i = 0; i < input.frameCount; ++i) {
      checkSameLayout(firstLayout[i], layoutOf(input.frames[i]), i);
    }
  }

  // The host's pixels as a bitmap, read in place; GRAY16 as an 8-bit copy.
  // `slot` (0 or 1) tells the images of one call apart.
  HostImage wrap(const std::uint8_t *pixels, int width, int height, ColorFormat format,
                 std::size_t slot) {
    if (!pixels) refuse("A frame input needs its image pixels.");
    if (width <= 0 || height <= 0) {
      refuse("A frame's image size must be positive, got " + std::to_string(width) + "x" +
             std::to_string(height) + ".");
    }
    auto *data = const_cast<std::uint8_t *>(pixels);
    HostImage image;
    if (format == ColorFormat::GRAY16) {
      const std::unique_ptr<util::Bitmap> wide =
          util::Bitmap::createReference(width, height, 1, util::Bitmap::DataType::UINT16, data, 0);
      image.bitmap = assembler.copyAsGrayFrame(*wide, ColorFormat::GRAY);
      image.format = ColorFormat::GRAY;
      return image;
    }
    const int channels = hostChannels(format);
    if (channels == 0) {
      refuse("unsupported colorFormat " + std::to_string(static_cast<int>(format)) +
             " for a camera image");
    }
    image.bitmap = hostReference(slot, width, height, channels, data);
    image.format = format == ColorFormat::RGBA_ALT ? ColorFormat::RGBA : format;
    return image;
  }

  HostImage wrapOptional(const std::uint8_t *pixels, int width, int height, ColorFormat format,
                         std::size_t slot) {
    return pixels ? wrap(pixels, width, height, format, slot) : HostImage();
  }

  // An 8-bit bitmap over the host's pixels, for the length of one call. Each
  // slot's bitmap is kept and pointed at the next call's pixels when nothing
  // else holds it any more; otherwise a new one is made.
  std::shared_ptr<util::Bitmap> hostReference(std::size_t slot, int width, int height, int channels,
                                              std::uint8_t *data) {
    std::shared_ptr<util::Bitmap> &kept = hostBitmaps.at(slot);
    if (kept && kept.use_count() == 1) {
      const int type = CV_MAKETYPE(util::openCvDepth(util::Bitmap::DataType::UINT8), channels);
      kept->getMat() = cv::Mat(height, width, type, data);
    } else {
      kept = util::Bitmap::createReference(width, height, channels, util::Bitmap::DataType::UINT8,
                                           data, 0);
    }
    return kept;
  }

  // The format the images were recorded in (GRAY16 ones became GRAY).
  static ColorFormat formatOf(const HostImage &first, const HostImage &second, ColorFormat given) {
    if (first) return first.format;
    if (second) return second.format;
    return given;
  }

  // The image the trackers get: grey copies of images in BGR order, so that
  // their luminance uses their own channel weights.
  util::Bitmap &trackerInput(HostImage &image) {
    if (!bgrOrder(image.format)) return *image.bitmap;
    if (!image.gray) image.gray = assembler.copyAsGrayFrame(*image.bitmap, image.format);
    return *image.gray;
  }

  std::shared_ptr<util::Bitmap> hostColorCopy(const HostImage &host) {
    return assembler.copyAsColorFrame(*host.bitmap, host.format);
  }

  // A colour copy for drawing and mapping: of what the tracker sees when the
  // input is rectified, else of the host's image.
  std::shared_ptr<util::Bitmap> colorCopy(const HostImage &host, const tracker::Image &image) {
    if (parameters.tracker.useRectification) {
      return assembler.copyAsColorFrame(image.getBitmap(), ColorFormat::GRAY);
    }
    return hostColorCopy(host);
  }

  // The auto-exposure gate (when an image is given to measure), the count,
  // the recording-only stop and the initial skip: true when the frame goes
  // on to the odometry.
  bool admit(double t, const HostImage *image, int tag) {
    if (autoExposure && image && *image) {
      const util::Bitmap &bitmap = *image->bitmap;
      autoExposure->update(t, bitmap.getWidth(), bitmap.getHeight(), image->pixels(), image->format,
                           0, tag);
      // Without a host that applies the controller's requests the brightness
      // never changes, and a dark scene would hold every frame back.
      if (exposureControlled && parameters.odometry.aeSkipFrames && !autoExposure->isConverged()) {
        return false;
      }
    }
    return count();
  }

  // The copy route: the host images copied into pooled bitmaps of the
  // frames of one frame set, then processed as a frame set given as frames
  // (each frame's camera from the calibration, built for its size once).
  void submitCopies(double t, int tag, std::initializer_list<HostImage *> hosts,
                    const char *poolName) {
    if (!frameCopyPool) {
      // The first route to copy names the one pool; its size is a first guess.
      const util::Bitmap &first = *(*hosts.begin())->bitmap;
      const int w = first.getWidth(), h = first.getHeight();
      const ColorFormat format = (*hosts.begin())->format;
      frameCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
          [w, h, format] { return util::Bitmap::createFilled(w, h, format); }, poolName, 0);
    }
    legacyFrameSet.resizeFrames(hosts.size());
    legacyFrameSet.reset(t, tag, nullptr);
    std::vector<ColorFormat> formats;
    std::size_t i = 0;
    for (HostImage *host : hosts) {
      std::shared_ptr<util::Bitmap> copy = frameCopyPool->acquire();
      {
        const util::ScopedStage stage(util::Stage::ImagePreparation);
        host->bitmap->getMat().copyTo(copy->getMat());
      }
      tracker::Frame &frame = *legacyFrameSet.frames[i++];
      // The frame's size is its image's, also for the camera built from it.
      frame.setWidth(copy->getWidth());
      frame.setHeight(copy->getHeight());
      frame.image = std::move(copy);
      formats.push_back(host->format);
    }
    const std::shared_ptr<tracker::FrameSet> frameSet = assembler.newFrameSet(t, tag);
    frameSet->copyFrom(legacyFrameSet, frameSet->config, parameters.tracker.useStereo ? -1 : 1);
    assembler.processFrameSet(frameSet, false, formats, decorator());
  }

  // Frames are counted from 1; with a skip count of N the first N - 1 are
  // not processed.
  bool count() {
    ++inputCounter;
    if (recordingOnly) return false;
    return inputCounter >= parameters.odometry.skipFirstFrames;
  }

  Camera cameraFor(int index, const CameraParameters &given, int width, int height, bool rebuild) {
    const tracker::CameraModelDefinition definition =
        resolveCameraModel(calibration, parameters, given, width, height, index);
    return assembler.getCamera(index, definition, width, height, rebuild);
  }

  tracker::Image::PreTrackedFactory &preTracked() {
    if (!preTrackedFactory)
      preTrackedFactory = tracker::Image::PreTrackedFactory::build(parameters);
    return *preTrackedFactory;
  }

  api_visualization_helpers::VisualizationHelper &helper(int width, int height) {
    std::lock_guard<std::mutex> lock(helperMutex);
    if (!visualization) {
      visualization = api_visualization_helpers::VisualizationHelper::create(width, height,
                                                                             parameters, settings);
    }
    return *visualization;
  }

  // Draws a frame set given as frames, once it is finished.
  FrameSetAssembler::Decorator decorator() {
    if (!visualizationEnabled) return nullptr;
    return [this](tracker::FrameSet &frameSet) {
      frameSet.visualization = helper(0, 0).visualizeFrameSet(frameSet);
    };
  }

  const odometry::Parameters &parameters;
  const VisualizationSettings &settings;
  const Calibration &calibration;
  FrameSetAssembler &assembler;
  util::AutoExposure *const autoExposure;
  const bool recordingOnly;
  const bool exposureControlled;
  recorder::Recorder *recorder = nullptr;
  std::uint64_t inputCounter = 0;
  std::vector<tracker::Feature> featureList;
  // The bitmaps over the host's pixels of the last call, one per image of a
  // call (see hostReference).
  std::array<std::shared_ptr<util::Bitmap>, 2> hostBitmaps;
  std::vector<FrameLayout> firstLayout;  // of the first frame set
  // The copy route's pooled bitmaps and the frame set it fills.
  std::unique_ptr<util::Allocator<util::Bitmap>> frameCopyPool;
  tracker::FrameSet legacyFrameSet;
  std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory;
  std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
  // Switched on by a visualisation, possibly on another thread.
  std::atomic<bool> visualizationEnabled{false};
  std::atomic<bool> keepColorFrames;
  std::mutex helperMutex;  // the helper is made by the first thread that needs it
  std::unique_ptr<api_visualization_helpers::VisualizationHelper> visualization;
};

}  // namespace

std::unique_ptr<FrameInputs> FrameInputs::create(const Setup &setup) {
  return std::make_unique<FrameInputsImpl>(setup);
}

}  // namespace api
