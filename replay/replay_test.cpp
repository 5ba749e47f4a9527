// The replay driving a Vio that records what it receives: which frame input
// each kind of recording takes, the other inputs, construction, errors, the
// worker's CPU affinity and the output callbacks.

#include <gtest/gtest.h>
#include <lodepng.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "recorder/recording_test_helpers.h"
#include "recorder/video_recorder.h"
#include "replay/replay_test_helpers.h"
#include "testing/named_pipe.h"
#include "testing/temporary_directory.h"
#include "util/file_utils.h"

namespace replay {
namespace {

using orvandel::ColorFormat;
using test::TestReplay;
using test::VioCall;
using test::waitUntil;
using testing_support::TemporaryDirectory;

// Every synthetic image is 16 by 12 pixels. The frame entries that give a size use the same 16 and
// 12, and the extended callback tests compare kImageWidth * kImageHeight bytes, one per grey
// pixel.
constexpr int kImageWidth = 16, kImageHeight = 12;

// One camera stream to write. The format decides the storage: RGB goes to a video, anything else
// to a PNG folder. depth is only handed to the video recorder, so a grey or GRAY16 stream ignores
// it.
struct Stream {
  ColorFormat format;
  bool depth = false;
};

// Flattens a matrix into its raw bytes: total() * elemSize() of them, read as one block from data.
// A 16x12 GRAY16 frame gives 192 * 2 = 384 bytes. The tests compare Vio calls against these bytes.
std::vector<std::uint8_t> bytesOf(const cv::Mat &mat) {
  return std::vector<std::uint8_t>(mat.data, mat.data + mat.total() * mat.elemSize());
}

// The images of each stream, one per camera: colour streams as lossless
// videos (data.mkv, data2.mkv, ...), grey ones as PNG folders (frames1, ...),
// which need no child process. Returns the pixels written, by stream.
std::vector<std::vector<cv::Mat>> writeVideos(const std::string &folder,
                                              const std::vector<Stream> &streams, int frames) {
  // One vector of frames per stream, in the order of streams. Index s here is also the camera
  // index that the recording's entries use.
  std::vector<std::vector<cv::Mat>> written(streams.size());
  // One lossless recorder is created for the folder whatever the streams are. Only RGB streams are
  // recorded through it, each under its own stream index s.
  auto recorder = recorder::VideoRecorder::create(folder, "ffv1", "mkv", false);
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const ColorFormat format = streams[s].format;
    // The folders are numbered from 1 (frames1 for stream 0). The error messages in
    // UnplayableRecordingsSayWhatIsMissing expect the same numbering.
    const std::string pngFolder = folder + "/frames" + std::to_string(s + 1);
    // Only image streams need a folder. RGB frames go into the video instead.
    if (format != ColorFormat::RGB) util::createDirectories(pngFolder);
    for (int i = 0; i < frames; ++i) {
      // GRAY16 gets one 16-bit channel, RGB gets three 8-bit channels, and every other format gets
      // one 8-bit channel. For 16x12 images that is 384, 576 or 192 bytes.
      const int type = format == ColorFormat::GRAY16 ? CV_16UC1
                       : format == ColorFormat::RGB  ? CV_8UC3
                                                     : CV_8UC1;
      cv::Mat frame(kImageHeight, kImageWidth, type);
      // The second argument, 10 * i + s, differs for each frame and stream: frame 1 of stream 1
      // gives 11, frame 2 of stream 0 gives 20. So a pixel comparison can tell which frame and
      // camera the Vio was handed.
      const auto pixels =
          recorder::test::patternPixels(frame.total() * frame.elemSize(), 10 * i + int(s));
      std::copy(pixels.begin(), pixels.end(), frame.data);
      // The cv::Mat copy shares the buffer just filled. Nothing writes to frame afterwards, so
      // written keeps exactly the pixels recorded.
      written[s].push_back(frame);
      // RGB frames go only to the video. continue skips the PNG branch, so no frames folder is
      // ever read for them.
      if (format == ColorFormat::RGB) {
        recorder->recordFrame(kImageWidth, kImageHeight, frame.data, format, streams[s].depth, 10,
                              s, 0);
        continue;
      }
      // PNG keeps 16-bit samples high byte first.
      std::vector<unsigned char> bytes = bytesOf(frame);
      if (format == ColorFormat::GRAY16) {
        // Swaps each pair of bytes, turning each 16-bit sample to high byte first. The condition k
        // + 1 < size stops before a lone final byte. 384 bytes give 192 swaps.
        for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) std::swap(bytes[k], bytes[k + 1]);
      }
      char name[32];
      // The name is eight zero-padded digits: frame 3 becomes /00000003.png. The damaged-image
      // test rebuilds that name as "0000000" plus one digit.
      std::snprintf(name, sizeof(name), "/%08d.png", i);
      // lodepng returns 0 on success. The grey PNG is written at bit depth 16 for GRAY16 and 8
      // otherwise, matching the swapped or plain bytes.
      EXPECT_EQ(lodepng::encode(pngFolder + name, bytes, kImageWidth, kImageHeight, LCT_GREY,
                                format == ColorFormat::GRAY16 ? 16 : 8),
                0u);
    }
  }
  return written;
}

// Each frame gets a gyro line, then a frame line with the same time i * 0.1 and frame number i. So
// frames = 2 yields four lines: gyro 0, frame 0, gyro 0.1, frame 1.
std::vector<std::string> frameLines(int frames, const std::string &entries) {
  std::vector<std::string> lines;
  for (int i = 0; i < frames; ++i) {
    lines.push_back(test::gyroLine(i * 0.1));
    lines.push_back(test::frameLine(i * 0.1, i, entries));
  }
  return lines;
}

// Keeps every call except addGyro, leaving the frame inputs in order. Two frames from frameLines
// give exactly two entries.
std::vector<VioCall> frameCalls(const std::vector<VioCall> &calls) {
  std::vector<VioCall> frames;
  for (const VioCall &call : calls) {
    if (call.name != "addGyro") frames.push_back(call);
  }
  return frames;
}

