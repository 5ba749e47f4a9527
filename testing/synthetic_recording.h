#ifndef ORVANDEL_TESTING_SYNTHETIC_RECORDING_H_
#define ORVANDEL_TESTING_SYNTHETIC_RECORDING_H_

// Recording folders of rendered runs, made the way a host makes them: the
// sequence's IMU samples and frames are fed through a recording-only Vio
// (the public interface), which writes data.jsonl, the per-camera lossless
// videos (ffv1), calibration.json and vio_config.yaml. Beside them
// groundtruth.tum holds the true IMU pose (body to world) at every frame
// time, in the recording's time base.
//
//   testing_support::SyntheticSequence sequence(
//       testing_support::eurocSequenceOptions("MH_01_easy", 50.0, 25.0));
//   testing_support::writeSyntheticRecording("sample", sequence);

#include <functional>
#include <string>

#include "testing/scene_sequence.h"

namespace testing_support {

struct SyntheticRecordingOptions {
  // Frames as PNG folders (frames1/, frames2/, ..., 00000000.png first)
  // instead of videos.
  bool pngFolders = false;
  // Appended to the configuration the recording carries in vio_config.yaml
  // (which already sets `useStereo` and the lossless encoder).
  std::string configurationYaml;
  // Called with every frame set once it was fed to the recording, so that a
  // caller can feed the same frames elsewhere without rendering them again.
  std::function<void(const SyntheticFrameSet &)> onFrameSet;
};

// The sensor lines a device's vio_config.yaml would carry for a rendered
// run: the camera rate and the noise densities of the simulated IMU
// (options.imu, whatever its rate). The
// accelerometer bias is let walk at a tenth of the simulated density, as in
// the odometry's own runs: with the full one the bias wanders at rest along
// the direction that cannot be told from tilt, and the attitude with it.
std::string simulatedSensorConfiguration(const SequenceOptions &options);

// calibration.json of the sequence's rig: pinhole cameras with their
// intrinsics, image size and imuToCamera.
std::string calibrationJsonOf(const SyntheticSequence &sequence);

// Writes the recording into `folder` (made when missing; its data.jsonl is
// replaced). IMU samples come in time order, each gyroscope reading before
// the accelerometer reading of the same time, and a frame set after the
// samples up to its time. Throws std::runtime_error when a file cannot be
// written or ffmpeg fails.
void writeSyntheticRecording(const std::string &folder, const SyntheticSequence &sequence,
                             const SyntheticRecordingOptions &options = {});

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_SYNTHETIC_RECORDING_H_
