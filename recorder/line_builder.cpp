/*
 * Builds the JSON object for each kind of recording line: sensor samples, GNSS fixes, VPS matches,
 * poses, dropped frames and camera frames. Each kind starts from a template parsed once in the
 * constructor, which is copied and filled in on every call. Frame lines share one counter:
 * frameHeader stamps its current value as the line's "number", and finishFrameLine then advances
 * it, so every frame method must call both, in that order. Separate per-camera counters number
 * each camera's images, and frameSet also writes FREAK descriptor files under the recording
 * folder.
 */
#include "recorder/line_builder.h"

#include "util/logging.h"

namespace recorder {

using json = nlohmann::json;

namespace {

json vectorArray(const orvandel::Vector3d &v) { return json::array({v.x, v.y, v.z}); }

// One inner array per row of m, taking each row's first three entries.
json matrixArray(const Matrix3 &m) {
  json rows = json::array();
  for (const auto &row : m) rows.push_back(json::array({row[0], row[1], row[2]}));
  return rows;
}

json featureObject(std::int32_t id, const orvandel::PixelCoordinates &point) {
  // Single-precision coordinates are written as the doubles they widen to.
  return json{{"id", id},
              {"point", json::array({static_cast<double>(point.x), static_cast<double>(point.y)})}};
}

// Each feature becomes {"id", "point": [x, y]}, in the input order.
json featureArray(const std::vector<orvandel::MonocularFeature> &features) {
  json list = json::array();
  for (const auto &feature : features) list.push_back(featureObject(feature.id, feature.point));
  return list;
}

}  // namespace

// Templates fix the keys every line of a kind carries, even those a call leaves at their default.
LineBuilder::LineBuilder(std::string folder) : folder(std::move(folder)) {
  gyroscopeTemplate =
      json::parse(R"({"time":0.0,"sensor":{"type":"gyroscope","values":[0.0,0.0,0.0]}})");
  accelerometerTemplate =
      json::parse(R"({"time":0.0,"sensor":{"type":"accelerometer","values":[0.0,0.0,0.0]}})");
  gnssTemplate = json::parse(
      R"({"time":0.0,"gps":{"latitude":0.0,"longitude":0.0,"altitude":0.0,"accuracy":0.0,)"
      R"("enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]}})");
  altitudeTemplate = json::parse(R"({"time":0.0,"sensor":{"type":"altitude","values":[0.0]}})");
  vpsTemplate = json::parse(R"({"time":0.0,"vps":{"rays":[],"points":[]}})");
  cameraParametersTemplate = json::parse(
      R"({"focalLengthX":0.0,"focalLengthY":0.0,"principalPointX":0.0,"principalPointY":0.0})");
  cameraEntryTemplate = json::parse(R"({"cameraInd":0})");
  depthEntryTemplate =
      json::parse(R"({"cameraInd":0,"width":0,"height":0,"colorFormat":"","depthScale":0.0,)"
                  R"("aligned":false,"features":[]})");
  frameHeaderTemplate = json::parse(R"({"time":0.0,"number":0,"frames":[]})");
  poseWithVelocityTemplate = json::parse(
      R"({"position":{"x":0.0,"y":0.0,"z":0.0},"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
      R"("velocity":{"x":0.0,"y":0.0,"z":0.0}})");
  poseTemplate = json::parse(
      R"({"position":{"x":0.0,"y":0.0,"z":0.0},"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0}})");
  externalPoseTemplate = json::parse(
      R"({"position":{"x":0.0,"y":0.0,"z":0.0},"orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},)"
      R"("positionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],)"
      R"("orientationVariance":-1.0})");
  droppedFrameTemplate = json::parse(R"({"time":0.0,"droppedFrame":true})");
}

// A fixed line that needs no template or state.
json LineBuilder::version() { return json{{"version", "1.0.0"}}; }

json LineBuilder::accelerometer(double time, const orvandel::Vector3d &v) const {
  json line = accelerometerTemplate;
  line["time"] = time;
  line["sensor"]["values"] = vectorArray(v);
  return line;
}

