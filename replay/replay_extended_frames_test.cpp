// The extended output callback with a Vio that runs the odometry: each
// output comes with the images of the frame set that produced it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <vector>

#include "orvandel/replay.h"
#include "orvandel/vio.h"
#include "testing/synthetic_recording.h"
#include "testing/temporary_directory.h"

namespace replay {
namespace {

// With the default settings the Vio's queue lets 30 outputs wait for a slow
// callback, and the replay keeps the images of every frame set whose output
// may still come; a longer queue keeps more, in copies of the replay's own,
// so that the engine's pools of frame sets and images do not run dry.
TEST(ReplayExtendedFramesTest, OutputsComeWithTheirFrameSetsImages) {
  testing_support::SequenceOptions options;
  options.duration = 12.0;
  options.frameRate = 10.0;
  options.stereo = true;
  options.rig.width = 160;
  options.rig.height = 120;
  options.rig.definition = testing_support::pinholeDefinition(160, 120);
  const testing_support::SyntheticSequence sequence(options);
  testing_support::TemporaryDirectory folder;
  testing_support::writeSyntheticRecording(folder.path(), sequence, {});

  const struct {
    const char *name;
    const char *configuration;
    int callbackMilliseconds;
  } cases[] = {
      {"default settings, a quick callback", "", 0},
      {"default settings, a callback of 20 ms", "", 20},
      {"150 outputs may wait, a callback of 20 ms", "vioOutputQueueSize: 150", 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      int tag;
      std::vector<int> indices;
      std::vector<cv::Mat> images;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::unique_ptr<orvandel::Replay> replay =
        orvandel::Replay::builder(folder.path(),
                                  orvandel::Vio::builder().setConfigurationYAML(c.configuration))
            .build();
    replay->setExtendedOutputCallback(
        [&](std::shared_ptr<const orvandel::VioOutput> output,
            const std::vector<std::shared_ptr<const orvandel::Frame>> &frames) {
          Seen entry{output->tag, {}, {}};
          for (const auto &frame : frames) {
            entry.indices.push_back(frame->index);
            const orvandel::Bitmap &image = *frame->image;
            ASSERT_EQ(image.getColorFormat(), orvandel::ColorFormat::GRAY);
            entry.images.push_back(cv::Mat(image.getHeight(), image.getWidth(), CV_8UC1,
                                           const_cast<std::uint8_t *>(image.getData()))
                                       .clone());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(c.callbackMilliseconds));
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(std::move(entry));
        });
    replay->setPlaybackSpeed(-1.0);
    replay->runReplay();
    replay.reset();
    // The replay numbers the frame sets from 1 when the extended callback is
    // set; the outputs begin once the odometry has initialised.
    ASSERT_GT(seen.size(), 20u);
    int withoutImages = 0;
    for (const Seen &entry : seen) withoutImages += entry.indices.empty();
    EXPECT_EQ(withoutImages, 0) << "of " << seen.size() << " outputs";
    for (const Seen &entry : seen) {
      SCOPED_TRACE(entry.tag);
      ASSERT_EQ(entry.indices, (std::vector<int>{0, 1}));
      const testing_support::SyntheticFrameSet set = sequence.frameSet(entry.tag - 1);
      for (int camera = 0; camera < 2; ++camera) {
        const cv::Mat &expected = set.frames[camera].image;
        ASSERT_EQ(entry.images[camera].size(), expected.size());
        EXPECT_EQ(cv::norm(entry.images[camera], expected, cv::NORM_INF), 0.0);
      }
    }
    std::printf("%s: %zu outputs\n", c.name, seen.size());
  }
}

}  // namespace
}  // namespace replay
