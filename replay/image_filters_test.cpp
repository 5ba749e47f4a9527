// The image-reading and intensity-matching filters, with video inputs that
// hand out prepared images.

#include "replay/image_filters.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "replay/replay_test_helpers.h"
#include "util/bitmap.h"

namespace replay {
namespace {

using odometry::InputSample;
using orvandel::ColorFormat;
using test::SampleSource;

// Hands out its frames in order (an empty bitmap after the last), like a
// queued input; counts resets.
class FakeVideoInput : public VideoInput {
 public:
  // A colorFormat of 0 makes getColorFormat fail, which the tests use to make the format probe
  // fail.
  FakeVideoInput(std::vector<cv::Mat> frames, int colorFormat)
      : frames(std::move(frames)), colorFormat(colorFormat) {}
  void getResolution(int &width, int &height) override {
    // A fixed resolution, whatever frames it holds.
    width = 40;
    height = 30;
  }
  bool getFps(double &) override { return false; }
  bool getColorFormat(int &format) override {
    format = colorFormat;
    return colorFormat != 0;
  }
  std::shared_ptr<util::Bitmap> read(int) override {
    // The empty bitmap is 0x0, which the filter treats as an unread frame and drops.
    if (next >= frames.size()) return util::Bitmap::createEmpty();
    // A clone, so in-place changes by the filters such as rotation or grey conversion never reach
    // the stored frame, and a rewind gives the same images again.
    cv::Mat copy = frames[next++].clone();
    return util::Bitmap::createReference(copy);
  }
  void setOutputSize(int, int) override {}
  void preload() override {}
  // Resets are counted, so the rewind case can check how many happened.
  void reset() override {
    next = 0;
    ++resets;
  }

  std::vector<cv::Mat> frames;
  int colorFormat;
  std::size_t next = 0;
  int resets = 0;
};

// 3 rows by 4 columns, with every channel set to the value.
cv::Mat filled(int type, int value) { return cv::Mat(3, 4, type, cv::Scalar::all(value)); }

// Only focalLengthX and principalPointX are set, so focalLengthY keeps the not-given value -1 that
// the tests expect.
InputSample imageSample(int number, int cameras) {
  InputSample sample;
  sample.time = number;
  sample.frameNumber = number;
  sample.frames.emplace(cameras);
  for (auto &frame : *sample.frames) {
    frame.focalLengthX = 400;
    frame.principalPointX = 320;
    frame.colorFormat = ColorFormat::RGB;
    frame.width = 640;
    frame.height = 480;
  }
  return sample;
}

// The raw pointers in inputs stay valid only while the filter that receives setup is alive.
struct Inputs {
  std::vector<int> cameras;
  std::vector<FakeVideoInput *> inputs;
  std::unique_ptr<VideoInputSetup> setup = std::make_unique<VideoInputSetup>();