json LineBuilder::gyroscope(double time, const orvandel::Vector3d &v) const {
  json line = gyroscopeTemplate;
  line["time"] = time;
  line["sensor"]["values"] = vectorArray(v);
  return line;
}

json LineBuilder::altitude(double time, float altitude) const {
  json line = altitudeTemplate;
  line["time"] = time;
  // The single float is widened to double inside a one-element "values" array, like the
  // three-element arrays of the other sensors.
  line["sensor"]["values"] = json::array({static_cast<double>(altitude)});
  return line;
}

json LineBuilder::gnss(double time, const orvandel::WgsCoordinates &coordinates,
                       const Matrix3 &covariance, double accuracy) const {
  json line = gnssTemplate;
  line["time"] = time;
  json &gps = line["gps"];
  gps["latitude"] = coordinates.latitude;
  gps["longitude"] = coordinates.longitude;
  gps["altitude"] = coordinates.altitude;
  gps["accuracy"] = accuracy;
  gps["enuPositionCovariance"] = matrixArray(covariance);
  return line;
}

json LineBuilder::vps(double time, const std::vector<orvandel::CameraRayTo3DMatch> &matches) const {
  json line = vpsTemplate;
  line["time"] = time;
  json &rays = line["vps"]["rays"];
  json &points = line["vps"]["points"];
  // The i-th ray is paired with the i-th point by position in the two arrays; no matches give two
  // empty arrays.
  for (const auto &match : matches) {
    rays.push_back(vectorArray(match.ray));
    points.push_back(vectorArray(match.point));
  }
  return line;
}

// Only position and orientation are overwritten; any other keys of the template stay for the
// caller to fill in.
json LineBuilder::poseObject(const json &poseTemplate, const orvandel::Pose &pose) {
  json object = poseTemplate;
  object["position"] = {{"x", pose.position.x}, {"y", pose.position.y}, {"z", pose.position.z}};
  object["orientation"] = {{"w", pose.orientation.w},
                           {"x", pose.orientation.x},
                           {"y", pose.orientation.y},
                           {"z", pose.orientation.z}};
  return object;
}

// The caller's source string becomes the key that holds the pose, next to "time".
json LineBuilder::pose(const std::string &source, const orvandel::Pose &pose) const {
  json line = json::object();
  line["time"] = pose.time;
  line[source] = poseObject(poseTemplate, pose);
  return line;
}

json LineBuilder::poseWithVelocity(const std::string &source, const orvandel::Pose &pose,
                                   const orvandel::Vector3d &velocity) const {
  json object = poseObject(poseWithVelocityTemplate, pose);
  object["velocity"] = {{"x", velocity.x}, {"y", velocity.y}, {"z", velocity.z}};
  json line = json::object();
  line["time"] = pose.time;
  line[source] = std::move(object);
  return line;
}

json LineBuilder::externalPose(const orvandel::Pose &pose, const Matrix3 &covariance,
                               double orientationVariance) const {
  json object = poseObject(externalPoseTemplate, pose);
  object["positionCovariance"] = matrixArray(covariance);
  object["orientationVariance"] = orientationVariance;
  // The -1 default of "orientationVariance" in the template is always overwritten here.
  return json{{"time", pose.time}, {"externalPose", std::move(object)}};
}

// The frame counter is left alone, so a dropped frame takes no frame number.
json LineBuilder::droppedFrame(double time) const {
  json line = droppedFrameTemplate;
  line["time"] = time;
  return line;
}

// Reads the counter without advancing it; two calls without finishFrameLine between them give the
// same number.
json LineBuilder::frameHeader(double time) const {
  json line = frameHeaderTemplate;
  line["time"] = time;
  line["number"] = frameCounter;
  return line;
}

json LineBuilder::finishFrameLine(json line) {
  ++frameCounter;
  return line;
}

// The first call for a camera returns 0, later ones 1, 2, …; counting per camera keeps each
// camera's numbers gapless when it is missing from some lines.
int LineBuilder::nextCameraNumber(int cameraInd) {
  auto found = cameraNumbers.find(cameraInd);
  if (found == cameraNumbers.end()) {
    cameraNumbers.emplace(cameraInd, 0);
    return 0;
  }
  return ++found->second;
}

