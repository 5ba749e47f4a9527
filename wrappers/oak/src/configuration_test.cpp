/*
 * Checks the settings record's defaults, what its copies share, the state a move leaves in the
 * source, and which texts count as true internal flags.
 */
#include "wrappers/oak/src/configuration.h"

#include <gtest/gtest.h>

#include <utility>

namespace orvandel {
namespace daiPlugin {
namespace {

TEST(Configuration, DefaultsOfTheRecord) {
  const Configuration c;
  EXPECT_TRUE(c.useStereo);
  EXPECT_TRUE(c.useFeatureTracker);
  EXPECT_TRUE(c.useReaderThread);
  EXPECT_TRUE(c.ensureSufficientUsbSpeed);
  // The flags are copied into an initializer list, so a failure message shows only false versus
  // true and does not name the flag.
  for (const bool flag :
       {c.useSlam, c.fastVio, c.forceRectified, c.forceUnrectified, c.useColor, c.useGrayDepth,
        c.useVioAutoExposure, c.meshRectification, c.depthScaleCorrection, c.extendedDisparity,
        c.fastImu, c.silenceUsbWarnings, c.recordingOnly, c.disableCameras}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(c.imuFrequencyHz, 0u);
  EXPECT_EQ(c.accFrequencyHz, 500u);
  EXPECT_EQ(c.gyroFrequencyHz, 400u);
  EXPECT_EQ(c.monoQueueSize, 8u);
  EXPECT_EQ(c.depthQueueSize, 20u);
  EXPECT_EQ(c.imuQueueSize, 50u);
  EXPECT_EQ(c.keyframeCandidateEveryNthFrame, 6);
  EXPECT_EQ(c.inputResolution, "400p");
  EXPECT_TRUE(c.mapSavePath.empty());
  EXPECT_TRUE(c.mapLoadPath.empty());
  EXPECT_TRUE(c.aprilTagPath.empty());
  EXPECT_TRUE(c.recordingFolder.empty());
  // No GNSS offset exists until the host sets one.
  EXPECT_EQ(c.imuToGnss, nullptr);
  EXPECT_TRUE(c.internalParameters.empty());
}

TEST(Configuration, CopiesShareTheGnssOffsetVector) {
  Configuration source;
  source.imuToGnss = std::make_shared<Vector3d>(Vector3d{1.0, 2.0, 3.0});
  source.internalParameters["a"] = "1";
  Configuration copy = source;
  // Writing through the copy's pointer changes the source too, because both point at one Vector3d.
  copy.imuToGnss->x = 5.0;
  EXPECT_EQ(source.imuToGnss->x, 5.0);
  // Re-seating the copy's pointer leaves the source on the old vector, which still holds 5.0.
  copy.imuToGnss = std::make_shared<Vector3d>(Vector3d{9.0, 9.0, 9.0});
  EXPECT_EQ(source.imuToGnss->x, 5.0);
  // The map is copied deeply, so changing the copy's entry leaves the source's "1".
  copy.internalParameters["a"] = "2";
  EXPECT_EQ(source.internalParameters.at("a"), "1");
}

TEST(Configuration, MovedFromRecordKeepsNumbersAndLosesTexts) {
  Configuration source;
  source.useStereo = false;
  source.useSlam = true;
  source.monoQueueSize = 3;
  // The record does not validate values, so a negative count is accepted; it shows that numbers
  // pass through a move unchanged.
  source.keyframeCandidateEveryNthFrame = -2;
  source.mapSavePath = "map.bin";
  source.mapLoadPath = "old.bin";
  source.aprilTagPath = "tags.json";
  source.inputResolution = "800p";
  source.recordingFolder = "recording";
  source.imuToGnss = std::make_shared<Vector3d>(Vector3d{1.0, 2.0, 3.0});
  source.internalParameters["key"] = "value";
  const std::shared_ptr<Vector3d> offset = source.imuToGnss;

  // Pass 0 tests move construction and pass 1 tests move assignment on its own.
  for (int viaAssignment = 0; viaAssignment < 2; ++viaAssignment) {
    // A fresh copy on each pass, so the second pass moves from a full record again.
    Configuration from = source;
    Configuration to;
    if (viaAssignment) {
      to = std::move(from);
    } else {
      // The temporary is built by the move constructor and then move-assigned into to, so this
      // pass goes through both.
      to = Configuration(std::move(from));
    }
    EXPECT_EQ(to.mapSavePath, "map.bin");
    EXPECT_EQ(to.inputResolution, "800p");
    // Same pointer, so the move handed over the shared vector without making a new one.
    EXPECT_EQ(to.imuToGnss, offset);
    EXPECT_EQ(to.internalParameters.at("key"), "value");
    EXPECT_FALSE(to.useStereo);
    EXPECT_EQ(to.monoQueueSize, 3u);

    // The moved-from record may be read here because the move promises empty texts, no offset and
    // no parameters.
    EXPECT_TRUE(from.mapSavePath.empty());
    EXPECT_TRUE(from.mapLoadPath.empty());
    EXPECT_TRUE(from.aprilTagPath.empty());
    EXPECT_TRUE(from.inputResolution.empty());
    EXPECT_TRUE(from.recordingFolder.empty());
    EXPECT_EQ(from.imuToGnss, nullptr);
    EXPECT_TRUE(from.internalParameters.empty());
    EXPECT_FALSE(from.useStereo);
    EXPECT_TRUE(from.useSlam);
    EXPECT_EQ(from.monoQueueSize, 3u);
    EXPECT_EQ(from.keyframeCandidateEveryNthFrame, -2);
  }
}

TEST(Configuration, InternalFlagIsTrueOnlyForTrueTexts) {
  Configuration c;
  c.internalParameters = {{"a", "true"}, {"b", "True"}, {"c", "TRUE"}, {"d", "1"}, {"e", ""}};
  EXPECT_TRUE(internalFlag(c, "a"));
  EXPECT_TRUE(internalFlag(c, "b"));
  EXPECT_FALSE(internalFlag(c, "c"));
  EXPECT_FALSE(internalFlag(c, "d"));
  // The key is present but its value is empty, which still counts as false.
  EXPECT_FALSE(internalFlag(c, "e"));
  // An absent key is false; internalFlag takes the record as const and cannot add the key.
  EXPECT_FALSE(internalFlag(c, "missing"));
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