TEST(ReplayTest, EachKindOfRecordingTakesItsFrameInput) {
  const std::string image = R"({"cameraInd":0,"colorFormat":"rgb"})";
  struct Case {
    const char *name;
    std::vector<Stream> streams;
    std::string entries;
    std::string yaml;
    // Checks the Vio call made for the second frame, with the pixels written per stream.
    // written[s][1] is that frame's image of camera s.
    std::function<void(const VioCall &, const std::vector<std::vector<cv::Mat>> &)> check;
  };
  const std::vector<Case> cases = {
      {"mono video",
       {{ColorFormat::GRAY}},
       R"({"cameraInd":0,"colorFormat":"gray"})",
       "useStereo: false",
       [](const VioCall &call, const auto &written) {
         EXPECT_EQ(call.name, "addMonoFrame");
         EXPECT_EQ(call.format, ColorFormat::GRAY);
         // The mono frame carries camera 0's second image unchanged, since the PNG folder is
         // lossless.
         EXPECT_EQ(call.pixels, bytesOf(written[0][1]));
       }},
      {"stereo",
       {{ColorFormat::GRAY}, {ColorFormat::GRAY}},
       R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})",
       "",
       [](const VioCall &call, const auto &written) {
         EXPECT_EQ(call.name, "addStereoFrames");
         EXPECT_EQ(call.format, ColorFormat::GRAY);
         // The stereo call's second image is camera 1's frame 1, read from frames2.
         EXPECT_EQ(call.secondPixels, bytesOf(written[1][1]));
       }},
      {"colour video decoded as grey is handed on as grey",
       {{ColorFormat::RGB}, {ColorFormat::GRAY16, true}},
       R"({"cameraInd":0,"colorFormat":"rgb"},{"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"aligned":true})",
       "videoAsGray: true",
       [](const VioCall &call, const auto &written) {
         EXPECT_EQ(call.name, "addAlignedRGBDFrame");
         // With videoAsGray the RGB video is handed on as GRAY. The expected bytes are built with
         // the same RGB2GRAY conversion of the frame written, which a lossless video lets the test
         // compare exactly.
         EXPECT_EQ(call.format, ColorFormat::GRAY);
         EXPECT_EQ(call.secondFormat, ColorFormat::GRAY16);
         cv::Mat gray;
         cv::cvtColor(written[0][1], gray, cv::COLOR_RGB2GRAY);
         EXPECT_EQ(call.pixels, bytesOf(gray));
         EXPECT_EQ(call.secondPixels, bytesOf(written[1][1]));
         // The depth scale reaches the Vio as written in the entry of camera 1.
         EXPECT_EQ(call.value, 0.001);
       }},
      {"unaligned RGB-D",
       {{ColorFormat::GRAY}, {ColorFormat::GRAY16, true}},
       R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray16","depthScale":0.001,"aligned":false})",
       "",
       [](const VioCall &call, const auto &) {
         EXPECT_EQ(call.name, "addUnalignedRGBDFrame");
         EXPECT_EQ(call.format, ColorFormat::GRAY);
         EXPECT_EQ(call.secondFormat, ColorFormat::GRAY16);
       }},
      {"depth with features and images",
       {{ColorFormat::GRAY16, true}, {ColorFormat::GRAY}, {ColorFormat::GRAY}},
       R"({"cameraInd":0,"type":"depth","depthScale":0.001,"width":16,"height":12,"colorFormat":"gray16",
           "features":[{"id":1,"point":[2,3]}]},{"cameraInd":1,"colorFormat":"gray"},{"cameraInd":2,"colorFormat":"gray"})",
       "",
       [](const VioCall &call, const auto &written) {
         // Camera 0 is a GRAY16 depth image with one feature, and cameras 1 and 2 are grey images.
         // The call holds the depth pixels first and camera 2's image as the third buffer.
         EXPECT_EQ(call.name, "addDepthFeatures");
         EXPECT_EQ(call.format, ColorFormat::GRAY16);
         EXPECT_EQ(call.secondFormat, ColorFormat::GRAY);
         EXPECT_EQ(call.count, 1u);
         EXPECT_EQ(call.pixels, bytesOf(written[0][1]));
         EXPECT_EQ(call.thirdPixels, bytesOf(written[2][1]));
       }},
      {"features only",
       {},
       R"({"cameraInd":0,"colorFormat":"none","width":640,"height":480,"features":[{"id":1,"point":[2,3]},{"id":2,"point":[4,5]}]})",
       "useStereo: false",
       [](const VioCall &call, const auto &) {
         // Without any stream the frame input comes from the entry alone: its width of 640 and its
         // two features.
         EXPECT_EQ(call.name, "addMonoFeatures");
         EXPECT_EQ(call.width, 640);
         EXPECT_EQ(call.count, 2u);
       }},
      {"depth-only mono",
       {{ColorFormat::GRAY16, true}},
       R"({"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,"width":16,"height":12})",
       "useStereo: false",
       [](const VioCall &call, const auto &) { EXPECT_EQ(call.name, "addMonoFeatures"); }},
      {"engine frame sets",
       {{ColorFormat::GRAY}, {ColorFormat::GRAY}},
       R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})",
       "",
       [](const VioCall &call, const auto &) {
         // The engine frame set bundles both cameras (count 2), and its tag is the second frame's
         // number, 1.
         EXPECT_EQ(call.name, "addTrackerFrameSet");
         EXPECT_EQ(call.count, 2u);
         EXPECT_EQ(call.tag, 1);
         EXPECT_EQ(call.format, ColorFormat::GRAY);
       }},
      {"public frame sets",
       {{ColorFormat::GRAY}, {ColorFormat::GRAY}},
       R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})",
       "",
       [](const VioCall &call, const auto &written) {
         EXPECT_EQ(call.name, "addFrameSet");
         EXPECT_EQ(call.count, 2u);
         EXPECT_EQ(call.pixels, bytesOf(written[0][1]));
       }},
  };
  // Each case gets its own folder, so recordings never mix.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory tmp;
    // Two frames per stream, matching frameLines(2, ...) below.
    const auto written = writeVideos(tmp.path(), c.streams, 2);
    std::string entries = c.entries;
    // The depth case's raw string spans two source lines. A recording line must be one line, so
    // the newline is dropped.
    entries.erase(std::remove(entries.begin(), entries.end(), '\n'), entries.end());
    test::writeRecording(tmp.path(), frameLines(2, entries));
    TestReplay run(
        tmp.path(), {},
        [&](ReplayBuilderData &data) {
          // data.argv keeps only the pointers, so the arguments must outlive this lambda. Static
          // storage gives that, and non-const arrays give the char * that argv needs.
          static char program[] = "replay", frameSets[] = "-useFrameSets=true",
                      inputFrameSets[] = "-useInputFrameSets=true";
          static char *engine[] = {program, frameSets}, *publicSets[] = {program, inputFrameSets};
          // Only the two frame-set cases pass a flag. Every other case keeps the builder's default
          // arguments.
          if (std::string(c.name) == "engine frame sets") {
            data.argc = 2;
            data.argv = engine;
          } else if (std::string(c.name) == "public frame sets") {
            data.argc = 2;
            data.argv = publicSets;
          }
        },
        c.yaml);
    run.replay->runReplay();
    const std::vector<VioCall> frames = frameCalls(run.log->snapshot());
    ASSERT_EQ(frames.size(), 2u);
    // The second frame was written at 1 * 0.1 seconds, and the call keeps that time.
    EXPECT_EQ(frames[1].time, 0.1);
    c.check(frames[1], written);
  }
}

