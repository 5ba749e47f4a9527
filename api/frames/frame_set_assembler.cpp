/*
 * Turns host frames and tracker images into finished frame sets for the odometry, and keeps one
 * camera model per camera index. getCamera builds and caches models and their camera-to-output
 * matrices under camerasMutex, and copyOutputCameras takes a snapshot of them for each output.
 * processFrameSet replaces frame pixels with pooled grey copies, gives each frame its camera and,
 * if configured, rectifies the frames. finishFrameSet then derives frames from tracker images when
 * there are any, replaces the shared configuration, fills the rectified output cameras and tells
 * the observer. handOver passes the frame set on. The copy pools, the rectifier and the front-end
 * factory are all built lazily, on first use.
 */
#include "api/frames/frame_set_assembler.h"

#include <Eigen/Dense>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "api/values/camera_impl.h"
#include "api/values/conversions.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/frontend_image.h"
#include "tracker/image/image.h"
#include "tracker/image/undistorter.h"
#include "util/allocator.h"
#include "util/bitmap.h"

namespace api {
namespace {

// The one exception for bad channel counts in both copy methods; [[noreturn]] lets a switch's
// default end in it without returning a value.
[[noreturn]] void unsupportedChannels(int channels) {
  throw std::invalid_argument("unsuppored number of channels " + std::to_string(channels));
}

// Every other format, GRAY and RGBA included, is read in RGB order by the copy methods.
bool bgrOrder(orvandel::ColorFormat format) {
  return format == orvandel::ColorFormat::BGR || format == orvandel::ColorFormat::BGRA;
}

// C * [[Q^T, 0], [0, 1]]: the camera-to-output matrix of a rectified camera
// whose model carries the rectification rotation Q.
orvandel::Matrix4d withRectification(const orvandel::Matrix4d &cameraToOutput,
                                     const tracker::Camera &model) {
  // The fourth row and column of the identity stay as they are, so only C's 3x3 rotation block
  // changes and C's translation column is kept.
  Eigen::Matrix4d rotation = Eigen::Matrix4d::Identity();
  rotation.topLeftCorner<3, 3>() = model.getRotation().transpose();
  return matrix4ToArray(matrix4FromArray(cameraToOutput) * rotation);
}

class FrameSetAssemblerImpl : public FrameSetAssembler {
 public:
  // The parameters and the calibration are held by reference. The configuration starts from
  // FrameSetConfig::create(), and the front end is kept until the first front-end image moves it
  // into the factory.
  FrameSetAssemblerImpl(const odometry::Parameters &parameters, const Calibration &calibration,
                        HandOver handOver, std::unique_ptr<orvandel::Frontend> frontend)
      : parameters(parameters),
        calibration(calibration),
        handOver(std::move(handOver)),
        configuration(tracker::FrameSetConfig::create()),
        frameSetPool("FrameSet"),
        imageFactory(tracker::Image::Factory::build(parameters)),
        frontend(std::move(frontend)) {}

