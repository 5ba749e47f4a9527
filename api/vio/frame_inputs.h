#ifndef ORVANDEL_API_VIO_FRAME_INPUTS_H_
#define ORVANDEL_API_VIO_FRAME_INPUTS_H_

// The frame inputs of a Vio: single images, stereo pairs, host-tracked
// features with or without depth and images, colour-plus-depth frames, whole
// frame sets and record-only frames. Each input is first recorded (when a
// recorder is set), then passes the auto-exposure gate, is counted, stops
// there in a recording-only session or while the first frames are skipped,
// and otherwise becomes a pooled frame set of tracker images that the
// assembler finishes and hands to the odometry.
//
// With useFrameCameraParameters clear, single images and stereo pairs take
// the copy route: they are copied into pooled bitmaps and processed as a
// frame set given as frames, each camera built once from the calibration.
//
// Host images of 8-bit GRAY, RGB, RGBA, BGR and BGRA are read in place during
// the call. A GRAY16 image becomes an 8-bit grey copy first (each sample's
// high byte) and is from then on, recording included, a GRAY image. Any other
// format given with pixels (NONE, FLOAT32, unknown values) is refused with
// std::invalid_argument before anything is recorded. Colour images in BGR or
// BGRA order reach the trackers as grey copies made with their own channel
// weights.
//
// Errors of the caller's input throw std::invalid_argument (a negative tag,
// features or pixels missing where a count or route needs them, a mono input
// to a stereo configuration and the reverse, depth images that are not
// GRAY16, depth frames in addFrameSet outside a recording-only session). The
// frames of addFrameSet are checked before anything is recorded: each on its
// own (size, format, row stride), and from the second frame set on against
// the first (frame count, pixels or none, depth flag, size).
//
// Frame inputs run on the host's thread, one at a time. Switching the
// visualisation on and reaching the visualisation helper are safe from any
// thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/values/camera_parameters.h"
#include "orvandel/types.h"

namespace odometry {
struct Parameters;
}
namespace recorder {
class Recorder;
}
namespace tracker {
class FrameSet;
}
namespace util {
class AutoExposure;
class Bitmap;
}  // namespace util
namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace api {

class Calibration;
class FrameSetAssembler;
struct VisualizationSettings;

class FrameInputs {
 public:
  struct Setup {
    // Everything referred to must outlive the frame inputs.
    const odometry::Parameters &parameters;
    const VisualizationSettings &settings;
    const Calibration &calibration;
    FrameSetAssembler &assembler;
    util::AutoExposure *autoExposure = nullptr;  // none when null
    // The host applies the controller's requests (it set an auto-exposure
    // callback); only then do frames wait for the brightness to settle.
    bool exposureControlled = false;
    bool recordingOnly = false;
    // Tracker images keep a colour copy of their host image.
    bool keepColorFrames = false;
  };

  static std::unique_ptr<FrameInputs> create(const Setup &setup);
  virtual ~FrameInputs() = default;

  // Every input is recorded first while a recorder is set; null stops that.
  virtual void setRecorder(recorder::Recorder *recorder) = 0;

  virtual void addMonoFrame(double t, const CameraParameters &cameraParameters, int width,
                            int height, const std::uint8_t *pixels,
                            orvandel::ColorFormat colorFormat, int tag) = 0;
  virtual void addStereoFrames(double t, int width, int height, const std::uint8_t *firstPixels,
                               const std::uint8_t *secondPixels, orvandel::ColorFormat colorFormat,
                               int tag) = 0;
  virtual void addMonoFeatures(double t, int width, int height,
                               const orvandel::MonocularFeature *features, std::size_t count,
                               int tag) = 0;
  // Either image may be null; the images are not recorded.
  virtual void addStereoFeatures(double t, int width, int height,
                                 const orvandel::StereoFeature *features, std::size_t count,
                                 const std::uint8_t *firstPixels, const std::uint8_t *secondPixels,
                                 orvandel::ColorFormat colorFormat, int tag) = 0;
  virtual void addDepthFeatures(double t, int width, int height,
                                const orvandel::MonocularFeature *features, std::size_t count,
                                const std::uint8_t *depthPixels, orvandel::ColorFormat depthFormat,
                                const std::uint8_t *image, const std::uint8_t *secondImage,
                                orvandel::ColorFormat imageFormat, double depthScale, int tag) = 0;
  virtual void addUnalignedDepthFeatures(double t, int width, int height,
                                         const orvandel::MonocularFeature *features,
                                         std::size_t count, int depthWidth, int depthHeight,
                                         const std::uint8_t *depthPixels,
                                         orvandel::ColorFormat depthFormat, double depthScale,
                                         const std::uint8_t *image,
                                         orvandel::ColorFormat imageFormat, int tag) = 0;
  virtual void addRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                            const std::uint8_t *image, const std::uint8_t *depthPixels,
                            orvandel::ColorFormat imageFormat, orvandel::ColorFormat depthFormat,
                            double depthScale, bool aligned, int tag) = 0;
  virtual void addFrameSet(const orvandel::InputFrameSet *frameSet) = 0;
  // Neither recorded, gated nor counted; ignored in a recording-only session.
  virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;
  // Record-only frames (see InternalAPI::recordFrames).
  virtual void recordFrames(double t, const CameraParameters *first, const CameraParameters *second,
                            orvandel::ColorFormat colorFormat, const util::Bitmap *firstImage,
                            const util::Bitmap *secondImage) = 0;

  // From now on every frame input attaches a drawing record to its frame set
  // and tracker images keep their colour frames.
  virtual void enableVisualization() = 0;
  // The helper, made with a 320 x 200 cell when no frame input made it yet.
  virtual api_visualization_helpers::VisualizationHelper &visualizationHelper() = 0;
  // Releases the helper and the image factories made on first use. No frame
  // input may follow.
  virtual void release() = 0;
};

}  // namespace api

#endif  // ORVANDEL_API_VIO_FRAME_INPUTS_H_
