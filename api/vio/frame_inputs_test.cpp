/*
 * Tests the frame inputs of a Vio through their public interface only. Each test builds a Fixture
 * that parses a two-camera pinhole calibration, applies an optional parameter hook, and may add an
 * auto-exposure controller and a raw-frame recorder. It also wires a FrameSetAssembler whose
 * callback collects every frame set handed to the odometry. The tests then feed host inputs and
 * check what reached handedOver and, when recording, which lines data.jsonl holds. Table-driven
 * tests build a fresh Fixture per case, so no pooled images, counters or first-frame-set layout
 * carry over between cases.
 */
#include "api/vio/frame_inputs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "api/frames/frame_set_assembler.h"
#include "api/values/calibration.h"
#include "api/visualization/visualization_settings.h"
#include "parameters/command_line_parameters.h"
#include "recorder/recorder.h"
#include "testing/temporary_directory.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/image.h"
#include "util/auto_exposure.h"
#include "util/bitmap.h"

namespace api {
namespace {

using orvandel::ColorFormat;

// Two pinhole cameras 10 cm apart.
const char *kFrameInputsCalibration = R"({"cameras": [
  {"imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 60, "focalLengthY": 60},
  {"imuToCamera": [[1,0,0,-0.1],[0,1,0,0],[0,0,1,0],[0,0,0,1]], "model": "pinhole",
   "focalLengthX": 60, "focalLengthY": 60}]})";

// Every host image defaults to 64 x 48, so a GRAY row is 64 bytes and an RGB row 192 bytes; the
// stride case of the error table relies on that 192.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Textured host pixels of one image, `bytes` per pixel.
std::vector<std::uint8_t> pixels(int bytes, int seed = 0, int width = kWidth,
                                 int height = kHeight) {
  // The size is computed in int before the cast; at the largest use here, 64 x 48 x 4, it is
  // 12288.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(width * height * bytes));
  // Each byte is k * 13 + seed cut to 8 bits, so neighbouring bytes differ and seeds give
  // different images: with seed 5, byte 1 is 18 and byte 20 is 265 mod 256 = 9.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 13 + seed);
  return data;
}

// Tests fill these positionally as {configure, recordingOnly, autoExposure, record};
// exposureCallback comes last and is set by name.
struct Options {
  // Changes the parsed parameters before the calibration, assembler and inputs are built from
  // them; null keeps the defaults, which form a stereo configuration.
  std::function<void(odometry::Parameters &)> configure;
  bool recordingOnly = false;
  bool autoExposure = false;
  bool record = false;
  // With autoExposure: the host applies the controller's requests.
  bool exposureCallback = true;
};

// Owns everything FrameInputs::Setup refers to; parsed, settings, calibration and assembler are
// declared before inputs, so they are destroyed after it, as Setup requires.
struct Fixture {
  // Default parameters with no arguments; the constructor parses the calibration into this before
  // anything reads it.
  CommandLineParameters parsed{0, nullptr, true};
  odometry::Parameters &parameters = parsed.parameters;
  VisualizationSettings settings;
  std::unique_ptr<Calibration> calibration;
  std::unique_ptr<util::AutoExposure> autoExposure;
  // Every frame set the assembler hands over, in order; the tests read their results only from
  // here.
  std::vector<std::shared_ptr<tracker::FrameSet>> handedOver;
  std::unique_ptr<FrameSetAssembler> assembler;
  std::unique_ptr<FrameInputs> inputs;
  // Holds data.jsonl when the fixture records.
  testing_support::TemporaryDirectory folder;
  std::unique_ptr<recorder::Recorder> recorder;

  // Order matters: the calibration is parsed and the hook run before Calibration::create reads the
  // parameters, and the assembler exists before the Setup that refers to it.
  explicit Fixture(const Options &options = {},
                   std::unique_ptr<orvandel::Frontend> frontend = nullptr) {
    std::istringstream in(kFrameInputsCalibration);
    parseCalibration(in, parsed);
    if (options.configure) options.configure(parameters);
    calibration = Calibration::create(parsed.cameras, {}, parameters);
    if (options.autoExposure) {
      util::AutoExposure::Callback callback;
      // An empty lambda still counts as a host that applies exposure requests; leaving callback
      // empty models a host that set no callback at all.
      if (options.exposureCallback) callback = [](const orvandel::AutoExposureOutput &) {};
      autoExposure = util::AutoExposure::create({}, callback);
    }
    // The output callback appends to handedOver; frontend is null unless a test passes one, in
    // which case the assembler takes the frontend route.
    assembler = FrameSetAssembler::create(
        parameters, *calibration,
        [this](const std::shared_ptr<tracker::FrameSet> &fs) { handedOver.push_back(fs); },
        std::move(frontend));
    FrameInputs::Setup setup{parameters, settings, *calibration, *assembler};
    setup.autoExposure = autoExposure.get();
    // Frames can wait for the brightness only when there is a controller and the host has a
    // callback, the same rule Setup states.
    setup.exposureControlled = options.autoExposure && options.exposureCallback;
    setup.recordingOnly = options.recordingOnly;
    inputs = FrameInputs::create(setup);
    if (options.record) {
      // Raw frame files: no encoder to start.
      odometry::Parameters recording = parameters;
      recording.odometry.recordRawFrames = true;
      // The recorder gets its own copy of the parameters, so switching to raw frames leaves the
      // parameters the inputs and assembler refer to unchanged.
      recorder = recorder::Recorder::create(folder.path(), recording);
      inputs->setRecorder(recorder.get());
    }
  }

