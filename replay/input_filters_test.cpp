// The stream filters of the replay chain, each on a table of the cases that
// show what it keeps, changes and drops.

#include "replay/input_filters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "replay/replay_test_helpers.h"
#include "util/bitmap.h"

namespace replay {
namespace {

using odometry::InputSample;
using test::SampleSource;

// Builds a frame sample with one camera frame at the same time, carrying the given feature ids
// with fixed coordinates.
InputSample frameSample(double time, int number, std::vector<int> featureIds = {}) {
  InputSample sample;
  sample.time = time;
  sample.frameNumber = number;
  sample.frames.emplace(1);
  (*sample.frames)[0].time = time;
  for (int id : featureIds) (*sample.frames)[0].features.push_back({id, 1.0f, 2.0f});
  return sample;
}

InputSample imuSample(double time) {
  InputSample sample;
  sample.time = time;
  sample.gyroscope = orvandel::Vector3d{0, 0, 1};
  sample.accelerometer = orvandel::Vector3d{0, 0, 9.8};
  return sample;
}

// The default sample serves as the version line. The repeat tests rely on its time being 0 and its
// trigger tag being -1.
InputSample versionSample() { return InputSample(); }

// Puts the filter made by `make` over a SampleSource of `input` and collects every sample until
// next returns false.
std::vector<InputSample> run(const std::function<InputFilterPtr(InputFilterPtr)> &make,
                             std::vector<InputSample> input) {
  auto chain = make(std::make_shared<SampleSource>(std::move(input)));
  return test::drain(*chain);
}

TEST(InputFiltersTest, RepeatPlaysRoundsOnOneTimeLine) {
  InputSample trigger = imuSample(130.0);
  trigger.triggerTag = 3;
  const std::vector<InputSample> out =
      run([](InputFilterPtr inner) { return createFilterRepeatInput(inner, 2); },
          {versionSample(), frameSample(100.0, 0, {7}), trigger, frameSample(160.0, 1, {9})});
  // The first round gives 4 samples and the second 3, because its version line is skipped.
  ASSERT_EQ(out.size(), 7u);  // the second round without its version line
  EXPECT_EQ(out[2].triggerTag, -1);
  EXPECT_DOUBLE_EQ(out[4].time, 160.0001);
  EXPECT_DOUBLE_EQ(out[4].frames.value()[0].time, 160.0001);
  EXPECT_EQ(out[4].frames.value()[0].features[0].id, 7 + 10);
  EXPECT_EQ(out[4].frameNumber, 0);
  // 160 + the offset of 60.0001.
  EXPECT_DOUBLE_EQ(out[6].time, 220.0001);
  EXPECT_EQ(out[6].frames.value()[0].features[0].id, 9 + 10);

  // A recording whose clock starts at 0: the sample at time 0 begins each
  // round (the image filter rewinds the videos at its frame number 0).
  const std::vector<InputSample> fromZero =
      run([](InputFilterPtr inner) { return createFilterRepeatInput(inner, 2); },
          {versionSample(), frameSample(0.0, 0), frameSample(0.05, 1)});
  // Three samples in the first round plus two in the second. Its frame at time 0 has content and
  // is kept, with offset 0.05 - 0 + 0.0001.
  ASSERT_EQ(fromZero.size(), 5u);
  EXPECT_EQ(fromZero[3].frameNumber, 0);
  EXPECT_DOUBLE_EQ(fromZero[3].time, 0.0501);

  // A count of 0 repeats until the consumer stops.
  auto endless = createFilterRepeatInput(
      std::make_shared<SampleSource>(std::vector<InputSample>{frameSample(1.0, 0)}), 0);
  InputSample sample;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(endless->next(sample));
  // Each new round adds 0.0001 to the last output time 1.0, so the fifth sample is at 1.0004.
  EXPECT_NEAR(sample.time, 1.0004, 1e-9);
}

TEST(InputFiltersTest, ConsecutiveCheckWarnsAboutGapsAndRepeats) {
  // For 5, 6, 8: a first number above 1 warns, and 8 is compared with the expected 7.
  const std::vector<std::pair<std::vector<int>, std::string>> cases = {
      {{0, 1, 2}, ""},
      {{5, 6, 8},
       "Orvandel WARN: First frame number is 5.\n"
       "Orvandel WARN: Frame metadata indices are not consecutive: 7 -> 8\n"},
      {{0, 3, 3},
       "Orvandel WARN: Frame metadata indices are not consecutive: 1 -> 3\n"
       "Orvandel WARN: missing / duplicate / out-of-order frame 3\n"},
  };
  for (const auto &[numbers, expected] : cases) {
    std::vector<InputSample> input;
    // Time and frame number are equal, so times rise with the numbers.
    for (int number : numbers) input.push_back(frameSample(number, number));
    testing::internal::CaptureStderr();
    const auto out =
        run([](InputFilterPtr inner) { return createFilterConsecutiveCheck(inner); }, input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // The check only warns; no sample is dropped.
    EXPECT_EQ(out.size(), numbers.size());
  }
}

TEST(InputFiltersTest, SubSamplingKeepsEveryStepthFrameAndImuSample) {
  std::vector<InputSample> input;
  for (int i = 0; i < 6; ++i) {
    InputSample sample = frameSample(i, i);
    sample.gyroscope = orvandel::Vector3d{0, 0, double(i)};
    input.push_back(sample);
  }
  const auto frames =
      run([](InputFilterPtr inner) { return createFilterFrameSub(inner, 2); }, input);
  ASSERT_EQ(frames.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // Frames survive on even frame numbers only, while the gyroscope passes on every sample.
    EXPECT_EQ(frames[i].frames.has_value(), i % 2 == 0) << i;
    EXPECT_TRUE(frames[i].gyroscope) << i;
  }

  std::vector<InputSample> imu;
  for (int i = 0; i < 8; ++i) {
    InputSample sample = imuSample(i);
    if (i == 1) sample.accelerometer.reset();  // the two kinds count on their own
    imu.push_back(sample);
  }
  const auto sub = run([](InputFilterPtr inner) { return createFilterImuSub(inner, 3); }, imu);
  std::vector<int> gyroscopes, accelerometers;
  for (int i = 0; i < 8; ++i) {
    if (sub[i].gyroscope) gyroscopes.push_back(i);
    if (sub[i].accelerometer) accelerometers.push_back(i);
  }
  EXPECT_EQ(gyroscopes, (std::vector<int>{0, 3, 6}));
  // Gyroscope counts 0 to 7 keep indices 0, 3 and 6. The accelerometer skips index 1, so its
  // counts 0, 3 and 6 fall on indices 0, 4 and 7.
  EXPECT_EQ(accelerometers, (std::vector<int>{0, 4, 7}));
  // The step is checked in the constructor, so no inner stage is needed.
  EXPECT_THROW(createFilterFrameSub(nullptr, 0), std::invalid_argument);
  EXPECT_THROW(createFilterImuSub(nullptr, 0), std::invalid_argument);
}

TEST(InputFiltersTest, PauseDataDropsChosenSensorsOverTheirSpans) {
  struct Case {
    const char *text;
    std::vector<double> times;  // after a first frame at 100 s
    std::function<void(const std::vector<InputSample> &)> check;
  };
  const std::vector<Case> cases = {
      {"imu,2,3",
       {101.0, 102.0, 102.5, 103.0},
       [](const std::vector<InputSample> &out) {
         // The 99 s sample, the 100 s first frame, and the four timed samples.
         ASSERT_EQ(out.size(), 6u);
         EXPECT_TRUE(out[0].gyroscope);  // before the first frame
         EXPECT_TRUE(out[3].gyroscope);  // 2.0 is not inside (2, 3)
         EXPECT_FALSE(out[4].gyroscope || out[4].accelerometer);
         EXPECT_TRUE(out[5].accelerometer);
       }},
      {"all,10,end",
       {105.0, 110.5, 111.0},
       [](const std::vector<InputSample> &out) { EXPECT_EQ(out.size(), 3u); }},
      {"all,10,20",
       {105.0, 110.5, 121.0},
       [](const std::vector<InputSample> &out) {
         // A closed span of "all" empties the 110.5 sample (time 0, no sensors) instead of
         // removing it, and the 121 sample passes again.
         ASSERT_EQ(out.size(), 5u);
         EXPECT_EQ(out[3].time, 0.0);
         EXPECT_FALSE(out[3].gyroscope);
         EXPECT_TRUE(out[4].gyroscope);
       }},
      {"frames,4,6:gyro,1,2,3,end",
       {101.5, 102.5, 105.0},
       [](const std::vector<InputSample> &out) {
         ASSERT_EQ(out.size(), 5u);
         // 101.5 lies inside the gyroscope span 1 to 2.
         EXPECT_FALSE(out[2].gyroscope);
         // 102.5 falls between the spans 1 to 2 and 3 to end.
         EXPECT_TRUE(out[3].gyroscope);
         // At 105, both the frames span 4 to 6 and the gyroscope span 3 to end apply, while the
         // accelerometer is not named.
         EXPECT_FALSE(out[4].frames);
         EXPECT_FALSE(out[4].gyroscope);
         EXPECT_TRUE(out[4].accelerometer);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The sample before the first frame and the frame at 100 s are the same in every case. The
    // span times count from that frame.
    std::vector<InputSample> input = {imuSample(99.0), frameSample(100.0, 0)};
    for (double t : c.times) {
      InputSample sample = frameSample(t, 1);
      sample.gyroscope = orvandel::Vector3d{0, 0, 1};
      sample.accelerometer = orvandel::Vector3d{0, 0, 9.8};
      input.push_back(sample);
    }
    c.check(run([&](InputFilterPtr inner) { return createFilterPauseData(inner, c.text); }, input));
  }
}

TEST(InputFiltersTest, PauseDataWarnsAboutMalformedGroups) {
  testing::internal::CaptureStderr();
  // The text is parsed in the factory, so the warnings appear at creation and the inner stage is
  // never used.
  createFilterPauseData(nullptr, "gyro,10:mag,1,2:frames,20,10");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Failed parsing -pauseData type `gyro,10`. Expected odd number of "
            "tokens.\n"
            "Orvandel WARN: Failed to parse -pauseData sensor kind `mag`.\n"
            "Orvandel WARN: -pauseData end time 10.000000 before start time 20.000000 for "
            "`frames`.\n");
  // A time that is not a number throws, unlike the malformed groups above, which only warn.
  EXPECT_THROW(createFilterPauseData(nullptr, "gyro,ten,20"), std::invalid_argument);
}

TEST(InputFiltersTest, SkipUntilAndMaxFrames) {
  const std::vector<InputSample> input = {imuSample(99.0),       frameSample(100.0, 0),
                                          imuSample(102.0),      frameSample(104.0, 1),
                                          frameSample(105.0, 2), imuSample(105.5)};
  const auto skipped =
      run([](InputFilterPtr inner) { return createFilterSkipUntil(inner, 5.0); }, input);
  ASSERT_EQ(skipped.size(), 6u);
  // The frame at 104 is only 4 s after the first frame, so it is emptied along with everything
  // before it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(skipped[i].time, 0.0) << i;
  EXPECT_EQ(skipped[4].frameNumber, 2);
  EXPECT_TRUE(skipped[5].gyroscope);

  const auto none =
      run([](InputFilterPtr inner) { return createFilterMaxFrames(inner, 0); }, input);
  // Only the IMU sample ahead of the first frame passes.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].gyroscope);
  const auto two = run([](InputFilterPtr inner) { return createFilterMaxFrames(inner, 2); }, input);
  // The IMU sample at 99, frame 1, the IMU sample at 102, and frame 2. The third frame ends the
  // stream.
  EXPECT_EQ(two.size(), 4u);
}

TEST(InputFiltersTest, SwitchableFiltersAreSafeToToggleFromAnotherThread) {
  InputSample sample = frameSample(1.0, 0);
  sample.gnss = InputSample::Gnss{};
  sample.externalPose = InputSample::ExternalPose{};
  auto gray = util::Bitmap::createFilled(4, 2, orvandel::ColorFormat::GRAY);
  gray->getMat().setTo(200);
  sample.images.emplace();
  (*sample.images)[0] = std::shared_ptr<util::Bitmap>(std::move(gray));

  // All 2000 copies share one bitmap through the shared pointer.
  auto source = std::make_shared<SampleSource>(std::vector<InputSample>(2000, sample));
  auto pause = createInputFilterGnssPause(source);
  auto occlusion = createInputFilterSimulatedOcclusion(pause);
  // Two toggles leave the pause off, as it started.
  EXPECT_TRUE(pause->toggle());
  EXPECT_FALSE(pause->toggle());

  // Switched many times while samples flow; each sample sees one state.
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    for (int i = 0; i < 1000 && !done; ++i) pause->toggle();
  });
  InputSample out;
  while (occlusion->next(out)) EXPECT_EQ(out.gnss.has_value(), out.externalPose.has_value());
  done = true;
  switcher.join();

  EXPECT_TRUE(occlusion->toggle());
  // Filters do not pass restart on, so the source is rewound directly.
  source->restart();
  ASSERT_TRUE(occlusion->next(out));
  // 200 * 0.05 = 10; the images are darkened in place.
  EXPECT_EQ(out.images.value().at(0)->getMat().at<std::uint8_t>(0, 0), 10);
}

}  // namespace
}  // namespace replay