  FakeVideoInput &add(int camera, std::vector<cv::Mat> frames, int format, double scale = 1.0) {
    auto input = std::make_unique<FakeVideoInput>(std::move(frames), format);
    inputs.push_back(input.get());
    setup->info[camera].scale = scale;
    // The recorded size, which a missing bitmap's black image takes.
    setup->info[camera].sourceWidth = 8;
    setup->info[camera].sourceHeight = 6;
    setup->inputs[camera] = std::move(input);
    cameras.push_back(camera);
    return *inputs.back();
  }
};

TEST(ImageFiltersTest, ReadImagesAttachesImagesAndScalesIntrinsics) {
  Inputs s;
  s.add(0, {filled(CV_8UC1, 1), filled(CV_8UC1, 2)}, 1, 0.5);
  s.add(1, {filled(CV_8UC1, 11), filled(CV_8UC1, 12)}, 1);
  auto filter = createFilterReadImages(std::make_shared<SampleSource>(std::vector<InputSample>{
                                           imageSample(0, 2), imageSample(1, 2)}),
                                       s.cameras, std::move(s.setup), true, true);
  InputSample sample;
  ASSERT_TRUE(filter->next(sample));
  EXPECT_EQ(sample.images.value().size(), 2u);
  EXPECT_EQ(sample.images->at(1)->getMat().at<std::uint8_t>(0, 0), 11);
  // 400 x 0.5 = 200, and below 320 x 0.5 = 160.
  EXPECT_EQ((*sample.frames)[0].focalLengthX, 200.0);  // scaled by 0.5
  EXPECT_EQ((*sample.frames)[0].principalPointX, 160.0);
  EXPECT_EQ((*sample.frames)[0].focalLengthY, -1.0);  // not given stays not given
  // Camera 1 has scale 1.0, so its intrinsics are unchanged.
  EXPECT_EQ((*sample.frames)[1].focalLengthX, 400.0);
  // Camera 0's entry takes the format its input reports, in place of the recorded RGB.
  EXPECT_EQ((*sample.frames)[0].colorFormat, ColorFormat::GRAY);  // as the input delivers
}

TEST(ImageFiltersTest, ReadImagesCases) {
  struct Case {
    const char *name;
    std::function<void(Inputs &)> inputs;
    std::vector<InputSample> samples;
    std::function<void(const std::vector<InputSample> &, Inputs &)> check;
  };
  // With missingBitmap set, the filter builds a black image instead of reading.
  InputSample missing = imageSample(0, 1);
  (*missing.frames)[0].missingBitmap = true;
  // A second frame 0 after frame 1 makes the filter rewind.
  InputSample restarted = imageSample(0, 1);
  const std::vector<Case> cases = {
      {"a video that has ended drops the frame line, not the sample",
       [](Inputs &s) { s.add(0, {filled(CV_8UC1, 1)}, 1); },
       {imageSample(0, 1),
        [] {
          // The input holds one frame, so this second read comes back empty and the sample keeps
          // only its gyroscope.
          InputSample both = imageSample(1, 1);
          both.gyroscope = orvandel::Vector3d{0, 0, 1};
          return both;
        }()},
       [](const std::vector<InputSample> &out, Inputs &) {
         ASSERT_EQ(out.size(), 2u);
         EXPECT_TRUE(out[0].frames);
         EXPECT_FALSE(out[1].frames || out[1].images);
         EXPECT_EQ(out[1].frameNumber, -1);
         EXPECT_TRUE(out[1].gyroscope);
       }},
      {"a missing bitmap becomes black of the recorded size",
       [](Inputs &s) { s.add(0, {}, 2); },
       {missing},
       [](const std::vector<InputSample> &out, Inputs &) {
         const util::Bitmap &image = *out.at(0).images.value().at(0);
         EXPECT_EQ(image.getWidth(), 8);
         EXPECT_EQ(image.getColorFormat(), ColorFormat::RGB);
         // reshape(1) makes the image single-channel, as countNonZero needs.
         EXPECT_EQ(cv::countNonZero(image.getMat().reshape(1)), 0);
       }},
      {"frame 0 after a later frame rewinds every video",
       [](Inputs &s) {
         s.add(0, {filled(CV_8UC1, 1), filled(CV_8UC1, 2)}, 1);
       },
       {imageSample(0, 1), imageSample(1, 1), restarted},
       [](const std::vector<InputSample> &out, Inputs &s) {
         // One rewind, after which the third sample reads the first frame (value 1) again.
         EXPECT_EQ(s.inputs[0]->resets, 1);
         EXPECT_EQ(out.at(2).images.value().at(0)->getMat().at<std::uint8_t>(0, 0), 1);
       }},
      {"without videos the entries get the first frame's sizes",
       [](Inputs &) {},
       {imageSample(0, 2),
        [] {
          InputSample other = imageSample(1, 2);
          (*other.frames)[1].width = 10;
          return other;
        }()},
       [](const std::vector<InputSample> &out, Inputs &s) {
         EXPECT_EQ(s.cameras, (std::vector<int>{0, 1}));
         EXPECT_TRUE(out.at(1).images.value().empty());
         EXPECT_EQ((*out[1].frames)[1].width, 640);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Inputs s;
    c.inputs(s);
    std::vector<FakeVideoInput *> inputs = s.inputs;
    // rotateSecondCamera is off for every case.
    auto filter = createFilterReadImages(std::make_shared<SampleSource>(c.samples), s.cameras,
                                         std::move(s.setup), true, false);
    const std::vector<InputSample> out = test::drain(*filter);
    c.check(out, s);
  }
}

TEST(ImageFiltersTest, EmptyImagesAreDiscardedWithAWarning) {
  class EmptyInput : public FakeVideoInput {
   public:
    EmptyInput() : FakeVideoInput({}, 1) {}
    std::shared_ptr<util::Bitmap> read(int) override { return util::Bitmap::createEmpty(); }
  };
  std::vector<int> cameras = {0};
  auto setup = std::make_unique<VideoInputSetup>();
  setup->inputs[0] = std::make_unique<EmptyInput>();
  setup->info[0] = CameraVideoInfo();
  auto filter = createFilterReadImages(
      std::make_shared<SampleSource>(std::vector<InputSample>{imageSample(4, 1)}), cameras,
      std::move(setup), true, false);
  testing::internal::CaptureStderr();
  InputSample sample;
  ASSERT_TRUE(filter->next(sample));
  // The warning has no file name here, and util::warn adds the prefix.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Discarding a bad frame 4 of camera 0.\n");
  EXPECT_FALSE(sample.frames);
}

TEST(ImageFiltersTest, MatchIntensities) {
  odometry::TrackerParameters parameters;
  parameters.intensityMatchStrength = 0.5;
  // dark holds grey values 10 to 25 (mean 17.5); bright holds equal channels 150 to 180 in steps
  // of 2 (mean 165).
  cv::Mat dark(4, 4, CV_8UC1), bright(4, 4, CV_8UC3);
  for (int i = 0; i < 16; ++i) {
    dark.at<std::uint8_t>(i / 4, i % 4) = static_cast<std::uint8_t>(10 + i);
    bright.at<cv::Vec3b>(i / 4, i % 4) = cv::Vec3b(150 + 2 * i, 150 + 2 * i, 150 + 2 * i);
  }
  const auto sampleWith = [&](std::vector<cv::Mat> images) {
    InputSample sample = imageSample(0, int(images.size()));
    sample.images.emplace();
    for (std::size_t i = 0; i < images.size(); ++i) {
      cv::Mat copy = images[i].clone();
      (*sample.images)[int(i)] = util::Bitmap::createReference(copy);
    }
    return sample;
  };
  const auto meanOf = [](const InputSample &s, int k) {
    return cv::mean(s.images.value().at(k)->getMat())[0];
  };

  // Stereo: the second camera takes the first one's mean; both become grey.
  auto stereo = createFilterMatchIntensities(
      std::make_shared<SampleSource>(std::vector<InputSample>{sampleWith({dark, bright})}), true,
      parameters);
  InputSample out;
  ASSERT_TRUE(stereo->next(out));
  EXPECT_EQ(out.images->at(1)->getColorFormat(), ColorFormat::GRAY);
  // Stereo uses full strength despite the 0.5 parameter, so camera 1's mean lands within 0.5 of
  // camera 0's.
  EXPECT_NEAR(meanOf(out, 1), meanOf(out, 0), 0.5);
  EXPECT_EQ((*out.frames)[1].colorFormat, ColorFormat::GRAY);

  // Temporal: the first frame is unchanged; the next moves its deviation
  // halfway and its mean by the same rule (the gain applied, then half the
  // remaining offset).
  auto temporal =
      createFilterMatchIntensities(std::make_shared<SampleSource>(std::vector<InputSample>{
                                       sampleWith({dark}), sampleWith({bright})}),
                                   false, parameters);
  ASSERT_TRUE(temporal->next(out));
  // The first temporal frame is its own reference, so its mean stays 17.5.
  EXPECT_NEAR(meanOf(out, 0), cv::mean(dark)[0], 1e-9);
  const double darkMean = meanOf(out, 0);
  ASSERT_TRUE(temporal->next(out));
  cv::Mat brightGray;
  cv::cvtColor(bright, brightGray, cv::COLOR_RGB2GRAY);
  cv::Scalar mean, deviation, referenceMean, referenceDeviation;
  cv::meanStdDev(brightGray, mean, deviation);
  cv::meanStdDev(dark, referenceMean, referenceDeviation);
  // With deviations near 4.61 (dark) and 9.22 (bright), the gain is (9.22 - 2.31) / 9.22 = 0.75,
  // so the expected mean is 165 x 0.75 + (17.5 - 123.75) x 0.5, about 70.6.
  const double gain = ((referenceDeviation[0] - deviation[0]) * 0.5 + deviation[0]) / deviation[0];
  EXPECT_NEAR(meanOf(out, 0), mean[0] * gain + (darkMean - mean[0] * gain) * 0.5, 0.5);
}

}  // namespace
}  // namespace replay
