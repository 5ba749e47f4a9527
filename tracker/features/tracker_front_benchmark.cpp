// Tracking time per frame set on a rendered 640x480 stereo sequence of
// hand-held motion with the default feature budget, split into detection,
// optical flow and RANSAC. Images are rendered before timing.
//
// The tracker's images are wrapped so that every corner detection and every
// flow call (temporal, stereo and the stereo matching of new corners,
// pyramids included, as they are built on first use by the flow) is timed
// inside the real step. RANSAC runs inside the step out of reach of the
// wrappers: it is the rest of the step (culling and bookkeeping included)
// minus the rest of the same run with every RANSAC switch off.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "parameters/parameters.h"
#include "testing/scene_sequence.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/camera/frame_set_config.h"
#include "tracker/features/tracker.h"
#include "tracker/image/image.h"
#include "util/bitmap.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall time in milliseconds from start to now, on the steady clock so that clock adjustments
// cannot skew it.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Detection and flow time summed over every frame set of a run, written by each TimedImage of that
// run.
struct StageTimes {
  double detection = 0.0;
  double flow = 0.0;
};

// Forwards everything to the wrapped image and adds the time of detect and
// track to the stage times.
class TimedImage : public tracker::Image {
 public:
  // Copies the size and camera index, so the tracker reads the same geometry as it would from the
  // wrapped image.
  TimedImage(std::shared_ptr<tracker::Image> inner, StageTimes &times)
      : inner_(std::move(inner)), times_(times) {
    width = inner_->width;
    height = inner_->height;
    cameraIndex = inner_->cameraIndex;
  }

  void detect(const std::vector<Point> &tracked, int radius, std::size_t limit,
              std::vector<Point> &points, odometry::FrameVisualization *visualization) override {
    const auto start = Clock::now();
    inner_->detect(tracked, radius, limit, points, visualization);
    times_.detection += millisecondsSince(start);
  }
  // Unrefined detection and refinement are charged to detection as well, so detection done in two
  // calls counts the same as detection done in one.
  void detectUnrefined(const std::vector<Point> &tracked, int radius, std::vector<Point> &points,
                       odometry::FrameVisualization *visualization) override {
    const auto start = Clock::now();
    inner_->detectUnrefined(tracked, radius, points, visualization);
    times_.detection += millisecondsSince(start);
  }
  void refine(std::vector<Point> &points) override {
    const auto start = Clock::now();
    inner_->refine(points);
    times_.detection += millisecondsSince(start);
  }
  // The source is unwrapped with a cast, which needs it to be a TimedImage too; runSequence wraps
  // both images of each frame set, so every image the tracker pairs with another is one.
  void track(Image &source, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool useInitialFlow, int iterations) override {
    const auto start = Clock::now();
    inner_->track(*static_cast<TimedImage &>(source).inner_, sourcePoints, points, statuses,
                  useInitialFlow, iterations);
    times_.flow += millisecondsSince(start);
  }
  bool tracksPointsApart() const override { return inner_->tracksPointsApart(); }
  // Not timed: stereo depth falls into the rest of the step.
  void computeStereoDepth(Image &secondary) override {
    inner_->computeStereoDepth(*static_cast<TimedImage &>(secondary).inner_);
  }
  bool hasDepth() const override { return inner_->hasDepth(); }
  std::shared_ptr<util::PointCloud> getPointCloud() override { return inner_->getPointCloud(); }
  float getDepth(const Point &pixel) const override { return inner_->getDepth(pixel); }
  bool hasBitmap() const override { return inner_->hasBitmap(); }
  bool skipsFeaturePrediction() const override { return inner_->skipsFeaturePrediction(); }
  bool supportsEpipolarCheck(float threshold) const override {
    return inner_->supportsEpipolarCheck(threshold);
  }
  // Compares the wrapped images rather than the wrappers.
  bool differsFrom(Image &other) override {
    return inner_->differsFrom(*static_cast<TimedImage &>(other).inner_);
  }
  const util::Bitmap &getBitmap() const override { return inner_->getBitmap(); }
  std::shared_ptr<util::Bitmap> getSharedBitmap() const override {
    return inner_->getSharedBitmap();
  }
  std::shared_ptr<util::Bitmap> getColorBitmap() const override { return inner_->getColorBitmap(); }
  void setColorBitmap(std::shared_ptr<util::Bitmap> bitmap) override {
    inner_->setColorBitmap(std::move(bitmap));
  }
  std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override {
    return inner_->getSharedDepthBitmap();
  }
  double getDepthScale() const override { return inner_->getDepthScale(); }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return inner_->getCamera(); }
  std::shared_ptr<const tracker::Camera> getDepthCamera() const override {
    return inner_->getDepthCamera();
  }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override {
    return inner_->getDepthFrame();
  }
  void visualize(cv::Mat &output, int kind) override { inner_->visualize(output, kind); }

 private:
  std::shared_ptr<tracker::Image> inner_;
  StageTimes &times_;
};

// Sums over every frame set of every benchmark iteration; the reported figures divide these sums
// by frameSets.
struct RunTimes {
  double step = 0.0;  // the tracker's whole step
  StageTimes stages;
  std::size_t frameSets = 0;
  std::size_t tracks = 0;  // reported, summed over frame sets
};

