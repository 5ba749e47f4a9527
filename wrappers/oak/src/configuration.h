#ifndef ORVANDEL_WRAPPERS_OAK_SRC_CONFIGURATION_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_CONFIGURATION_H_

// The camera plug-in's settings record. The host fills it and hands it to the
// pipeline, which keeps its own copy; each session copies the pipeline's. It
// is a plain value: unsupported combinations are refused where the record is
// used (pipeline construction, configuration text), not on assignment.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "orvandel/types.h"

namespace orvandel {
namespace daiPlugin {

struct Configuration {
  // Both monochrome cameras as a stereo pair; false: one camera (monocular).
  bool useStereo = true;
  // The engine's SLAM module; forced on by a mapper callback or an AprilTag
  // path.
  bool useSlam = false;
  // Track features on the camera's vision processor and feed those instead
  // of images.
  bool useFeatureTracker = true;
  // The lighter VIO settings.
  bool fastVio = false;
  // Rectified images even in monocular mode.
  bool forceRectified = false;
  // Unrectified images; wins over `forceRectified`.
  bool forceUnrectified = false;
  // Track with the colour camera (the primary image becomes the colour image).
  bool useColor = false;
  // Track with one gray image plus the aligned depth image.
  bool useGrayDepth = false;
  // Written when the engine shuts down: ".ply", ".csv", ".pcd" a point cloud,
  // ".bin" the binary map. Empty: nothing is saved.
  std::string mapSavePath;
  // A binary map (".bin") loaded at start and used as a fixed map.
  std::string mapLoadPath;
  // The engine controls the monochrome cameras' exposure and sensitivity.
  bool useVioAutoExposure = false;
  // AprilTag description (JSON); non-empty enables tag detection and SLAM.
  std::string aprilTagPath;
  bool meshRectification = false;     // deprecated
  bool depthScaleCorrection = false;  // deprecated
  // Extended-disparity mode of the stereo depth node.
  bool extendedDisparity = false;
  // IMU reports without batching.
  bool fastImu = false;
  bool useReaderThread = true;  // deprecated
  // Deprecated in favour of the two rates below; non-zero only warns.
  std::uint32_t imuFrequencyHz = 0;
  std::uint32_t accFrequencyHz = 500;
  std::uint32_t gyroFrequencyHz = 400;
  // A USB link slower than SUPER speed fails the session start.
  bool ensureSufficientUsbSpeed = true;
  bool silenceUsbWarnings = false;
  // Capacities of the device output queues: images (including the key-frame
  // candidate streams), depth and tracked features, IMU.
  std::uint32_t monoQueueSize = 8;
  std::uint32_t depthQueueSize = 20;
  std::uint32_t imuQueueSize = 50;
  // With SLAM on: every N-th frame is a key-frame candidate. At least 1.
  std::int32_t keyframeCandidateEveryNthFrame = 6;
  // Resolution of the monochrome cameras: "400p" or "800p".
  std::string inputResolution = "400p";
  // Where the session records its input; empty: no recording.
  std::string recordingFolder;
  // Record only; the odometry does not run.
  bool recordingOnly = false;
  // No camera input: IMU only, odometry off; for recordings.
  bool disableCameras = false;
  // IMU-to-GNSS-antenna offset in metres, written into the calibration.
  // Copies of the record share the vector.
  std::shared_ptr<Vector3d> imuToGnss;
  // Free overrides for the engine, copied into its configuration text; a few
  // keys steer the plug-in itself (see `internalFlag`).
  std::map<std::string, std::string> internalParameters;

  Configuration() = default;
  Configuration(const Configuration &) = default;
  Configuration &operator=(const Configuration &) = default;
  // A moved-from record keeps its flags and numbers and holds empty texts,
  // no `imuToGnss` and no internal parameters.
  Configuration(Configuration &&other) noexcept;
  Configuration &operator=(Configuration &&other) noexcept;
  ~Configuration() = default;
};

// True when `internalParameters` holds `key` with the value "true" or "True".
bool internalFlag(const Configuration &configuration, const std::string &key);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_CONFIGURATION_H_