  // The recorded lines after the version line; closes the recording.
  std::vector<std::string> recordedLines() {
    // Detaching first means no later input can reach the recorder about to be destroyed; reset
    // ends the recording so the whole file can be read.
    inputs->setRecorder(nullptr);
    recorder.reset();
    std::ifstream file(folder.file("data.jsonl"));
    std::vector<std::string> lines;
    std::string line;
    // A missing file leaves lines empty, which the tests read as nothing recorded.
    std::getline(file, line);
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
  }
};

// Hook for a mono session; the default stereo configuration refuses mono inputs.
void mono(odometry::Parameters &p) { p.tracker.useStereo = false; }

// Every route hands one frame set with the frame's time and tag, made of
// tracker images (image routes) or of frames (frame-set routes).
TEST(FrameInputsTest, EachRouteHandsOneFrameSetToTheOdometry) {
  // Two different grey images (seeds 0 and 5), so the two images of a stereo input differ.
  const auto gray = pixels(1), gray2 = pixels(1, 5);
  const auto rgb = pixels(3);
  // Aligned depth of the image's size, two bytes per sample as GRAY16 needs.
  std::vector<std::uint8_t> depth(kWidth * kHeight * 2, 0);
  for (std::size_t k = 0; k < depth.size(); k += 2) depth[k + 1] = 4;  // 1024: about a metre
  // Half-size 32 x 24 depth for the unaligned routes, every byte 8.
  const std::vector<std::uint8_t> smallDepth(32 * 24 * 2, 8);
  // Feature ids 1 and 2; the stereo features add a second-image point 2 and 3 pixels to the left
  // of the first.
  const std::vector<orvandel::MonocularFeature> monoFeatures = {{1, {10, 10}}, {2, {30, 20}}};
  const std::vector<orvandel::StereoFeature> stereoFeatures = {{1, {10, 10}, {8, 10}},
                                                               {2, {30, 20}, {27, 20}}};
  // colorFormat and stride keep their defaults, which addFrameSet accepts as a grey camera image.
  std::vector<orvandel::InputFrame> frames(2);
  for (int i = 0; i < 2; ++i) {
    frames[i].data = i == 0 ? gray.data() : gray2.data();
    frames[i].width = kWidth;
    frames[i].height = kHeight;
  }
  // Time 2.5 and tag 7, the same for every case, so one pair of checks covers all routes.
  const orvandel::InputFrameSet frameSet{frames.data(), frames.size(), 2.5, 7};
  // A ready-made tracker frame set of two frames, each filled from the first host frame;
  // addTrackerFrameSet takes it as it is, without conversion.
  tracker::FrameSet trackerSet;
  trackerSet.resizeFrames(2);
  trackerSet.reset(2.5, 7, nullptr);
  for (auto &frame : trackerSet.frames) frame->setFromInputFrame(frames[0]);

  // One route per case: stereo picks the configuration and imageRoute tells whether images[] or
  // the frames carry the pixels.
  struct Case {
    const char *name;
    bool stereo;
    std::function<void(FrameInputs &)> feed;
    std::size_t images;  // tracker images, or frames for the frame-set routes
    bool imageRoute;
  };
  const std::vector<Case> cases = {
      {"mono frame", false,
       [&](FrameInputs &in) {
         in.addMonoFrame(2.5, CameraParameters(), kWidth, kHeight, gray.data(), ColorFormat::GRAY,
                         7);
       },
       1, true},
      {"stereo frames", true,
       [&](FrameInputs &in) {
         in.addStereoFrames(2.5, kWidth, kHeight, rgb.data(), rgb.data(), ColorFormat::RGB, 7);
       },
       2, true},
      {"mono features", false,
       [&](FrameInputs &in) {
         in.addMonoFeatures(2.5, kWidth, kHeight, monoFeatures.data(), monoFeatures.size(), 7);
       },
       1, true},
      {"stereo features", true,
       [&](FrameInputs &in) {
         in.addStereoFeatures(2.5, kWidth, kHeight, stereoFeatures.data(), stereoFeatures.size(),
                              nullptr, nullptr, ColorFormat::NONE, 7);
       },
       2, true},
      {"stereo features with images", true,
       [&](FrameInputs &in) {
         in.addStereoFeatures(2.5, kWidth, kHeight, stereoFeatures.data(), stereoFeatures.size(),
                              gray.data(), gray2.data(), ColorFormat::GRAY, 7);
       },
       2, true},
      {"depth features", true,
       [&](FrameInputs &in) {
         // In a stereo configuration the depth routes give two tracker images although at most one
         // camera image is passed; in mono they give one.
         in.addDepthFeatures(2.5, kWidth, kHeight, monoFeatures.data(), monoFeatures.size(),
                             depth.data(), ColorFormat::GRAY16, gray.data(), nullptr,
                             ColorFormat::GRAY, 0.001, 7);
       },
       2, true},
      {"depth features, mono configuration", false,
       [&](FrameInputs &in) {
         // No image at all: the features and the depth alone still give the mono configuration its
         // one tracker image.
         in.addDepthFeatures(2.5, kWidth, kHeight, monoFeatures.data(), monoFeatures.size(),
                             depth.data(), ColorFormat::GRAY16, nullptr, nullptr, ColorFormat::NONE,
                             0.001, 7);
       },
       1, true},
      {"unaligned depth features", true,
       [&](FrameInputs &in) {
         in.addUnalignedDepthFeatures(2.5, kWidth, kHeight, monoFeatures.data(),
                                      monoFeatures.size(), 32, 24, smallDepth.data(),
                                      ColorFormat::GRAY16, 0.001, nullptr, ColorFormat::NONE, 7);
       },
       2, true},
      {"aligned RGB-D", true,
       [&](FrameInputs &in) {
         in.addRGBDFrame(2.5, kWidth, kHeight, kWidth, kHeight, rgb.data(), depth.data(),
                         ColorFormat::RGB, ColorFormat::GRAY16, 0.001, true, 7);
       },
       2, true},
      {"unaligned RGB-D", true,
       [&](FrameInputs &in) {
         in.addRGBDFrame(2.5, kWidth, kHeight, 32, 24, rgb.data(), smallDepth.data(),
                         ColorFormat::RGB, ColorFormat::GRAY16, 0.001, false, 7);
       },
       2, true},
      {"RGB-D, mono configuration", false,
       [&](FrameInputs &in) {
         in.addRGBDFrame(2.5, kWidth, kHeight, kWidth, kHeight, rgb.data(), depth.data(),
                         ColorFormat::RGB, ColorFormat::GRAY16, 0.001, true, 7);
       },
       1, true},
      {"frame set", true, [&](FrameInputs &in) { in.addFrameSet(&frameSet); }, 2, false},
      {"frame set, mono configuration", false, [&](FrameInputs &in) { in.addFrameSet(&frameSet); },
       1, false},
      {"tracker frame set", true, [&](FrameInputs &in) { in.addTrackerFrameSet(trackerSet); }, 2,
       false},
  };
  // A fresh Fixture per case; stereo cases leave the configure hook null.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.stereo ? nullptr : mono});
    c.feed(*f.inputs);
    ASSERT_EQ(f.handedOver.size(), 1u);
    const tracker::FrameSet &fs = *f.handedOver[0];
    EXPECT_EQ(fs.time, 2.5);
    EXPECT_EQ(fs.index, 7);
    ASSERT_EQ(fs.frames.size(), c.images);
    // Whatever the route, each frame leaves with a camera attached.
    for (const auto &frame : fs.frames) EXPECT_TRUE(frame->camera);
    if (c.imageRoute) {
      EXPECT_TRUE(fs.images[0]);
      // The second tracker image exists exactly in the two-image cases.
      EXPECT_EQ(static_cast<bool>(fs.images[1]), c.images == 2);
    } else if (c.name != std::string("tracker frame set")) {
      // Frames of host memory became pooled grey copies.
      EXPECT_NE(static_cast<const util::Bitmap &>(*fs.frames[0]->image).getData(), gray.data());
    }
  }
}

