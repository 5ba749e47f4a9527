// The stereo start-up on rendered EuRoC motion, against the same run started
// by the visual update alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "odometry/pipeline/vio_run_test_helpers.h"
#include "testing/scene_sequence.h"

namespace odometry {
namespace {

using test::OutputRecord;
using test::VioRun;

struct StartErrors {
  double ate = 0.0;             // m, aligned, first n outputs
  double tiltMaxDegrees = 0.0;  // first n outputs
  double speedRms = 0.0;        // m/s, first n outputs
  double firstTime = 0.0;       // s, time of the first output
};

StartErrors startErrors(const testing_support::SyntheticSequence &sequence,
                        const std::vector<OutputRecord> &outputs, std::size_t n) {
  const std::vector<OutputRecord> first(outputs.begin(),
                                        outputs.begin() + std::min(n, outputs.size()));
  const testing_support::TrajectoryErrors e = test::evaluate(sequence.trajectory(), first);
  StartErrors s;
  s.ate = e.ateRmse;
  s.tiltMaxDegrees = e.tiltMaxDegrees;
  double sum = 0.0;
  for (const OutputRecord &r : first) {
    const double d = r.velocity.norm() - sequence.trajectory().at(r.time).velocity.norm();
    sum += d * d;
  }
  s.speedRms = std::sqrt(sum / static_cast<double>(first.size()));
  s.firstTime = first.front().time;
  return s;
}

// Runs of each parameter record over the same rendered frames, with and
// without the stereo start-up.
struct Comparison {
  std::vector<std::vector<OutputRecord>> with, without;
};

Comparison compare(const testing_support::SyntheticSequence &sequence,
                   const std::vector<Parameters> &settings) {
  std::vector<std::unique_ptr<VioRun>> runs;
  for (const Parameters &p : settings) {
    for (bool stereoStart : {true, false}) {
      Parameters q = p;
      q.odometry.stereoInitialization = stereoStart;
      runs.push_back(std::make_unique<VioRun>(q, sequence.rig(), std::vector<int>{0, 1}));
    }
  }
  test::feedInTimeOrder(
      sequence, sequence.options().duration,
      [&](const testing_support::ImuSample &s) {
        for (auto &run : runs) run->addImu(s);
      },
      [&](int i) {
        const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
        const std::vector<cv::Mat> images = {set.frames.at(0).image, set.frames.at(1).image};
        for (auto &run : runs) run->addFrame(i, set.time, images);
      });
  Comparison c;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    runs[k]->finish();
    (k % 2 == 0 ? c.with : c.without).push_back(runs[k]->frameOutputs());
  }
  return c;
}

void print(const char *label, const testing_support::SyntheticSequence &sequence,
           const std::vector<OutputRecord> &with, const std::vector<OutputRecord> &without) {
  for (std::size_t n : {5u, 10u, 20u, 40u}) {
    const StartErrors a = startErrors(sequence, with, n), b = startErrors(sequence, without, n);
    std::printf(
        "%s first %2zu: ATE %.2f / %.2f mm, tilt max %.2f / %.2f deg, speed %.1f / %.1f mm/s "
        "(from %.2f / %.2f s)\n",
        label, n, 1e3 * a.ate, 1e3 * b.ate, a.tiltMaxDegrees, b.tiltMaxDegrees, 1e3 * a.speedRms,
        1e3 * b.speedRms, a.firstTime, b.firstTime);
  }
}

// The first outputs of a stereo run started while moving come from the
// start-up itself (here five: it hands over to the visual update after half
// a camera trail of solved poses, and outputs begin a few frames after the
// first).
constexpr std::size_t kStartUpOutputs = 5;

// Started while moving (no rest, so the accelerometer's first tilt is off by
// the acceleration, about 3 degrees here), with the run's default settings
// and, as a second case, without the zero-velocity start prior. The
// start-up's outputs come earlier and closer to the truth, in position and in
// speed, and the start tilt is not kept: neither the accelerometer's first
// tilt nor a start-at-rest assumption turns the measured motion into a tilt.
TEST(StereoStartUp, StartingInMotion) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 3.0, true);
  options.euroc->fit.restDuration = 0.0;
  const testing_support::SyntheticSequence sequence(options);
  const Parameters defaults = test::eurocRunParameters(true);
  Parameters withoutPrior = defaults;
  withoutPrior.odometry.initialVelocityPrior = false;
  const Comparison c = compare(sequence, {defaults, withoutPrior});
  const char *labels[] = {"motion, defaults", "motion, no start prior"};
  for (std::size_t k = 0; k < c.with.size(); ++k) {
    SCOPED_TRACE(labels[k]);
    print(labels[k], sequence, c.with[k], c.without[k]);
    ASSERT_GE(c.with[k].size(), 40u);
    ASSERT_GE(c.without[k].size(), 40u);

    const StartErrors a = startErrors(sequence, c.with[k], kStartUpOutputs);
    const StartErrors b = startErrors(sequence, c.without[k], kStartUpOutputs);
    EXPECT_LT(a.firstTime, b.firstTime);
    EXPECT_LT(a.ate, b.ate);
    EXPECT_LT(a.speedRms, b.speedRms);
    // Tilt no worse, up to a tenth of a degree of noise, at the start and
    // beyond the hand-over.
    EXPECT_LE(a.tiltMaxDegrees, b.tiltMaxDegrees + 0.1);
    EXPECT_LE(startErrors(sequence, c.with[k], 40).tiltMaxDegrees,
              startErrors(sequence, c.without[k], 40).tiltMaxDegrees + 0.1);
    EXPECT_LT(startErrors(sequence, c.with[k], 40).tiltMaxDegrees, 1.0);
    // No jump at the hand-over to the visual update: the first ten outputs,
    // which span it, stay at least as close as without the start-up (up to a
    // tenth of a millimetre of noise).
    EXPECT_LE(startErrors(sequence, c.with[k], 10).ate,
              startErrors(sequence, c.without[k], 10).ate + 1e-4);
  }
}

