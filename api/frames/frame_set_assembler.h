#ifndef ORVANDEL_API_FRAMES_FRAME_SET_ASSEMBLER_H_
#define ORVANDEL_API_FRAMES_FRAME_SET_ASSEMBLER_H_

// What every frame input of a Vio shares on its way to the odometry: one
// camera model per camera index (with the public camera and the
// camera-to-output matrix reported with outputs), pooled frame sets and
// pooled colour and grey copies of host images, tracker images, the run's
// frame-set configuration, and the completion of a filled frame set.
//
// Frame inputs run on the host's thread, one at a time; only the camera
// lists are also read by the odometry's thread (for each output), under a
// lock of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "api/output/output_record.h"
#include "api/values/calibration.h"
#include "orvandel/frontend.h"
#include "orvandel/types.h"
#include "tracker/camera/camera.h"

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
class Image;
}  // namespace tracker
namespace util {
class Bitmap;
}

namespace api {

class FrameSetAssembler {
 public:
  // Hands a finished frame set to the odometry.
  using HandOver = std::function<void(const std::shared_ptr<tracker::FrameSet> &)>;
  using Observer = std::function<void(const std::shared_ptr<const tracker::FrameSet> &)>;
  // Attaches a drawing record to a finished frame set.
  using Decorator = std::function<void(tracker::FrameSet &)>;
  using ImagePair = std::pair<std::shared_ptr<tracker::Image>, std::shared_ptr<tracker::Image>>;

  // The parameters and the calibration must outlive the assembler. A host
  // front end, when given, is taken over for the assembler's life.
  static std::unique_ptr<FrameSetAssembler> create(
      const odometry::Parameters &parameters, const Calibration &calibration, HandOver handOver,
      std::unique_ptr<orvandel::Frontend> frontend = nullptr);
  virtual ~FrameSetAssembler() = default;

  // The camera model of a camera index, built by the first caller (and again
  // when `rebuild` is set) from the definition, with the calibration's model
  // code and the configured field-of-view limit. Building also sets the
  // index's camera-to-output matrix, imuToOutput * imuToCamera^-1. An index
  // without a calibrated camera throws std::out_of_range.
  virtual std::shared_ptr<const tracker::Camera> getCamera(
      int cameraIndex, const tracker::CameraModelDefinition &definition, int width, int height,
      bool rebuild) = 0;
  // The current per-camera camera-to-output matrices and public cameras (the
  // rectified ones when rectification made them), for an output.
  virtual void copyOutputCameras(MatrixList &matrices, CameraList &cameras) const = 0;

  // A pooled frame set reset for a new time step with the run's current
  // configuration.
  virtual std::shared_ptr<tracker::FrameSet> newFrameSet(double time, int tag) = 0;
  // Completes a frame set that holds tracker images (its frames are made
  // from them) or filled frames: updates the run's configuration, the output
  // cameras of rectified frames, and tells the observer.
  virtual void finishFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet) = 0;
  // finishFrameSet, then the hand-over.
  virtual void submit(const std::shared_ptr<tracker::FrameSet> &frameSet) = 0;
  // A frame set given as frames: frames with pixels become pooled grey copies
  // (always with `forceGray`, else those with several channels or 16-bit
  // samples; `formats` gives each frame's channel order, RGB order when
  // missing), each frame gets its camera (and is marked paired with
  // pairInputFrames), frames are rectified with useRectification or
  // pairInputFrames, then the frame set is finished, decorated and handed over,
  // unless it is configured for FREAK descriptors and carries none.
  virtual void processFrameSet(const std::shared_ptr<tracker::FrameSet> &frameSet, bool forceGray,
                               const std::vector<orvandel::ColorFormat> &formats = {},
                               const Decorator &decorate = nullptr) = 0;
  virtual void setObserver(Observer observer) = 0;

  // Pooled copies in RGB order (grey expanded to three channels, BGR and
  // BGRA converted, RGBA kept with four channels) and in grey (BGR and BGRA
  // sources by their own channel order). A channel count other than 1, 3 or
  // 4 throws std::invalid_argument "unsuppored number of channels <n>". The
  // grey copy of a 16-bit single-channel image keeps each sample's high byte
  // (the sample divided by 256, rounded); other samples than 8-bit ones throw
  // std::invalid_argument "unsupported colorFormat".
  virtual std::shared_ptr<util::Bitmap> copyAsColorFrame(const util::Bitmap &source,
                                                         orvandel::ColorFormat format) = 0;
  virtual std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &source,
                                                        orvandel::ColorFormat format) = 0;

  // Tracker images through the image factory, with the calibration's
  // camera matrices.
  virtual std::shared_ptr<tracker::Image> makeImage(util::Bitmap &bitmap,
                                                    std::shared_ptr<const tracker::Camera> camera,
                                                    int cameraIndex) = 0;
  virtual ImagePair makeStereoImages(util::Bitmap &first, util::Bitmap &second,
                                     std::shared_ptr<const tracker::Camera> firstCamera,
                                     std::shared_ptr<const tracker::Camera> secondCamera) = 0;

  // Whether a host front end detects and tracks the features.
  virtual bool hasFrontend() const = 0;
  // Tracker images whose features the host's front end finds: the first
  // from `first` (camera index 0), the second from `second` (index 1) when
  // given. The front end works on single-channel images: a first image with
  // another channel count throws std::invalid_argument "Frontend tracker
  // requires single-channel images". Without a front end std::logic_error.
  virtual ImagePair makeFrontendImages(util::Bitmap &first, util::Bitmap *second,
                                       std::shared_ptr<const tracker::Camera> firstCamera,
                                       std::shared_ptr<const tracker::Camera> secondCamera) = 0;
};

// A one-channel header over the host's depth pixels, packed rows, not
// copied: GRAY gives 8-bit samples, GRAY16 16-bit samples. Any other format
// throws std::invalid_argument "Unsupported depth format <value>".
cv::Mat depthMatrix(int width, int height, const std::uint8_t *pixels,
                    orvandel::ColorFormat format);

}  // namespace api

#endif  // ORVANDEL_API_FRAMES_FRAME_SET_ASSEMBLER_H_