TEST(FrameInputsTest, UnalignedDepthBuildsTheDepthCameraForItsOwnSize) {
  Fixture f;
  const std::vector<std::uint8_t> depth(32 * 24 * 2, 8);
  const orvandel::MonocularFeature feature{1, {10, 10}};
  f.inputs->addUnalignedDepthFeatures(1.0, kWidth, kHeight, &feature, 1, 32, 24, depth.data(),
                                      ColorFormat::GRAY16, 0.001, nullptr, ColorFormat::NONE, 0);
  MatrixList matrices;
  CameraList cameras;
  f.assembler->copyOutputCameras(matrices, cameras);
  // Two output cameras, the second built for the depth image from its own 32 x 24 size.
  ASSERT_EQ(cameras.size(), 2u);
  ASSERT_TRUE(cameras[1]);
  // The principal point defaults to the centre of the depth image.
  EXPECT_EQ(cameras[1]->getIntrinsicMatrix()[0][2], 16.0);
  // The colour camera keeps the centre of its own 64-pixel width, 64 / 2 = 32, so the two cameras
  // differ.
  EXPECT_EQ(cameras[0]->getIntrinsicMatrix()[0][2], 32.0);
}

// Frames are counted from 1 and the first N - 1 of a skip count of N are
// not processed; frames the auto-exposure gate drops are not counted.
TEST(FrameInputsTest, SkipCountAndAutoExposureGate) {
  const std::vector<std::uint8_t> midGrey(kWidth * kHeight, 127);
  for (bool gate : {true, false}) {
    SCOPED_TRACE(gate ? "gate on" : "gate off");
    // A skip count of 2 leaves the first counted frame unprocessed; aeSkipFrames switches the
    // auto-exposure gate on or off.
    Fixture f({[&](odometry::Parameters &p) {
                 mono(p);
                 p.odometry.skipFirstFrames = 2;
                 p.odometry.aeSkipFrames = gate;
               },
               false, true});
    // The first image only starts the controller's clock; the second one is
    // measured on target and the controller has converged.
    for (double t : {0.0, 0.2, 0.4}) {
      f.inputs->addMonoFrame(t, CameraParameters(), kWidth, kHeight, midGrey.data(),
                             ColorFormat::GRAY, 0);
    }
    std::vector<double> times;
    for (const auto &fs : f.handedOver) times.push_back(fs->time);
    // Gate on: 0.0 is dropped by the gate and not counted, 0.2 is counted 1 and skipped, 0.4 is
    // counted 2 and processed. Gate off: 0.0 is counted 1 and skipped, 0.2 and 0.4 pass.
    const std::vector<double> expected =
        gate ? std::vector<double>{0.4} : std::vector<double>{0.2, 0.4};
    EXPECT_EQ(times, expected);
  }
  Fixture skipThree({[](odometry::Parameters &p) {
    mono(p);
    p.odometry.skipFirstFrames = 3;
  }});
  const auto image = pixels(1);
  // Skip count 3: tags 0 and 1 are counted 1 and 2 and skipped, tags 2 and 3 are counted 3 and 4
  // and processed, so the first frame set handed over carries tag 2.
  for (int i = 0; i < 4; ++i) {
    skipThree.inputs->addMonoFrame(i, CameraParameters(), kWidth, kHeight, image.data(),
                                   ColorFormat::GRAY, i);
  }
  ASSERT_EQ(skipThree.handedOver.size(), 2u);
  EXPECT_EQ(skipThree.handedOver[0]->index, 2);
}