// Nine frames at 30 fps are played with different frame rates, limits and repeats. The frame
// numbers handed to the Vio show which frames the chain let through.
TEST(ReplayTest, TheChainFollowsTheParameters) {
  TemporaryDirectory tmp;
  writeVideos(tmp.path(), {{ColorFormat::GRAY}}, 9);
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) {
    // The times start at 10 s and step by 1/30 s, so the recording runs at 30 fps.
    lines.push_back(test::frameLine(10.0 + i / 30.0, i, R"({"cameraInd":0,"colorFormat":"gray"})"));
  }
  test::writeRecording(tmp.path(), lines);
  struct Case {
    const char *name;
    std::vector<const char *> arguments;
    double targetFrameRate;
    std::vector<int> tags;
  };
  // Keeping 10 of 30 fps keeps every third frame: 0, 3, 6. 20 of 30 rounds to every second frame:
  // 0 to 8 in steps of 2. Two passes of nine frames, limited to 12, end with frames 0, 1, 2 again.
  const std::vector<Case> cases = {
      {"all frames", {}, -1.0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"10 of 30 fps", {}, 10.0, {0, 3, 6}},
      {"20 of 30 fps rounds to every second", {}, 20.0, {0, 2, 4, 6, 8}},
      {"every third, at most two", {"-maxFrames=2"}, 10.0, {0, 3}},
      {"played twice",
       {"-replayRepeat=2", "-maxFrames=12"},
       -1.0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every string is pushed before any pointer is taken. A later push could move the strings and
    // leave argv pointing at freed text.
    std::vector<std::string> storage = {"replay"};
    for (const char *argument : c.arguments) storage.push_back(argument);
    std::vector<char *> argv;
    for (std::string &argument : storage) argv.push_back(argument.data());
    TestReplay run(
        tmp.path(), {},
        [&](ReplayBuilderData &data) {
          data.argc = int(argv.size());
          data.argv = argv.data();
          // A target of -1.0 goes with the case that keeps all nine frames.
          data.targetFrameRate = c.targetFrameRate;
        },
        "useStereo: false");
    run.replay->runReplay();
    std::vector<int> tags;
    // Each mono frame's tag is its frame number from the recording, so the tags list the frames
    // kept.
    for (const VioCall &call : run.log->named("addMonoFrame")) tags.push_back(call.tag);
    EXPECT_EQ(tags, c.tags);
  }
}

// The options file beside the working directory can hold a frame limit that
// nobody gave this run: the replay says where it comes from.
TEST(ReplayTest, AFrameLimitFromTheOptionsFileIsAnnounced) {
  namespace fs = std::filesystem;
  // root holds work and data side by side. Run from work, the options file is found as
  // ../data/cmd.json, which the warning names.
  TemporaryDirectory tmp, root;
  writeVideos(tmp.path(), {{ColorFormat::GRAY}}, 4);
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(test::frameLine(10.0 + i / 30.0, i, R"({"cameraInd":0,"colorFormat":"gray"})"));
  }
  test::writeRecording(tmp.path(), lines);
  fs::create_directories(root.file("work"));
  fs::create_directories(root.file("data"));
  test::writeText(root.file("data/cmd.json"), R"({"maxFrames": "2"})");
  // The working directory is process-wide, so it is restored once the replay has gone.
  const fs::path previous = fs::current_path();
  fs::current_path(root.file("work"));
  // Stderr is captured before the replay is built and read only after its scope ends. A warning
  // printed at construction, while playing or on destruction is all caught.
  testing::internal::CaptureStderr();
  std::vector<int> tags;
  {
    TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
    run.replay->runReplay();
    for (const VioCall &call : run.log->named("addMonoFrame")) tags.push_back(call.tag);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  fs::current_path(previous);
  // Four frames are recorded, and the file's limit of 2 lets only frames 0 and 1 through.
  EXPECT_EQ(tags, (std::vector<int>{0, 1}));
  EXPECT_NE(err.find("Orvandel WARN: the options file ../data/cmd.json sets maxFrames 2: the "
                     "replay stops after 2 frames.\n"),
            std::string::npos)
      << err;
}

TEST(ReplayTest, EveryOtherInputReachesTheVio) {
  TemporaryDirectory tmp;
  // A lidar data file of 19 * 3 zero bytes. The lidar call below reports a count of 3 for it.
  test::writeText(tmp.file("scan.bin"), std::string(19 * 3, '\0'));
  test::writeRecording(
      tmp.path(),
      {test::gyroLine(1.0), R"({"sensor":{"type":"accelerometer","values":[0,0,9.8]},"time":1.1})",
       R"({"sensor":{"type":"altitude","values":[12.5]},"time":1.2})",
       R"({"vps":{"rays":[[1,0,0]],"points":[[2,0,0]]},"time":1.3})",
       R"({"gps":{"accuracy":2,"verticalAccuracy":3,"latitude":60,"longitude":24,"altitude":10},"time":1.4})",
       R"({"lidar":{"dataFile":"scan.bin","model":"Livox MID-70"},"time":1.5})",
       R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"w":1,"x":0,"y":0,"z":0},"positionCovariance":[[1,0,0],[0,1,0],[0,0,1]],"orientationVariance":0.5},"time":1.6})",
       R"({"trigger":{"tag":0},"time":1.7})", R"({"trigger":{"tag":4},"time":1.8})",
       R"({"groundTruth":{"position":{"x":1,"y":2,"z":3}},"time":1.9})"});
  TestReplay run(tmp.path());
  std::vector<std::pair<double, std::string>> observed;
  // The callback sees every sample, filtered ones excepted, with a zero delay here.
  run.replay->setSampleCallback([&](const odometry::InputSample &sample, double delay) {
    EXPECT_EQ(delay, 0.0);
    observed.emplace_back(sample.time, sample.poseLine ? "pose" : "");
  });
  // Returning false for the sample at 1.9 keeps the ground-truth line from both the Vio and the
  // sample callback.
  run.replay->setSampleFilter([](odometry::InputSample &sample) { return sample.time != 1.9; });
  run.replay->runReplay();
  std::vector<std::string> names;
  for (const VioCall &call : run.log->snapshot()) names.push_back(call.name);
  // Ten data lines give eight Vio calls: the ground truth is filtered, and only the trigger with
  // tag 4 becomes a call.
  EXPECT_EQ(names,
            (std::vector<std::string>{"addGyro", "addAcc", "addAltitude", "addVps", "addGnss",
                                      "addLidarSample", "addAbsolutePose", "addTrigger"}));
  const std::vector<VioCall> calls = run.log->snapshot();
  EXPECT_EQ(calls[2].value, 12.5);
  EXPECT_EQ(calls[4].value, 9.0);
  EXPECT_EQ(calls[5].count, 3u);
  // The external pose hands on its orientation variance of 0.5.
  EXPECT_EQ(calls[6].value, 0.5);
  EXPECT_EQ(calls[7].tag, 4);
  EXPECT_EQ(observed.size(), 10u);  // the version line too, not the filtered pose line
  // After a whole run the replay has finished and let go of its Vio, and the fake Vio was
  // destroyed. A further step plays nothing.
  EXPECT_TRUE(run.replay->isFinished());
  EXPECT_EQ(run.replay->getVio(), nullptr);
  EXPECT_TRUE(run.log->destroyed);
  EXPECT_FALSE(run.replay->replayOneLine());
}

