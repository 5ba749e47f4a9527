// The exact text of every line kind of data.jsonl, one table row per record
// operation. Each row runs on a fresh recorder (raw frames, so no encoder is
// involved) and lists the lines after {"version":"1.0.0"}.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "recorder/recording_test_helpers.h"
#include "testing/temporary_directory.h"

namespace recorder {
namespace {

using orvandel::ColorFormat;
using testing_support::TemporaryDirectory;

// One table row: the name shown in failure traces, a callback that drives a fresh recorder, and
// the lines expected after the version line, compared in order.
struct GoldenRow {
  const char *operation;
  std::function<void(Recorder &)> record;
  std::vector<std::string> lines;
};

// A VIO output whose JSON text is fixed, so the recordVioOutput row can compare the line exactly;
// getCameraPose throws, so that row fails if recording the output asks for a camera pose.
class FixedOutput : public orvandel::VioOutput {
 public:
  orvandel::CameraPose getCameraPose(int) const override { throw std::out_of_range("no cameras"); }
  std::string asJson() const override { return R"({"position":{"x":1.0},"status":"TRACKING"})"; }
};

// 32 bytes of value 7: enough for a 4x2 frame at up to four bytes a pixel (RGBA). Every frame call
// in the table reads its pixels from here through px.
const std::vector<std::uint8_t> kPixels(4 * 2 * 4, 7);
const std::uint8_t *const px = kPixels.data();
// Traced through the kParameters text below: 500 becomes focalLengthX, 501 focalLengthY, 2
// principalPointX and 1 principalPointY.
const Intrinsics kIntrinsics{500, 501, 2, 1};
// The points are floats: 1.5 and 2.25 print exactly, but 0.1f widens to 0.10000000149011612, as
// kFeature9 expects.
const orvandel::MonocularFeature kFeatures[] = {{7, {1.5f, 2.25f}}, {9, {0.1f, 3.0f}}};
const orvandel::StereoFeature kStereoFeatures[] = {{3, {1, 2}, {3, 4}}};
const Matrix3 kMatrix = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}};
// By the expected text, the time is 3, the position (1, 2, 3) and the quaternion is given x, y, z,
// w: 0.9 comes out as "w".
const orvandel::Pose kPose{3, {1, 2, 3}, {0.1, 0.2, 0.3, 0.9}};
// Two zero-initialised key points; their list on a frame makes the recorder write a descriptorPath
// such as "freak1/00000000.bin".
const orvandel::FreakKeyPoint kKeyPoints[2] = {};
const orvandel::FreakKeyPointList kKeyPointList{kKeyPoints, 2};

// Whole-number doubles print with ".0", and keys come out in sorted order, as in every expected
// line here.
const char *const kParameters =
    R"("cameraParameters":{"focalLengthX":500.0,"focalLengthY":501.0,"principalPointX":2.0,)"
    R"("principalPointY":1.0})";
const std::string kOrientation = R"("orientation":{"w":0.9,"x":0.1,"y":0.2,"z":0.3})";
const std::string kPosition = R"("position":{"x":1.0,"y":2.0,"z":3.0})";
const std::string kFeature7 = R"({"id":7,"point":[1.5,2.25]})";
const std::string kFeature9 = R"({"id":9,"point":[0.10000000149011612,3.0]})";

// Expected entry of an aligned depth frame of 4x2 with hasDepth true; the stereo depth row passes
// "1.0" in place of the 0.001 scale.
std::string depthEntry(int camera, const std::string &format, const std::string &features,
                       int number, const std::string &scale = "0.001") {
  return R"({"aligned":true,"cameraInd":)" + std::to_string(camera) + R"(,"colorFormat":")" +
         format + R"(","depthScale":)" + scale + R"(,"features":[)" + features +
         R"(],"hasDepth":true,"height":2,"number":)" + std::to_string(number) +
         R"(,"type":"depth","width":4})";
}

