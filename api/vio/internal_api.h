#ifndef ORVANDEL_API_VIO_INTERNAL_API_H_
#define ORVANDEL_API_VIO_INTERNAL_API_H_

// The Vio as the engine's own tools (the replay, the camera plug-in, the
// Python module) see it: the public interface plus lidar sweeps, frame sets
// of the tracker's own kind, record-only frames, raw recording lines,
// visualisation access and the end of the session.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <opencv2/core.hpp>
#include <string>

#include "api/values/camera_parameters.h"
#include "orvandel/vio.h"

namespace odometry {
class DebugAPI;
}
namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
class GnssConverter;
struct LidarSample;
}  // namespace util
namespace api_visualization_helpers {
class VisualizationHelper;
}

namespace api {

struct VisualizationSettings;

class InternalAPI : public orvandel::Vio {
 public:
  // Frames that are only recorded (the session must have a recording
  // folder). The first camera's parameters are required, and with a second
  // image the second camera's too; otherwise std::invalid_argument.
  virtual void recordFrames(double t, double t2, const CameraParameters *first,
                            const CameraParameters *second, orvandel::ColorFormat colorFormat,
                            const util::Bitmap *firstImage, const util::Bitmap *secondImage) = 0;
  virtual void recordFramesWithFocalLengths(double t, double t2, double firstFocalLength,
                                            double secondFocalLength,
                                            orvandel::ColorFormat colorFormat,
                                            const util::Bitmap *firstImage,
                                            const util::Bitmap *secondImage) = 0;
  // Used only when lidar input is switched on (`useLidar`); never recorded.
  virtual void addLidarSample(const util::LidarSample &sample) = 0;
  // A mono frame whose intrinsics (-1: from the calibration) may change from
  // frame to frame.
  virtual void addMonoFrameWithCameraParameters(double t, const CameraParameters &parameters,
                                                int width, int height, const std::uint8_t *pixels,
                                                orvandel::ColorFormat colorFormat, int tag) = 0;
  // A frame set of the tracker's own kind; neither recorded nor counted.
  virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;
  // Stops the odometry, delivers the outputs still queued and releases what
  // the frames needed. Every input afterwards does nothing. Idempotent.
  // Rethrows, once, the exception of a host callback that no input has
  // thrown yet (see Vio::setOutputCallback). Otherwise throws
  // std::runtime_error, once, when a file the session was to write as it
  // ended (mapSavePath, meshSavePath) was not written, saying which and why.
  // Both: one std::runtime_error whose text is the callback's exception's,
  // a line break and those failures, the callback's exception nested in it.
  // The session has shut down all the same. Destruction shuts down too,
  // leaving such a failure as the warning printed where it happened, and
  // printing a callback's exception that nothing threw.
  virtual void shutdown() = 0;
  // Forwarded to the odometry; nothing happens in a session that only
  // records or after shutdown.
  virtual void lockBiases() = 0;
  virtual void conditionOnLastPose() = 0;
  // The odometry reports to the receiver on its own thread from its next
  // step on; the receiver must outlive the session.
  virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
  // Called with every finished frame set, on the frame input's thread.
  virtual void setFrameSetCallback(
      const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) = 0;
  // The filter's covariance as a picture (see covariance_image.h).
  virtual void visualizeCovariance(cv::Mat &target, bool correlation) = 0;
  virtual util::GnssConverter &getGnssConverter() = 0;
  // Read at the next render of the camera picture.
  virtual void setVisualizationSettings(const VisualizationSettings &settings) = 0;
  // Lines written into data.jsonl as they are; nothing without a recording.
  virtual void recordJsonString(const std::string &json) = 0;
  virtual void recordJson(const nlohmann::json &json) = 0;
  virtual api_visualization_helpers::VisualizationHelper &getVisualizationHelper() = 0;
};

// Builds the Vio of the builder's settings (what Vio::Builder::build
// returns), as its internal interface.
std::unique_ptr<InternalAPI> buildInternalAPI(const orvandel::Vio::Builder &builder);

}  // namespace api

#endif  // ORVANDEL_API_VIO_INTERNAL_API_H_
