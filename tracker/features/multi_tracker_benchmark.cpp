// Tracking time per frame set of the trackers that read the frames
// themselves, on rendered 640x480 hand-held sequences of 40 frame sets
// (images and key points are made before timing):
// - the multi-camera optical-flow tracker on a four-camera fan rig (cameras
//   45 degrees apart, neighbouring views overlapping), through the tracker
//   front with its default budget, pyramids, RANSAC and culling included;
// - the descriptor tracker with 500 ORB key points per image on a stereo
//   pair, RANSAC and culling included.
// Predictions come from the truth (a ray cast per point), recorded in an
// untimed first run and replayed from a table while timing. Each timed
// iteration is one frame set; the sequence is replayed with a new tracker
// whenever it ends, so the figure is the mean over whole runs (whose first
// frame set only starts the tracker).

#include <benchmark/benchmark.h>

#include <map>
#include <tuple>

#include "parameters/parameters.h"
#include "tracker/features/descriptor_tracker.h"
#include "tracker/features/descriptor_tracker_test_helpers.h"
#include "tracker/features/rig_sequence_test_helpers.h"

namespace {

using tracker::Feature;

constexpr int kFrameSets = 40;

class RecordedPredictor {
 public:
  RecordedPredictor(tracker::test::RigRun &run) : run_(run), truth_(run.truthPredictor()) {}

  tracker::FeaturePredictor bind(int frameSet) {
    return [this, frameSet](const std::vector<Feature::Point> &points, const std::vector<int> &ids,
                            int sourceFrame, int targetFrame, int sourceTime, int targetTime,
                            std::vector<Feature::Point> &output) {
      output.resize(points.size());
      for (std::size_t k = 0; k < points.size(); ++k) {
        const Key key{frameSet, sourceFrame, targetFrame, sourceTime, points[k].x, points[k].y};
        auto found = table_.find(key);
        if (found == table_.end()) {
          std::vector<Feature::Point> one;
          run_.currentFrameSet = frameSet;
          truth_({points[k]}, {ids[k]}, sourceFrame, targetFrame, sourceTime, targetTime, one);
          found = table_.emplace(key, one[0]).first;
        }
        output[k] = found->second;
      }
    };
  }

 private:
  using Key = std::tuple<int, int, int, int, float, float>;
  tracker::test::RigRun &run_;
  tracker::FeaturePredictor truth_;
  std::map<Key, Feature::Point> table_;
};

// Steps `step(tracker, i)` over the frame sets, one per timed iteration,
// with a new tracker (made by `make`) at the start of every run.
template <typename Make, typename Step>
void timeFrameSets(benchmark::State &state, Make make, Step step) {
  auto tracker = make();
  for (int i = 0; i < kFrameSets; ++i) step(*tracker, i);  // records the predictions
  int i = 0;
  std::size_t tracks = 0;
  for (auto _ : state) {
    if (i == 0) {
      state.PauseTiming();
      tracker = make();
      state.ResumeTiming();
    }
    tracks += step(*tracker, i);
    i = (i + 1) % kFrameSets;
  }
  state.counters["tracks"] = static_cast<double>(tracks) / static_cast<double>(state.iterations());
}

void BM_MultiCameraTrackerFourCameras(benchmark::State &state) {
  odometry::Parameters parameters;
  testing_support::SequenceOptions options = tracker::test::movingSequence(kFrameSets, 5);
  options.makeRig = [](const testing_support::CameraRigOptions &rig) {
    return testing_support::makeFanRig(rig, 4, M_PI / 4, 0.065);
  };
  tracker::test::RigRun run(options);
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
  std::vector<tracker::FeaturePredictor> predictors;
  RecordedPredictor predictor(run);
  for (int i = 0; i < kFrameSets; ++i) {
    frameSets.push_back(run.makeFrameSet(i, parameters));
    predictors.push_back(predictor.bind(i));
  }
  timeFrameSets(
      state, [&] { return tracker::Tracker::build(parameters); },
      [&](tracker::Tracker &tracker, int i) {
        // Pyramids are built by the tracker, as for fresh input; those of
        // frame sets the tracker no longer holds go back to their pool.
        for (const int j : {i, (i + kFrameSets - 2) % kFrameSets}) {
          for (auto &frame : frameSets[j]->frames) frame->pyramid.reset();
        }
        tracker::TrackerInput input;
        input.frameSet = frameSets[i];
        input.overlaps = run.overlaps.get();
        input.predictor = &predictors[i];
        std::vector<Feature> output;
        tracker.process(input, output);
        return output.size();
      });
}
BENCHMARK(BM_MultiCameraTrackerFourCameras)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_DescriptorTrackerOrb500(benchmark::State &state) {
  odometry::Parameters parameters;
  parameters.tracker.orbDescriptors = true;
  tracker::test::RigRun run(tracker::test::movingSequence(kFrameSets, 11));
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
  std::vector<tracker::FeaturePredictor> predictors;
  RecordedPredictor predictor(run);
  for (int i = 0; i < kFrameSets; ++i) {
    frameSets.push_back(run.makeFrameSet(i, parameters));
    predictors.push_back(predictor.bind(i));
    for (std::size_t f = 0; f < frameSets.back()->frames.size(); ++f) {
      frameSets.back()->frames[f]->orbFeatures =
          tracker::test::orbKeyPoints(run.image(i, static_cast<int>(f)), 500);
    }
  }
  timeFrameSets(
      state,
      [&] {
        return tracker::DescriptorTracker::build(tracker::FrameDescriptorKind::ORB,
                                                 run.overlaps.get(), parameters);
      },
      [&](tracker::DescriptorTracker &tracker, int i) {
        std::vector<tracker::Frame *> frames;
        frameSets[i]->getFramesToTrack(frames);
        tracker::TrackerOutput output;
        tracker.process(frames, predictors[i], frameSets[i]->time, i, output, nullptr);
        return output.features.size();
      });
}
BENCHMARK(BM_DescriptorTrackerOrb500)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
