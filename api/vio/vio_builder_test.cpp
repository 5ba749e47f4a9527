/*
 * Checks Vio::builder and buildInternalAPI from the outside: each refused setting with its exact
 * message, the front end handed only to the first build and only the YAML, the order in which
 * per-camera scales are chosen, the mapping a mapper callback forces on, and the map settings the
 * odometry check refuses. Many builds are recording-only, which skips that odometry check, so a
 * case can fail only on the cause it names. The last test reads back the copies a build writes
 * into its recording folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/vio/builder_data.h"
#include "api/vio/internal_api.h"
#include "api/visualization/visualizations.h"
#include "orvandel/vio.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace api {
namespace {

using orvandel::Vio;

// Two pinhole cameras of different widths, 1280 and 640; the recording test compares its copy of
// this text byte for byte.
const char *kCalibration = R"({"cameras": [
  {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 300, "focalLengthY": 300, "imageWidth": 1280},
  {"imuToCamera": [[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 300, "focalLengthY": 300, "imageWidth": 640}]})";

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Records every text configure receives into a vector the test owns, which must outlive the front
// end; its feature methods do nothing.
class ConfiguredFrontend : public orvandel::Frontend {
 public:
  explicit ConfiguredFrontend(std::vector<std::string> &texts) : texts(texts) {}
  void configure(const std::string &yaml) override { texts.push_back(yaml); }
  void detectFeatures(int, int, const std::uint8_t *,
                      std::vector<orvandel::PixelCoordinates> &) override {}
  void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *,
                     const std::vector<orvandel::PixelCoordinates> &,
                     std::vector<orvandel::PixelCoordinates> &, std::vector<bool> &,
                     bool) override {}

 private:
  std::vector<std::string> &texts;
};

// The settings a build refuses, each with its message, before any session
// exists.
TEST(VioBuilderTest, RefusedSettings) {
  std::vector<std::string> configured;
  struct Case {
    const char *message;
    std::function<Vio::Builder()> builder;
  };
  // Each case makes its builder inside a function, so every case starts from its own BuilderData.
  const std::vector<Case> cases = {
      {"must have either calibration YAML or JSON",
       [] {
         return Vio::builder()
             .setCalibrationJSON(kCalibration)
             .setConfigurationYAML("useStereo: false")
             .setConfigurationJSON(R"({"useStereo": "false"})");
       }},
      {"must use YAML config with frontend",
       [&] {
         return Vio::builder()
             .setCalibrationJSON(kCalibration)
             .setConfigurationJSON(R"({"useStereo": "false"})")
             .setFrontend(std::make_unique<ConfiguredFrontend>(configured));
       }},
      {"no calibration JSON data", [] { return Vio::builder(); }},
      {"No cameras defined in calibration file.",
       [] { return Vio::builder().setCalibrationJSON(R"({"cameras": []})"); }},
      {"setCalibrationJSONScaled() requires image dimensions to be specified in the calibration "
       "JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, \"imageWidth\": "
       "1920",
       [] {
         // The first camera lacks imageWidth; the second one's 640 does not help, since only the
         // first camera's width is read.
         return Vio::builder().setCalibrationJSONScaled(
             R"({"cameras": [{"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "model": "pinhole"}, {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],
                 "model": "pinhole", "imageWidth": 640}]})",
             640, 480);
       }},
      {"invalid parameter(s): noSuchKey",
       [] {
         return Vio::builder()
             .setCalibrationJSON(kCalibration)
             .setConfigurationYAML("noSuchKey: 1");
       }},
      {"A Vio::Builder must be made by Vio::builder().", [] { return Vio::Builder(nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Vio::Builder builder = c.builder();
      // setRecordingOnly keeps the odometry check from failing first. For the null builder the
      // throw comes already from setRecordingOnly, since each setter calls builderData.
      builder.setRecordingOnly(true).build();
      ADD_FAILURE() << "built";
    } catch (const std::exception &error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // The JSON-with-front-end case is refused before configure could be called.
  EXPECT_TRUE(configured.empty());
}

// One builder built twice: the first build moves the front end out of the shared BuilderData, so
// it is configured once, with the YAML.
TEST(VioBuilderTest, FrontEndGoesToTheFirstBuildWithTheYaml) {
  std::vector<std::string> configured;
  Vio::Builder builder = Vio::builder()
                             .setCalibrationJSON(kCalibration)
                             .setConfigurationYAML("useStereo: false")
                             .setRecordingOnly(true)
                             .setFrontend(std::make_unique<ConfiguredFrontend>(configured));
  EXPECT_TRUE(builder.build());
  EXPECT_TRUE(builder.build());  // without a front end
  EXPECT_EQ(configured, std::vector<std::string>{"useStereo: false"});
  // No configuration text at all: nothing to pass, and the build goes on.
  EXPECT_TRUE(Vio::builder()
                  .setCalibrationJSON(kCalibration)
                  .setRecordingOnly(true)
                  .setFrontend(std::make_unique<ConfiguredFrontend>(configured))
                  .build());
  // The third build had no configuration text, so configure was not called again.
  EXPECT_EQ(configured.size(), 1u);
}

// Calls cameraScales directly on a bare BuilderData and two cameras 1280 and 640 wide, with no
// calibration parse involved.
TEST(VioBuilderTest, CameraScales) {
  std::vector<CameraCalibration> cameras(2);
  cameras[0].imageWidth = 1280;
  cameras[1].imageWidth = 640;
  struct Case {
    const char *name;
    int scaledWidth;
    std::vector<double> scales;
    std::vector<int> widths;
    std::vector<double> expected;
  };
  // Traced: scaled width 640 gives 640/1280 = 0.5 for both; delivered widths 640 and 640 give 0.5
  // for the first and leave the second, already 640, at 1.0. In the last case the -1.0 entry and
  // the missing second entry both end at 1.0, as no scaled width is set.
  const std::vector<Case> cases = {
      {"nothing given", -1, {}, {}, {1.0, 1.0}},
      // The first camera's width decides the factor of every camera.
      {"scaled width", 640, {}, {}, {0.5, 0.5}},
      {"delivered widths", 640, {}, {640, 640}, {0.5, 1.0}},
      {"given factors, 0 counts", 640, {0.0, 2.0}, {}, {0.0, 2.0}},
      {"a negative factor falls back", 640, {-1.0, -1.0}, {}, {0.5, 0.5}},
      {"a negative factor without scaled width", -1, {-1.0}, {}, {1.0, 1.0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BuilderData data;
    data.scaledWidth = c.scaledWidth;
    data.cameraScales = c.scales;
    data.cameraWidths = c.widths;
    EXPECT_EQ(cameraScales(data, cameras), c.expected);
  }
}

TEST(VioBuilderTest, MapperCallbackSwitchesMappingOn) {
  // The YAML turns mapping off, yet the callback's overrides win, since they are applied after the
  // configuration.
  std::unique_ptr<InternalAPI> vio = buildInternalAPI(
      Vio::builder()
          .setCalibrationJSON(kCalibration)
          .setConfigurationYAML("useSlam: false")
          .setRecordingOnly(true)
          .setMapperCallback([](std::shared_ptr<const orvandel::mapping::MapperOutput>) {}));
  // The built session is also a VisualizationOwner; this reference dynamic_cast would throw
  // std::bad_cast otherwise.
  const odometry::Parameters &parameters = dynamic_cast<VisualizationOwner &>(*vio).getParameters();
  EXPECT_TRUE(parameters.slam.useSlam);
  EXPECT_FALSE(parameters.odometry.resetOnLostTracking);
}

// Map settings only mapping reads are refused when mapping is off, naming
// them and the switch; with mapping on a fixed map needs a map to load, a
// loaded map must be fixed and a mesh path needs the reconstruction. A
// recording-only session keeps them for its replay.
TEST(VioBuilderTest, MapSettingsNeedMappingAndAFixedMapNeedsAMap) {
  testing_support::TemporaryDirectory folder;
  const std::string map = folder.file("first.map");
  // Pieces shared by every mapping-off message; the full text also names the settings and uses it
  // or them to match their count.
  const std::string off = " but mapping is off, so nothing would use ";
  const std::string on = ": set useSlam: true (or give a mapper callback) to turn mapping on, ";
  const struct {
    std::string configuration;
    bool mapperCallback;
    std::string error;  // empty: built
  } cases[] = {
      {"mapLoadPath: " + map, false, "mapLoadPath is set" + off + "it" + on + "or leave it out"},
      {"fixedMap: true", false, "fixedMap: true is set" + off + "it" + on + "or leave it out"},
      {"mapSavePath: " + map, false, "mapSavePath is set" + off + "it" + on + "or leave it out"},
      {"keyFrameJsonPath: " + folder.file("key_frames.jsonl"), false,
       "keyFrameJsonPath is set" + off + "it" + on + "or leave it out"},
      {"useReconstruction: true\nmeshSavePath: " + folder.file("mesh.obj"), false,
       "meshSavePath is set" + off + "it" + on + "or leave it out"},
      {"useSlam: false\nmapLoadPath: " + map + "\nfixedMap: true\nmapSavePath: " + map, false,
       "mapLoadPath, fixedMap: true and mapSavePath are set" + off + "them" + on +
           "or leave them out"},
      {"useSlam: false\nfixedMap: false\nmapSavePath: \"\"", false, ""},
      {"useSlam: true\nfixedMap: true", false,
       "fixedMap requires mapLoadPath: set mapLoadPath to the map file to localise in"},
      {"fixedMap: true", true,
       "fixedMap requires mapLoadPath: set mapLoadPath to the map file to localise in"},
      {"useSlam: true\nmapLoadPath: " + map, false,
       "mapLoadPath requires fixedMap: set fixedMap: true to localise in the loaded map"},
      {"mapSavePath: " + map + "\nkeyFrameJsonPath: " + folder.file("key_frames.jsonl"), true, ""},
      {"parameterSets: [offline-mapping]\nmapSavePath: " + map, false, ""},
      // Landmarks place the run without a map.
      {"useSlam: true\nfixedMap: true\nuseLandmarks: true", false, ""},
      // The mesh is made only by the reconstruction.
      {"useSlam: true\nmeshSavePath: " + folder.file("mesh.obj"), false,
       "meshSavePath is set but useReconstruction is off, so no mesh would be made: set "
       "useReconstruction: true to build and save a mesh, or leave meshSavePath out"},
      {"useSlam: true\nuseReconstruction: true\nmeshSavePath: " + folder.file("mesh.obj"), false,
       ""},
  };
  // Explicit false values and an empty mapSavePath count as unset and build. With a mapper
  // callback, fixedMap: true meets the missing mapLoadPath instead of the mapping-off message,
  // because the callback turns mapping on first.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.configuration + (c.mapperCallback ? " with a mapper callback" : ""));
    Vio::Builder builder =
        Vio::builder().setCalibrationJSON(kCalibration).setConfigurationYAML(c.configuration);
    if (c.mapperCallback) {
      builder.setMapperCallback([](std::shared_ptr<const orvandel::mapping::MapperOutput>) {});
    }
    try {
      // reset ends the session at once after a successful build.
      builder.build().reset();
      EXPECT_EQ(c.error, "");
    } catch (const std::invalid_argument &error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    // The same settings never stop a recording-only build, which leaves the check to the replay.
    EXPECT_NO_THROW(Vio::builder()
                        .setCalibrationJSON(kCalibration)
                        .setConfigurationYAML(c.configuration)
                        .setRecordingOnly(true)
                        .build());
  }
  // No case leaves the map file behind, not even those that build with mapSavePath set.
  EXPECT_FALSE(util::fileExists(map));
}

TEST(VioBuilderTest, RecordingFolderGetsTheCopies) {
  testing_support::TemporaryDirectory folder;
  const std::string yaml = "useStereo: false\nvideoEncoderArguments: ffv1";
  Vio::builder()
      .setCalibrationJSON(kCalibration)
      .setConfigurationYAML(yaml)
      .setRecordingFolder(folder.file("recording"))
      .setRecordingOnly(true)
      .build();
  // Each copy is the given text plus one newline, written into a recording subfolder of the
  // temporary directory.
  EXPECT_EQ(readFile(folder.file("recording/calibration.json")), std::string(kCalibration) + "\n");
  EXPECT_EQ(readFile(folder.file("recording/vio_config.yaml")), yaml + "\n");
  // No JSON configuration was given, so no configuration.json is written.
  EXPECT_FALSE(std::ifstream(folder.file("recording/configuration.json")).good());
  // With no inputs, data.jsonl holds only its version line, the line recordedLines skips.
  EXPECT_EQ(readFile(folder.file("recording/data.jsonl")), "{\"version\":\"1.0.0\"}\n");
}

}  // namespace
}  // namespace api