  std::shared_ptr<const tracker::Camera> getCamera(int index,
                                                   const tracker::CameraModelDefinition &definition,
                                                   int width, int height, bool rebuild) override {
    // Checked before the cast, so a negative index cannot wrap to a huge size_t.
    if (index < 0) throw std::out_of_range("invalid vector subscript");
    const std::size_t i = static_cast<std::size_t>(index);
    // Read before the lock, so an index without a calibrated camera throws before any list is
    // resized.
    const CameraCalibration camera = calibration.camera(i);
    {
      std::lock_guard<std::mutex> lock(camerasMutex);
      // The lists grow to cover i, and the slots in between stay empty. For example, a first call
      // with index 1 leaves slot 0 as a null camera with an all-zero matrix until index 0 is
      // built.
      if (i >= cameras.size()) {
        cameras.resize(i + 1);
        cameraToOutput.resize(i + 1, orvandel::Matrix4d{});
      }
      // Without rectification outputCameras stays empty, and copyOutputCameras then reports
      // `cameras`.
      if (parameters.tracker.useRectification && i >= outputCameras.size()) {
        outputCameras.resize(i + 1);
      }
      if (cameras[i] && !rebuild) return cameras[i]->model();
      // A rebuild from what the camera was built from gives the same camera:
      // the one built is kept (hosts that pass their intrinsics with every
      // frame mostly pass the same ones).
      if (cameras[i] && i < builtFrom.size() &&
          builtFrom[i].same(definition, parameters.tracker.fisheyeFieldOfView, camera.model, width,
                            height)) {
        return cameras[i]->model();
      }
    }
    // The model is built without holding the lock, so readers of the camera lists wait only for
    // the stores below. The field-of-view limit and the calibration's model code replace the
    // definition's own, so a definition that carries another model code still gets the file's
    // model.
    tracker::CameraModelDefinition d = definition;
    d.fov = parameters.tracker.fisheyeFieldOfView;
    d.model = camera.model;
    auto model = std::shared_ptr<const tracker::Camera>(tracker::Camera::build(d, width, height));
    // Example: the test calibration's camera 1 has x translation -0.1, and its inverse has +0.1.
    // With an imuToOutput x translation of 0.5, the product has 0.6.
    const Eigen::Matrix4d toOutput = parameters.imuToOutput * camera.imuToCamera.inverse();
    std::lock_guard<std::mutex> lock(camerasMutex);
    cameras[i] = std::make_shared<CameraImpl>(model);
    cameraToOutput[i] = matrix4ToArray(toOutput);
    if (i >= builtFrom.size()) builtFrom.resize(i + 1);
    // The stored definition already holds the configured fov and the model code, and same()
    // compares these against those same two values.
    builtFrom[i] = {d, width, height};
    return model;
  }

  void copyOutputCameras(MatrixList &matrices, CameraList &list) const override {
    std::lock_guard<std::mutex> lock(camerasMutex);
    // Unbuilt indices come out as null cameras with zero matrices.
    matrices.assign(cameraToOutput.begin(), cameraToOutput.end());
    // Once rectification has grown outputCameras, its entries stay null until fillOutputCameras
    // sets them from a finished frame set.
    const auto &source = outputCameras.empty() ? cameras : outputCameras;
    list.assign(source.begin(), source.end());
  }

  std::shared_ptr<tracker::FrameSet> newFrameSet(double time, int tag) override {
    // The frame set takes the configuration current at this moment. A later update replaces the
    // member pointer and leaves this frame set's configuration as it was.
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool.acquire();
    frameSet->reset(time, tag, configuration);
    return frameSet;
  }

  void finishFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet) override {
    tracker::FrameSet &fs = *frameSet;
    // A first tracker image selects image mode, in which the frames are rebuilt from the images.
    // Otherwise the frames filled by the caller are kept as they are.
    const bool fromImages = static_cast<bool>(fs.images[0]);
    if (fromImages) {
      // One frame per image, and two only when the second image exists.
      fs.resizeFrames(fs.images[1] ? 2 : 1);
      for (std::size_t i = 0; i < fs.frames.size(); ++i) {
        tracker::Frame &frame = *fs.frames[i];
        frame.camera = fs.images[i]->getCamera();
        frame.setWidth(fs.images[i]->width);
        frame.setHeight(fs.images[i]->height);
      }
    }
    // The configuration that queued frame sets share is never changed: a
    // changed layout becomes a new configuration.
    configuration = tracker::FrameSetConfig::update(configuration, fs, calibration.imuToCameras(),
                                                    calibration.rollingShutters(), parameters,
                                                    &configurationScratch);
    // Runs after the frames have their cameras, because frame mode reads frame->camera.
    if (parameters.tracker.useRectification) fillOutputCameras(fs, fromImages);
    // The observer sees every finished frame set, including ones that processFrameSet later
    // declines to hand over.
    if (observer) observer(frameSet);
  }

  void submit(const std::shared_ptr<tracker::FrameSet> &frameSet) override {
    finishFrameSet(frameSet);
    handOver(frameSet);
  }

