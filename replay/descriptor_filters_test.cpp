// The FREAK descriptor filters on descriptor files of both layouts, among
// them files written by our recorder.

#include "replay/descriptor_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "orvandel/types.h"
#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "replay/recording_reader.h"
#include "replay/replay_test_helpers.h"
#include "testing/temporary_directory.h"
#include "util/bitmap.h"
#include "util/file_utils.h"

namespace replay {
namespace {

using odometry::InputSample;
using testing_support::TemporaryDirectory;

// A sample with images, so the filters read its files.
InputSample imaged(int cameras, const std::string &descriptorPath = "") {
  // Only frame 0 receives the descriptor path; the image map holds an empty bitmap for each camera
  // index, because the filters check only whether images are present.
  InputSample sample;
  sample.time = 1.0;
  sample.frameNumber = 0;
  sample.frames.emplace(cameras);
  (*sample.frames)[0].descriptorPath = descriptorPath;
  sample.images.emplace();
  for (int i = 0; i < cameras; ++i) (*sample.images)[i] = util::Bitmap::createEmpty();
  return sample;
}

std::string record(std::size_t size, float x, float y, std::uint8_t first) {
  std::string bytes(size, '\0');
  bytes[0] = static_cast<char>(first);
  std::memcpy(&bytes[64], &x, 4);
  std::memcpy(&bytes[68], &y, 4);
  const float attribute = 2.5f;
  std::memcpy(&bytes[72], &attribute, 4);
  if (size == 78) {
    bytes[77] = 3;
  } else {
    const float second = 4.5f, third = 6.5f;
    std::memcpy(&bytes[76], &second, 4);
    if (size == 84) std::memcpy(&bytes[80], &third, 4);
  }
  return bytes;
}

std::vector<InputSample> drainFilter(const InputFilterPtr &filter) { return test::drain(*filter); }

TEST(DescriptorFiltersTest, ParserReadsOtherToolsCounterFiles) {
  TemporaryDirectory tmp;
  util::createDirectories(tmp.file("freak1"));
  const float nan = std::nanf("");
  test::writeText(tmp.file("freak1/00000000.bin"),
                  record(96, 1, 2, 7) + record(96, nan, 2, 8) + record(96, 3, 4, 9) + "short");
  InputSample plain = imaged(1);
  // With frames but no images, the parser returns this sample untouched without advancing its
  // counter, so the next sample still reads 00000000.bin.
  plain.images.reset();
  testing::internal::CaptureStderr();
  const auto out = drainFilter(createFilterFreakParser(
      std::make_shared<test::SampleSource>(std::vector<InputSample>{plain, imaged(2)}),
      tmp.path()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel WARN: Non-finite point coordinates: [nan, 2.000000].\n");
  // The sample without images passes unchanged and does not count.
  EXPECT_TRUE(out[0].frames.value()[0].descriptorFeatures.empty());
  const auto &points = out[1].frames.value()[0].descriptorFeatures;
  ASSERT_EQ(points.size(), 2u);
  // The second kept point is the third record, whose first byte was 9.
  EXPECT_EQ(points[1].descriptor[0], 9);
  EXPECT_EQ(points[1].x, 3.0f);
  EXPECT_EQ(points[1].attribute1, 2.5f);
  EXPECT_EQ(points[1].attribute2, 4.5f);
  EXPECT_EQ(points[1].attribute3, -1.0f);
  EXPECT_TRUE(out[1].frames.value()[1].descriptorFeatures.empty());  // no freak2 file
}

TEST(DescriptorFiltersTest, ParserReadsTheRecordersFilesWithAndWithoutInfoJson) {
  // A frame set with FREAK key points, recorded by our recorder.
  TemporaryDirectory tmp;
  orvandel::FreakKeyPoint key = {};
  key.descriptor[0] = 42;
  key.x = 5.0f;
  key.y = 6.0f;
  key.attribute = 2.5f;
  key.size = 3;
  const orvandel::FreakKeyPointList list{&key, 1};
  orvandel::InputFrame frame;
  frame.extraData = &list;
  frame.extraDataType = orvandel::InputFrame::kFreakKeyPoints;
  {
    auto recorder = recorder::Recorder::create(tmp.path(), odometry::Parameters());
    for (int i = 0; i < 2; ++i) recorder->recordFrameSet({&frame, 1, 1.0 + i, 0}, 30);
  }
  auto reader = createRecordingReader(tmp.path(), nullptr);
  std::vector<InputSample> samples = test::drain(*reader);
  // The recorded frame files expected here show up on the last sample as a path relative to the
  // folder.
  ASSERT_EQ(samples.size(), 3u);
  ASSERT_EQ(samples[2].frames.value()[0].descriptorPath, "freak1/00000001.bin");
  for (InputSample &sample : samples) {
    // Samples from the reader carry no images, and an empty image map is enough to make the filter
    // read their files.
    if (sample.frames) sample.images.emplace();
  }

  // Without info.json, the counter mode reads the entry's path in the recorder's layout; with it,
  // the "freak1/" entry names the same layout after the "other/" entry is skipped. Both must give
  // attribute2 3.0 from byte 77.
  for (bool withInfo : {false, true}) {
    SCOPED_TRACE(withInfo);
    if (withInfo) {
      test::writeText(
          tmp.file("info.json"),
          R"({"data":[{"name":"other/"},{"name":"freak1/","binary layout":"64BfffBB"}]})");
    }
    const auto out = drainFilter(
        createFilterFreakParser(std::make_shared<test::SampleSource>(samples), tmp.path()));
    const auto &points = out[2].frames.value()[0].descriptorFeatures;
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].descriptor[0], 42);
    EXPECT_EQ(points[0].x, 5.0f);
    EXPECT_EQ(points[0].attribute1, 2.5f);
    EXPECT_EQ(points[0].attribute2, 3.0f);
  }
}

TEST(DescriptorFiltersTest, PathsOutsideTheFolderAreIgnoredWithAWarning) {
  TemporaryDirectory outside, tmp;
  test::writeText(outside.file("secret.bin"), record(78, 1, 2, 3));
  testing::internal::CaptureStderr();
  // An absolute path and a "../" path are both rejected, yet only one warning appears because the
  // filter warns once.
  const auto out = drainFilter(createFilterFreakParser(
      std::make_shared<test::SampleSource>(std::vector<InputSample>{
          imaged(1, outside.file("secret.bin")), imaged(1, "../x/secret.bin")}),
      tmp.path()));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out[0].frames.value()[0].descriptorFeatures.empty());
  EXPECT_TRUE(out[1].frames.value()[0].descriptorFeatures.empty());
  EXPECT_EQ(warnings, "Orvandel WARN: Descriptor path `" + outside.file("secret.bin") +
                          "` is not a relative path inside the recording folder; ignored.\n");
}

TEST(DescriptorFiltersTest, BadInfoJsonThrows) {
  TemporaryDirectory tmp;
  // In turn: malformed JSON, a "freak1/" entry without a layout, and an unknown layout name. The
  // inner filter may be null since the constructor never uses it.
  for (const char *info : {"{", R"({"data":[{"name":"freak1/"}]})",
                           R"({"data":[{"name":"freak1/","binary layout":"64B"}]})"}) {
    test::writeText(tmp.file("info.json"), info);
    EXPECT_ANY_THROW(createFilterFreakParser(nullptr, tmp.path())) << info;
  }
}

TEST(DescriptorFiltersTest, DetectorReadsPrecomputedFilesAndRefusesMissingOnes) {
  TemporaryDirectory tmp;
  util::createDirectories(tmp.file("freak-bin1"));
  test::writeText(tmp.file("freak-bin1/00000000.bin"), record(84, 1, 2, 3));
  auto detector = createFilterFreakDetector(
      std::make_shared<test::SampleSource>(std::vector<InputSample>{imaged(1), imaged(1)}),
      tmp.path());
  InputSample sample;
  // The first sample's counter 0 finds freak-bin1/00000000.bin; the second sample looks for
  // 00000001.bin, which does not exist.
  ASSERT_TRUE(detector->next(sample));
  const auto &points = sample.frames.value()[0].descriptorFeatures;
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].attribute1, 2.5f);
  // The detector fills attribute2 with -1 and takes attribute3, 6.5, from offset 80.
  EXPECT_EQ(points[0].attribute2, -1.0f);
  EXPECT_EQ(points[0].attribute3, 6.5f);
  try {
    detector->next(sample);
    ADD_FAILURE() << "a missing detector file was accepted";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(std::string(error.what()), "Built without FREAK detector support.");
  }
}

}  // namespace
}  // namespace replay
