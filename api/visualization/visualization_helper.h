#ifndef ORVANDEL_API_VISUALIZATION_VISUALIZATION_HELPER_H_
#define ORVANDEL_API_VISUALIZATION_VISUALIZATION_HELPER_H_

// Draws what the engine sees. Each frame input of a Vio with a "VIDEO"
// visualisation asks the helper for a fresh frame-visualisation record
// holding a composite BGR picture of its cameras and the cell each camera
// occupies in it; the record travels with the frame set through the
// odometry, which adds its debug data, and comes back attached to the
// output, where the helper renders it with the overlays the settings choose.
// The helper also draws the trajectory of the "POSE" visualisation.
//
// The Vio owns one helper, made on first use. The `visualize...` operations
// run on the frame input's thread, one at a time; `render`,
// `createRenderTarget` and `drawTrajectory` on the thread that drives the
// visualisation. The helper takes no lock: `createRenderTarget` must not run
// while a frame input is inside the helper.

#include <memory>
#include <opencv2/core.hpp>

#include "orvandel/output.h"

namespace odometry {
struct FrameVisualization;
struct Parameters;
}  // namespace odometry
namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
}
namespace api {
class PoseHistoryHandler;
struct VisualizationSettings;
}  // namespace api

namespace api_visualization_helpers {

class FrameVisualizationVisualizer {
 public:
  virtual ~FrameVisualizationVisualizer() = default;
  // A bitmap of the newest composite picture's size and type. Before the
  // first picture throws std::runtime_error "The VIDEO visualization render
  // target must not be created before first output from VIO API.".
  virtual std::unique_ptr<util::Bitmap> createRenderTarget() = 0;
  // The record's picture with its overlays (see frame_rendering.h).
  virtual void render(const odometry::FrameVisualization &record, util::Bitmap &target) = 0;
};

class VisualizationHelper : public FrameVisualizationVisualizer {
 public:
  // width x height is the size of one camera's cell in the single-camera,
  // stereo and depth layouts. The parameters and settings are read at every
  // call and must outlive the helper.
  static std::unique_ptr<VisualizationHelper> create(int width, int height,
                                                     const odometry::Parameters &parameters,
                                                     const api::VisualizationSettings &settings);

  // A mono frame: the record's picture is a copy of the image.
  virtual std::unique_ptr<odometry::FrameVisualization> visualizeFrame(
      std::shared_ptr<util::Bitmap> image) = 0;
  // A stereo pair side by side or stacked, as the odometry parameter
  // `visualizationRotation` (quarter turns) arranges them. The two images
  // must have equal heights (side by side) or widths (stacked) and types.
  virtual std::unique_ptr<odometry::FrameVisualization> visualizeStereoFrames(
      std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) = 0;
  // A grid of one to nine cameras (the tracking frames when the set defines
  // them): columns x rows 1x1, 2x1, 2x2, 2x2, 3x2, 3x2, 3x3, 3x3, 3x3, cells of
  // the largest camera's size. A camera of another size than the cell stays
  // black. No frame or more than nine throws std::out_of_range.
  virtual std::unique_ptr<odometry::FrameVisualization> visualizeFrameSet(
      const tracker::FrameSet &frameSet) = 0;
  // Colour and depth side by side (needs `useStereo`); `aligned` for a depth
  // image registered to the colour camera.
  virtual std::unique_ptr<odometry::FrameVisualization> visualizeRgbdFrame(const cv::Mat &image,
                                                                           const cv::Mat &depth,
                                                                           double depthScale,
                                                                           bool aligned) = 0;
  // Features with a depth image; with `useStereo` the depth beside a black
  // cell, and with `useSlam` also the two images (either may be null) below.
  virtual std::unique_ptr<odometry::FrameVisualization> visualizeDepthFrame(
      const cv::Mat &depth, double depthScale, bool aligned, const util::Bitmap *first,
      const util::Bitmap *second) = 0;
  // The trajectory view (see trajectory_view.h) with the settings'
  // `boldTrajectory`. `output` may be null.
  virtual void drawTrajectory(cv::Mat &target, const orvandel::VioOutput *output,
                              api::PoseHistoryHandler &history) = 0;
};

}  // namespace api_visualization_helpers

#endif  // ORVANDEL_API_VISUALIZATION_VISUALIZATION_HELPER_H_
