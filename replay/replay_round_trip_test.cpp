// A run rendered by the scene kit is recorded by our recorder with lossless
// video, then replayed: the Vio receives the recorded samples, in the
// recorded order, and the frames byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "replay/replay_test_helpers.h"
#include "testing/scene_sequence.h"
#include "testing/temporary_directory.h"

namespace replay {
namespace {

using orvandel::ColorFormat;
using test::VioCall;
using testing_support::TemporaryDirectory;

// One call the Vio should receive: IMU entries fill only the vector, frame entries only the
// pixels, and secondPixels stays empty unless the run is stereo.
struct Expected {
  std::string name;
  double time;
  orvandel::Vector3d vector = {0, 0, 0};
  std::vector<std::uint8_t> pixels, secondPixels;
};

// Copies mat.total() * elemSize() bytes from the start of the data, so a 160 × 120 RGB image gives
// 57 600 bytes to compare byte for byte.
std::vector<std::uint8_t> pixelBytes(const cv::Mat &mat) {
  return std::vector<std::uint8_t>(mat.data, mat.data + mat.total() * mat.elemSize());
}

orvandel::Vector3d toVector(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }

// Records the sequence as a host would feed it: the IMU samples up to each
// frame time, then the frame set. Returns what the Vio should receive.
std::vector<Expected> recordRun(const std::string &folder,
                                const testing_support::SyntheticSequence &sequence) {
  odometry::Parameters parameters;
  parameters.odometry.videoEncoderArguments = "ffv1";
  auto recorder = recorder::Recorder::create(folder, parameters);
  recorder->writeCalibration("{\"cameras\":[]}");
  const bool stereo = sequence.options().stereo;
  std::vector<Expected> expected;
  std::size_t next = 0;
  // Writes the recording and builds the expected calls in the same order, so the two lists can be
  // compared index by index.
  for (int i = 0; i < sequence.frameCount(); ++i) {
    const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
    // `next` carries over between frames, so each IMU sample is recorded once; a sample whose time
    // equals the frame time goes before that frame.
    for (; next < sequence.imu().size() && sequence.imu()[next].time <= set.time; ++next) {
      const testing_support::ImuSample &imu = sequence.imu()[next];
      recorder->recordGyro(imu.time, toVector(imu.gyroscope));
      recorder->recordAcc(imu.time, toVector(imu.accelerometer));
      // Gyroscope before accelerometer, the order in which the recorder wrote them.
      expected.push_back({"addGyro", imu.time, toVector(imu.gyroscope), {}, {}});
      expected.push_back({"addAcc", imu.time, toVector(imu.accelerometer), {}, {}});
    }
    const cv::Mat &first = set.frames[0].image;
    const ColorFormat format = first.channels() == 1 ? ColorFormat::GRAY : ColorFormat::RGB;
    const recorder::Intrinsics intrinsics = {458.0, 458.0, 80.0, 60.0};
    if (stereo) {
      const cv::Mat &second = set.frames[1].image;
      // Both images share the first one's size and format; the stereo entry expects both pixel
      // buffers.
      recorder->recordStereoFrame(set.time, first.cols, first.rows, first.data, second.data,
                                  &intrinsics, &intrinsics, format, 10);
      expected.push_back({"addStereoFrames", set.time, {}, pixelBytes(first), pixelBytes(second)});
    } else {
      recorder->recordMonoFrame(set.time, first.cols, first.rows, first.data, &intrinsics, format,
                                10);
      expected.push_back({"addMonoFrame", set.time, {}, pixelBytes(first), {}});
    }
  }
  return expected;
}

TEST(ReplayRoundTripTest, RecordedRunsReplayExactly) {
  // Grey stereo and colour mono cover both frame paths, since the render is coloured only when the
  // run is not stereo.
  for (bool stereo : {true, false}) {
    SCOPED_TRACE(stereo ? "stereo grey" : "mono colour");
    testing_support::SequenceOptions options;
    options.duration = 1.0;
    options.frameRate = 10.0;
    options.stereo = stereo;
    options.rig.width = 160;
    options.rig.height = 120;
    options.rig.definition = testing_support::pinholeDefinition(160, 120);
    options.render.colour = !stereo;
    options.imageNoise = 2.0;
    const testing_support::SyntheticSequence sequence(options);

    TemporaryDirectory tmp;
    const std::vector<Expected> expected = recordRun(tmp.path(), sequence);
    // Without "useStereo: false" the mono recording would not be replayed through addMonoFrame.
    test::TestReplay run(tmp.path(), {}, nullptr, stereo ? "" : "useStereo: false");
    run.replay->runReplay();
    const std::vector<VioCall> calls = run.log->snapshot();

    // Equal counts with matching names catch any sample dropped, added or moved.
    ASSERT_EQ(calls.size(), expected.size());
    int frames = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(calls[i].name, expected[i].name);
      EXPECT_EQ(calls[i].time, expected[i].time);  // doubles survive the text exactly
      if (calls[i].name == "addGyro" || calls[i].name == "addAcc") {
        EXPECT_EQ(calls[i].vector.x, expected[i].vector.x);
        EXPECT_EQ(calls[i].vector.y, expected[i].vector.y);
        EXPECT_EQ(calls[i].vector.z, expected[i].vector.z);
        continue;
      }
      EXPECT_EQ(calls[i].format, stereo ? ColorFormat::GRAY : ColorFormat::RGB);
      // Frame tags count the frames from 0 in recorded order, whether mono or stereo.
      EXPECT_EQ(calls[i].tag, frames++);  // the recorder's frame numbers
      // Lossless video must give back the rendered pixels, including the added noise.
      EXPECT_TRUE(calls[i].pixels == expected[i].pixels);
      EXPECT_TRUE(calls[i].secondPixels == expected[i].secondPixels);
    }
    // Every rendered frame set reaches the Vio.
    EXPECT_EQ(frames, sequence.frameCount());
  }
}

}  // namespace
}  // namespace replay
