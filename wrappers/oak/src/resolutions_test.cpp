/*
 * Checks the resolution lookups by exact name, their error and warning texts, and the text of the
 * generated key-frame script.
 */
#include "wrappers/oak/src/resolutions.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "wrappers/oak/src/keyframe_script.h"

namespace orvandel {
namespace daiPlugin {
namespace {

// Returns the runtime_error's message, or "" when the action throws nothing, so a missing error
// fails the comparison instead of passing unseen.
std::string errorOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const std::runtime_error &error) {
    return error.what();
  }
  return "";
}

TEST(Resolutions, MonoResolutionsByExactName) {
  const MonoResolution low = monoResolution("400p");
  EXPECT_EQ(low.width, 640);
  EXPECT_EQ(low.height, 400);
  EXPECT_EQ(low.sensorResolution, "MonoCameraProperties.SensorResolution.THE_400_P");
  const MonoResolution high = monoResolution("800p");
  EXPECT_EQ(high.width, 1280);
  EXPECT_EQ(high.height, 800);
  EXPECT_EQ(high.sensorResolution, "MonoCameraProperties.SensorResolution.THE_800_P");
  // Differs only in case from a valid name and is rejected.
  EXPECT_EQ(errorOf([] { monoResolution("400P"); }),
            "Orvandel SDK:  error: invalid or unsupported mono input resolution 400P");
}

TEST(Resolutions, ColourResolutionsAndThePreviewFollowingTheMonoHeight) {
  const ColorResolution full = colorResolution(400, "1080p");
  EXPECT_EQ(full.width, 1920);
  EXPECT_EQ(full.height, 1080);
  EXPECT_EQ(full.sensorResolution, "ColorCameraProperties.SensorResolution.THE_1080_P");
  EXPECT_EQ(full.previewWidth, 640);
  EXPECT_EQ(full.previewHeight, 360);
  const ColorResolution uhd = colorResolution(800, "4K");
  EXPECT_EQ(uhd.width, 3840);
  EXPECT_EQ(uhd.sensorResolution, "ColorCameraProperties.SensorResolution.THE_4_K");
  EXPECT_EQ(uhd.previewWidth, 1280);
  EXPECT_EQ(uhd.previewHeight, 720);
  EXPECT_EQ(colorResolution(400, "720p").width, 1280);

  // The name is checked before the height.
  EXPECT_EQ(errorOf([] { colorResolution(123, "2K"); }),
            "Orvandel SDK:  error: invalid or unsupported color input resolution 2K");
  // The warning naming the height goes to stderr, so it is captured apart from the thrown message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([] { colorResolution(720, "1080p"); }),
            "Orvandel SDK:  error: cannot find suitable color resolution");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Orvandel SDK: WARN: unsuitable mono height 720\n");
}

// With 6 the script forwards frames 0, 6, 12 and so on. For each other frame it sends an empty
// frame carrying that frame's sequence number and device time, using setTimestampDevice where the
// frame type has it and setTimestamp otherwise, so the candidate stream keeps pace with the
// images.
TEST(KeyframeScript, ForwardsEveryNthFrameAndKeepsTheOthersInStep) {
  const std::string script = keyframeScript(6);
  EXPECT_EQ(script,
            "counter = 0\n"
            "emptyFrame = ImgFrame(0)\n"
            "while True:\n"
            "    frame = node.io['in'].get()\n"
            "    if counter % 6 == 0: node.io['out'].send(frame)\n"
            "    else:\n"
            "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
            "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
            "        if callable(s): s(frame.getTimestampDevice())\n"
            "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
            "        node.io['out'].send(emptyFrame)\n"
            "    counter = counter + 1\n");
  // With 1, `counter % 1` is always 0, so every frame is forwarded.
  EXPECT_NE(keyframeScript(1).find("    if counter % 1 == 0: node.io['out'].send(frame)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace daiPlugin
}  // namespace orvandel
