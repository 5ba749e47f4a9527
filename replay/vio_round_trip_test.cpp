// A rendered run recorded through a recording-only Vio, replayed into a
// second recording-only Vio that records again: the second recording holds
// the same lines, and with lossless frames the same pixels.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"
#include "util/child_process.h"

namespace replay {
namespace {

using testing_support::TemporaryDirectory;

std::vector<std::string> lines(const std::string &path) {
  std::ifstream file(path);
  std::vector<std::string> result;
  std::string line;
  while (std::getline(file, line)) result.push_back(line);
  return result;
}

// Every frame of a video or of a PNG folder as raw pixels, decoded by ffmpeg.
std::string decodedFrames(const std::string &source, bool pngFolder, const std::string &format) {
  util::ExitStatus status;
  const std::string input = pngFolder ? source + "/%08d.png" : "file:" + source;
  std::vector<std::string> arguments = {"ffmpeg", "-v", "error", "-nostdin"};
  if (pngFolder) arguments.insert(arguments.end(), {"-start_number", "0", "-f", "image2"});
  arguments.insert(arguments.end(), {"-i", input, "-f", "rawvideo", "-pix_fmt", format, "-"});
  const std::string pixels = util::readChildOutput(arguments, &status);
  EXPECT_TRUE(status.success()) << source;
  return pixels;
}

TEST(VioRoundTripTest, ReplayedRecordingRecordsTheSameInputs) {
  for (bool stereo : {true, false}) {
    // The replay reads PNG folders as grey images.
    SCOPED_TRACE(stereo ? "stereo, videos" : "mono, PNG folders");
    testing_support::SequenceOptions options;
    options.duration = 1.0;
    options.frameRate = 10.0;
    options.stereo = stereo;
    options.rig.width = 160;
    options.rig.height = 120;
    options.rig.definition = testing_support::pinholeDefinition(160, 120);
    options.imageNoise = 2.0;
    const testing_support::SyntheticSequence sequence(options);

    TemporaryDirectory first, second;
    testing_support::SyntheticRecordingOptions recording;
    recording.pngFolders = !stereo;
    testing_support::writeSyntheticRecording(first.path(), sequence, recording);

    std::unique_ptr<orvandel::Replay> replay =
        orvandel::Replay::builder(
            first.path(),
            orvandel::Vio::builder().setRecordingFolder(second.path()).setRecordingOnly(true))
            .build();
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    replay.reset();

    const std::vector<std::string> original = lines(first.file("data.jsonl"));
    const std::vector<std::string> again = lines(second.file("data.jsonl"));
    ASSERT_EQ(again.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) ASSERT_EQ(again[i], original[i]) << i;
    // Frame lines and IMU lines are all there.
    EXPECT_GT(original.size(), static_cast<std::size_t>(sequence.frameCount()) + 2);

    const std::size_t frameBytes = 160 * 120;
    for (int camera = 0; camera < (stereo ? 2 : 1); ++camera) {
      SCOPED_TRACE(camera);
      const std::string suffix = camera == 0 ? "" : "2";
      const std::string source =
          stereo ? first.file("data" + suffix + ".mkv") : first.file("frames1");
      const std::string recorded = decodedFrames(source, !stereo, "gray");
      ASSERT_EQ(recorded.size(), frameBytes * sequence.frameCount());
      EXPECT_TRUE(recorded == decodedFrames(second.file("data" + suffix + ".mkv"), false, "gray"));
      // The first frame is the rendered image itself.
      const cv::Mat rendered = sequence.frameSet(0).frames[camera].image;
      EXPECT_TRUE(recorded.compare(0, frameBytes, reinterpret_cast<const char *>(rendered.data),
                                   frameBytes) == 0);
    }
  }
}

}  // namespace
}  // namespace replay