// Expected entry of a plain 4x2 image frame; number counts that camera's frames and can differ
// from the line's own number.
std::string imageEntry(int camera, const std::string &format, int number) {
  return R"({"cameraInd":)" + std::to_string(camera) + R"(,"colorFormat":")" + format +
         R"(","height":2,"number":)" + std::to_string(number) + R"(,"width":4})";
}

std::vector<GoldenRow> goldenRows() {
  // A NaN sample value is written as JSON null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"recordAcc",
       [](Recorder &r) {
         // Integer arguments print as doubles: 12 becomes 12.0, and 1 becomes 1.0.
         r.recordAcc(12, {1, -2.5, 0.1});
       },
       {R"({"sensor":{"type":"accelerometer","values":[1.0,-2.5,0.1]},"time":12.0})"}},
      {"recordGyro",
       [nan](Recorder &r) {
         // Shows the number format at its extremes: 1e15 prints as 1e+15, 1e-5 as 1e-05, and NaN
         // as null.
         r.recordGyro(0.5, {1e15, nan, 1e-05});
       },
       {R"({"sensor":{"type":"gyroscope","values":[1e+15,null,1e-05]},"time":0.5})"}},
      {"recordAltitude",
       [](Recorder &r) { r.recordAltitude(3.25, 0.1f); },
       {R"({"sensor":{"type":"altitude","values":[0.10000000149011612]},"time":3.25})"}},
      {"recordGnss",
       [](Recorder &r) {
         // Traced: 60.1 becomes latitude, 24.9 longitude, 12 altitude and 2.5 accuracy.
         r.recordGnss(1.5, {60.1, 24.9, 12}, kMatrix, 2.5);
       },
       {R"({"gps":{"accuracy":2.5,"altitude":12.0,"enuPositionCovariance":[[1.0,2.0,3.0],)"
        R"([4.0,5.0,6.0],[7.0,8.0,9.0]],"latitude":60.1,"longitude":24.9},"time":1.5})"}},
      {"recordVps",
       [](Recorder &r) {
         // Each pair is a ray then a point; the recorder splits them into separate rays and points
         // arrays, and an empty list gives two empty arrays.
         r.recordVps(2, {{{1, 0, 0}, {4, 5, 6}}, {{0, 1, 0}, {-1, -2, -3}}});
         r.recordVps(2.5, {});
       },
       {R"({"time":2.0,"vps":{"points":[[4.0,5.0,6.0],[-1.0,-2.0,-3.0]],)"
        R"("rays":[[1.0,0.0,0.0],[0.0,1.0,0.0]]}})",
        R"({"time":2.5,"vps":{"points":[],"rays":[]}})"}},
      {"recordMonoFrame",
       [](Recorder &r) {
         // The line number counts calls: 0, 1, 2 for these three frames.
         r.recordMonoFrame(1, 4, 2, px, &kIntrinsics, ColorFormat::GRAY, 30);
         // Without pixels the entry keeps only cameraInd and size: no colorFormat.
         r.recordMonoFrame(1.5, 4, 2, nullptr, nullptr, ColorFormat::GRAY, 30);
         // Zero focal lengths leave out cameraParameters altogether, even with principalPointY set
         // to 5.
         const Intrinsics unset{0, 0, 0, 5};
         r.recordMonoFrame(2, 4, 2, px, &unset, ColorFormat::GRAY, 30);
       },
       {R"({"frames":[{"cameraInd":0,)" + std::string(kParameters) +
            R"(,"colorFormat":"gray","height":2,"width":4}],"number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"width":4}],"number":1,"time":1.5})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"width":4}],"number":2,)"
        R"("time":2.0})"}},
      {"recordMonoFeatures",
       [](Recorder &r) {
         // The second call, with zero size and no features, writes "features":[] with no width or
         // height.
         r.recordMonoFeatures(1, 640, 400, kFeatures, 2);
         r.recordMonoFeatures(2, 0, 0, nullptr, 0);
       },
       {R"({"frames":[{"cameraInd":0,"features":[)" + kFeature7 + "," + kFeature9 +
            R"(],"height":400,"width":640}],"number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,"features":[]}],"number":1,"time":2.0})"}},
      {"recordStereoFeatures",
       [](Recorder &r) { r.recordStereoFeatures(1, 64, 40, kStereoFeatures, 1); },
       {R"({"frames":[{"cameraInd":0,"features":[{"id":3,"point":[1.0,2.0]}],"height":40,)"
        R"("width":64},{"cameraInd":1,"features":[{"id":3,"point":[3.0,4.0]}],"height":40,)"
        R"("width":64}],"number":0,"time":1.0})"}},
      {"recordStereoFrame",
       [](Recorder &r) {
         // RGBA input is recorded as "rgb", and only camera 0 gets cameraParameters since only it
         // has intrinsics.
         r.recordStereoFrame(1, 4, 2, px, px, &kIntrinsics, nullptr, ColorFormat::RGBA, 30);
         // Null left pixels drop the left entry's colorFormat, yet both entries still carry frame
         // number 1.
         r.recordStereoFrame(2, 4, 2, nullptr, px, nullptr, nullptr, ColorFormat::RGBA, 30);
       },
       {R"({"frames":[{"cameraInd":0,)" + std::string(kParameters) +
            R"(,"colorFormat":"rgb","height":2,"number":0,"width":4},)" + imageEntry(1, "rgb", 0) +
            R"(],"number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,"height":2,"number":1,"width":4},)" + imageEntry(1, "rgb", 1) +
            R"(],"number":1,"time":2.0})"}},
      {"recordMonoDepthFeatures",
       [](Recorder &r) {
         // With one feature only kFeature7 appears; the depth entry for camera 0 comes first, then
         // image entries for cameras 1 and 2.
         r.recordMonoDepthFeatures(1, 4, 2, kFeatures, 1, px, ColorFormat::GRAY16, px, nullptr,
                                   ColorFormat::GRAY, 0.001, 30);
         r.recordMonoDepthFeatures(2, 4, 2, nullptr, 0, nullptr, ColorFormat::GRAY16, nullptr,
                                   nullptr, ColorFormat::NONE, 0.001, 30);
       },
       {R"({"frames":[)" + depthEntry(0, "gray16", kFeature7, 0) + "," + imageEntry(1, "gray", 0) +
            "," + imageEntry(2, "gray", 0) + R"(],"number":0,"time":1.0})",
        // Features alone offer the frame recorder nothing: no frame is dropped.
        R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"none","depthScale":0.001,)"
        R"("features":[],"hasDepth":false,"height":2,"number":1,"type":"depth","width":4}],)"
        R"("number":1,"time":2.0})"}},
      {"recordUnalignedStereoDepth",
       [](Recorder &r) {
         // The depth image is 2x1 against a 4x2 colour image, so the entry is unaligned and also
         // carries depthWidth and depthHeight.
         r.recordUnalignedStereoDepth(1, 4, 2, kFeatures, 1, 2, 1, px, ColorFormat::GRAY16, 0.001,
                                      px, ColorFormat::RGB, 30);
       },
       {R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"gray16","depthHeight":1,)"
        R"("depthScale":0.001,"depthWidth":2,"features":[)" +
        kFeature7 + R"(],"hasDepth":true,"height":2,"number":0,"type":"depth","width":4},)" +
        imageEntry(1, "rgb", 0) + R"(],"number":0,"time":1.0})"}},
      {"recordRGBDFrame",
       [](Recorder &r) {
         // The depth entry takes the depth size 2x1 and camera 1, while the colour entry for
         // camera 0 keeps 4x2.
         r.recordRGBDFrame(1, 4, 2, 2, 1, px, px, ColorFormat::RGBA, ColorFormat::GRAY16, 0.001, 30,
                           false);
         // With null depth pixels and the last flag true, the expected lines show a droppedFrame
         // line before the frame line, and the depth entry is written aligned.
         r.recordRGBDFrame(2, 4, 2, 2, 1, px, nullptr, ColorFormat::RGBA, ColorFormat::GRAY16,
                           0.001, 30, true);
       },
       {R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":2,"type":"depth","width":4},)"
        R"({"aligned":false,"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,)"
        R"("features":[],"hasDepth":true,"height":1,"number":0,"type":"depth","width":2}],)"
        R"("number":0,"time":1.0})",
        R"({"droppedFrame":true,"time":2.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":2,"type":"depth","width":4},)"
        R"({"aligned":true,"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,)"
        R"("features":[],"hasDepth":true,"height":1,"number":1,"type":"depth","width":2}],)"
        R"("number":1,"time":2.0})"}},
      {"recordStereoDepthFrame",
       [](Recorder &r) {
         // Two lines, numbered 0 and 1; the second uses cameras 3 to 5 and kFeatures + 1, that is
         // kFeature9, while its image entries restart at number 0.
         r.recordStereoDepthFrame(1, 4, 2, kFeatures, kFeatures + 1, 1, 1, px, px,
                                  ColorFormat::GRAY, px, px, px, px, ColorFormat::GRAY, 1.0, 30);
       },
       {R"({"frames":[)" + depthEntry(0, "gray", kFeature7, 0, "1.0") + "," +
            imageEntry(1, "gray", 0) + "," + imageEntry(2, "gray", 0) +
            R"(],"number":0,"time":1.0})",
        R"({"frames":[)" + depthEntry(3, "gray", kFeature9, 1, "1.0") + "," +
            imageEntry(4, "gray", 0) + "," + imageEntry(5, "gray", 0) +
            R"(],"number":1,"time":1.0})"}},
      {"recordFrameSet",
       [](Recorder &r) {
         orvandel::InputFrame frames[3];
         frames[0].data = px;
         frames[0].width = 4;
         frames[0].height = 2;
         // A key-point list here yields the descriptorPath in camera 0's entry.
         frames[0].extraData = &kKeyPointList;
         frames[0].extraDataType = orvandel::InputFrame::kFreakKeyPoints;
         frames[1].data = px;
         frames[1].width = 2;
         frames[1].height = 1;
         frames[1].colorFormat = ColorFormat::GRAY16;
         frames[1].isDepthFrame = true;
         // A float again: 0.1f prints as 0.10000000149011612.
         frames[1].depthScale = 0.1f;
         frames[1].features = kFeatures;
         frames[1].featureCount = 1;
         // This frame has no pixels, so its entry shows colorFormat "none" instead of rgb, and no
         // features.
         frames[2].colorFormat = ColorFormat::RGB;
         frames[2].features = kFeatures;  // features of image frames are not recorded
         frames[2].featureCount = 2;
         // The line shows time 4.0 and number 0; the 11 appears nowhere in the line.
         r.recordFrameSet({frames, 3, 4.0, 11}, 30);
       },
       {R"({"frames":[{"cameraInd":0,"colorFormat":"gray","descriptorPath":"freak1/00000000.bin",)"
        R"("height":2,"width":4},{"aligned":true,"cameraInd":1,"colorFormat":"gray16",)"
        R"("depthScale":0.10000000149011612,"features":[)" +
        kFeature7 +
        R"(],"hasDepth":true,"height":1,"width":2},)"
        R"({"cameraInd":2,"colorFormat":"none"}],"number":0,"time":4.0})"}},
      {"recordVioOutput",
       [](Recorder &r) { r.recordVioOutput(std::make_shared<const FixedOutput>()); },
       {R"({"position":{"x":1.0},"status":"TRACKING"})"}},
      {"recordPoseWithVelocity",
       [](Recorder &r) {
         // The line takes the pose's own time 3.0 and adds velocity inside the named object.
         r.recordPoseWithVelocity("groundTruth", kPose, {4, 5, 6});
       },
       {R"({"groundTruth":{)" + kOrientation + "," + kPosition +
        R"(,"velocity":{"x":4.0,"y":5.0,"z":6.0}},"time":3.0})"}},
      {"recordPose",
       [](Recorder &r) {
         // Keys are sorted by byte: "Reference" sorts before "time" and "zeta" after it, which
         // moves "time" to the front.
         r.recordPose("Reference", kPose);
         r.recordPose("zeta", kPose);
       },
       {R"({"Reference":{)" + kOrientation + "," + kPosition + R"(},"time":3.0})",
        R"({"time":3.0,"zeta":{)" + kOrientation + "," + kPosition + "}}"}},
      {"recordExternalPose",
       [](Recorder &r) { r.recordExternalPose(kPose, kMatrix, 0.25); },
       {R"({"externalPose":{)" + kOrientation + R"(,"orientationVariance":0.25,)" + kPosition +
        R"(,"positionCovariance":[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]]},"time":3.0})"}},
      {"recordJsonString",
       [](Recorder &r) {
         // Single-line input is kept verbatim, spaces and key order included.
         r.recordJsonString(R"({"b": 1, "a": [1, 2]})");
         // A trailing newline is stripped, keeping one line per record.
         r.recordJsonString("{\"b\":1}\n");
         // Input spanning lines is parsed and rewritten compact with sorted keys.
         r.recordJsonString("{\"b\": 1,\n \"a\": 2}");
       },
       {R"({"b": 1, "a": [1, 2]})", R"({"b":1})", R"({"a":2,"b":1})"}},
      {"recordJson",
       [](Recorder &r) {
         r.recordJson(nlohmann::json{{"time", 3.0}, {"trigger", {{"tag", 5}}}});
       },
       {R"({"time":3.0,"trigger":{"tag":5}})"}},
      {"refused frame",
       [](Recorder &r) {
         // The second frame's size differs from the first (2x2 against 4x2), so a droppedFrame
         // line precedes its frame line, which still gets number 1.
         r.recordMonoFrame(1, 4, 2, px, nullptr, ColorFormat::GRAY, 30);
         r.recordMonoFrame(2, 2, 2, px, nullptr, ColorFormat::GRAY, 30);
       },
       {R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"width":4}],"number":0,)"
        R"("time":1.0})",
        R"({"droppedFrame":true,"time":2.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":2,"width":2}],"number":1,)"
        R"("time":2.0})"}},
      {"no key carried over",
       [](Recorder &r) {
         // Each line carries only its own call's data: features and size are not repeated in the
         // next line, and cameraParameters not in the line after.
         r.recordMonoFeatures(1, 4, 2, kFeatures, 1);
         r.recordMonoFrame(2, 0, 0, nullptr, &kIntrinsics, ColorFormat::GRAY, 30);
         r.recordMonoFrame(3, 0, 0, nullptr, nullptr, ColorFormat::GRAY, 30);
       },
       {R"({"frames":[{"cameraInd":0,"features":[)" + kFeature7 +
            R"(],"height":2,"width":4}],"number":0,"time":1.0})",
        R"({"frames":[{"cameraInd":0,)" + std::string(kParameters) + R"(}],"number":1,"time":2.0})",
        R"({"frames":[{"cameraInd":0}],"number":2,"time":3.0})"}},
  };
}

TEST(RecorderGoldenTest, EveryRecordOperationWritesItsExactLines) {
  odometry::Parameters parameters;
  // Raw frames need no ffmpeg, so every row runs without an encoder.
  parameters.odometry.recordRawFrames = true;
  for (const GoldenRow &row : goldenRows()) {
    SCOPED_TRACE(row.operation);
    // A new folder per row, so each data.jsonl holds only that row's lines.
    TemporaryDirectory tmp;
    // Warnings such as the one for a refused frame are captured and discarded.
    testing::internal::CaptureStderr();
    {
      // The recorder is destroyed at the end of this block, before any line is read, so all its
      // lines are written by then.
      std::unique_ptr<Recorder> recorder = Recorder::create(tmp.path(), parameters);
      row.record(*recorder);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::readLines(tmp.file("data.jsonl")).front(), R"({"version":"1.0.0"})");
    const std::vector<std::string> lines = test::recordedLines(tmp.path());
    // ASSERT, not EXPECT, so the loop below never indexes past the shorter list.
    ASSERT_EQ(lines.size(), row.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], row.lines[i]) << i;
  }
}

}  // namespace
}  // namespace recorder