json LineBuilder::cameraEntry(int cameraInd, int width, int height, const std::string &colorFormat,
                              const Intrinsics *intrinsics) const {
  json entry = cameraEntryTemplate;
  entry["cameraInd"] = cameraInd;
  // A width or height of 0 or below is treated as unknown and left out, as is an empty format
  // name.
  if (width > 0) entry["width"] = width;
  if (height > 0) entry["height"] = height;
  if (!colorFormat.empty()) entry["colorFormat"] = colorFormat;
  // Intrinsics with both focalLengthX and principalPointX at 0 or below count as unknown and are
  // left out.
  if (intrinsics && (intrinsics->focalLengthX > 0 || intrinsics->principalPointX > 0)) {
    json parameters = cameraParametersTemplate;
    parameters["focalLengthX"] = intrinsics->focalLengthX;
    parameters["focalLengthY"] = intrinsics->focalLengthY;
    parameters["principalPointX"] = intrinsics->principalPointX;
    parameters["principalPointY"] = intrinsics->principalPointY;
    entry["cameraParameters"] = std::move(parameters);
  }
  return entry;
}

json LineBuilder::monoFrame(double time, int width, int height, const std::string &colorFormat,
                            const Intrinsics *intrinsics) {
  // A mono entry gets no per-camera "number"; the line's own number identifies the image.
  json line = frameHeader(time);
  line["frames"].push_back(cameraEntry(0, width, height, colorFormat, intrinsics));
  return finishFrameLine(std::move(line));
}

json LineBuilder::monoFeatures(double time, int width, int height,
                               const std::vector<orvandel::MonocularFeature> &features) {
  json line = frameHeader(time);
  // An empty format and no intrinsics: the entry carries only the camera index, the size and the
  // features.
  json entry = cameraEntry(0, width, height, "", nullptr);
  entry["features"] = featureArray(features);
  line["frames"].push_back(std::move(entry));
  return finishFrameLine(std::move(line));
}

json LineBuilder::stereoFrame(double time, int width, int height, const std::string &leftFormat,
                              const std::string &rightFormat, const Intrinsics *left,
                              const Intrinsics *right) {
  json line = frameHeader(time);
  const std::string *formats[2] = {&leftFormat, &rightFormat};
  const Intrinsics *intrinsics[2] = {left, right};
  for (int camera = 0; camera < 2; ++camera) {
    json entry = cameraEntry(camera, width, height, *formats[camera], intrinsics[camera]);
    // Only image entries get per-camera numbers; stereoFeatures below leaves these counters
    // untouched.
    entry["number"] = nextCameraNumber(camera);
    line["frames"].push_back(std::move(entry));
  }
  return finishFrameLine(std::move(line));
}

json LineBuilder::stereoFeatures(double time, int width, int height,
                                 const std::vector<orvandel::StereoFeature> &features) {
  json line = frameHeader(time);
  for (int camera = 0; camera < 2; ++camera) {
    json entry = cameraEntry(camera, width, height, "", nullptr);
    json list = json::array();
    for (const auto &feature : features) {
      // The same list is written twice, camera 0 with each feature's first point and camera 1 with
      // its second, so a shared id pairs the two points.
      list.push_back(featureObject(feature.id, camera == 0 ? feature.first : feature.second));
    }
    entry["features"] = std::move(list);
    line["frames"].push_back(std::move(entry));
  }
  return finishFrameLine(std::move(line));
}

json LineBuilder::depthEntry(const DepthLine &line) const {
  json entry = depthEntryTemplate;
  entry["cameraInd"] = line.firstCamera;
  entry["type"] = "depth";
  entry["width"] = line.width;
  entry["height"] = line.height;
  entry["hasDepth"] = line.hasDepth;
  // Without depth the entry names the format "none" rather than the depth format.
  entry["colorFormat"] = line.hasDepth ? line.depthFormat : "none";
  entry["depthScale"] = line.depthScale;
  entry["aligned"] = line.aligned;
  // Only unaligned depth carries its own resolution, since aligned depth shares the image size.
  if (!line.aligned) {
    entry["depthWidth"] = line.depthWidth;
    entry["depthHeight"] = line.depthHeight;
  }
  entry["features"] = featureArray(line.features);
  // Equals the line's number, because this runs before finishFrameLine advances the counter.
  entry["number"] = frameCounter;
  return entry;
}