TEST(ReplayTest, ConstructionReadsTheFolderAndTheBuildersTexts) {
  TemporaryDirectory tmp;
  writeVideos(tmp.path(), {{ColorFormat::GRAY}}, 1);
  test::writeRecording(tmp.path(), frameLines(1, R"({"cameraInd":0})"));
  test::writeText(tmp.file("vio_config.yaml"), "useStereo: false\n");
  {
    // The builder's text is appended to vio_config.yaml from the folder, with a blank line between
    // them.
    TestReplay run(tmp.path(), {}, nullptr, "targetFrameWidth: [8]");
    EXPECT_EQ(run.settings->yaml, "useStereo: false\n\ntargetFrameWidth: [8]");
    const odometry::Parameters &p = run.settings->parameters->parameters;
    EXPECT_FALSE(p.tracker.useStereo);
    // Neither text sets vioThread or dropOutputsWhenFull, yet the replay's parameters have both
    // off.
    EXPECT_FALSE(p.odometry.vioThread);
    EXPECT_FALSE(p.odometry.dropOutputsWhenFull);
    EXPECT_EQ(run.replay->getParameters(), run.settings->parameters);
    EXPECT_NE(run.settings->calibration.find("focalLengthX"), std::string::npos);
    // A target width of 8 for 16-pixel images gives a scale of 8 / 16 = 0.5.
    EXPECT_EQ(run.settings->scales, std::vector<double>{0.5});
    EXPECT_EQ(run.settings->widths, std::vector<int>{8});
  }
  // Builds a replay and drops it at once. Only construction runs, so any exception comes from
  // reading the folder and the texts.
  const auto fails = [&](const std::function<void(ReplayBuilderData &)> &configure,
                         const std::string &yaml = "") {
    TestReplay run(tmp.path(), {}, configure, yaml);
  };
  // A missing parameters file is an invalid_argument, but an unknown key is a runtime_error.
  EXPECT_THROW(fails([](ReplayBuilderData &data) { data.parametersFile = "/no/such.yaml"; }),
               std::invalid_argument);
  EXPECT_THROW(fails(nullptr, "noSuchKey: 1"), std::runtime_error);
  static char program[] = "replay", calibration[] = "-calibrationPath=/no/such.json";
  static char *arguments[] = {program, calibration};
  EXPECT_THROW(fails([](ReplayBuilderData &data) {
                 data.argc = 2;
                 data.argv = arguments;
               }),
               std::invalid_argument);
  // A truncated calibration fails to parse. Removing it then gives the plain "no calibration"
  // message.
  test::writeText(tmp.file("calibration.json"), "{\"cameras\":");
  EXPECT_THROW(fails(nullptr), std::runtime_error);
  std::remove(tmp.file("calibration.json").c_str());
  try {
    fails(nullptr);
    ADD_FAILURE() << "a replay without calibration was built";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(),
                 "No calibration found. Place `calibration.json` in the data folder.");
  }
  TemporaryDirectory empty;
  // A folder without data.jsonl cannot be built.
  EXPECT_THROW(TestReplay run(empty.path()), std::runtime_error);  // no data.jsonl
}

// An unknown key says which file it is in (the host's own text is none) and
// the key it is one edit away from.
TEST(ReplayTest, AnUnknownKeyNamesItsFileAndTheNearestKey) {
  TemporaryDirectory tmp;
  writeVideos(tmp.path(), {{ColorFormat::GRAY}}, 1);
  test::writeRecording(tmp.path(), frameLines(1, R"({"cameraInd":0})"));
  test::writeText(tmp.file("vio_config.yaml"), "useStereo: false\nmapLoadPth: a.map\n");
  test::writeText(tmp.file("custom.yaml"), "mapSavePth: b.map\n");
  // Returns the construction error's text, or "built" if the replay was made.
  const auto refusal = [&](const std::string &parametersFile) {
    try {
      TestReplay run(
          tmp.path(), {}, [&](ReplayBuilderData &data) { data.parametersFile = parametersFile; },
          "fixedMapp: true\nnoSuchKey: 1");
    } catch (const std::runtime_error &error) {
      return std::string(error.what());
    }
    return std::string("built");
  };
  // Keys from the host's text carry no file, keys from vio_config.yaml carry its path, and
  // noSuchKey has no near key to suggest.
  EXPECT_EQ(refusal(""),
            "invalid parameter(s): fixedMapp (did you mean fixedMap?) mapLoadPth (in " +
                tmp.file("vio_config.yaml") + ", did you mean mapLoadPath?) noSuchKey");
  // With a parameters file given, vio_config.yaml's mapLoadPth is not reported; custom.yaml's key
  // is reported instead.
  EXPECT_EQ(refusal(tmp.file("custom.yaml")),
            "invalid parameter(s): fixedMapp (did you mean fixedMap?) mapSavePth (in " +
                tmp.file("custom.yaml") + ", did you mean mapSavePath?) noSuchKey");
}

