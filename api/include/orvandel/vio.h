#ifndef ORVANDEL_VIO_H_
#define ORVANDEL_VIO_H_

// The engine's session interface. A host builds a Vio from its configuration
// and calibration texts, feeds it inertial samples, frames and the other
// inputs on its own threads, and receives one VioOutput for every processed
// frame set or trigger through the output callback, on a delivery thread of
// the engine.
//
// Every input operation runs on the caller's thread: when recording, the
// input is recorded first; a recording-only session stops there. Times are
// seconds on the device clock. A tag is an int the host attaches to a frame or
// a trigger; the output produced for it carries the same tag.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvandel/export.h"
#include "orvandel/frontend.h"
#include "orvandel/mapping.h"
#include "orvandel/output.h"
#include "orvandel/types.h"

namespace orvandel {

// A drawn view of a running session (video with tracks, trajectory,
// covariance, track statistics).
class Visualization;

class ORVANDEL_EXPORT Vio {
 public:
  class Builder;

  // A builder with no configuration, calibration, recording or callbacks.
  static Builder builder();

  virtual ~Vio() = default;

  // Receives every output; replaces an earlier callback. Safe while outputs
  // are being delivered. An exception this callback or the mapper callback
  // throws on the delivery thread stops the delivery to both for the rest of
  // the session, and the next input call (addAcc to addAbsolutePose below)
  // throws it, once, after taking its own input. A Vio destroyed before such
  // a call prints it as a warning.
  virtual void setOutputCallback(
      const std::function<void(std::shared_ptr<const VioOutput>)> &callback) = 0;

  // Inertial samples: m/s^2 and rad/s in the IMU frame.
  virtual void addAcc(double t, const Vector3d &acceleration) = 0;
  virtual void addGyro(double t, const Vector3d &angularVelocity) = 0;
  // Metres.
  virtual void addAltitude(double t, float altitude) = 0;
  // A satellite fix with its east-north-up position covariance (m^2).
  virtual void addGnss(double t, const WgsCoordinates &coordinates,
                       const Matrix3d &enuPositionCovariance) = 0;
  // Visual-positioning matches of the primary camera.
  virtual void addVps(double t, const std::vector<CameraRayTo3DMatch> &matches) = 0;

  // Features tracked by the host in one image of `width` x `height` pixels.
  virtual void addMonoFeatures(double t, int width, int height, const MonocularFeature *features,
                               std::size_t count, int tag) = 0;
  // One image of packed rows in `colorFormat`.
  virtual void addMonoFrame(double t, int width, int height, const std::uint8_t *pixels,
                            ColorFormat colorFormat, int tag) = 0;
  // Features tracked by the host in both images of a stereo pair, with the
  // images (either may be null).
  virtual void addStereoFeaturesWithFrames(double t, int width, int height,
                                           const StereoFeature *features, std::size_t count,
                                           const std::uint8_t *firstPixels,
                                           const std::uint8_t *secondPixels,
                                           ColorFormat colorFormat, int tag) = 0;
  virtual void addStereoFeatures(double t, int width, int height, const StereoFeature *features,
                                 std::size_t count, int tag) = 0;
  // Both images of a stereo pair, same size and format, packed rows.
  virtual void addStereoFrames(double t, int width, int height, const std::uint8_t *firstPixels,
                               const std::uint8_t *secondPixels, ColorFormat colorFormat,
                               int tag) = 0;
  // Host features with a depth image aligned to them (same size), and up to
  // two images (either may be null).
  virtual void addDepthFeatures(double t, int width, int height, const MonocularFeature *features,
                                std::size_t count, const std::uint8_t *depthPixels,
                                ColorFormat depthFormat, const std::uint8_t *image,
                                const std::uint8_t *secondImage, ColorFormat imageFormat,
                                double depthScale, int tag) = 0;
  // Host features with a depth image of its own size and camera.
  virtual void addUnalignedDepthFeatures(double t, int width, int height,
                                         const MonocularFeature *features, std::size_t count,
                                         int depthWidth, int depthHeight,
                                         const std::uint8_t *depthPixels, ColorFormat depthFormat,
                                         double depthScale, const std::uint8_t *image,
                                         ColorFormat imageFormat, int tag) = 0;
  // A colour image with a depth image registered to the colour camera.
  virtual void addAlignedRGBDFrame(double t, int width, int height, int depthWidth, int depthHeight,
                                   const std::uint8_t *image, const std::uint8_t *depthPixels,
                                   ColorFormat imageFormat, ColorFormat depthFormat,
                                   double depthScale, int tag) = 0;
  // As addAlignedRGBDFrame with the depth image of the colour image's size.
  virtual void addRGBDFrame(double t, int width, int height, const std::uint8_t *image,
                            const std::uint8_t *depthPixels, ColorFormat imageFormat,
                            ColorFormat depthFormat, double depthScale, int tag) = 0;
  // A colour image with a depth image seen by the depth camera (camera 1).
  virtual void addUnalignedRGBDFrame(double t, int width, int height, int depthWidth,
                                     int depthHeight, const std::uint8_t *image,
                                     const std::uint8_t *depthPixels, ColorFormat imageFormat,
                                     ColorFormat depthFormat, double depthScale, int tag) = 0;
  // A complete frame set, one input frame per camera in camera-index order.
  virtual void addFrameSet(const InputFrameSet *frameSet) = 0;

  // Asks for one extra output at time t carrying the tag.
  virtual void addTrigger(double t, int tag) = 0;
  // A pose of the device from another system, with its position covariance
  // (m^2) and orientation variance.
  virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance,
                               double orientationVariance) = 0;

  // A view by its type name: "VIDEO", "POSE", "COVARIANCE_MAGNITUDES",
  // "CORRELATION" or "TRACK_STATISTICS".
  virtual std::shared_ptr<Visualization> createVisualization(const std::string &type) = 0;
};

// Collects the settings of a Vio. Copies share one set of settings, so every
// setter returns a builder that shares them and calls chain.
class ORVANDEL_EXPORT Vio::Builder {
 public:
  // The settings; their layout is the engine's own.
  class ORVANDEL_EXPORT Data {
   public:
    virtual ~Data();
  };

  explicit Builder(std::shared_ptr<Data> data) : data(std::move(data)) {}

  // The configuration as YAML text, or as a JSON object whose values are
  // strings; not both.
  Builder setConfigurationYAML(const std::string &yaml);
  Builder setConfigurationJSON(const std::string &json);
  // The calibration.json text.
  Builder setCalibrationJSON(const std::string &json);
  // The calibration.json text for images delivered `width` pixels wide: the
  // intrinsics are scaled by width over the first camera's "imageWidth" (the
  // height is not used).
  Builder setCalibrationJSONScaled(const std::string &json, int width, int height);
  // Non-empty: every input is recorded into this folder.
  Builder setRecordingFolder(const std::string &folder);
  // Inputs are recorded only; no odometry runs and no output is produced.
  Builder setRecordingOnly(bool recordingOnly);
  // Receives the map; setting it switches mapping on. Runs on a delivery
  // thread; an exception it throws is handled as one of the output callback
  // (see setOutputCallback).
  Builder setMapperCallback(
      const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback);
  Builder setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback);
  // A host front end that detects and tracks the features; the builder takes
  // it over, and the next build hands it to its Vio.
  Builder setFrontend(std::unique_ptr<Frontend> frontend);

  std::unique_ptr<Vio> build();

  std::shared_ptr<Data> data;
};

}  // namespace orvandel

#endif  // ORVANDEL_VIO_H_