// Past the hand-over, on several stretches of motion, started moving or held
// at rest, with the default settings: over the first 10, 20 and 40 outputs
// the start is on average at least as close to the truth as the visual
// update alone (single stretches differ by chance by a millimetre or so
// either way once the two runs have picked different tracks).
TEST(StereoStartUp, CloseOverTheFirstOutputs) {
  struct Stretch {
    const char *sequence;
    double start;  // s into the recording
  };
  const Stretch stretches[] = {{"V1_01_easy", 10.0}, {"V2_01_easy", 20.0}, {"V1_02_medium", 8.0}};
  const std::size_t counts[] = {10, 20, 40};
  for (bool atRest : {false, true}) {
    SCOPED_TRACE(atRest ? "at rest" : "in motion");
    double with[3] = {0.0, 0.0, 0.0}, without[3] = {0.0, 0.0, 0.0};
    for (const Stretch &stretch : stretches) {
      testing_support::SequenceOptions options =
          testing_support::eurocSequenceOptions(stretch.sequence, stretch.start, 3.0, true);
      // At rest through all 40 outputs, or moving from the first sample.
      options.euroc->fit.restDuration = atRest ? 3.0 : 0.0;
      const testing_support::SyntheticSequence sequence(options);
      const Comparison c = compare(sequence, {test::eurocRunParameters(true)});
      print(stretch.sequence, sequence, c.with[0], c.without[0]);
      ASSERT_GE(c.with[0].size(), 40u);
      ASSERT_GE(c.without[0].size(), 40u);
      for (int k = 0; k < 3; ++k) {
        with[k] += startErrors(sequence, c.with[0], counts[k]).ate / std::size(stretches);
        without[k] += startErrors(sequence, c.without[0], counts[k]).ate / std::size(stretches);
      }
    }
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(counts[k]);
      std::printf("%s, mean of the first %zu: ATE %.2f / %.2f mm\n", atRest ? "rest" : "motion",
                  counts[k], 1e3 * with[k], 1e3 * without[k]);
      EXPECT_LE(with[k], without[k] + 1e-4);
    }
  }
}

// Started at rest, with the run's default settings: still frames add nothing
// to start from, and the first outputs (all of them at rest) are at least as
// close to the truth as those of the visual update alone.
TEST(StereoStartUp, StartingAtRest) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 3.0, true);
  const testing_support::SyntheticSequence sequence(options);
  const Comparison c = compare(sequence, {test::eurocRunParameters(true)});
  print("rest", sequence, c.with[0], c.without[0]);
  ASSERT_GE(c.with[0].size(), 20u);
  ASSERT_GE(c.without[0].size(), 20u);
  const StartErrors a = startErrors(sequence, c.with[0], 20);
  const StartErrors b = startErrors(sequence, c.without[0], 20);
  EXPECT_LE(a.ate, 1.05 * b.ate + 1e-4);
  EXPECT_LE(a.tiltMaxDegrees, b.tiltMaxDegrees + 0.05);
  EXPECT_LE(a.speedRms, 1.05 * b.speedRms + 1e-3);
}

}  // namespace
}  // namespace odometry
