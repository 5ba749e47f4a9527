/*
 * Tests the engine configuration text built from plug-in configurations. A shared table of cases
 * is checked twice: once against its exact golden text, and once by feeding that text through the
 * engine's parser and parameters. Paths that YAML could misread are sent through the parser to
 * show they come back unchanged. The last two tests cover both refusals: a key-frame interval
 * below 1 with SLAM on, and map paths with mapping off.
 */
#include "wrappers/oak/src/vio_configuration_yaml.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameter_parser.h"
#include "parameters/parameters.h"

namespace orvandel {
namespace daiPlugin {
namespace {

// With no fast-vio and no april tags, every text ends with exactly the three base sets.
const std::string kSets = "parameterSets: [wrapper-base,oak-d,live]\n";

// A case is a configuration change applied to a default Configuration, together with the exact
// text it must produce.
struct YamlCase {
  const char *name;
  std::function<void(Configuration &)> configure;
  std::string yaml;
};

// A function-local static lets both table tests share one list, built on first use.
const std::vector<YamlCase> &yamlCases() {
  static const std::vector<YamlCase> cases = {
      {"defaults", [](Configuration &) {}, "depthErrorScale: 0.1\n" + kSets},
      {"monocular without feature tracker",
       [](Configuration &c) {
         c.useStereo = false;
         c.useFeatureTracker = false;
       },
       "useStereo: False\n" + kSets},
      {"slam with feature tracker", [](Configuration &c) { c.useSlam = true; },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n" + kSets},
      {"slam without feature tracker",
       [](Configuration &c) {
         // With the feature tracker off, the interval is the configured every-N-th value, 6 by
         // default. With it on, the interval would be 0.
         c.useSlam = true;
         c.useFeatureTracker = false;
       },
       "useSlam: True\nkeyframeCandidateInterval: 6\n" + kSets},
      {"loaded map wins over april tags",
       [](Configuration &c) {
         // A loaded map takes the first branch, so neither the aprilTagPath line nor the
         // april-tags set appears.
         c.useSlam = true;
         c.mapLoadPath = "maps/old.bin";
         c.aprilTagPath = "tags.json";
       },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
       "mapLoadPath: maps/old.bin\nfixedMap: True\n" +
           kSets},
      {"saved map at 800p",
       [](Configuration &c) {
         // Only "800p" adds the stride line after the three point-cloud lines.
         c.useSlam = true;
         c.mapSavePath = "out/map.ply";
         c.inputResolution = "800p";
       },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
       "mapSavePath: out/map.ply\ncomputeStereoPointCloud: True\n"
       "stereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n" +
           kSets},
      {"saved map at 400p",
       [](Configuration &c) {
         // The default resolution is not "800p", so the stride line is left out.
         c.useSlam = true;
         c.mapSavePath = "out/map.ply";
       },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
       "mapSavePath: out/map.ply\ncomputeStereoPointCloud: True\n"
       "stereoPointCloudMaxDepth: 3.0\n" +
           kSets},
      {"slam off ignores the key-frame interval",
       [](Configuration &c) { c.keyframeCandidateEveryNthFrame = 0; },
       "depthErrorScale: 0.1\n" + kSets},
      {"fast vio with april tags",
       [](Configuration &c) {
         // fast-vio is added before the SLAM lines run, so april-tags comes after it in the list.
         c.useSlam = true;
         c.fastVio = true;
         c.aprilTagPath = "tags.json";
       },
       "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
       "aprilTagPath: tags.json\n"
       "parameterSets: [wrapper-base,oak-d,live,fast-vio,april-tags]\n"},
      {"auto exposure and internal parameters in key order",
       [](Configuration &c) {
         // The map orders keys byte-wise, so gpsBased comes before maxTracks. isRae and
         // useRaeBackCameras are dropped, and aeEnabled is written before all of them.
         c.useVioAutoExposure = true;
         c.internalParameters = {{"useRaeBackCameras", "true"},
                                 {"maxTracks", "150"},
                                 {"isRae", "true"},
                                 {"gpsBased", "false"}};
       },
       "depthErrorScale: 0.1\naeEnabled: True\ngpsBased: false\nmaxTracks: 150\n" + kSets},
  };
  return cases;
}

TEST(VioConfigurationYaml, GoldenTextOfEachCase) {
  for (const YamlCase &c : yamlCases()) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh Configuration, so only its own changes differ from the
    // defaults.
    Configuration configuration;
    c.configure(configuration);
    EXPECT_EQ(vioConfigurationYaml(configuration), c.yaml);
  }
}

// Applies the text as the engine does; throws what the engine would.
odometry::Parameters applyToEngine(const std::string &yaml) {
  ParameterParser parser;
  std::istringstream in(yaml);
  parser.parseYaml(in);
  odometry::Parameters parameters;
  parameters.setFromParser(parser);
  // checkAllUsed runs after setFromParser, once the parameters have read the keys they know.
  parser.checkAllUsed();
  return parameters;
}

TEST(VioConfigurationYaml, TheEngineAcceptsEveryKeyAndSet) {
  for (const YamlCase &c : yamlCases()) {
    SCOPED_TRACE(c.name);
    Configuration configuration;
    c.configure(configuration);
    // Only the last case sets gpsBased; erasing it elsewhere changes nothing.
    configuration.internalParameters.erase("gpsBased");  // not a key of the engine
    EXPECT_NO_THROW(applyToEngine(vioConfigurationYaml(configuration)));
  }
  // Checks that values arrive as well as that they are accepted. With the tracker off, N = 3
  // reaches the engine as interval 3.
  Configuration slam;
  slam.useSlam = true;
  slam.useFeatureTracker = false;
  slam.keyframeCandidateEveryNthFrame = 3;
  slam.mapSavePath = "map.bin";
  const odometry::Parameters parameters = applyToEngine(vioConfigurationYaml(slam));
  EXPECT_TRUE(parameters.slam.useSlam);
  EXPECT_EQ(parameters.slam.keyframeCandidateInterval, 3u);
  EXPECT_EQ(parameters.slam.mapSavePath, "map.bin");
}

TEST(VioConfigurationYaml, PathsReachTheEngineUnchanged) {
  // Each path trips a quoting rule: " #", ": ", a leading indicator, edge blanks, null words, a
  // line break, or quote and backslash escapes. The non-ASCII and drive-letter paths stay plain.
  const std::vector<std::string> paths = {
      "/data/run #3/map.bin", "maps: old.bin",  "#map.bin", "[map].bin",   "'quoted'.bin",
      " padded.bin ",         "null",           "~",        "a\\b\"c.bin", "line\nbreak.bin",
      "/home/jürgen/map.bin", "C:\\maps\\x.bin"};
  for (const std::string &path : paths) {
    SCOPED_TRACE(path);
    Configuration configuration;
    configuration.useSlam = true;
    configuration.mapSavePath = path;
    // The save path and the april-tag path are written independently, since no load path is set.
    configuration.aprilTagPath = path;
    const std::string yaml = vioConfigurationYaml(configuration);
    ParameterParser parser;
    std::istringstream in(yaml);
    parser.parseYaml(in);
    EXPECT_EQ(parser.get<std::string>("mapSavePath"), path);
    EXPECT_EQ(parser.get<std::string>("aprilTagPath"), path);
  }
  Configuration plain;
  plain.useSlam = true;
  // A path that breaks no rule must stay unquoted.
  plain.mapLoadPath = "/data/run-3/map.bin";
  EXPECT_NE(vioConfigurationYaml(plain).find("mapLoadPath: /data/run-3/map.bin\n"),
            std::string::npos);
}

TEST(VioConfigurationYaml, SlamNeedsAPositiveKeyFrameInterval) {
  // The interval check comes before the tracker picks the written interval, so both tracker
  // settings throw for 0 and -1.
  for (const bool featureTracker : {true, false}) {
    for (const int interval : {0, -1}) {
      Configuration configuration;
      configuration.useSlam = true;
      configuration.useFeatureTracker = featureTracker;
      configuration.keyframeCandidateEveryNthFrame = interval;
      try {
        vioConfigurationYaml(configuration);
        ADD_FAILURE() << "no error for " << interval;
      } catch (const std::runtime_error &error) {
        // The caught text starts with the plug-in error prefix, which has two spaces before
        // "error:".
        EXPECT_STREQ(error.what(),
                     "Orvandel SDK:  error: keyframeCandidateEveryNthFrame must be > 0 when "
                     "useSlam is true.");
      }
    }
  }
}

// Map paths without mapping would be dropped from the engine's text: refused
// in the engine's words, naming each path set; with mapping on they pass.
TEST(VioConfigurationYaml, MapPathsNeedMapping) {
  const std::string off = " but mapping is off, so nothing would use ";
  const std::string on = ": set useSlam: true (or give a mapper callback) to turn mapping on, ";
  const struct {
    const char *load;
    const char *save;
    std::string error;
  } cases[] = {
      {"maps/old.bin", "", "mapLoadPath is set" + off + "it" + on + "or leave it out"},
      {"", "out/map.bin", "mapSavePath is set" + off + "it" + on + "or leave it out"},
      {"maps/old.bin", "out/map.bin",
       "mapLoadPath and mapSavePath are set" + off + "them" + on + "or leave them out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    // recordingOnly is never read by the text builder, so the refusal is the same either way.
    for (const bool recordingOnly : {false, true}) {
      Configuration configuration;
      configuration.mapLoadPath = c.load;
      configuration.mapSavePath = c.save;
      configuration.recordingOnly = recordingOnly;
      try {
        vioConfigurationYaml(configuration);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error &error) {
        EXPECT_EQ(error.what(), "Orvandel SDK:  error: " + c.error);
      }
      // The same paths pass once mapping is on, because the default interval of 6 is above 0.
      configuration.useSlam = true;
      EXPECT_NO_THROW(applyToEngine(vioConfigurationYaml(configuration)));
    }
  }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