// A calibration file that is a named pipe, in the folder or given by
// -calibrationPath, is refused; opening it would wait for a writer.
TEST(ReplayTest, ACalibrationThatIsANamedPipeIsRefused) {
  TemporaryDirectory tmp;
  writeVideos(tmp.path(), {{ColorFormat::GRAY}}, 1);
  test::writeRecording(tmp.path(), frameLines(1, R"({"cameraInd":0})"));
  // The calibration written with the recording is removed so the pipe can take its name.
  std::remove(tmp.file("calibration.json").c_str());
  testing_support::NamedPipe inFolder(tmp.file("calibration.json"));
  ASSERT_TRUE(inFolder.created());
  try {
    TestReplay run(tmp.path());
    ADD_FAILURE() << "a replay was built";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(error.what(), inFolder.path() + " is not a regular file.");
  }

  TemporaryDirectory other;
  testing_support::NamedPipe given(other.file("calibration.json"));
  ASSERT_TRUE(given.created());
  // The strings are local, not static. The lambda captures the array by reference and is only used
  // while run is built.
  std::string program = "replay";
  std::string option = "-calibrationPath=" + given.path();
  char *arguments[] = {program.data(), option.data()};
  try {
    TestReplay run(tmp.path(), {}, [&arguments](ReplayBuilderData &data) {
      data.argc = 2;
      data.argv = arguments;
    });
    ADD_FAILURE() << "a replay was built";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(error.what(), given.path() + " is not a regular file.");
  }
  // The test expects neither pipe to have released a reader. Together with the message, that shows
  // the refusal came before any open.
  EXPECT_FALSE(inFolder.releasedAReader());
  EXPECT_FALSE(given.releasedAReader());
}

TEST(ReplayTest, ThePublicBuilderCarriesTheFfmpegSwitch) {
  TemporaryDirectory tmp;
  writeVideos(tmp.path(), {{ColorFormat::RGB}}, 1);
  test::writeRecording(tmp.path(), frameLines(1, R"({"cameraInd":0,"colorFormat":"rgb"})"));
  const orvandel::Replay::Builder builder =
      orvandel::Replay::builder(tmp.path(), orvandel::Vio::Builder(nullptr)).setFfmpeg(false);
  // The public builder's data is the ReplayBuilderData that createInternalReplay takes, so the
  // folder and the ffmpeg switch can be read back.
  auto &data = static_cast<ReplayBuilderData &>(*builder.data);
  EXPECT_EQ(data.dataFolder, tmp.path());
  EXPECT_FALSE(data.useFfmpeg);
  auto log = std::make_shared<test::VioLog>();
  try {
    // The folder has an RGB video, and without ffmpeg it cannot be opened. Construction throws
    // before any frame is played.
    createInternalReplay(data, std::make_unique<test::FakeVioBuilder>(
                                   log, test::RecordingVioOptions(),
                                   std::make_shared<test::FakeVioBuilder::Settings>()));
    ADD_FAILURE() << "a video was opened without ffmpeg";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "Only ImageReader is supported in this build.");
  }
  // An empty folder is refused as an invalid_argument, even with no Vio builder at all.
  ReplayBuilderData noFolder("", orvandel::Vio::Builder(nullptr));
  EXPECT_THROW(createInternalReplay(noFolder, nullptr), std::invalid_argument);
}

TEST(ReplayTest, BuildersCalibrationAndJsonConfigurationAreUsed) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {test::gyroLine(1)});
  auto log = std::make_shared<test::VioLog>();
  auto settings = std::make_shared<test::FakeVioBuilder::Settings>();
  // The Vio builder's own calibration and JSON configuration are given before construction. The
  // replay keeps that calibration text unchanged.
  settings->calibration = "{\"mine\":1}";
  settings->json = R"({"vioThread":"true"})";
  ReplayBuilderData data(tmp.path(), orvandel::Vio::Builder(nullptr));
  auto replay = createInternalReplay(
      data, std::make_unique<test::FakeVioBuilder>(log, test::RecordingVioOptions(), settings));
  EXPECT_EQ(settings->calibration, "{\"mine\":1}");
  // The JSON's "true", a string, turns on vioThread, which the folder and YAML otherwise leave
  // off.
  EXPECT_TRUE(settings->parameters->parameters.odometry.vioThread);
}

TEST(ReplayTest, AnErrorOfTheRecordingOrTheVioReachesTheCaller) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {test::gyroLine(1.0), test::gyroLine(1.1), test::gyroLine(1.2)});
  {
    test::RecordingVioOptions options;
    // The fake Vio throws on its first addGyro. runReplay passes the error on, and the replay
    // still ends with the Vio destroyed.
    options.throwOn = "addGyro";
    TestReplay run(tmp.path(), options);
    try {
      run.replay->runReplay();
      ADD_FAILURE() << "the Vio's error was lost";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "addGyro failed");
    }
    EXPECT_TRUE(run.replay->isFinished());
    EXPECT_TRUE(run.log->destroyed);
    EXPECT_FALSE(run.replay->replayOneLine());
  }
  {
    // A file the Vio could not write as it shut down: the replay's end.
    test::RecordingVioOptions options;
    // The throw comes at shutdown, after every line was played, and still reaches runReplay's
    // caller.
    options.throwOn = "shutdown";
    TestReplay run(tmp.path(), options);
    try {
      run.replay->runReplay();
      ADD_FAILURE() << "the shutdown's error was lost";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "shutdown failed");
    }
    EXPECT_TRUE(run.replay->isFinished());
    EXPECT_TRUE(run.log->destroyed);
  }
  {
    // On the replay's own thread, close hands the error over.
    test::RecordingVioOptions options;
    options.throwOn = "addGyro";
    TestReplay run(tmp.path(), options);
    // The error on the replay's own thread is held until close(). close() throws it once, and a
    // second close() has nothing left to hand over.
    run.replay->startReplay();
    ASSERT_TRUE(waitUntil([&] { return run.replay->isFinished(); }));
    EXPECT_THROW(run.replay->close(), std::runtime_error);
    EXPECT_NO_THROW(run.replay->close());
  }
  for (const bool background : {false, true}) {
    // The host's sample filter runs on the stepping thread: its exception
    // ends the replay, which then finishes, so close() neither waits for it
    // forever nor loses the exception.
    SCOPED_TRACE(background ? "sample filter, startReplay" : "sample filter, runReplay");
    TestReplay run(tmp.path());
    // Every sample makes the filter throw. The first one, on the stepping thread, ends the replay.
    run.replay->setSampleFilter(
        [](odometry::InputSample &) -> bool { throw std::runtime_error("filter failed"); });
    try {
      if (background) {
        run.replay->startReplay();
        ASSERT_TRUE(waitUntil([&] { return run.replay->isFinished(); }));
        run.replay->close();
      } else {
        run.replay->runReplay();
      }
      ADD_FAILURE() << "the filter's error was lost";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "filter failed");
    }
    EXPECT_TRUE(run.replay->isFinished());
    EXPECT_TRUE(run.log->destroyed);
    EXPECT_NO_THROW(run.replay->close());
  }
  {
    // A frame sample that no frame input takes: no videos, no image reading.
    TemporaryDirectory frames;
    // Images are not read and there is no video, so the frame sample has no input that can take
    // it.
    test::writeRecording(frames.path(), frameLines(1, R"({"cameraInd":0,"colorFormat":"gray"})"));
    TestReplay run(frames.path(), {}, nullptr, "readAllCameraImages: false");
    try {
      run.replay->runReplay();
      ADD_FAILURE() << "an unplayable frame was accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "Unknown data/video combination");
    }
  }
  {
    // data.jsonl is replaced with a version line and a cut-off line. The first step plays the
    // version line, and the second throws a parse error and finishes the replay.
    test::writeText(tmp.file("data.jsonl"), "{\"version\":\"1.0.0\"}\n{\"time\":\n");
    TestReplay run(tmp.path());
    EXPECT_TRUE(run.replay->replayOneLine());
    EXPECT_THROW(run.replay->replayOneLine(), std::runtime_error);
    EXPECT_TRUE(run.replay->isFinished());
  }
}

