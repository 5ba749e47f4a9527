// Visualisations of a running Vio fed rendered frames: the camera picture
// shows the frame with its tracks, the trajectory view draws the path, and
// the covariance picture reads the filter.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "orvandel/output.h"
#include "orvandel/vio.h"
#include "orvandel/visualization.h"
#include "testing/camera_rig.h"
#include "testing/scene_sequence.h"
#include "testing/synthetic_recording.h"

namespace api {
namespace {

cv::Mat asMat(const orvandel::Bitmap &bitmap) {
  const int type = bitmap.getColorFormat() == orvandel::ColorFormat::GRAY   ? CV_8UC1
                   : bitmap.getColorFormat() == orvandel::ColorFormat::RGBA ? CV_8UC4
                                                                            : CV_8UC3;
  return cv::Mat(bitmap.getHeight(), bitmap.getWidth(), type,
                 const_cast<std::uint8_t *>(bitmap.getData()));
}

// Distinct pixel values of a picture: a blank one has one.
int distinctValues(const cv::Mat &image) {
  std::vector<bool> seen(256, false);
  int count = 0;
  for (int r = 0; r < image.rows; ++r) {
    const std::uint8_t *row = image.ptr<std::uint8_t>(r);
    for (int i = 0; i < image.cols * image.channels(); ++i) {
      if (!seen[row[i]]) {
        seen[row[i]] = true;
        ++count;
      }
    }
  }
  return count;
}

TEST(VioVisualizationTest, PicturesOfARunningVio) {
  testing_support::SequenceOptions options =
      testing_support::eurocSequenceOptions("V1_01_easy", 10.0, 2.0, true);
  options.rig.width = 376;
  options.rig.height = 240;
  // The field of view of the full-size rig.
  options.rig.definition = testing_support::pinholeDefinition(376, 240, 78.8);
  const testing_support::SyntheticSequence sequence(options);
  std::unique_ptr<orvandel::Vio> vio =
      orvandel::Vio::builder()
          .setCalibrationJSON(testing_support::calibrationJsonOf(sequence))
          .setConfigurationYAML("useStereo: true\nframeRate: 20\nvioThread: false\n")
          .build();

  const std::vector<std::string> types = {"VIDEO", "POSE", "COVARIANCE_MAGNITUDES"};
  std::vector<std::shared_ptr<orvandel::Visualization>> visualizations;
  for (const std::string &type : types) visualizations.push_back(vio->createVisualization(type));
  std::vector<std::unique_ptr<orvandel::Bitmap>> pictures(types.size());
  std::mutex mutex;
  int outputs = 0;
  // Drawn on the output thread, the only one that touches the visualisations.
  vio->setOutputCallback([&](std::shared_ptr<const orvandel::VioOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    ++outputs;
    for (std::size_t k = 0; k < types.size(); ++k) {
      visualizations[k]->update(output);
      if (!visualizations[k]->ready()) continue;
      if (!pictures[k]) pictures[k] = visualizations[k]->createRenderTarget();
      visualizations[k]->render(*pictures[k]);
    }
  });

  int next = 0;
  for (const testing_support::ImuSample &s : sequence.imu()) {
    vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
    vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
    while (next < sequence.frameCount() && sequence.frameTime(next) <= s.time + 1e-9) {
      const testing_support::SyntheticFrameSet set = sequence.frameSet(next++);
      vio->addStereoFrames(set.time, set.frames[0].image.cols, set.frames[0].image.rows,
                           set.frames[0].image.data, set.frames[1].image.data,
                           orvandel::ColorFormat::GRAY, set.index);
    }
  }
  vio.reset();

  ASSERT_GT(outputs, 20);
  for (std::size_t k = 0; k < types.size(); ++k) {
    SCOPED_TRACE(types[k]);
    ASSERT_TRUE(pictures[k]);
    const cv::Mat picture = asMat(*pictures[k]);
    EXPECT_GT(picture.total(), 0u);
    EXPECT_GT(distinctValues(picture), 2);
  }
  // The camera picture holds both rendered images side by side.
  EXPECT_EQ(pictures[0]->getWidth(), 2 * 376);
  EXPECT_EQ(pictures[0]->getHeight(), 240);
}

}  // namespace
}  // namespace api
