/*
 * Tests of how one run's configuration is put together, each run inside a WorkingDirectory so that
 * the relative options file path lands in a fresh temporary tree instead of a real data folder.
 * `make` turns a list of strings into an argument vector, and `messageOf` returns the text of the
 * expected exception. The tests cover the defaults, arguments applied to options and algorithm
 * parameters, the wording of errors and suggestions, the options file and its error suffix, the
 * usage listing, and the help exit.
 */
#include "parameters/command_line_parameters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameter_test_helpers.h"
#include "testing/temporary_directory.h"

namespace {

using parameters_test::Arguments;
using parameters_test::messageOf;
using parameters_test::StringList;

// Defaults to applying the algorithm parameters, so any unknown key throws. The parser copies each
// argument into its own string, so `args` may end with this call.
CommandLineParameters make(const StringList &arguments, bool applyAlgorithmParameters = true) {
  Arguments args(arguments);
  return CommandLineParameters(args.argc(), args.argv(), applyAlgorithmParameters);
}

// Runs the test body with the working directory inside a temporary tree
// <root>/work, so that "../data/cmd.json" is <root>/data/cmd.json.
class WorkingDirectory {
 public:
  // Stores the current directory for the destructor, then creates <root>/work and moves into it.
  // After this, "../data" resolves inside the temporary tree.
  WorkingDirectory() {
    char buffer[4096];
    previous_ = getcwd(buffer, sizeof(buffer));
    work_ = root_.file("work");
    EXPECT_EQ(mkdir(work_.c_str(), 0755), 0);
    EXPECT_EQ(chdir(work_.c_str()), 0);
  }
  // The destructor body runs before `root_` is destroyed, so the process leaves the temporary tree
  // before that tree is removed. Later tests start again from the saved directory.
  ~WorkingDirectory() { EXPECT_EQ(chdir(previous_.c_str()), 0); }
  // The mkdir result is ignored because it fails harmlessly once "data" exists from an earlier
  // write. The temporary ofstream truncates and closes at the end of its statement, so the text is
  // complete before the next `make` reads it.
  void writeOptionsFile(const std::string &text) {
    mkdir(root_.file("data").c_str(), 0755);
    std::ofstream(root_.file("data/cmd.json")) << text;
  }
  const testing_support::TemporaryDirectory &root() const { return root_; }

