#ifndef ORVANDEL_REPLAY_INPUT_SAMPLE_H_
#define ORVANDEL_REPLAY_INPUT_SAMPLE_H_

// One sample of a recording as the replay passes it from stage to stage: the
// content of one line of data.jsonl, and for frame lines the decoded images.
// Samples are plain values; the images are shared with whoever holds a copy.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvandel/types.h"
#include "util/lidar_sample.h"

namespace util {
class Bitmap;
}

namespace odometry {

struct InputSample {
  // A FREAK key point of a recorded or precomputed descriptor file.
  struct DescriptorKeyPoint {
    std::array<std::uint8_t, 64> descriptor = {};  // 512 bits, as stored
    float x = 0.0f;
    float y = 0.0f;
    float attribute1 = 0.0f;
    float attribute2 = 0.0f;
    float attribute3 = 0.0f;
  };

  struct Feature {
    std::int32_t id = 0;
    float x = 0.0f;
    float y = 0.0f;
  };

  // One camera's entry of a frame line. -1 means not given.
  struct CameraFrame {
    double focalLengthX = -1.0;
    double focalLengthY = -1.0;
    double principalPointX = -1.0;
    double principalPointY = -1.0;
    double time = 0.0;  // the line's time unless the entry has its own
    bool hasDepthScale = false;
    bool notAligned = false;
    std::vector<Feature> features;
    double depthScale = -1.0;
    orvandel::ColorFormat colorFormat = orvandel::ColorFormat::BGR;
    bool missingBitmap = false;
    std::int32_t width = -1;
    std::int32_t height = -1;
    std::int32_t depthWidth = -1;
    std::int32_t depthHeight = -1;
    std::vector<DescriptorKeyPoint> descriptorFeatures;
    std::string descriptorPath;  // relative to the recording folder
  };

  struct Gnss {
    orvandel::WgsCoordinates position = {0.0, 0.0, 0.0};
    double time = 0.0;
    orvandel::Matrix3d covariance = {};  // row-major
  };

  struct ExternalPose {
    orvandel::Pose pose = {0.0, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
    orvandel::Matrix3d positionCovariance = {};
    double orientationVariance = -1.0;
  };

  double time = 0.0;
  std::int32_t frameNumber = -1;
  std::optional<orvandel::Vector3d> accelerometer;
  std::optional<orvandel::Vector3d> gyroscope;
  std::optional<float> altitude;
  std::optional<std::vector<orvandel::CameraRayTo3DMatch>> vps;
  // One entry per camera index 0 .. n-1 of a frame line.
  std::optional<std::vector<CameraFrame>> frames;
  // Decoded images by camera index; filled by the image-reading filter.
  std::optional<std::map<int, std::shared_ptr<util::Bitmap>>> images;
  std::optional<Gnss> gnss;
  std::optional<util::LidarSample> lidar;
  std::optional<ExternalPose> externalPose;
  // The raw text of a recorded pose or output line.
  std::optional<std::string> poseLine;
  std::int32_t triggerTag = -1;  // -1: no trigger

  // Back to the state of a new sample.
  void clear() { *this = InputSample(); }
};

}  // namespace odometry

#endif  // ORVANDEL_REPLAY_INPUT_SAMPLE_H_