TEST(ReplayTest, CpuAffinityBindsTheThreadThatFeedsTheVio) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), {test::gyroLine(1.0), test::gyroLine(1.1)});
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  // Finds the lowest core the test thread may run on, so pinning to it cannot fail for lack of
  // permission.
  int core = 0;
  while (!CPU_ISSET(core, &before)) ++core;
  // The core is given as a quoted string, like "0". The non-numeric "zero" at the end is refused.
  TestReplay run(tmp.path(), {}, nullptr, "cpuAffinity: \"" + std::to_string(core) + "\"");
  run.replay->runReplay();
  const std::vector<VioCall> calls = run.log->snapshot();
  ASSERT_EQ(calls.size(), 2u);
  for (const VioCall &call : calls) {
    // Every Vio call comes from a thread other than the caller's, pinned to exactly that one core.
    EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_EQ(CPU_COUNT(&call.affinity), 1);
    EXPECT_TRUE(CPU_ISSET(core, &call.affinity));
  }
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));  // the caller's thread is not pinned
  EXPECT_THROW(TestReplay(tmp.path(), {}, nullptr, "cpuAffinity: \"zero\""), std::invalid_argument);
}

TEST(ReplayTest, OutputCallbacksHandOnOutputsWithTheirFrames) {
  TemporaryDirectory tmp;
  // Two grey cameras with three frames each. The extended callback still gets one frame per
  // output.
  const auto written = writeVideos(tmp.path(), {{ColorFormat::GRAY}, {ColorFormat::GRAY}}, 3);
  test::writeRecording(
      tmp.path(),
      frameLines(3,
                 R"({"cameraInd":0,"colorFormat":"gray"},{"cameraInd":1,"colorFormat":"gray"})"));
  test::RecordingVioOptions options;
  // The fake Vio emits an output for each frame, which the replay hands to both callbacks.
  options.emitOutputs = true;
  TestReplay run(tmp.path(), options);
  std::vector<int> plainTags;
  std::vector<std::pair<int, std::size_t>> extended;
  std::vector<std::vector<std::uint8_t>> images;
  run.replay->setOutputCallback(
      [&](std::shared_ptr<const orvandel::VioOutput> output) { plainTags.push_back(output->tag); });
  run.replay->setExtendedOutputCallback(
      [&](std::shared_ptr<const orvandel::VioOutput> output,
          const std::vector<std::shared_ptr<const orvandel::Frame>> &frames) {
        extended.emplace_back(output->tag, frames.size());
        for (const auto &frame : frames) {
          // Each output carries only camera 0's frame, whose pose time equals the output's.
          EXPECT_EQ(frame->index, 0);
          EXPECT_EQ(frame->cameraPose.pose.time, output->pose.time);
          const orvandel::Bitmap &image = *frame->image;
          // One byte per pixel, since the images are 8-bit grey.
          images.emplace_back(image.getData(),
                              image.getData() + image.getWidth() * image.getHeight());
        }
      });
  run.replay->runReplay();
  // With the extended callback the frames are tagged 1, 2, 3 by the replay.
  EXPECT_EQ(plainTags, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(extended, (std::vector<std::pair<int, std::size_t>>{{1, 1}, {2, 1}, {3, 1}}));
  ASSERT_EQ(images.size(), 3u);
  // The third output's image holds the pixels written for frame 2 of camera 0.
  EXPECT_EQ(images[2], bytesOf(written[0][2]));
}

// Callbacks replaced from the host's thread while the replay delivers outputs
// on its own: every output reaches exactly one of the callbacks set, and the
// extended one keeps getting its frame.
TEST(ReplayTest, CallbacksReplacedDuringTheReplayEachGetWholeOutputs) {
  // Four hundred frames give the host's loop many outputs to race against.
  constexpr int kFrames = 400;
  TemporaryDirectory tmp;
  test::writeRecording(
      tmp.path(),
      frameLines(kFrames,
                 R"({"cameraInd":0,"colorFormat":"none","width":64,"height":48,"features":[]})"));
  test::RecordingVioOptions options;
  options.emitOutputs = true;
  TestReplay run(tmp.path(), options, nullptr, "useStereo: false");
  std::atomic<int> first{0}, second{0}, extended{0};
  // Each callback counts into the counter it is given by reference. Swapping between first and
  // second checks that every output lands in exactly one of them.
  const auto countInto = [](std::atomic<int> &count) {
    return [&count](std::shared_ptr<const orvandel::VioOutput>) { ++count; };
  };
  const auto extendedCallback = [&](std::shared_ptr<const orvandel::VioOutput>,
                                    const std::vector<std::shared_ptr<const orvandel::Frame>> &) {
    ++extended;
  };
  run.replay->setOutputCallback(countInto(first));
  run.replay->setExtendedOutputCallback(extendedCallback);
  run.replay->setPlaybackSpeed(-1.0);
  run.replay->startReplay();
  // Until the replay has ended by itself, however long a loaded machine makes
  // it take: closing it earlier would cut outputs off.
  const auto deadline = std::chrono::steady_clock::now() + test::kReplayPatience;
  bool finished = false;
  // finished is assigned in the condition, so after the loop it tells an ended replay from one cut
  // off by the deadline. odd alternates the target counter on each pass.
  for (bool odd = false; !(finished = run.replay->isFinished()); odd = !odd) {
    if (std::chrono::steady_clock::now() > deadline) break;
    run.replay->setOutputCallback(countInto(odd ? first : second));
    // A new lambda each pass replaces the extended callback while forwarding to the same counter,
    // so every output still counts once.
    run.replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const orvandel::VioOutput> output,
            const std::vector<std::shared_ptr<const orvandel::Frame>> &frames) {
          extendedCallback(output, frames);
        });
    std::this_thread::yield();
  }
  // close() comes before the assertion, so the replay's thread is joined even when the deadline
  // was hit.
  run.replay->close();
  ASSERT_TRUE(finished) << "the replay had not ended after " << test::kReplayPatience.count()
                        << " minutes";
  // Each of the 400 outputs went to one plain callback or the other, never both and never neither.
  EXPECT_EQ(first.load() + second.load(), kFrames);
  EXPECT_EQ(extended.load(), kFrames);
}