 private:
  testing_support::TemporaryDirectory root_;
  std::string previous_;
  std::string work_;
};

// No options file exists in a fresh tree, so every value checked here is a compiled-in default.
TEST(CommandLineParameters, DefaultsWithoutArgumentsOrOptionsFile) {
  WorkingDirectory directory;
  const CommandLineParameters p = make({});
  const CommandLineOptions &o = p.options;
  EXPECT_EQ(o.inputPath, "");
  EXPECT_TRUE(o.displayVideo);
  EXPECT_FALSE(o.displayPose);
  EXPECT_EQ(o.windowResolution, 1000.0);
  EXPECT_EQ(o.windowScale, 1.0);
  EXPECT_EQ(o.logLevel, 1);
  EXPECT_EQ(o.targetFrameWidthUpsample, std::vector<int>{-1});
  EXPECT_EQ(o.maxFrames, -1);
  EXPECT_EQ(o.depthScaleCorrection, 1.0f);
  EXPECT_EQ(o.displayOpticalFlow, 0);
  EXPECT_EQ(o.displayStereoEpipolarCurves, 0);
  EXPECT_TRUE(o.showGrid);
  EXPECT_EQ(o.frameSize, 0.2f);
  EXPECT_EQ(o.theme, 0);
  EXPECT_EQ(o.guiJumpFilterAlpha, 0.1);
  EXPECT_FALSE(o.visualizeAprilTag);
  EXPECT_TRUE(p.cameras.empty());
  EXPECT_EQ(p.parameters.odometry.parameterSets, StringList{"none"});
  // Each definition yields one usage row, so this count matches the 52 rows of kUsage below.
  EXPECT_EQ(commandLineParameterDefinitions.size(), 52u);
}

// One parser feeds both setters, so options, aliases and algorithm parameters can be mixed in a
// single list. "-logLevel" and "-v" are different keys, so no duplicate error is raised. "-cnone"
// has no '=' and gets an empty value, which reads as true.
TEST(CommandLineParameters, ArgumentsSetOptionsAndAlgorithmParametersTogether) {
  WorkingDirectory directory;
  const CommandLineParameters p =
      make({"-v=2", "-logLevel=5", "-c=false", "-cnone", "-flow=none", "-epipolar=Outliers",
            "-width=640,480", "-i=video.mkv", "-maxTracks=77", "-parameterSets=fast-vio"});
  EXPECT_EQ(p.options.logLevel, 2);  // the alias is read after the name
  EXPECT_FALSE(p.options.displayVideo);
  EXPECT_TRUE(p.options.displayPlainDebug);
  EXPECT_EQ(p.options.displayOpticalFlow, 0);
  EXPECT_EQ(p.options.displayStereoEpipolarCurves, 3);
  EXPECT_EQ(p.options.targetFrameWidthUpsample, (std::vector<int>{640, 480}));
  EXPECT_EQ(p.options.inputPath, "video.mkv");
  EXPECT_EQ(p.parameters.tracker.maxTracks, 77);
  EXPECT_EQ(p.parameters.odometry.cameraTrailLength, 8);
}

// setEnum upper-cases the value before matching and keeps it upper-cased in the message, which is
// why "sideways" reports as SIDEWAYS. "high" fails std::stoi, and lookup rewraps that failure with
// the type word "integer" and the key.
TEST(CommandLineParameters, BadOptionValuesAndUnknownKeys) {
  WorkingDirectory directory;
  EXPECT_EQ(messageOf<std::invalid_argument>([] { make({"-flow=sideways"}); }),
            "Unknown parameter for flow: SIDEWAYS");
  EXPECT_EQ(messageOf<std::invalid_argument>([] { make({"-displayOpticalFlow=x"}); }),
            "Unknown parameter for displayOpticalFlow: X");
  EXPECT_EQ(messageOf<std::invalid_argument>([] { make({"-v=high"}); }),
            "invalid integer value for v: high");
  EXPECT_EQ(messageOf<std::runtime_error>([] {
              // "-c" is consumed by the options setter, so only the unknown key is listed.
              make({"-noSuchKey=1", "-c"});
            }),
            "invalid parameter(s): noSuchKey");
  // The nearest option or parameter, by name or alias; of the options file
  // only options are known.
  EXPECT_EQ(messageOf<std::runtime_error>([] {
              // The unused keys come from a std::set, so they are listed in sorted order, maxTrack
              // before outputPth. Each suggestion is one insertion away from a key that a setter
              // asked for, for example maxTrack plus 's'.
              make({"-outputPth=a", "-maxTrack=3"});
            }),
            "invalid parameter(s): maxTrack (did you mean maxTracks?) outputPth (did you mean "
            "outputPath?)");
  // "frame" has five characters, at least the four needed for a suggestion, and "frames" is one
  // insertion away.
  EXPECT_EQ(messageOf<std::runtime_error>([] { make({"-frame=3"}); }),
            "invalid parameter(s): frame (did you mean frames?)");
  // Without the algorithm parameters nothing is checked and they stay unset.
  const CommandLineParameters p = make({"-noSuchKey=1", "-maxTracks=3", "-p"}, false);
  // An empty value reads as true. maxTracks keeps its default of 200 because the algorithm setter
  // never ran.
  EXPECT_TRUE(p.options.displayPose);
  EXPECT_EQ(p.parameters.tracker.maxTracks, 200);

  // parseCommandLine applies a further list on top.
  CommandLineParameters q = make({"-maxTracks=3"});
  // parseCommandLine uses a fresh parser, so repeating -maxTracks is not a duplicate; the later
  // list wins.
  Arguments more({"-maxTracks=4", "-frames=10"});
  q.parseCommandLine(more.argc(), more.argv(), true);
  EXPECT_EQ(q.parameters.tracker.maxTracks, 4);
  EXPECT_EQ(q.options.maxFrames, 10);
}

TEST(CommandLineParameters, OptionsFileIsReadFromTheParentDataFolder) {
  {
    WorkingDirectory directory;
    // Options file values must be JSON strings. Each `make` reads the file again.
    directory.writeOptionsFile(R"({"v": "3", "displayPose": "true"})");
    EXPECT_EQ(make({}).options.logLevel, 3);
    EXPECT_TRUE(make({}).options.displayPose);
    // An argument overrides the file.
    EXPECT_EQ(make({"-v=4"}).options.logLevel, 4);
  }
  {
    // Every error the file causes names it.
    WorkingDirectory directory;
    // absolute() gives <root>/work/../data/cmd.json, and lexically_normal folds that into
    // <root>/data/cmd.json.
    const std::string where = " (in the options file ../data/cmd.json, that is " +
                              directory.root().file("data/cmd.json") + ")";
    directory.writeOptionsFile(R"({"bogus": "10"})");
    EXPECT_EQ(messageOf<std::runtime_error>([] { make({}); }),
              "invalid parameter(s): bogus" + where);
    // Only the options setter reads the file, so logLeve gets a suggestion and maxTrack gets none.
    // Sorted order puts logLeve first.
    directory.writeOptionsFile(R"({"maxTrack": "10", "logLeve": "2"})");
    EXPECT_EQ(messageOf<std::runtime_error>([] { make({}); }),
              "invalid parameter(s): logLeve (did you mean logLevel?) maxTrack" + where);
    // A scalar that is not a string is shown through dump, so the number prints as 3.
    directory.writeOptionsFile(R"({"v": 3})");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { make({}); }),
              "invalid JSON value for v: expected a string, got 3" + where);
    directory.writeOptionsFile(R"({"v": "high"})");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { make({}); }),
              "invalid integer value for v: high" + where);
    // The trailing comma is a nlohmann parse error, rethrown as std::invalid_argument with the
    // suffix appended; column 11 is the closing brace.
    directory.writeOptionsFile(R"({"v": "3",})");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { make({}); }),
              "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error "
              "while parsing object key - unexpected '}'; expected string literal" +
                  where);
    // An error of the arguments is theirs alone.
    directory.writeOptionsFile(R"({"v": "3"})");
    // The file parses cleanly, so the unknown argument's message carries no file suffix.
    EXPECT_EQ(messageOf<std::runtime_error>([] { make({"-bogus=1"}); }),
              "invalid parameter(s): bogus");
  }
  {
    // A frame limit from the file is remembered as the file's, unless the
    // arguments set another.
    WorkingDirectory directory;
    directory.writeOptionsFile(R"({"maxFrames": "5"})");
    EXPECT_EQ(make({}).maxFramesSource, "the options file ../data/cmd.json");
    // "-v=2" leaves maxFrames at the file's 5, so the source is kept. The comparison is by value,
    // so "-frames=5" would also keep it.
    EXPECT_EQ(make({"-v=2"}).maxFramesSource, "the options file ../data/cmd.json");
    // "-frames=7" changes 5 to 7, so the source is cleared.
    EXPECT_EQ(make({"-frames=7"}).maxFramesSource, "");
    CommandLineParameters p = make({});
    Arguments more({"-maxFrames=9"});
    p.parseCommandLine(more.argc(), more.argv(), true);
    EXPECT_EQ(p.maxFramesSource, "");
    directory.writeOptionsFile(R"({"v": "2"})");
    // This file leaves maxFrames at -1, so no source was ever recorded.
    EXPECT_EQ(make({"-frames=7"}).maxFramesSource, "");
  }
  {
    // A folder in place of the file cannot be read as options: skipped like a
    // missing file.
    WorkingDirectory directory;
    ASSERT_EQ(mkdir(directory.root().file("data").c_str(), 0755), 0);
    // A folder named like the file fails the is_directory check, so nothing is opened and the
    // arguments apply alone.
    ASSERT_EQ(mkdir(directory.root().file("data/cmd.json").c_str(), 0755), 0);
    EXPECT_EQ(make({"-v=2"}).options.logLevel, 2);
  }
}