  void processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool forceGray,
                       const std::vector<orvandel::ColorFormat> &formats,
                       const Decorator &decorate) override {
    tracker::FrameSet &fs = *frameSet;
    for (std::size_t j = 0; j < fs.frames.size(); ++j) {
      tracker::Frame &frame = *fs.frames[j];
      // A single-channel 8-bit frame without forceGray keeps pointing at the host's memory. Every
      // other frame with pixels is copied.
      if (frame.image && (forceGray || frame.image->getChannels() > 1 ||
                          frame.image->getDataType() != util::Bitmap::DataType::UINT8)) {
        const orvandel::ColorFormat format =
            j < formats.size() ? formats[j] : orvandel::ColorFormat::RGB;
        // The pooled copy also releases the host's memory.
        frame.image = copyAsGrayFrame(*frame.image, format);
      }
    }
    const bool pairing = parameters.tracker.pairInputFrames;
    for (std::size_t j = 0; j < fs.frames.size(); ++j) {
      tracker::Frame &frame = *fs.frames[j];
      if (pairing) frame.setPaired(true);
      // A frame whose size is unknown takes its bitmap's.
      int width = frame.getWidth(), height = frame.getHeight();
      if ((width < 0 || height < 0) && frame.image) {
        width = frame.image->getWidth();
        height = frame.image->getHeight();
      }
      const int index = static_cast<int>(j);
      const tracker::CameraModelDefinition d =
          resolveCameraModel(calibration, parameters, CameraParameters(), width, height, index);
      // Frame j uses camera index j. Because rebuild is false, the first frame set's size fixes
      // each camera, and later sizes reuse it.
      frame.camera = getCamera(index, d, width, height, false);
    }
    if (parameters.tracker.useRectification || pairing) {
      // The rectifier is built from the first frame set that needs one and reused for every later
      // one.
      if (!rectifier)
        rectifier = tracker::FrameRectifier::build(fs, calibration.imuToCameras(), parameters);
      rectifier->rectify(fs, calibration.imuToCameras());
    }
    // Finishing comes before decorating, so the decorator sees the frames' cameras and the new
    // configuration.
    finishFrameSet(frameSet);
    if (decorate) decorate(fs);
    if (fs.descriptorKind() == static_cast<int>(tracker::FrameDescriptorKind::FREAK)) {
      bool anyDescriptor = false;
      for (const auto &frame : fs.frames) anyDescriptor |= !frame->freakFeatures.empty();
      // A FREAK frame set in which no frame has features is dropped after finishing, so the
      // observer has already been told about it. One frame with features is enough for it to pass.
      if (!anyDescriptor) return;
    }
    handOver(frameSet);
  }

  void setObserver(Observer next) override { observer = std::move(next); }