// Without a host that applies the exposure requests a dark scene never
// brightens: the controller then holds no frame back.
TEST(FrameInputsTest, AutoExposureWithoutCallbackHoldsNoFrame) {
  // Grey value 5 on every frame, so the measured brightness never reaches the target.
  const std::vector<std::uint8_t> dark(kWidth * kHeight, 5);
  for (bool callback : {true, false}) {
    SCOPED_TRACE(callback ? "with callback" : "without callback");
    Options options{mono, false, true};
    options.exposureCallback = callback;
    Fixture f(options);
    for (int i = 0; i < 10; ++i) {
      f.inputs->addMonoFrame(0.2 * i, CameraParameters(), kWidth, kHeight, dark.data(),
                             ColorFormat::GRAY, i);
    }
    // With a callback the gate holds all ten frames; without one all ten pass.
    EXPECT_EQ(f.handedOver.size(), callback ? 0u : 10u);
  }
}

// With useFrameCameraParameters clear, single images and stereo pairs are
// copied into pooled frames and processed as a frame set given as frames;
// the cameras come from the calibration, whatever the frame says.
TEST(FrameInputsTest, CopyRouteCopiesTheFramesAndUsesTheCalibrationCameras) {
  // Not const: the test changes one byte later to show the copy is independent.
  auto gray = pixels(1);
  const auto rgb = pixels(3);
  // Intrinsics unlike the calibration's, which the copy route must ignore.
  const CameraParameters own{100.0, 100.0, 10.0, 10.0};
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo ? "stereo" : "mono");
    Fixture f({[stereo](odometry::Parameters &p) {
                 p.tracker.useStereo = stereo;
                 p.tracker.useFrameCameraParameters = false;
               },
               false, false, true});
    for (int i = 0; i < 2; ++i) {
      if (stereo) {
        // rgb is passed with the GRAY format, so only its first 64 x 48 bytes are read as a second
        // grey image.
        f.inputs->addStereoFrames(1.0 + i, kWidth, kHeight, gray.data(), rgb.data(),
                                  ColorFormat::GRAY, i);
      } else {
        f.inputs->addMonoFrame(1.0 + i, own, kWidth, kHeight, gray.data(), ColorFormat::GRAY, i);
      }
    }
    ASSERT_EQ(f.handedOver.size(), 2u);
    const tracker::FrameSet &fs = *f.handedOver[1];
    EXPECT_EQ(fs.time, 2.0);
    EXPECT_EQ(fs.index, 1);
    EXPECT_FALSE(fs.images[0]);  // frames, not tracker images
    ASSERT_EQ(fs.frames.size(), stereo ? 2u : 1u);
    for (const auto &frame : fs.frames) {
      ASSERT_TRUE(frame->image);
      ASSERT_TRUE(frame->camera);
      EXPECT_EQ(frame->getWidth(), kWidth);
      EXPECT_EQ(frame->getHeight(), kHeight);
      // The calibration's focal length and the image centre.
      EXPECT_EQ(frame->camera->getModelDefinition().focalLengthX, 60.0);
      EXPECT_EQ(frame->camera->getModelDefinition().principalPointX, kWidth / 2.0);
    }
    // A copy: the host may reuse its buffer once the call returned.
    const util::Bitmap &copy = *fs.frames[0]->image;
    EXPECT_NE(copy.getData(), gray.data());
    const std::uint8_t first = gray[0];
    gray[0] = static_cast<std::uint8_t>(first + 1);
    EXPECT_EQ(copy.getData()[0], first);
    // Restores gray, which the next loop iteration feeds again.
    gray[0] = first;
    // Copy-route inputs are still recorded, one line per input.
    EXPECT_EQ(f.recordedLines().size(), 2u);
  }
}

