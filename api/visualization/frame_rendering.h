#ifndef ORVANDEL_API_VISUALIZATION_FRAME_RENDERING_H_
#define ORVANDEL_API_VISUALIZATION_FRAME_RENDERING_H_

// The camera picture of one output with the engine's debug drawings on top:
// the frame-visualisation record's composite image, and, chosen by the
// settings, the tracks, the optical flow with its predictions, the features,
// the visual-update tracks, the stereo epipolar curves, the masks, the camera
// overlaps and the visual-positioning matches, each in the cell of its camera.

#include <opencv2/core.hpp>

#include "api/visualization/visualization_settings.h"

namespace odometry {
struct FrameVisualization;
struct Parameters;
}  // namespace odometry

namespace api {

// Copies the record's image into the target (which takes the image's size and
// type when they differ) and draws the overlays of the settings' mode. Reads
// the parameters' `useStereo` (the odometry tracks then go into camera 0's
// cell) and `flowVisualization` (which view's flow predictions are drawn).
// A cell, camera or list entry that the record refers to but does not have
// throws std::out_of_range "invalid vector subscript"; a region outside the
// picture is refused by OpenCV (cv::Exception). Keeps no state.
void renderFrameVisualization(const odometry::FrameVisualization &record, cv::Mat &target,
                              const odometry::Parameters &parameters,
                              const VisualizationSettings &settings);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_FRAME_RENDERING_H_
