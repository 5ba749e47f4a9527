#ifndef ORVANDEL_RECORDER_RECORDER_H_
#define ORVANDEL_RECORDER_RECORDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "orvandel/output.h"
#include "orvandel/types.h"

namespace odometry {
struct Parameters;
}

// Writes a recording folder from which a session can be replayed: one line of
// data.jsonl per sample, frame, pose and output, the frame pixels through the
// per-camera frame recorders, FREAK descriptor files, and copies of the
// calibration and configuration texts.
namespace recorder {

// Per-frame camera intrinsics, in pixels.
struct Intrinsics {
  double focalLengthX;
  double focalLengthY;
  double principalPointX;
  double principalPointY;
};

using Matrix3 = std::array<std::array<double, 3>, 3>;

// On the caller's thread a record operation only copies its arguments, hands
// frame pixels to the frame recorder (synchronously; the pixels are not kept)
// and queues a job; one writer thread, "RecJSONL", builds and writes the lines
// in queue order and flushes each one. Record operations may be called from
// several threads at once, frame operations from one thread at a time.
//
// A frame the frame recorder refuses (another size or format than its stream's
// first frame, or a stream that cannot be written) gives a dropped-frame line
// before the frame's own line. A colour format that a frame cannot be recorded
// in throws std::invalid_argument before anything is recorded. A line that
// cannot be written as JSON (text that is not JSON, invalid UTF-8) is skipped
// with a warning. Destroying the recorder writes every line queued before,
// closes the frame streams (waiting for the encoders to finish their files) and
// then closes data.jsonl.
//
// Every write is checked. When data.jsonl cannot be opened or written (a full
// disk), one warning is printed and no further line is written; a frame stream
// that cannot be written (a file that cannot be written, an encoder that did
// not start or stopped reading) warns once and records dropped frames from
// then on. The first such failure stays readable through failure().
class Recorder {
 public:
  virtual ~Recorder();

  virtual void recordAcc(double time, const orvandel::Vector3d &acceleration) = 0;
  virtual void recordGyro(double time, const orvandel::Vector3d &angularVelocity) = 0;
  virtual void recordGnss(double time, const orvandel::WgsCoordinates &coordinates,
                          const Matrix3 &enuPositionCovariance, double accuracy) = 0;
  virtual void recordAltitude(double time, float altitude) = 0;
  virtual void recordVps(double time, const std::vector<orvandel::CameraRayTo3DMatch> &matches) = 0;

  virtual void recordMonoFrame(double time, int width, int height, const std::uint8_t *pixels,
                               const Intrinsics *intrinsics, orvandel::ColorFormat colorFormat,
                               double frameRate) = 0;
  virtual void recordMonoFeatures(double time, int width, int height,
                                  const orvandel::MonocularFeature *features,
                                  std::size_t count) = 0;
  virtual void recordStereoFeatures(double time, int width, int height,
                                    const orvandel::StereoFeature *features, std::size_t count) = 0;
  virtual void recordStereoFrame(double time, int width, int height, const std::uint8_t *left,
                                 const std::uint8_t *right, const Intrinsics *leftIntrinsics,
                                 const Intrinsics *rightIntrinsics,
                                 orvandel::ColorFormat colorFormat, double frameRate) = 0;
  virtual void recordMonoDepthFeatures(double time, int width, int height,
                                       const orvandel::MonocularFeature *features,
                                       std::size_t count, const std::uint8_t *depth,
                                       orvandel::ColorFormat depthFormat, const std::uint8_t *image,
                                       const std::uint8_t *secondImage,
                                       orvandel::ColorFormat imageFormat, double depthScale,
                                       double frameRate) = 0;
  virtual void recordUnalignedStereoDepth(double time, int width, int height,
                                          const orvandel::MonocularFeature *features,
                                          std::size_t count, int depthWidth, int depthHeight,
                                          const std::uint8_t *depth,
                                          orvandel::ColorFormat depthFormat, double depthScale,
                                          const std::uint8_t *image,
                                          orvandel::ColorFormat imageFormat, double frameRate) = 0;
  virtual void recordRGBDFrame(double time, int width, int height, int depthWidth, int depthHeight,
                               const std::uint8_t *image, const std::uint8_t *depth,
                               orvandel::ColorFormat imageFormat, orvandel::ColorFormat depthFormat,
                               double depthScale, double frameRate, bool aligned) = 0;
  virtual void recordStereoDepthFrame(
      double time, int width, int height, const orvandel::MonocularFeature *features1,
      const orvandel::MonocularFeature *features2, std::size_t count1, std::size_t count2,
      const std::uint8_t *depth1, const std::uint8_t *depth2, orvandel::ColorFormat depthFormat,
      const std::uint8_t *image1a, const std::uint8_t *image1b, const std::uint8_t *image2a,
      const std::uint8_t *image2b, orvandel::ColorFormat imageFormat, double depthScale,
      double frameRate) = 0;
  virtual void recordFrameSet(const orvandel::InputFrameSet &frameSet, double frameRate) = 0;

  // The output's asJson text is built on the writer thread.
  virtual void recordVioOutput(std::shared_ptr<const orvandel::VioOutput> output) = 0;
  virtual void recordPoseWithVelocity(std::string source, orvandel::Pose pose,
                                      orvandel::Vector3d velocity) = 0;
  virtual void recordPose(std::string source, orvandel::Pose pose) = 0;
  virtual void recordExternalPose(const orvandel::Pose &pose, const Matrix3 &positionCovariance,
                                  double orientationVariance) = 0;
  virtual void recordJsonString(const std::string &json) = 0;
  virtual void recordJson(const nlohmann::json &json) = 0;

  // The first write failure of the recording, as a sentence naming the file;
  // empty while every write succeeded. Safe from any thread.
  virtual std::string failure() const = 0;

  // Synchronous copies into the folder, each followed by a newline:
  // calibration.json (both calibration operations), configuration.json and
  // vio_config.yaml. A file that cannot be written prints a warning.
  virtual void writeCalibration(const std::string &text) = 0;
  virtual void writeCalibrationJson(const std::string &text) = 0;
  virtual void writeConfiguration(const std::string &text) = 0;
  virtual void writeVioConfig(const std::string &text) = 0;

  // Creates the folder with its missing parents and starts data.jsonl (an
  // existing one is truncated) with the line {"version":"1.0.0"}. Reads the
  // recorder's keys of the odometry group: videoEncoderArguments,
  // videoFileExtension and recordRawFrames. A data.jsonl that cannot be opened
  // prints "Orvandel ERROR: Couldn't open file in <folder>" and the recorder
  // goes on without lines. Throws std::invalid_argument for a bad extension or
  // empty encoder arguments (see VideoRecorder::create).
  static std::unique_ptr<Recorder> create(const std::string &folder,
                                          const odometry::Parameters &parameters);
};

}  // namespace recorder

#endif  // ORVANDEL_RECORDER_RECORDER_H_