// Features alone are recorded as a depth line without depth or images, and
// no frame is reported dropped for them.
TEST(FrameInputsTest, MonoFeaturesAreRecordedAsADepthLineWithoutDepth) {
  // {mono, not recording-only, no auto-exposure, record}.
  Fixture f({mono, false, false, true});
  const std::vector<orvandel::MonocularFeature> features = {{4, {10, 12}}, {5, {30, 20}}};
  f.inputs->addMonoFeatures(1.5, kWidth, kHeight, features.data(), features.size(), 2);
  EXPECT_EQ(f.handedOver.size(), 1u);
  const std::vector<std::string> lines = f.recordedLines();
  ASSERT_EQ(lines.size(), 1u);
  // Keys appear in sorted order; the tag 2 is not in the line, both numbers are 0 for the first
  // recorded input, and depthScale is 1.0 although no depth is given.
  EXPECT_EQ(lines[0],
            "{\"frames\":[{\"aligned\":true,\"cameraInd\":0,\"colorFormat\":\"none\","
            "\"depthScale\":1.0,\"features\":[{\"id\":4,\"point\":[10.0,12.0]},"
            "{\"id\":5,\"point\":[30.0,20.0]}],\"hasDepth\":false,\"height\":48,\"number\":0,"
            "\"type\":\"depth\",\"width\":64}],\"number\":0,\"time\":1.5}");
}

TEST(FrameInputsTest, RecordingOnlyRecordsAndStops) {
  // {mono, recording-only, no auto-exposure, record}.
  Fixture f({mono, true, false, true});
  const auto image = pixels(1);
  f.inputs->addMonoFrame(1.0, CameraParameters(), kWidth, kHeight, image.data(), ColorFormat::GRAY,
                         0);
  const orvandel::MonocularFeature feature{1, {10, 10}};
  f.inputs->addMonoFeatures(1.1, kWidth, kHeight, &feature, 1, 1);
  tracker::FrameSet set;
  f.inputs->addTrackerFrameSet(set);  // nothing to give it to
  EXPECT_TRUE(f.handedOver.empty());
  // Two lines, the image and the features; the tracker frame set adds none, as it is never
  // recorded.
  EXPECT_EQ(f.recordedLines().size(), 2u);
}

// Two grey frames of kWidth x kHeight, to be changed by a case.
std::vector<orvandel::InputFrame> twoFrames(const std::vector<std::uint8_t> &image) {
  // The frames point into the caller's image, which must outlive them.
  std::vector<orvandel::InputFrame> frames(2);
  for (auto &frame : frames) {
    frame.data = image.data();
    frame.width = kWidth;
    frame.height = kHeight;
    frame.colorFormat = ColorFormat::GRAY;
  }
  return frames;
}

