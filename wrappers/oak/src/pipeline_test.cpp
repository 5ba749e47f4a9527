/*
 * Tests Pipeline against a recording fake of the vendor handle that writes each node creation,
 * method call and link as a text line into a shared log. Each test builds a pipeline from a
 * Configuration and compares those log lines, the node records the Pipeline keeps, text captured
 * from standard error and the text of any thrown runtime_error with expected values. A table of
 * configurations drives the test of the graph's shape, and the other tests check particular
 * settings: IMU, stereo, colour preview, key-frame scripts, the control input, SLAM being forced
 * on, and the refused configurations.
 */
#include "wrappers/oak/src/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wrappers/oak/src/recording_vendor_test_helpers.h"

namespace orvandel {
namespace daiPlugin {
namespace {

using fakes::RecordingHandle;
using fakes::VendorLog;
using Lines = std::vector<std::string>;

// The outcome of one build: the shared log, the text of a thrown runtime_error (empty when
// building succeeded) and everything written to standard error while building.
struct Built {
  std::shared_ptr<VendorLog> log = std::make_shared<VendorLog>();
  std::string error;
  std::string warnings;
};

// A runtime_error is caught rather than passed on, so a failing case still returns the log of the
// nodes created before the throw; `out` receives the pipeline by move only when construction
// succeeded.
Built build(const Configuration &configuration,
            Pipeline::MapperCallback callback = Pipeline::MapperCallback(),
            Pipeline *out = nullptr) {
  Built built;
  auto dai = std::make_shared<RecordingHandle>(built.log, "pipeline");
  // Capture starts before construction so that warnings printed while building are collected;
  // GetCapturedStderr runs after the try on both paths, which is why the catch does not return
  // early.
  testing::internal::CaptureStderr();
  try {
    Pipeline pipeline(*dai, configuration, callback);
    if (out) *out = std::move(pipeline);
  } catch (const std::runtime_error &error) {
    built.error = error.what();
  }
  built.warnings = testing::internal::GetCapturedStderr();
  return built;
}

// Link order is not part of what is checked, so both sides are sorted before comparing.
Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// This link appears in every graph in the table, since the IMU and its stream are always built.
const std::string kImuLink = "IMU#1.out -> XLinkOut(orvandel_imu).input";
const std::string kStereoLinks[] = {"MonoCamera(CAM_B).out -> StereoDepth#1.left",
                                    "MonoCamera(CAM_C).out -> StereoDepth#1.right"};

// `configure` changes a default Configuration; `nodes` and `streams` are compared in the order the
// log records them, `links` without regard to order.
struct GraphCase {
  const char *name;
  std::function<void(Configuration &)> configure;
  Lines nodes;
  Lines streams;
  Lines links;
};

// One row per resulting graph: the nodes created (in order), the stream
// names and every link. The IMU and its stream are always there.
const GraphCase kGraphs[] = {
    {"defaults",
     [](Configuration &) {},
     {"IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "FeatureTracker", "XLinkOut",
      "XLinkOut"},
     {"imu", "trackedFeatures", "depth"},
     {kImuLink, kStereoLinks[0], kStereoLinks[1],
      "FeatureTracker#1.outputFeatures -> XLinkOut(orvandel_trackedFeatures).input",
      "StereoDepth#1.rectifiedLeft -> FeatureTracker#1.inputImage",
      "StereoDepth#1.depth -> XLinkOut(orvandel_depth).input"}},
    {"slam",
     [](Configuration &c) { c.useSlam = true; },
     {"IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "FeatureTracker", "XLinkOut",
      "Script", "XLinkOut", "Script", "XLinkOut", "XLinkOut"},
     {"imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth"},
     {kImuLink, kStereoLinks[0], kStereoLinks[1],
      "FeatureTracker#1.outputFeatures -> XLinkOut(orvandel_trackedFeatures).input",
      "Script#1.outputs['out'] -> XLinkOut(orvandel_primaryScript).input",
      "Script#2.outputs['out'] -> XLinkOut(orvandel_secondaryScript).input",
      "StereoDepth#1.rectifiedLeft -> FeatureTracker#1.inputImage",
      "StereoDepth#1.rectifiedLeft -> Script#1.inputs['in']",
      "StereoDepth#1.rectifiedRight -> Script#2.inputs['in']",
      "StereoDepth#1.depth -> XLinkOut(orvandel_depth).input"}},
    {"no feature tracker",
     [](Configuration &c) { c.useFeatureTracker = false; },
     {"IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "XLinkOut", "XLinkOut"},
     {"imu", "primary", "secondary"},
     {kImuLink, kStereoLinks[0], kStereoLinks[1],
      "StereoDepth#1.rectifiedLeft -> XLinkOut(orvandel_primary).input",
      "StereoDepth#1.rectifiedRight -> XLinkOut(orvandel_secondary).input"}},
    {"no feature tracker, unrectified",
     [](Configuration &c) {
       c.useFeatureTracker = false;
       c.forceUnrectified = true;
     },
     {"IMU", "XLinkOut", "MonoCamera", "MonoCamera", "XLinkOut", "XLinkOut"},
     {"imu", "primary", "secondary"},
     {kImuLink, "MonoCamera(CAM_B).out -> XLinkOut(orvandel_primary).input",
      "MonoCamera(CAM_C).out -> XLinkOut(orvandel_secondary).input"}},
    {"mono",
     [](Configuration &c) { c.useStereo = false; },
     {"IMU", "XLinkOut", "MonoCamera", "XLinkOut", "FeatureTracker", "XLinkOut"},
     {"imu", "primary", "trackedFeatures"},
     {kImuLink, "FeatureTracker#1.passthroughInputImage -> XLinkOut(orvandel_primary).input",
      "FeatureTracker#1.outputFeatures -> XLinkOut(orvandel_trackedFeatures).input",
      "MonoCamera(CAM_C).out -> FeatureTracker#1.inputImage"}},
    {"mono images",
     [](Configuration &c) {
       c.useStereo = false;
       c.useFeatureTracker = false;
     },
     {"IMU", "XLinkOut", "MonoCamera", "XLinkOut"},
     {"imu", "primary"},
     {kImuLink, "MonoCamera(CAM_C).out -> XLinkOut(orvandel_primary).input"}},
    {"colour",
     [](Configuration &c) { c.useColor = true; },
     {"IMU", "XLinkOut", "StereoDepth", "ColorCamera", "MonoCamera", "MonoCamera", "FeatureTracker",
      "XLinkOut", "ImageManip", "XLinkOut"},
     {"imu", "trackedFeatures", "depth"},
     {kImuLink, "ColorCamera(CAM_A).preview -> ImageManip#1.inputImage",
      "ImageManip#1.out -> FeatureTracker#1.inputImage",
      "FeatureTracker#1.outputFeatures -> XLinkOut(orvandel_trackedFeatures).input",
      kStereoLinks[0], kStereoLinks[1], "StereoDepth#1.depth -> XLinkOut(orvandel_depth).input"}},
    {"colour images, one camera",
     [](Configuration &c) {
       c.useColor = true;
       c.useStereo = false;
       c.useFeatureTracker = false;
     },
     {"IMU", "XLinkOut", "ColorCamera", "XLinkOut"},
     {"imu", "primary"},
     {kImuLink, "ColorCamera(CAM_A).preview -> XLinkOut(orvandel_primary).input"}},
    {"gray and depth",
     [](Configuration &c) {
       c.useFeatureTracker = false;
       c.useGrayDepth = true;
     },
     {"IMU", "XLinkOut", "StereoDepth", "MonoCamera", "MonoCamera", "XLinkOut", "XLinkOut"},
     {"imu", "primary", "depth"},
     {kImuLink, kStereoLinks[0], kStereoLinks[1],
      "StereoDepth#1.rectifiedLeft -> XLinkOut(orvandel_primary).input",
      "StereoDepth#1.depth -> XLinkOut(orvandel_depth).input"}},
};

// SCOPED_TRACE puts the row's name into any failure message, since all rows run in one test.
TEST(Pipeline, ResultingGraphs) {
  for (const GraphCase &graph : kGraphs) {
    SCOPED_TRACE(graph.name);
    Configuration configuration;
    graph.configure(configuration);
    const Built built = build(configuration);
    ASSERT_EQ(built.error, "");
    Lines nodes;
    // substr(7) drops the 7-character "create " prefix, leaving the node type, e.g. "create IMU"
    // gives "IMU".
    for (const std::string &line : built.log->starting("create ")) nodes.push_back(line.substr(7));
    EXPECT_EQ(nodes, graph.nodes);
    Lines streams;
    for (const std::string &line : built.log->lines) {
      const auto at = line.find(".setStreamName('orvandel_");
      // Skips the 25 characters of ".setStreamName('orvandel_" and drops the closing "')" (27 in
      // all), e.g. "XLinkOut#1.setStreamName('orvandel_imu')" gives "imu".
      if (at != std::string::npos) streams.push_back(line.substr(at + 25, line.size() - at - 27));
    }
    EXPECT_EQ(streams, graph.streams);
    EXPECT_EQ(sorted(built.log->links()), sorted(graph.links));
  }
}

// With useStereo false and the feature tracker on, checks which node records are filled and that
// the primary and right records share one handle.
TEST(Pipeline, NodeRecordsAndStreamPresence) {
  Configuration configuration;
  configuration.useStereo = false;
  auto log = std::make_shared<VendorLog>();
  auto dai = std::make_shared<RecordingHandle>(log, "pipeline");
  // Built directly rather than through build(), so the Pipeline's records stay available after
  // construction.
  Pipeline pipeline(*dai, configuration);
  // With one camera the right camera is the primary one.
  EXPECT_FALSE(pipeline.monoLeft.created);
  ASSERT_TRUE(pipeline.monoRight.created);
  EXPECT_EQ(pipeline.monoPrimary.node, pipeline.monoRight.node);
  EXPECT_FALSE(pipeline.monoSecondary.created);
  EXPECT_FALSE(pipeline.color.created);
  EXPECT_TRUE(pipeline.xoutPrimary.created);
  EXPECT_EQ(pipeline.xoutRight.node, pipeline.xoutPrimary.node);
  EXPECT_FALSE(pipeline.xoutLeft.created);
  EXPECT_FALSE(pipeline.xoutDepth.created);
  EXPECT_TRUE(pipeline.xoutFeatures.created);
  EXPECT_FALSE(pipeline.xinControl.created);
  // All zeros means no IMU-to-camera override.
  EXPECT_EQ(pipeline.imuToCameraLeft, Matrix4{});
  // The engine's configuration text written for this configuration: stereo off, a depth error
  // scale and the parameter sets.
  EXPECT_EQ(pipeline.orvandelConfigurationYAML,
            "useStereo: False\ndepthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n");
  // The default input resolution gives the 400p sensor setting on the right camera.
  EXPECT_EQ(
      log->starting("MonoCamera(CAM_C).setResolution"),
      Lines{"MonoCamera(CAM_C).setResolution(MonoCameraProperties.SensorResolution.THE_400_P)"});
  // In this configuration the primary stream is expected to carry metadata only.
  EXPECT_EQ(log->starting("XLinkOut(orvandel_primary).setMetadataOnly"),
            Lines{"XLinkOut(orvandel_primary).setMetadataOnly(True)"});
}

// Checks IMU sensor rates, batching and the warning for the deprecated imuFrequencyHz setting.
TEST(Pipeline, ImuSettings) {
  Configuration configuration;
  configuration.disableCameras = true;
  configuration.accFrequencyHz = 250;
  configuration.imuFrequencyHz = 100;
  Built built = build(configuration);
  EXPECT_EQ(built.log->starting("IMU#1."),
            (Lines{"IMU#1.enableIMUSensor(IMUSensor.ACCELEROMETER_RAW, 250)",
                   "IMU#1.enableIMUSensor(IMUSensor.GYROSCOPE_RAW, 400)",
                   "IMU#1.setBatchReportThreshold(8)", "IMU#1.setMaxBatchReports(15)",
                   "IMU#1.out -> XLinkOut(orvandel_imu).input"}));
  // A non-zero imuFrequencyHz is reported as ignored; the accelerometer still uses accFrequencyHz
  // (250).
  EXPECT_EQ(built.warnings,
            "Orvandel SDK: WARN: ignored deprecated configuration.imuFrequencyHz. Use "
            "accFrequencyHz and gyroFrequencyHz instead\n");
  // Without cameras only the IMU exists, and the resolution is never read.
  configuration.inputResolution = "720p";
  // Zero leaves the deprecated setting unused, so no warning is expected below.
  configuration.imuFrequencyHz = 0;
  // fastImu turns both batching values to 0 instead of 8 and 15.
  configuration.fastImu = true;
  built = build(configuration);
  EXPECT_EQ(built.error, "");
  EXPECT_EQ(built.log->starting("create "), (Lines{"create IMU", "create XLinkOut"}));
  EXPECT_EQ(built.log->starting("IMU#1.setBatchReportThreshold"),
            Lines{"IMU#1.setBatchReportThreshold(0)"});
  EXPECT_EQ(built.log->starting("IMU#1.setMaxBatchReports"), Lines{"IMU#1.setMaxBatchReports(0)"});
  EXPECT_EQ(built.warnings, "");
}

// Depth output gets a left-right check and the extendedDisparity setting; a stereo node kept only
// for rectification gets its own confidence, filter, edge-fill and left-right settings.
TEST(Pipeline, StereoSettingsForDepthAndForRectificationOnly) {
  Configuration depth;
  depth.extendedDisparity = true;
  EXPECT_EQ(
      build(depth).log->starting("StereoDepth#1."),
      (Lines{"StereoDepth#1.setLeftRightCheck(True)", "StereoDepth#1.setSubpixel(False)",
             "StereoDepth#1.setDepthAlign(RawStereoDepthConfig.AlgorithmControl.DepthAlign."
             "RECTIFIED_LEFT)",
             "StereoDepth#1.setExtendedDisparity(True)", "StereoDepth#1.setRectification(True)",
             "StereoDepth#1.rectifiedLeft -> FeatureTracker#1.inputImage",
             "StereoDepth#1.depth -> XLinkOut(orvandel_depth).input"}));
  Configuration rectifyOnly;
  rectifyOnly.useFeatureTracker = false;
  // Only the first 7 lines are compared; the lines after them are this build's links.
  const Lines lines = build(rectifyOnly).log->starting("StereoDepth#1.");
  EXPECT_EQ(
      Lines(lines.begin(), lines.begin() + 7),
      (Lines{"StereoDepth#1.initialConfig.setConfidenceThreshold(200)",
             "StereoDepth#1.initialConfig.setMedianFilter(StereoDepthProperties.MedianFilter."
             "MEDIAN_OFF)",
             "StereoDepth#1.setRectifyEdgeFillColor(0)", "StereoDepth#1.setLeftRightCheck(False)",
             "StereoDepth#1.setSubpixel(False)", "StereoDepth#1.setExtendedDisparity(False)",
             "StereoDepth#1.setRectification(True)"}));
}

// forceRectified with one camera still creates both mono cameras and the stereo node, and the
// right camera's rectified image becomes the primary stream.
TEST(Pipeline, MonoWithForcedRectificationUsesTheStereoNode) {
  Configuration configuration;
  configuration.useStereo = false;
  configuration.useFeatureTracker = false;
  configuration.forceRectified = true;
  const Built built = build(configuration);
  // Both cameras feed the stereo node; the rectified right image is the
  // primary one.
  EXPECT_EQ(sorted(built.log->links()),
            sorted({kImuLink, kStereoLinks[0], kStereoLinks[1],
                    "StereoDepth#1.rectifiedRight -> XLinkOut(orvandel_primary).input"}));
}

// The colour sensor is always set to 1080p; only the preview size follows inputResolution: 400p
// gives 640 by 360, 800p gives 1280 by 720.
TEST(Pipeline, ColourPreviewFollowsTheMonoResolution) {
  for (const auto &[resolution, preview] :
       {std::pair<std::string, std::string>{"400p", "640, 360"}, {"800p", "1280, 720"}}) {
    Configuration configuration;
    configuration.useColor = true;
    configuration.inputResolution = resolution;
    const Built built = build(configuration);
    EXPECT_EQ(built.log->starting("ColorCamera(CAM_A).set"),
              (Lines{"ColorCamera(CAM_A).setResolution(ColorCameraProperties.SensorResolution."
                     "THE_1080_P)",
                     "ColorCamera(CAM_A).setColorOrder(ColorCameraProperties.ColorOrder.RGB)",
                     "ColorCamera(CAM_A).setPreviewSize(" + preview + ")"}));
    // The colour preview is converted to GRAY8 by ImageManip before it reaches the feature
    // tracker.
    EXPECT_EQ(built.log->starting("ImageManip#1.initialConfig"),
              Lines{"ImageManip#1.initialConfig.setFrameType(ImgFrame.Type.GRAY8)"});
  }
}

// With keyframeCandidateEveryNthFrame 4 the primary script's program sends a frame only when its
// counter is a multiple of 4; exactly one setScript call is expected on Script#1.
TEST(Pipeline, ScriptsCarryTheKeyFrameProgram) {
  Configuration configuration;
  configuration.useSlam = true;
  configuration.keyframeCandidateEveryNthFrame = 4;
  const Lines scripts = build(configuration).log->starting("Script#1.setScript");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("    if counter % 4 == 0: node.io['out'].send(frame)\n"),
            std::string::npos);
}

// A mapper callback or a non-empty aprilTagPath turns useSlam on in the pipeline's copy, in its
// configuration text and in the created script nodes; three pipelines share one log here, and only
// their records are checked.
TEST(Pipeline, MapperCallbackOrAprilTagsSwitchSlamOn) {
  auto log = std::make_shared<VendorLog>();
  auto dai = std::make_shared<RecordingHandle>(log, "pipeline");
  Pipeline withCallback(*dai, Configuration(), [](std::shared_ptr<const mapping::MapperOutput>) {});
  EXPECT_TRUE(withCallback.configuration.useSlam);
  EXPECT_NE(withCallback.orvandelConfigurationYAML.find("useSlam: True\n"), std::string::npos);
  EXPECT_TRUE(withCallback.primaryScript.created);
  Configuration tags;
  tags.aprilTagPath = "tags.json";
  Pipeline withTags(*dai, tags);
  EXPECT_TRUE(withTags.configuration.useSlam);
  // A pipeline built from the handle alone keeps useSlam off.
  EXPECT_FALSE(Pipeline(*dai).configuration.useSlam);
}

// The control input is linked to the right camera, then the left one, and also to the colour
// camera when colour is used.
TEST(Pipeline, ControlInputFeedsRightThenLeftCamera) {
  Configuration configuration;
  configuration.useVioAutoExposure = true;
  const Built built = build(configuration);
  // With the feature tracker on and useSlam off, useVioAutoExposure gets a warning; the second
  // build turns SLAM on and expects none.
  EXPECT_EQ(built.warnings,
            "Orvandel SDK: WARN: useVioAutoExposure doesn't work with useFeatureTracker && "
            "useSlam=False\n");
  EXPECT_EQ(built.log->starting("XLinkIn"),
            (Lines{"XLinkIn#1.setStreamName('orvandel_control')",
                   "XLinkIn(orvandel_control).out -> MonoCamera(CAM_C).inputControl",
                   "XLinkIn(orvandel_control).out -> MonoCamera(CAM_B).inputControl"}));
  configuration.useSlam = true;
  configuration.useColor = true;
  const Built colour = build(configuration);
  EXPECT_EQ(colour.warnings, "");
  // The colour camera's control link is the last link recorded.
  EXPECT_EQ(colour.log->links().back(),
            "XLinkIn(orvandel_control).out -> ColorCamera(CAM_A).inputControl");
}

// Each refused configuration must throw the plug-in error with its message, and `created` lists
// the nodes already created at the throw: none when the combination or the key-frame setting is
// refused, and the IMU, its output and the stereo node when the resolution or RGBD without the
// tracker is refused.
TEST(Pipeline, Errors) {
  struct ErrorCase {
    std::function<void(Configuration &)> configure;
    std::string error;
    Lines created;
  };
  const ErrorCase cases[] = {
      {[](Configuration &c) { c.forceUnrectified = true; },
       "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
       "supported",
       {}},
      {[](Configuration &c) { c.inputResolution = "1080p"; },
       "invalid or unsupported mono input resolution 1080p",
       {"create IMU", "create XLinkOut", "create StereoDepth"}},
      {[](Configuration &c) {
         c.useColor = true;
         c.useFeatureTracker = false;
       },
       "RGBD is currently not supported without feature tracker",
       {"create IMU", "create XLinkOut", "create StereoDepth"}},
      {[](Configuration &c) {
         c.useSlam = true;
         c.keyframeCandidateEveryNthFrame = 0;
       },
       "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true.",
       {}},
  };
  for (const ErrorCase &errorCase : cases) {
    Configuration configuration;
    errorCase.configure(configuration);
    const Built built = build(configuration);
    // Error texts carry the plug-in prefix with two blanks before "error:".
    EXPECT_EQ(built.error, "Orvandel SDK:  error: " + errorCase.error);
    EXPECT_EQ(built.log->starting("create "), errorCase.created);
  }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
