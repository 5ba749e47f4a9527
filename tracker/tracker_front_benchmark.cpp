// Tracking time per frame set on a rendered 640x480 stereo sequence with the
// default feature budget. Images are rendered before timing; the timed part is
// making the tracker images and the tracker's step (flow, RANSAC, culling,
// detection).

#include <benchmark/benchmark.h>

#include <chrono>

#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/frame.h"
#include "tracker/frame_set.h"
#include "tracker/frame_set_config.h"
#include "tracker/image.h"
#include "tracker/tracker_front.h"
#include "util/bitmap.h"

namespace {

// The sequence is rendered completely before the loop, so rendering is left out of the timing.
void BM_StereoTrackingPerFrameSet(benchmark::State &state) {
  odometry::Parameters parameters;
  testing_support::SequenceOptions options;
  options.duration = 2.0;
  const testing_support::SyntheticSequence sequence(options);
  const auto &rig = sequence.rig();
  std::vector<Eigen::Matrix4d> imuToCameras;
  for (const auto &c : rig.cameras) imuToCameras.push_back(c.imuToCamera);
  std::vector<testing_support::SyntheticFrameSet> rendered;
  for (int i = 0; i < sequence.frameCount(); ++i) rendered.push_back(sequence.frameSet(i));

  std::size_t frames = 0;
  double milliseconds = 0.0;
  // Each pass builds a new tracker and image factory, so every pass starts with no tracks and
  // repeats identical work over the whole sequence.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto tracker = tracker::buildTracker(parameters);
    auto factory = tracker::Image::Factory::build(parameters);
    std::shared_ptr<const tracker::FrameSetConfig> config;
    std::vector<tracker::OverlapRect> overlaps;
    std::vector<tracker::Feature> output;
    for (auto &synthetic : rendered) {
      // Wrapping the frames into tracker images is part of each step.
      auto frameSet = std::make_shared<tracker::FrameSet>();
      frameSet->resizeFrames(2);
      frameSet->time = synthetic.time;
      frameSet->frameNumber = synthetic.index;
      std::unique_ptr<util::Bitmap> bitmaps[2];
      for (int c = 0; c < 2; ++c) {
        frameSet->frames[c]->camera = rig.cameras[c].camera;
        frameSet->frames[c]->setWidth(synthetic.frames[c].image.cols);
        frameSet->frames[c]->setHeight(synthetic.frames[c].image.rows);
        bitmaps[c] = util::Bitmap::createReference(synthetic.frames[c].image);
      }
      auto images = factory->makeStereoImages(*bitmaps[0], *bitmaps[1], rig.cameras[0].camera,
                                              rig.cameras[1].camera, imuToCameras);
      frameSet->images[0] = std::move(images.first);
      frameSet->images[1] = std::move(images.second);
      config = tracker::FrameSetConfig::update(config, *frameSet, imuToCameras, {}, parameters);
      // The overlap list is filled once, from the first configuration, and reused unchanged in
      // every later step and pass.
      if (overlaps.empty()) {
        for (const auto &setup : config->getCameraSetups()) {
          overlaps.insert(overlaps.end(), setup.overlaps.begin(), setup.overlaps.end());
        }
      }
      tracker::TrackerInput input;
      input.frameSet = frameSet;
      input.overlaps = &overlaps;
      // The output vector is reused across steps and cleared first, so it holds only this step's
      // features.
      output.clear();
      tracker->process(input, output);
      // Keeps the compiler from dropping the step's results as unused.
      benchmark::DoNotOptimize(output.data());
      ++frames;
    }
    milliseconds +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  // The total milliseconds of all passes are divided by all frame sets processed. Three passes of
  // 60 frame sets taking 900 ms give 5 ms.
  state.counters["ms_per_frame_set"] = milliseconds / static_cast<double>(frames);
}
// Fixed at three iterations, so the counter averages exactly three full passes over the sequence.
BENCHMARK(BM_StereoTrackingPerFrameSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