  std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &source,
                                                 orvandel::ColorFormat format) override {
    // The pool is sized from the first source it sees, as three-channel 8-bit bitmaps.
    if (!colorCopyPool) {
      const int w = source.getWidth(), h = source.getHeight();
      colorCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
          [w, h] { return util::Bitmap::createWithType(w, h, 3, util::Bitmap::DataType::UINT8); },
          "API copy as color frame", 0);
    }
    std::shared_ptr<util::Bitmap> copy = colorCopyPool->acquire();
    const cv::Mat &in = source.getMat();
    cv::Mat &out = copy->getMat();
    switch (source.getChannels()) {
      case 1:
        // A grey sample v becomes (v, v, v).
        cv::cvtColor(in, out, cv::COLOR_GRAY2RGB);
        break;
      case 3:
        if (bgrOrder(format)) {
          cv::cvtColor(in, out, cv::COLOR_BGR2RGB);
        } else {
          in.copyTo(out);
        }
        break;
      case 4:
        if (bgrOrder(format)) {
          cv::cvtColor(in, out, cv::COLOR_BGRA2RGB);
        } else {
          // copyTo reallocates `out` to the source's type, so an RGBA source gives a four-channel
          // copy.
          in.copyTo(out);
        }
        break;
      default:
        unsupportedChannels(source.getChannels());
    }
    return copy;
  }

  std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &source,
                                                orvandel::ColorFormat format) override {
    const int channels = source.getChannels();
    // Checked before the pool exists, so a bad input never creates the pool.
    if (channels != 1 && channels != 3 && channels != 4) unsupportedChannels(channels);
    if (!grayCopyPool) {
      const int w = source.getWidth(), h = source.getHeight();
      grayCopyPool = std::make_unique<util::Allocator<util::Bitmap>>(
          [w, h] { return util::Bitmap::createWithType(w, h, 1, util::Bitmap::DataType::UINT8); },
          "API copy as gray frame", 0);
    }
    const cv::Mat &in = source.getMat();
    // Only 16-bit single-channel input is accepted besides 8-bit input. A 16-bit three-channel
    // image throws below.
    const bool wide = channels == 1 && in.depth() == CV_16U;
    if (in.depth() != CV_8U && !wide) throw std::invalid_argument("unsupported colorFormat");
    std::shared_ptr<util::Bitmap> copy = grayCopyPool->acquire();
    cv::Mat &out = copy->getMat();
    // Each channel order gets its own luminance weights.
    const bool bgr = bgrOrder(format);
    if (wide) {
      // Keeps the high byte, rounded: for example 1000 / 256 = 3.9 becomes 4.
      in.convertTo(out, CV_8U, 1.0 / 256.0);
    } else if (channels == 1) {
      in.copyTo(out);
    } else if (channels == 3) {
      cv::cvtColor(in, out, bgr ? cv::COLOR_BGR2GRAY : cv::COLOR_RGB2GRAY);
    } else {
      cv::cvtColor(in, out, bgr ? cv::COLOR_BGRA2GRAY : cv::COLOR_RGBA2GRAY);
    }
    return copy;
  }

  std::shared_ptr<tracker::Image> makeImage(util::Bitmap &bitmap,
                                            std::shared_ptr<const tracker::Camera> camera,
                                            int cameraIndex) override {
    return imageFactory->makeImage(bitmap, std::move(camera), cameraIndex,
                                   calibration.imuToCameras());
  }

  ImagePair makeStereoImages(util::Bitmap &first, util::Bitmap &second,
                             std::shared_ptr<const tracker::Camera> firstCamera,
                             std::shared_ptr<const tracker::Camera> secondCamera) override {
    return imageFactory->makeStereoImages(first, second, std::move(firstCamera),
                                          std::move(secondCamera), calibration.imuToCameras());
  }

  // True before the first front-end image, while the front end is still held, and true afterwards,
  // once it has moved into the factory.
  bool hasFrontend() const override { return frontend || frontendFactory; }

  ImagePair makeFrontendImages(util::Bitmap &first, util::Bitmap *second,
                               std::shared_ptr<const tracker::Camera> firstCamera,
                               std::shared_ptr<const tracker::Camera> secondCamera) override {
    if (!hasFrontend()) throw std::logic_error("no front end was given");
    if (first.getChannels() != 1) {
      throw std::invalid_argument("Frontend tracker requires single-channel images");
    }
    if (!frontendFactory) {
      // The front end moves into the factory here, so `frontend` is null from now on and
      // hasFrontend depends on the factory.
      frontendFactory = tracker::Image::FrontendFactory::build(std::move(frontend), parameters);
    }
    const auto &matrices = calibration.imuToCameras();
    ImagePair images;
    images.first = frontendFactory->makeImage(first, std::move(firstCamera), 0, matrices);
    if (second) {
      // The second image always uses camera index 1, even when the calling code's cameras are
      // numbered differently.
      images.second = frontendFactory->makeImage(*second, std::move(secondCamera), 1, matrices);
    }
    return images;
  }

 private:
  // With rectification, each camera index reports the model its rectified
  // frames were made with, set once by the first frame set. Indices past the
  // calibrated cameras are skipped.
  void fillOutputCameras(const tracker::FrameSet &fs, bool fromImages) {
    std::lock_guard<std::mutex> lock(camerasMutex);
    auto fill = [&](std::size_t index, std::shared_ptr<const tracker::Camera> model) {
      // A filled slot is never replaced, so each index's matrix is rotated at most once.
      if (index >= cameras.size() || index >= outputCameras.size() || outputCameras[index]) return;
      if (!model) return;
      outputCameras[index] = std::make_shared<CameraImpl>(model);
      cameraToOutput[index] = withRectification(cameraToOutput[index], *model);
    };
    if (fromImages) {
      // Image mode has at most two images, so only indices 0 and 1 are filled.
      for (std::size_t i = 0; i < cameras.size() && i < 2; ++i) {
        if (fs.images[i]) fill(i, fs.images[i]->getCamera());
      }
      return;
    }
    for (const auto &frame : fs.frames) {
      const int partner = frame->getPartnerIndex();
      // In frame mode the slot filled is the frame's partner index, not its position, and it gets
      // that frame's camera. A negative partner index fills nothing.
      if (partner >= 0) fill(static_cast<std::size_t>(partner), frame->camera);
    }
  }

  const odometry::Parameters &parameters;
  const Calibration &calibration;
  const HandOver handOver;
  Observer observer;
  // Replaced by each finishFrameSet. Frame sets still in the queue keep the pointer they were
  // given.
  std::shared_ptr<const tracker::FrameSetConfig> configuration;
  // Reused by every update of the configuration (see FrameSetConfig::update).
  tracker::FrameSetConfig::UpdateScratch configurationScratch;
  util::Allocator<tracker::FrameSet> frameSetPool;
  std::unique_ptr<tracker::Image::Factory> imageFactory;
  std::unique_ptr<orvandel::Frontend> frontend;  // until the first front-end image
  std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory;
  // Built by the first processFrameSet that rectifies or pairs.
  std::unique_ptr<tracker::FrameRectifier> rectifier;
  std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
  std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
  mutable std::mutex camerasMutex;  // the lists below are read for every output
  // Indexed by camera index, and null until getCamera builds that index.
  std::vector<std::shared_ptr<CameraImpl>> cameras;
  // What each of `cameras` was built from.
  struct CameraSource {
    tracker::CameraModelDefinition definition;
    // -1 means nothing has been built from this entry yet.
    int width = -1, height = -1;
    // Every field equal (a NaN never is: such a camera is built anew).
    bool same(const tracker::CameraModelDefinition &d, float fov, int model, int w, int h) const {
      const tracker::CameraModelDefinition &o = definition;
      // Compares only against the last build of an index, so going back to an earlier size builds
      // a new camera again.
      return width == w && height == h && o.fov == fov && o.model == model &&
             o.focalLengthX == d.focalLengthX && o.focalLengthY == d.focalLengthY &&
             o.principalPointX == d.principalPointX && o.principalPointY == d.principalPointY &&
             o.distortionCoefficients == d.distortionCoefficients;
    }
  };
  // Grows only when a camera is built, so it can be shorter than `cameras`.
  std::vector<CameraSource> builtFrom;
  std::vector<std::shared_ptr<CameraImpl>> outputCameras;
  // Same length as `cameras`, with an all-zero matrix for each unbuilt index.
  MatrixList cameraToOutput;
};

}  // namespace

std::unique_ptr<FrameSetAssembler> FrameSetAssembler::create(
    const odometry::Parameters &parameters, const Calibration &calibration, HandOver handOver,
    std::unique_ptr<orvandel::Frontend> frontend) {
  return std::make_unique<FrameSetAssemblerImpl>(parameters, calibration, std::move(handOver),
                                                 std::move(frontend));
}

cv::Mat depthMatrix(int width, int height, const std::uint8_t *pixels,
                    orvandel::ColorFormat format) {
  int type;
  switch (format) {
    case orvandel::ColorFormat::GRAY:
      type = CV_8UC1;
      break;
    case orvandel::ColorFormat::GRAY16:
      type = CV_16UC1;
      break;
    default:
      throw std::invalid_argument("Unsupported depth format " +
                                  std::to_string(static_cast<int>(format)));
  }
  // No step is given, so rows are assumed packed. The const_cast is needed because cv::Mat takes
  // mutable data. The header does not own the pixels, so the caller must keep them alive while it
  // is used.
  return cv::Mat(height, width, type, const_cast<std::uint8_t *>(pixels));
}

}  // namespace api