// Frames without images: colorFormat none, a 64x48 size and no features. No video or PNG folder is
// needed.
std::vector<std::string> featureFrameLines(int frames) {
  return frameLines(frames,
                    R"({"cameraInd":0,"colorFormat":"none","width":64,"height":48,"features":[]})");
}

// close() from inside a callback of the replay only asks it to stop: the
// replay's threads are waiting for the callback, so waiting for them there
// would never end. The replay then ends by itself.
TEST(ReplayTest, CloseFromInsideACallbackReturns) {
  constexpr int kFrames = 50;
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), featureFrameLines(kFrames));
  test::RecordingVioOptions options;
  options.emitOutputs = true;
  for (bool background : {true, false}) {
    SCOPED_TRACE(background ? "startReplay" : "runReplay");
    TestReplay run(tmp.path(), options, nullptr, "useStereo: false");
    std::atomic<int> outputs{0};
    run.replay->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput>) {
      // The third output asks for the stop. Fewer than 50 outputs then show that the replay ended
      // early.
      if (++outputs == 3) run.replay->close();
    });
    run.replay->setPlaybackSpeed(-1.0);
    if (background) {
      run.replay->startReplay();
      // The replay is waited for until it has finished by itself. Only then does the outer close()
      // join it.
      ASSERT_TRUE(waitUntil([&] { return run.replay->isFinished(); }));
      run.replay->close();
    } else {
      run.replay->runReplay();
    }
    EXPECT_TRUE(run.replay->isFinished());
    EXPECT_LT(outputs.load(), kFrames);
  }
  // The same from the sample callback, on the replay's worker.
  TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
  int frames = 0;
  run.replay->setSampleCallback([&](const odometry::InputSample &sample, double) {
    // Only frame samples count, so the third frame asks for the stop and the gyro samples are
    // ignored.
    if (sample.frames && ++frames == 3) run.replay->close();
  });
  run.replay->setPlaybackSpeed(-1.0);
  run.replay->runReplay();
  EXPECT_LT(frames, kFrames);
}

// Dropping the replay inside its own callback: it stops and shuts down on a
// thread of its own, and lets go of the callback at the end.
TEST(ReplayTest, DroppingTheReplayInsideItsCallbackShutsItDown) {
  TemporaryDirectory tmp;
  test::writeRecording(tmp.path(), featureFrameLines(50));
  test::RecordingVioOptions options;
  options.emitOutputs = true;
  // run lives on the heap, and replay refers to its member, so the callback's reset() drops the
  // replay that run owns.
  auto run = std::make_unique<TestReplay>(tmp.path(), options, nullptr, "useStereo: false");
  std::unique_ptr<InternalReplay> &replay = run->replay;
  // After token.reset() only the callback's copy holds the int, so callbackHeld expiring shows the
  // callback itself was destroyed.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> callbackHeld = token;
  std::atomic<bool> dropped{false};
  replay->setOutputCallback([&replay, &dropped, token](std::shared_ptr<const orvandel::VioOutput>) {
    if (!dropped.exchange(true)) replay.reset();
  });
  token.reset();
  replay->setPlaybackSpeed(-1.0);
  replay->startReplay();
  ASSERT_TRUE(waitUntil([&] { return callbackHeld.expired(); }));
  EXPECT_TRUE(dropped.load());
  // The log's mutex is taken before reading destroyed, which the replay's shutdown thread may have
  // set.
  std::lock_guard<std::mutex> lock(run->log->mutex);
  EXPECT_TRUE(run->log->destroyed);
}

// The host may keep every image of the extended callback, beyond the 100 of
// the copy pool.
TEST(ReplayTest, ExtendedCallbackImagesMayAllBeKept) {
  // 130 frames, more than the 100 of the copy pool.
  constexpr int kFrames = 130;
  TemporaryDirectory tmp;
  const auto written = writeVideos(tmp.path(), {{ColorFormat::GRAY}}, kFrames);
  test::writeRecording(tmp.path(), frameLines(kFrames, R"({"cameraInd":0,"colorFormat":"gray"})"));
  test::RecordingVioOptions options;
  options.emitOutputs = true;
  TestReplay run(tmp.path(), options, nullptr, "useStereo: false");
  std::vector<std::shared_ptr<const orvandel::Frame>> kept;
  run.replay->setExtendedOutputCallback(
      [&](std::shared_ptr<const orvandel::VioOutput>,
          const std::vector<std::shared_ptr<const orvandel::Frame>> &frames) {
        kept.insert(kept.end(), frames.begin(), frames.end());
      });
  run.replay->setPlaybackSpeed(-1.0);
  run.replay->runReplay();
  // One frame per output, so every one of the 130 frames was kept.
  ASSERT_EQ(kept.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    // Every kept image still holds its own frame's pixels after the run.
    const orvandel::Bitmap &image = *kept[i]->image;
    ASSERT_EQ(
        std::vector<std::uint8_t>(image.getData(), image.getData() + kImageWidth * kImageHeight),
        bytesOf(written[0][i]))
        << i;
  }
}