// Every bad frame input, with the exact message it is refused with. A
// refused input is neither recorded nor handed over; rows with a first input
// give a good one before (the first frame set fixes the layout of later ones).
TEST(FrameInputsTest, CallerErrorsThrowBeforeAnythingHappens) {
  // Four bytes per pixel, so the buffer is large enough for every format and stride a case claims.
  const auto image = pixels(4);
  // Also four bytes per sample, large enough for any depth format a case names.
  const std::vector<std::uint8_t> depth(kWidth * kHeight * 4, 0);
  const orvandel::MonocularFeature feature{1, {10, 10}};
  // A frame set of the two frames after `change`.
  const auto frameSet = [&](std::function<void(std::vector<orvandel::InputFrame> &)> change) {
    // image is captured by reference; it lives until the test ends, past every feed.
    return [&image, change](FrameInputs &in) {
      std::vector<orvandel::InputFrame> frames = twoFrames(image);
      change(frames);
      // Time 2.0 and tag 0 for every frame-set case; the first good set and the bad one share
      // them.
      const orvandel::InputFrameSet set{frames.data(), frames.size(), 2.0, 0};
      in.addFrameSet(&set);
    };
  };
  const auto unchanged = [](std::vector<orvandel::InputFrame> &) {};
  struct Case {
    const char *message;
    bool stereo;
    std::function<void(FrameInputs &)> feed;
    std::function<void(FrameInputs &)> first = nullptr;  // a good input before, or none
  };
  const std::vector<Case> cases = {
      {"Must set parameter `useStereo: False` if using monocular input.", true,
       [&](FrameInputs &in) {
         in.addMonoFrame(1, CameraParameters(), kWidth, kHeight, image.data(), ColorFormat::GRAY,
                         0);
       }},
      {"Must set parameter `useStereo: True` if using stereo input.", false,
       [&](FrameInputs &in) {
         in.addStereoFrames(1, kWidth, kHeight, image.data(), image.data(), ColorFormat::GRAY, 0);
       }},
      {"unsupported colorFormat 8 for a camera image", false,
       [&](FrameInputs &in) {
         in.addMonoFrame(1, CameraParameters(), kWidth, kHeight, image.data(), ColorFormat::FLOAT32,
                         0);
       }},
      {"unsupported colorFormat 0 for a camera image", true,
       [&](FrameInputs &in) {
         in.addStereoFrames(1, kWidth, kHeight, image.data(), image.data(), ColorFormat::NONE, 0);
       }},
      {"A frame's tag must not be negative, got -1.", false,
       [&](FrameInputs &in) {
         in.addMonoFrame(1, CameraParameters(), kWidth, kHeight, image.data(), ColorFormat::GRAY,
                         -1);
       }},
      {"A frame input needs its image pixels.", false,
       [&](FrameInputs &in) {
         in.addMonoFrame(1, CameraParameters(), kWidth, kHeight, nullptr, ColorFormat::GRAY, 0);
       }},
      {"Features are missing although their count is not zero.", false,
       [&](FrameInputs &in) { in.addMonoFeatures(1, kWidth, kHeight, nullptr, 3, 0); }},
      {"Unsupported depth format 8", true,
       [&](FrameInputs &in) {
         in.addRGBDFrame(1, kWidth, kHeight, kWidth, kHeight, image.data(), depth.data(),
                         ColorFormat::RGB, ColorFormat::FLOAT32, 1.0, true, 0);
       }},
      {"Unsupported depth format 1: depth images must be GRAY16 (16-bit samples).", true,
       [&](FrameInputs &in) {
         in.addRGBDFrame(1, kWidth, kHeight, kWidth, kHeight, image.data(), depth.data(),
                         ColorFormat::RGB, ColorFormat::GRAY, 1.0, true, 0);
       }},
      {"Unsupported depth format 1: depth images must be GRAY16 (16-bit samples).", true,
       [&](FrameInputs &in) {
         in.addDepthFeatures(1, kWidth, kHeight, &feature, 1, depth.data(), ColorFormat::GRAY,
                             nullptr, nullptr, ColorFormat::NONE, 1.0, 0);
       }},
      {"Unsupported depth format 1: depth images must be GRAY16 (16-bit samples).", true,
       [&](FrameInputs &in) {
         in.addUnalignedDepthFeatures(1, kWidth, kHeight, &feature, 1, 32, 24, depth.data(),
                                      ColorFormat::GRAY, 1.0, nullptr, ColorFormat::NONE, 0);
       }},
      {"addFrameSet: no frame set given.", true, [&](FrameInputs &in) { in.addFrameSet(nullptr); }},
      {"addFrameSet: frame 1 has neither pixels nor a size.", true,
       frameSet([](std::vector<orvandel::InputFrame> &f) { f[1] = orvandel::InputFrame(); })},
      {"addFrameSet: frame 0 has pixels but a size of 0x48; width and height must be positive.",
       true, frameSet([](std::vector<orvandel::InputFrame> &f) { f[0].width = 0; })},
      {"addFrameSet: frame 0 has format 8, which is not a camera image format.", true,
       frameSet(
           [](std::vector<orvandel::InputFrame> &f) { f[0].colorFormat = ColorFormat::FLOAT32; })},
      {"addFrameSet: frame 1 is a depth frame of format 1; depth frames must be GRAY16.", true,
       frameSet([](std::vector<orvandel::InputFrame> &f) { f[1].isDepthFrame = true; })},
      {"addFrameSet: frame 0 has a row stride of 100 bytes, shorter than its row of 192 bytes.",
       true, frameSet([](std::vector<orvandel::InputFrame> &f) {
         f[0].colorFormat = ColorFormat::RGB;
         f[0].stride = 100;
       })},
      {"addFrameSet: frame 0 has a feature count of 3 but no features.", true,
       frameSet([](std::vector<orvandel::InputFrame> &f) { f[0].featureCount = 3; })},
      {"addFrameSet: frame 1 has no pixels; frame 1 of the first frame set had.", true,
       frameSet([](std::vector<orvandel::InputFrame> &f) { f[1].data = nullptr; }),
       frameSet(unchanged)},
      {"addFrameSet: frame 0 is 32x24; frame 0 of the first frame set was 64x48.", true,
       frameSet([](std::vector<orvandel::InputFrame> &f) {
         f[0].width = 32;
         f[0].height = 24;
       }),
       frameSet(unchanged)},
      {"addFrameSet: the frame set has 1 frames; the first frame set had 2.", true,
       frameSet([](std::vector<orvandel::InputFrame> &f) { f.resize(1); }), frameSet(unchanged)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f({c.stereo ? nullptr : mono, false, false, true});
    const std::size_t before = c.first ? 1 : 0;
    if (c.first) c.first(*f.inputs);
    // Only the good first input has been handed over before the bad one.
    ASSERT_EQ(f.handedOver.size(), before);
    try {
      c.feed(*f.inputs);
      // Reaching this line means the bad input was accepted.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // The counts stay at the good input's: the check ran before recording and before handing over.
    EXPECT_EQ(f.handedOver.size(), before);
    EXPECT_EQ(f.recordedLines().size(), before);
  }
}

TEST(FrameInputsTest, DepthFramesOfAFrameSetAreRecordedButNotProcessed) {
  const auto gray = pixels(1);
  // Two-byte samples, every byte 1, as a GRAY16 depth frame.
  std::vector<std::uint8_t> depth(kWidth * kHeight * 2, 1);
  std::vector<orvandel::InputFrame> frames(2);
  frames[0].data = gray.data();
  frames[1].data = depth.data();
  frames[1].colorFormat = ColorFormat::GRAY16;
  frames[1].isDepthFrame = true;
  for (auto &frame : frames) {
    frame.width = kWidth;
    frame.height = kHeight;
  }
  const orvandel::InputFrameSet set{frames.data(), frames.size(), 1.0, 0};
  Fixture processing({nullptr, false, false, true});
  // Outside a recording-only session a set with a depth frame is refused.
  EXPECT_THROW(processing.inputs->addFrameSet(&set), std::invalid_argument);
  // The set was still recorded before being refused: one line, unlike the cases of the error
  // table.
  EXPECT_EQ(processing.recordedLines().size(), 1u);
  Fixture recordingOnly({nullptr, true, false, true});
  // In a recording-only session the same set is accepted and recorded, and nothing is processed.
  recordingOnly.inputs->addFrameSet(&set);
  EXPECT_EQ(recordingOnly.recordedLines().size(), 1u);
}

TEST(FrameInputsTest, ImageOfAnUnsupportedChannelCountIsRefused) {
  Fixture f;
  tracker::FrameSet set;
  set.resizeFrames(1);
  set.reset(1.0, 0, nullptr);
  // A two-channel 8-bit bitmap placed straight into a tracker frame set, so no host-format check
  // sees it first.
  set.frames[0]->image =
      util::Bitmap::createFilledWithType(kWidth, kHeight, 2, util::Bitmap::DataType::UINT8);
  try {
    f.inputs->addTrackerFrameSet(set);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument &error) {
    // The message is compared exactly as the code spells it.
    EXPECT_EQ(std::string(error.what()), "unsuppored number of channels 2");
  }
  EXPECT_TRUE(f.handedOver.empty());
}

// The trackers see 8-bit grey: a 16-bit grey image by each sample's high
// byte (and it is recorded as such), a BGR image with its own weights.
TEST(FrameInputsTest, TrackersSeeGreyImages) {
  Fixture f({mono, false, false, true});
  std::vector<std::uint16_t> wide(kWidth * kHeight);
  // k * 37 wraps modulo 65536, giving varied high bytes across the image.
  for (std::size_t k = 0; k < wide.size(); ++k) wide[k] = static_cast<std::uint16_t>(k * 37);
  f.inputs->addMonoFrame(1.0, CameraParameters(), kWidth, kHeight,
                         reinterpret_cast<const std::uint8_t *>(wide.data()), ColorFormat::GRAY16,
                         0);
  ASSERT_EQ(f.handedOver.size(), 1u);
  const cv::Mat &fromWide = f.handedOver[0]->images[0]->getBitmap().getMat();
  cv::Mat expected;
  // The expected image is the 16-bit samples scaled by 1 / 256; the check allows no difference at
  // all.
  cv::Mat(kHeight, kWidth, CV_16UC1, wide.data()).convertTo(expected, CV_8U, 1.0 / 256.0);
  EXPECT_EQ(cv::norm(fromWide, expected, cv::NORM_INF), 0.0);
  const std::vector<std::string> lines = f.recordedLines();
  ASSERT_EQ(lines.size(), 1u);
  // The line names the format gray, not the GRAY16 the host gave.
  EXPECT_NE(lines[0].find("\"colorFormat\":\"gray\""), std::string::npos) << lines[0];

  Fixture colour({mono});
  auto bgr = pixels(3);
  colour.inputs->addMonoFrame(1.1, CameraParameters(), kWidth, kHeight, bgr.data(),
                              ColorFormat::BGR, 1);
  ASSERT_EQ(colour.handedOver.size(), 1u);
  const cv::Mat &fromBgr = colour.handedOver[0]->images[0]->getBitmap().getMat();
  // OpenCV's BGR to grey conversion gives the expected image, so the trackers' weights must match
  // it exactly.
  cv::cvtColor(cv::Mat(kHeight, kWidth, CV_8UC3, bgr.data()), expected, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::norm(fromBgr, expected, cv::NORM_INF), 0.0);
}

TEST(FrameInputsTest, VisualisationRecordsAndColourFrames) {
  Fixture f;
  // Switched on before the first input, so this frame set carries a drawing record.
  f.inputs->enableVisualization();
  auto bgr = pixels(3);
  f.inputs->addStereoFrames(1.0, kWidth, kHeight, bgr.data(), bgr.data(), ColorFormat::BGR, 0);
  ASSERT_EQ(f.handedOver.size(), 1u);
  const tracker::FrameSet &fs = *f.handedOver[0];
  ASSERT_TRUE(fs.visualization);
  EXPECT_EQ(fs.visualization->cells.size(), 2u);
  // The two cells sit side by side: the drawing image is twice the frame width.
  EXPECT_EQ(fs.visualization->image.cols, 2 * kWidth);
  // Each image keeps a colour copy in RGB order.
  const std::shared_ptr<util::Bitmap> color = fs.images[1]->getColorBitmap();
  ASSERT_TRUE(color);
  // Channel 0 of the colour copy equals the host's third byte and channel 2 its first, so the BGR
  // order was swapped.
  EXPECT_EQ(color->getMat().at<cv::Vec3b>(0, 0)[0], bgr[2]);
  EXPECT_EQ(color->getMat().at<cv::Vec3b>(0, 0)[2], bgr[0]);

  const auto gray = pixels(1);
  // Three frames are made, but the set declares a count of 2, so only the first two are read.
  std::vector<orvandel::InputFrame> frames(3);
  for (auto &frame : frames) {
    frame.data = gray.data();
    frame.width = kWidth;
    frame.height = kHeight;
  }
  const orvandel::InputFrameSet set{frames.data(), 2, 1.1, 1};
  // A session of frame sets (the run's configuration follows one kind of
  // input).
  Fixture frameSets;
  frameSets.inputs->enableVisualization();
  frameSets.inputs->addFrameSet(&set);
  ASSERT_EQ(frameSets.handedOver.size(), 1u);
  ASSERT_TRUE(frameSets.handedOver[0]->visualization);
  // One cell for each of the two frames read.
  EXPECT_EQ(frameSets.handedOver[0]->visualization->cells.size(), 2u);
}

// A frontend whose methods do nothing; passing it makes the assembler take the frontend route.
class CountingFrontend : public orvandel::Frontend {
 public:
  void detectFeatures(int, int, const std::uint8_t *,
                      std::vector<orvandel::PixelCoordinates> &) override {}
  void trackFeatures(int, int, const std::uint8_t *, const std::uint8_t *,
                     const std::vector<orvandel::PixelCoordinates> &,
                     std::vector<orvandel::PixelCoordinates> &, std::vector<bool> &,
                     bool) override {}
};

TEST(FrameInputsTest, FrontEndImagesNeedSingleChannelInput) {
  Fixture f({mono}, std::make_unique<CountingFrontend>());
  const auto gray = pixels(1), rgb = pixels(3);
  f.inputs->addMonoFrame(1.0, CameraParameters(), kWidth, kHeight, gray.data(), ColorFormat::GRAY,
                         0);
  ASSERT_EQ(f.handedOver.size(), 1u);
  // The grey image reaches the tracker image at its full width.
  EXPECT_EQ(f.handedOver[0]->images[0]->width, kWidth);
  try {
    f.inputs->addMonoFrame(1.1, CameraParameters(), kWidth, kHeight, rgb.data(), ColorFormat::RGB,
                           1);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument &error) {
    // With a frontend an RGB host image is refused, where other routes would make a grey copy of
    // it.
    EXPECT_EQ(std::string(error.what()), "Frontend tracker requires single-channel images");
  }
}

}  // namespace
}  // namespace api
