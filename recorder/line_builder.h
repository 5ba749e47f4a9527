#ifndef ORVANDEL_RECORDER_LINE_BUILDER_H_
#define ORVANDEL_RECORDER_LINE_BUILDER_H_

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvandel/types.h"
#include "recorder/freak_descriptor_file.h"
#include "recorder/recorder.h"

// Builds the lines of data.jsonl from the copied arguments of the record
// operations. It holds the writer's state (the frame-line counter, the
// per-camera frame numbers and the line templates) and is used by the writer
// thread only. Every line and every frame entry starts from its template's
// initial content, so no key of one line reaches another. Colour formats come
// as names, already checked on the caller's thread.
namespace recorder {

// One frame of a frame set as its line needs it.
struct FrameSetEntry {
  int width = 0;
  int height = 0;
  std::string colorFormat;  // "none" for a frame without pixels
  bool isDepth = false;
  float depthScale = 1.0f;
  std::vector<orvandel::MonocularFeature> features;
  std::vector<DescriptorRecord> descriptors;
};

// A depth frame with the images taken with it: one depth entry, then image
// entries on the following camera indices.
struct DepthLine {
  double time = 0.0;
  int width = 0;
  int height = 0;
  int firstCamera = 0;  // the depth entry's camera index
  std::vector<orvandel::MonocularFeature> features;
  bool hasDepth = false;
  std::string depthFormat;  // "none" without depth pixels
  double depthScale = 0.0;
  std::string imageFormat;  // empty: no image entries
  // Unaligned depth has its own size and at most one image entry.
  bool aligned = true;
  int depthWidth = 0;
  int depthHeight = 0;
};

class LineBuilder {
 public:
  using json = nlohmann::json;

  // `folder` is where descriptor files go.
  explicit LineBuilder(std::string folder);

  static json version();
  json accelerometer(double time, const orvandel::Vector3d &v) const;
  json gyroscope(double time, const orvandel::Vector3d &v) const;
  json altitude(double time, float altitude) const;
  json gnss(double time, const orvandel::WgsCoordinates &coordinates, const Matrix3 &covariance,
            double accuracy) const;
  json vps(double time, const std::vector<orvandel::CameraRayTo3DMatch> &matches) const;
  json pose(const std::string &source, const orvandel::Pose &pose) const;
  json poseWithVelocity(const std::string &source, const orvandel::Pose &pose,
                        const orvandel::Vector3d &velocity) const;
  json externalPose(const orvandel::Pose &pose, const Matrix3 &covariance,
                    double orientationVariance) const;
  json droppedFrame(double time) const;

  // Frame lines advance the frame-line counter.
  json monoFrame(double time, int width, int height, const std::string &colorFormat,
                 const Intrinsics *intrinsics);
  json monoFeatures(double time, int width, int height,
                    const std::vector<orvandel::MonocularFeature> &features);
  json stereoFrame(double time, int width, int height, const std::string &leftFormat,
                   const std::string &rightFormat, const Intrinsics *left, const Intrinsics *right);
  json stereoFeatures(double time, int width, int height,
                      const std::vector<orvandel::StereoFeature> &features);
  json depth(const DepthLine &line);
  json rgbd(double time, int width, int height, int depthWidth, int depthHeight,
            const std::string &imageFormat, const std::string &depthFormat, double depthScale,
            bool aligned);
  // Writes the descriptor files of the frames that carry FREAK key points.
  json frameSet(double time, const std::vector<FrameSetEntry> &frames);

  // The number the next frame line gets.
  int frameLineCount() const { return frameCounter; }

 private:
  json frameHeader(double time) const;
  json finishFrameLine(json line);
  json cameraEntry(int cameraInd, int width, int height, const std::string &colorFormat,
                   const Intrinsics *intrinsics) const;
  json depthEntry(const DepthLine &line) const;
  json frameSetEntry(std::size_t index, const FrameSetEntry &frame, int lineNumber) const;
  // 0 the first time a camera index is numbered, then one more each time.
  int nextCameraNumber(int cameraInd);
  static json poseObject(const json &poseTemplate, const orvandel::Pose &pose);

  const std::string folder;
  int frameCounter = 0;
  std::map<int, int> cameraNumbers;

  json gyroscopeTemplate;
  json accelerometerTemplate;
  json gnssTemplate;
  json altitudeTemplate;
  json vpsTemplate;
  json cameraParametersTemplate;
  json cameraEntryTemplate;
  json depthEntryTemplate;
  json frameHeaderTemplate;
  json poseWithVelocityTemplate;
  json poseTemplate;
  json externalPoseTemplate;
  json droppedFrameTemplate;
};

}  // namespace recorder

#endif  // ORVANDEL_RECORDER_LINE_BUILDER_H_