// One thread plays a replay: its own (startReplay) or one host thread.
TEST(ReplayTest, ASecondStartIsRefused) {
  TemporaryDirectory tmp;
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(test::gyroLine(i * 0.01));
  test::writeRecording(tmp.path(), lines);
  const std::string background =
      "The replay is already playing on its own thread (startReplay); runReplay and "
      "replayOneLine cannot play it too.";
  const std::string hostStepping =
      "The replay is already being played by runReplay or replayOneLine on another thread.";
  const auto message = [](const std::function<void()> &call) {
    try {
      call();
    } catch (const std::logic_error &error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  for (bool onItsOwnThread : {true, false}) {
    SCOPED_TRACE(onItsOwnThread ? "startReplay first" : "runReplay first");
    TestReplay run(tmp.path());
    std::atomic<bool> stepping{false}, release{false};
    // The filter holds the stepping thread until release. That keeps the replay mid-step while the
    // second start is tried.
    run.replay->setSampleFilter([&](odometry::InputSample &) {
      stepping = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
    std::thread host;
    if (onItsOwnThread) {
      run.replay->startReplay();
      // Repeating startReplay neither starts another thread nor throws.
      run.replay->startReplay();  // no second thread, no error
    } else {
      host = std::thread([&] { run.replay->runReplay(); });
    }
    ASSERT_TRUE(waitUntil([&] { return stepping.load(); }));
    if (onItsOwnThread) {
      EXPECT_EQ(message([&] { run.replay->runReplay(); }), background);
      EXPECT_EQ(message([&] { run.replay->replayOneLine(); }), background);
    } else {
      // startReplay's refusal is the host-stepping message prefixed with "startReplay: ".
      EXPECT_EQ(message([&] { run.replay->startReplay(); }), "startReplay: " + hostStepping);
      EXPECT_EQ(message([&] { run.replay->replayOneLine(); }), hostStepping);
    }
    // Releasing the filter lets the run go on to the end. Then the host thread is joined, or the
    // background thread is closed.
    release = true;
    if (host.joinable()) host.join();
    ASSERT_TRUE(waitUntil([&] { return run.replay->isFinished(); }));
    run.replay->close();
    EXPECT_TRUE(run.replay->isFinished());
    // Every line reached the Vio once.
    EXPECT_EQ(run.log->named("addGyro").size(), lines.size());
  }
}

// Recordings that cannot be played name what is missing, where.
TEST(ReplayTest, UnplayableRecordingsSayWhatIsMissing) {
  // A gray camera 0 entry carrying a size. grayPair adds camera 1 with the same size.
  const std::string gray = R"({"cameraInd":0,"colorFormat":"gray","width":16,"height":12})";
  const std::string grayPair =
      gray + R"(,{"cameraInd":1,"colorFormat":"gray","width":16,"height":12})";
  struct Case {
    const char *name;
    std::vector<Stream> videos;
    std::string entries;
    // The number of cameras that calibration.json calibrates for this case.
    int calibratedCameras;
    std::string message;  // "%s" stands for the folder
  };
  const Case cases[] = {
      {"no video, no PNG folder",
       {},
       gray,
       1,
       "Frame 0 needs the image of camera 0, but the recording has no video or PNG folder for it "
       "(%s/data.mov, .avi, .mp4 or .mkv, or %s/frames1/00000000.png)"},
      {"no video and no size",
       {},
       R"({"cameraInd":0,"colorFormat":"gray"})",
       1,
       "Frame 0 of camera 0 has no \"width\" and \"height\", and the recording has no video or "
       "PNG folder for the camera to take them from (%s/data.mov, .avi, .mp4 or .mkv, or "
       "%s/frames1/00000000.png)"},
      {"stereo without its second video",
       {{ColorFormat::GRAY}},
       grayPair,
       2,
       "Frame 0 has 2 cameras, but the recording has no video or PNG folder for camera 1 "
       "(%s/data2.mov, .avi, .mp4 or .mkv, or %s/frames2/00000000.png); add it, or set "
       "`useStereo: false` to replay camera 0 alone"},
      {"stereo with one calibrated camera",
       {{ColorFormat::GRAY}, {ColorFormat::GRAY}},
       grayPair,
       1,
       "The recording is stereo (camera 1 has a video or PNG folder) but calibration.json "
       "calibrates only camera 0; add camera 1 to \"cameras\", or set `useStereo: false` to "
       "replay camera 0 alone."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory tmp;
    writeVideos(tmp.path(), c.videos, 2);
    test::writeRecording(tmp.path(), frameLines(2, c.entries), c.calibratedCameras);
    std::string expected = c.message;
    // Replaces every "%s" with the folder, searching again after each replacement, since some
    // messages hold it twice.
    for (std::size_t at; (at = expected.find("%s")) != std::string::npos;) {
      expected.replace(at, 2, tmp.path());
    }
    try {
      // The error may come at construction or while playing. Both are caught as std::exception
      // below.
      TestReplay run(tmp.path());
      run.replay->runReplay();
      ADD_FAILURE() << "played";
    } catch (const std::exception &error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

// A damaged PNG file is a warning on standard error (not a line on standard
// output), a missing one is named; their frames are discarded and counted.
TEST(ReplayTest, DamagedOrMissingImagesAreDiscardedAndCounted) {
  TemporaryDirectory tmp;
  // PNGs for frames 0 to 4. Frame 1 is then overwritten with text, and frame 3's file is removed.
  writeVideos(tmp.path(), {{ColorFormat::GRAY}}, 5);
  test::writeText(tmp.file("frames1/00000001.png"), "not a PNG");
  ASSERT_EQ(std::remove(tmp.file("frames1/00000003.png").c_str()), 0);
  // Six frames are recorded, so frame 5 has no PNG at all.
  test::writeRecording(tmp.path(), frameLines(6, R"({"cameraInd":0,"colorFormat":"gray"})"));
  TestReplay run(tmp.path(), {}, nullptr, "useStereo: false");
  // Both streams are captured: the warnings must go to stderr, and stdout must stay empty.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.replay->runReplay();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(warnings.find("Orvandel WARN: " + tmp.file("frames1/00000001.png") +
                          ": decode() error 27: PNG file is smaller than a PNG header\n"),
            std::string::npos)
      << warnings;
  for (int missing : {3, 5}) {
    // "0000000" plus one digit matches the eight-digit names, which holds for frames 3 and 5.
    const std::string file = tmp.file("frames1/0000000" + std::to_string(missing) + ".png");
    EXPECT_NE(warnings.find("Orvandel WARN: Discarding a bad frame " + std::to_string(missing) +
                            " of camera 0: its image " + file + " is missing.\n"),
              std::string::npos)
        << warnings;
  }
  // Frame 1 is damaged; frames 3 and 5 have no file.
  EXPECT_EQ(run.replay->discardedFrames(), 3);
  // Frames 1, 3 and 5 were discarded, leaving 0, 2 and 4 for the Vio.
  EXPECT_EQ(run.log->named("addMonoFrame").size(), 3u);
}

}  // namespace
}  // namespace replay
