/*
 * Turns a SyntheticSequence into a recording folder by driving a recording-only Vio. The
 * calibration JSON is built from the rig's cameras, and the YAML is built from the stereo flag
 * plus the caller's text. IMU samples and frame sets are then fed in time order. Resetting the Vio
 * closes its files, and only after that are groundtruth.tum and the optional PNG folders produced
 * from the videos it wrote.
 */
#include "testing/synthetic_recording.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvandel/vio.h"
#include "testing/imu_simulator.h"
#include "testing/tum_file.h"
#include "util/child_process.h"

namespace testing_support {

std::string simulatedSensorConfiguration(const SequenceOptions &options) {
  // Per-sample white noise sigma = density sqrt(rate), back to densities.
  const ImuSimulatorOptions &imu = options.imu;
  // The noise options hold per-sample sigmas, and multiplying by sqrt(1/rate) turns them into
  // densities: at 200 Hz the factor is sqrt(0.005) ≈ 0.0707, so a sigma of 0.01 becomes about
  // 7.07e-4.
  const double rootSampleTime = std::sqrt(1.0 / imu.rate);
  char text[256];
  std::snprintf(text, sizeof(text),
                "frameRate: %g\ngyroNoiseStd: %.9g\naccNoiseStd: %.9g\n"
                "gyroBiasRandomWalk: %.9g\naccBiasRandomWalk: %.9g\n",
                options.frameRate, imu.gyroscopeNoise * rootSampleTime,
                imu.accelerometerNoise * rootSampleTime, imu.gyroscopeBiasRandomWalk,
                0.1 * imu.accelerometerBiasRandomWalk);
  return text;
}
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json matrixJson(const Eigen::Matrix4d &m) {
  json rows = json::array();
  for (int r = 0; r < 4; ++r) rows.push_back({m(r, 0), m(r, 1), m(r, 2), m(r, 3)});
  return rows;
}

std::string modelName(const tracker::CameraModelDefinition &definition) {
  // Only pinhole and four-coefficient Kannala-Brandt have names here; any other model throws,
  // which happens before the Vio is built.
  if (definition.model == static_cast<int>(tracker::CameraModel::PINHOLE)) return "pinhole";
  if (definition.model == static_cast<int>(tracker::CameraModel::KANNALA_BRANDT) &&
      definition.distortionCoefficients.size() == 4) {
    return "kannala-brandt4";
  }
  throw std::runtime_error("calibration.json has no name for camera model " +
                           std::to_string(definition.model));
}

orvandel::Vector3d vector(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// Pixels of packed rows, as the Vio reads them.
cv::Mat packed(const cv::Mat &image) { return image.isContinuous() ? image : image.clone(); }

// Each camera's lossless video becomes a folder of PNG files numbered from 0.
void videosToPngFolders(const fs::path &folder, std::size_t cameras) {
  // Camera 0 reads data.mkv and camera 1 reads data2.mkv, while the output folders are named
  // frames1, frames2 and so on from 1.
  for (std::size_t c = 0; c < cameras; ++c) {
    const std::string suffix = c == 0 ? "" : std::to_string(c + 1);
    const fs::path video = folder / ("data" + suffix + ".mkv");
    const fs::path frames = folder / ("frames" + std::to_string(c + 1));
    fs::create_directories(frames);
    util::ChildProcessOptions options;
    options.input = util::ChildStream::NUL;
    // Stdin is tied to NUL and ffmpeg gets -nostdin so it never waits for input; the "file:"
    // prefix keeps ffmpeg from reading the path as a protocol.
    std::unique_ptr<util::ChildProcess> ffmpeg = util::startChildProcess(
        {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", "file:" + video.string(), "-start_number",
         "0", "-f", "image2", (frames / "%08d.png").string()},
        options);
    if (!ffmpeg->wait().success()) {
      throw std::runtime_error("ffmpeg could not turn " + video.string() + " into PNG files");
    }
    // The video is deleted only after ffmpeg succeeded, so a failure leaves it in place beside the
    // error.
    fs::remove(video);
  }
}

}  // namespace

std::string calibrationJsonOf(const SyntheticSequence &sequence) {
  json cameras = json::array();
  for (const RigCamera &rigCamera : sequence.rig().cameras) {
    const tracker::CameraModelDefinition &d = rigCamera.camera->getModelDefinition();
    int width = 0, height = 0;
    rigCamera.camera->getImageSize(width, height);
    json camera = {{"model", modelName(d)},
                   {"focalLengthX", d.focalLengthX},
                   {"focalLengthY", d.focalLengthY},
                   {"principalPointX", d.principalPointX},
                   {"principalPointY", d.principalPointY},
                   {"imageWidth", width},
                   {"imageHeight", height},
                   {"imuToCamera", matrixJson(rigCamera.imuToCamera)}};
    // The key is left out for pinhole cameras, whose coefficient list is empty.
    if (!d.distortionCoefficients.empty()) {
      camera["distortionCoefficients"] = d.distortionCoefficients;
    }
    cameras.push_back(std::move(camera));
  }
  return json({{"cameras", cameras}}).dump(2);
}

void writeSyntheticRecording(const std::string &folderName, const SyntheticSequence &sequence,
                             const SyntheticRecordingOptions &options) {
  const fs::path folder = fs::absolute(folderName);
  fs::create_directories(folder);
  const std::size_t cameraCount = sequence.rig().cameras.size();
  const bool stereo = cameraCount >= 2;
  const std::string yaml = std::string("useStereo: ") + (stereo ? "true" : "false") +
                           "\nvideoEncoderArguments: ffv1\n" + options.configurationYaml;
  // Setting recording-only makes the Vio only record what it is fed; the builder is given the YAML
  // with useStereo and ffv1 ahead of the caller's lines.
  std::unique_ptr<orvandel::Vio> vio = orvandel::Vio::builder()
                                           .setCalibrationJSON(calibrationJsonOf(sequence))
                                           .setConfigurationYAML(yaml)
                                           .setRecordingFolder(folder.string())
                                           .setRecordingOnly(true)
                                           .build();
  const std::vector<ImuSample> &imu = sequence.imu();
  std::size_t next = 0;
  // `next` lives outside the lambda, so each call resumes where the last stopped. A sample stamped
  // exactly at a frame time is fed before that frame, and each gyroscope reading goes before the
  // accelerometer reading of the same time.
  auto feedImuUpTo = [&](double time) {
    for (; next < imu.size() && imu[next].time <= time; ++next) {
      vio->addGyro(imu[next].time, vector(imu[next].gyroscope));
      vio->addAcc(imu[next].time, vector(imu[next].accelerometer));
    }
  };
  for (int i = 0; i < sequence.frameCount(); ++i) {
    const SyntheticFrameSet set = sequence.frameSet(i);
    feedImuUpTo(set.time);
    const cv::Mat first = packed(set.frames[0].image);
    // The pixel format is taken from the first camera's image, so colour rendering is sent as RGB
    // and grey rendering as GRAY.
    const orvandel::ColorFormat format =
        first.channels() == 1 ? orvandel::ColorFormat::GRAY : orvandel::ColorFormat::RGB;
    if (stereo) {
      const cv::Mat second = packed(set.frames[1].image);
      // The frame index doubles as the frame number in the recording.
      vio->addStereoFrames(set.time, first.cols, first.rows, first.data, second.data, format, i);
    } else {
      vio->addMonoFrame(set.time, first.cols, first.rows, first.data, format, i);
    }
    if (options.onFrameSet) options.onFrameSet(set);
  }
  // This feeds the samples after the last frame time; with no samples the 0.0 bound feeds nothing.
  feedImuUpTo(imu.empty() ? 0.0 : imu.back().time);
  // Closes the recording: every line and frame is written.
  vio.reset();

  writeTumFile((folder / "groundtruth.tum").string(), poseSamplesOf(sequence.frameTruth()));
  // This must come after the reset above, because ffmpeg reads the videos the Vio wrote and
  // closed.
  if (options.pngFolders) videosToPngFolders(folder, stereo ? 2 : 1);
}

}  // namespace testing_support