// Both statics are built on the first call and reused by every later run, so the sequence is
// rendered once and never inside a timed step; the sequence is returned through sequenceOut
// because the caller reads the rig from it.
std::vector<testing_support::SyntheticFrameSet> &renderedSequence(
    const testing_support::SyntheticSequence *&sequenceOut) {
  static const testing_support::SyntheticSequence sequence([] {
    testing_support::SequenceOptions options;
    options.duration = 2.0;
    options.trajectory.restDuration = 0.0;
    options.trajectory.rampDuration = 0.3;
    return options;
  }());
  static std::vector<testing_support::SyntheticFrameSet> rendered = [] {
    std::vector<testing_support::SyntheticFrameSet> frames;
    for (int i = 0; i < sequence.frameCount(); ++i) frames.push_back(sequence.frameSet(i));
    return frames;
  }();
  sequenceOut = &sequence;
  return rendered;
}

// Runs a fresh tracker over the whole sequence. Its first process call only builds the tracking
// backend and keeps the frame set, since there is no previous one to track from, yet that call is
// still counted in frameSets and its time in step.
void runSequence(const odometry::Parameters &parameters, RunTimes &times) {
  const testing_support::SyntheticSequence *sequence = nullptr;
  auto &rendered = renderedSequence(sequence);
  const auto &rig = sequence->rig();
  std::vector<Eigen::Matrix4d> imuToCameras;
  for (const auto &c : rig.cameras) imuToCameras.push_back(c.imuToCamera);
  auto tracker = tracker::Tracker::build(parameters);
  auto factory = tracker::Image::Factory::build(parameters);
  std::shared_ptr<const tracker::FrameSetConfig> config;
  std::vector<tracker::OverlapRect> overlaps;
  std::vector<tracker::Feature> output;
  for (auto &synthetic : rendered) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    // Two frames, one per rig camera, each given the size of its rendered image.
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
    // Both wrappers add into the same stage times, so stereo and temporal flow are summed
    // together.
    frameSet->images[0] = std::make_shared<TimedImage>(std::move(images.first), times.stages);
    frameSet->images[1] = std::make_shared<TimedImage>(std::move(images.second), times.stages);
    // The config is carried over from one frame set to the next.
    config = tracker::FrameSetConfig::update(config, *frameSet, imuToCameras, {}, parameters);
    // Overlaps are collected from the first config only, and the same vector is handed to every
    // step.
    if (overlaps.empty()) {
      for (const auto &setup : config->getCameraSetups()) {
        overlaps.insert(overlaps.end(), setup.overlaps.begin(), setup.overlaps.end());
      }
    }
    // No predictor and no poses are given; only the frame set and the overlaps are.
    tracker::TrackerInput input;
    input.frameSet = frameSet;
    input.overlaps = &overlaps;
    output.clear();
    // Only process is timed; building the frame set and its images above stays outside the step
    // time.
    const auto start = Clock::now();
    tracker->process(input, output);
    times.step += millisecondsSince(start);
    // Keeps the output from being optimized away.
    benchmark::DoNotOptimize(output.data());
    ++times.frameSets;
    times.tracks += output.size();
  }
}

void BM_StereoTrackingPerFrameSet(benchmark::State &state) {
  odometry::Parameters parameters;
  odometry::Parameters withoutRansac;
  // Every RANSAC switch is off and everything else stays at its default, which gives the baseline
  // for the rest of the step.
  withoutRansac.tracker.monoRansac = false;
  withoutRansac.tracker.stereoRansac = false;
  withoutRansac.tracker.uprightStereoRansac = false;
  RunTimes with, without;
  // Each iteration runs both configurations in turn, adding into the same two totals.
  for (auto _ : state) {
    runSequence(parameters, with);
    runSequence(withoutRansac, without);
  }
  // The rest is the step minus detection and flow, and the RANSAC time is how far it exceeds the
  // same rest measured without RANSAC. With a 10 ms step, 3 ms of detection and 4 ms of flow, the
  // rest is 3 ms; if the run without RANSAC leaves 1.5 ms, RANSAC is 1.5 ms and other is 1.5 ms.
  const double n = static_cast<double>(with.frameSets);
  const double rest = (with.step - with.stages.detection - with.stages.flow) / n;
  const double restWithout =
      (without.step - without.stages.detection - without.stages.flow) / without.frameSets;
  state.counters["step_ms"] = with.step / n;
  state.counters["detection_ms"] = with.stages.detection / n;
  state.counters["flow_ms"] = with.stages.flow / n;
  state.counters["ransac_ms"] = rest - restWithout;
  // other_ms is the rest measured without RANSAC: culling and bookkeeping, plus untimed image
  // calls such as stereo depth.
  state.counters["other_ms"] = restWithout;
  state.counters["tracks"] = static_cast<double>(with.tracks) / n;
  std::printf(
      "Per stereo frame set (640x480, %.0f tracks reported on average): step %.2f ms = "
      "detection %.2f + flow %.2f + RANSAC %.2f + culling and bookkeeping %.2f\n",
      static_cast<double>(with.tracks) / n, with.step / n, with.stages.detection / n,
      with.stages.flow / n, rest - restWithout, restWithout);
}
// A fixed three iterations, each of which runs the sequence twice.
BENCHMARK(BM_StereoTrackingPerFrameSet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