json LineBuilder::depth(const DepthLine &depthLine) {
  json line = frameHeader(depthLine.time);
  json &frames = line["frames"];
  frames.push_back(depthEntry(depthLine));
  if (!depthLine.imageFormat.empty()) {
    // Unaligned depth comes with one image, aligned depth with two.
    const int imageCount = depthLine.aligned ? 2 : 1;
    for (int i = 1; i <= imageCount; ++i) {
      // Example: with firstCamera 0, aligned depth puts its images on cameras 1 and 2, unaligned
      // depth on camera 1.
      const int camera = depthLine.firstCamera + i;
      json entry =
          cameraEntry(camera, depthLine.width, depthLine.height, depthLine.imageFormat, nullptr);
      entry["number"] = nextCameraNumber(camera);
      frames.push_back(std::move(entry));
    }
  }
  return finishFrameLine(std::move(line));
}

json LineBuilder::rgbd(double time, int width, int height, int depthWidth, int depthHeight,
                       const std::string &imageFormat, const std::string &depthFormat,
                       double depthScale, bool aligned) {
  // Neither entry takes a per-camera number; the depth entry takes the line number, and both
  // entries carry "type": "depth".
  json line = frameHeader(time);
  json colour = cameraEntryTemplate;
  colour["cameraInd"] = 0;
  colour["type"] = "depth";
  colour["width"] = width;
  colour["height"] = height;
  colour["colorFormat"] = imageFormat;
  json depth = depthEntryTemplate;
  depth["cameraInd"] = 1;
  depth["type"] = "depth";
  depth["width"] = depthWidth;
  depth["height"] = depthHeight;
  depth["hasDepth"] = true;
  depth["colorFormat"] = depthFormat;
  depth["depthScale"] = depthScale;
  depth["aligned"] = aligned;
  depth["number"] = frameCounter;
  line["frames"].push_back(std::move(colour));
  line["frames"].push_back(std::move(depth));
  return finishFrameLine(std::move(line));
}

json LineBuilder::frameSetEntry(std::size_t index, const FrameSetEntry &frame,
                                int lineNumber) const {
  if (frame.isDepth) {
    json entry = depthEntryTemplate;
    // The camera index is the frame's position in the set.
    entry["cameraInd"] = index;
    entry["width"] = frame.width;
    entry["height"] = frame.height;
    entry["hasDepth"] = true;
    entry["colorFormat"] = frame.colorFormat;
    entry["depthScale"] = static_cast<double>(frame.depthScale);
    // Depth frames of a set are always written as aligned.
    entry["aligned"] = true;
    entry["features"] = featureArray(frame.features);
    return entry;
  }
  // Frames that are not depth carry only their index and format, plus size and path when they have
  // descriptors.
  json entry = json{{"cameraInd", index}, {"colorFormat", frame.colorFormat}};
  if (!frame.descriptors.empty()) {
    const std::string directory = descriptorFolderName(index);
    const std::string name = descriptorFileName(static_cast<std::size_t>(lineNumber));
    entry["descriptorPath"] = directory + "/" + name;
    entry["width"] = frame.width;
    entry["height"] = frame.height;
    // A failed write only warns; the line still names the descriptor path.
    if (!writeDescriptorFile(folder + "/" + directory, name, frame.descriptors)) {
      util::warn("Could not write the descriptor file %s/%s/%s.\n", folder.c_str(),
                 directory.c_str(), name.c_str());
    }
  }
  return entry;
}

json LineBuilder::frameSet(double time, const std::vector<FrameSetEntry> &frames) {
  json line = frameHeader(time);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The counter is passed before finishFrameLine advances it, so each descriptor file name
    // matches its line's "number".
    line["frames"].push_back(frameSetEntry(i, frames[i], frameCounter));
  }
  return finishFrameLine(std::move(line));
}

}  // namespace recorder