// Keys are right-aligned in 25 columns. Longer keys such as -displayFeatureDetectionMask are not
// cut and push their text to the right. An empty help text leaves four blanks before the default.
const char kUsage[] = R"(Supported arguments
                       -i   input video path []
                       -o   VIO output JSONL path. See also `-outputJsonExtras`. []
              -outputType   extra output for `-outputPath` CSV format. Options: '', 'tail' []
           -recordingOnly   Used with -recordingPath, do not run the VIO [false]
                       -r   recording JSONL path []
          -parametersPath   override parameters.txt []
         -calibrationPath   override calibration.json []
           -vioThreadMain   Override vioThread setting [false]
                  -openvx   Use OpenVX tracker frontend [false]
                       -c   show video with odometry and/or tracker visualizations [true]
                       -p   show odometry xy position in a window [false]
        -windowResolution   max. dimension of the video window. Use 0 to display in algorithm width [1000]
             -windowScale   Factor to scale all OpenCV visualization windows [1]
                       -v   log level (-2,-1,...,9) [1]
                    -step   start video playback paused [false]
                   -width   algorithm image widths (longer side), allowing upsampling. overrides -targetFrameWidth [{-1}]
                  -frames   process only this many frames [-1]
                       -f   Use a new/experimental API for inputting frame data (internal version) [false]
       -useInputFrameSets   Use a new/experimental API for inputting frame data (public version) [false]
    -depthScaleCorrection   manipulate depth images by multiplying the depth values with this number [1.0]
                   -cnone   display video with the defaul debug visualizations disabled (saves disabling them one by one) [false]
                      -cc   show feature detector corners in -c [true]
                     -cvu   show visual update tracks in -c [true]
                    -corr   show KF covariance correlation in a window [false]
                    -magn   show KF covariance magnitude in a window [false]
   -displayStereoMatching   show stereo matching visualization [false]
  -displayStereoDisparity   show stereo disparity (computed using OpenCV). Requires also -useRectification and -useStereo [false]
      -displayStereoDepth   show single-frame stereo depth (computed using OpenCV). Requires also -useRectification and -useStereo [false]
           -displayTracks   show active odometry tracks. requires -c [false]
        -displayTracksAll   show all odometry tracks. requires -c [false]
                    -flow   show optical flow. requires -c [NONE]
                 -pyramid   show tracker image pyramid [false]
    -displayCornerMeasure   show tracker corner measure for each pixel [false]
                -epipolar   show feature location prediction based on epipolar geometry. Requires -useStereo and -c. [NONE]
-displayFeatureDetectionMask   show feature detection masks in -c. [false]
          -displayOverlap   show tracker frame overlap areas in -c. [false]
              -displayVps   show VPS points in -c. [false]
       -displayPlainVideo   display video without any debug visualizations [false]
         -cpuAffinityMain   Comma-separated list of integers specifying the CPU cores that may be used by the main binary []
                 -comment   Metadata: a free form text comment describing this run []
                -showGrid    [true]
               -frameSize    [0.2]
                   -theme    [0]
      -guiJumpFilterAlpha    [0.1]
             -full3dAlign   Use 3d alignment (Wahba algorithm) instead of rotation around gravity axis. [false]
-visualizeLocalMapTracking   Visualize SLAM local map tracking result [false]
-visualizeOrbTriangulation   Show a visualization window with ORB triangulation (stereo or mono) [false]
  -visualizeReRecognition   Visualize re-recognition (loop closure search and reprojection) [false]
-visualizeReprojectionSearch   Visualize map point search via projection for new keyframes. [false]
     -visualizeOrbPyramid   Visualize ORB image pyramid on keyframe. [false]
           -visualizeOrbs   Visualize raw ORB data on the keyframe [false]
       -visualizeAprilTag   Visualize april tags on keyframe. [false]

 ... or any of the values in codegen/parameter_definitions
 without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10

)";

TEST(CommandLineParameters, UsageListing) {
  const std::string usage = commandLineUsage();
  EXPECT_EQ(usage, kUsage);
  // Rows with and without an alias, and one with an empty help text.
  EXPECT_NE(usage.find("\n" + std::string(23, ' ') + "-i   input video path []\n"),
            std::string::npos);
  // 25 - 9 = 16 blanks of padding for "-showGrid".
  EXPECT_NE(usage.find("\n" + std::string(16, ' ') + "-showGrid    [true]\n"), std::string::npos);
  EXPECT_EQ(usage.find("-inputPath"), std::string::npos);
}

// "h" or "help" print the listing to standard output and end the process with
// status 0, also when other keys are unknown.
TEST(CommandLineParametersDeathTest, HelpPrintsTheUsageAndExits) {
  for (const StringList &arguments :
       {StringList{"-h"}, StringList{"--help"}, StringList{"-noSuchKey", "-v=2", "-h"}}) {
    testing_support::TemporaryDirectory output;
    const std::string path = output.file("stdout.txt");
    // The child sends standard output to a file and ends with 3 if that fails, or with 4 if `make`
    // returns. Only the exit inside parseCommandLine yields status 0. The listing is flushed
    // before that exit, so the parent reads it complete.
    EXPECT_EXIT(
        {
          if (!std::freopen(path.c_str(), "w", stdout)) std::_Exit(3);
          make(arguments);
          std::_Exit(4);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(path);
    std::stringstream printed;
    printed << in.rdbuf();
    EXPECT_EQ(printed.str(), kUsage);
  }
  // A value that a setter rejects fails before any listing.
  EXPECT_EXIT(
      {
        try {
          // The options setter throws on "x" before the help check runs, so the child reaches the
          // catch and ends with 5.
          make({"-h", "-v=x"});
        } catch (const std::invalid_argument &) {
          std::_Exit(5);
        }
        std::_Exit(6);
      },
      testing::ExitedWithCode(5), "");
}

}  // namespace
