/*
 * Renders one output's camera picture by copying the record's composite image into the target and
 * then, by mode, drawing nothing more, the overlays the settings select, or the tracker image's
 * own picture with camera 0's features and update tracks. Every drawing goes through headers that
 * share the target's pixels, and with stereo, `left` is camera 0's cell.
 */
#include "api/visualization/frame_rendering.h"

#include <mutex>

#include "api/visualization/frame_overlays.h"
#include "parameters/parameters.h"
#include "tracker/camera/frame_visualization.h"
#include "tracker/image/image.h"
#include "util/logging.h"

namespace api {
namespace {

void warnDetectorPictureOnce() {
  // std::call_once prints the warning at most once per process, even across threads.
  static std::once_flag warned;
  std::call_once(warned, [] {
    util::warn("The feature detector has no picture of its own; the camera picture is shown.\n");
  });
}

// The tracker image's own debug picture, when the record carries the image.

void trackerPicture(const odometry::FrameVisualization &record, cv::Mat &region, int kind) {
  // Without a tracker image, the region stays as copied.
  if (record.trackerImage) record.trackerImage->visualize(region, kind);
}

void drawSelectedOverlays(const odometry::FrameVisualization &record, cv::Mat &full, cv::Mat &left,
                          const odometry::Parameters &parameters,
                          const VisualizationSettings &settings) {
  // The tints go first, so the lines and circles drawn later stay unchanged on top.
  if (settings.showOverlap && record.overlaps) overlay::overlapTint(full, record);
  if (settings.showDetectionMask) overlay::maskTint(full, record);
  if (settings.showTracks || settings.showAllTracks) {
    overlay::odometryTracks(left, record.trackTrails, settings.showAllTracks);
  }
  if (settings.showFlow) overlay::flow(full, record, parameters.tracker.flowVisualization);
  if (settings.showFlowStatus) overlay::flowStatus(full, record);
  if (settings.showFeatures) overlay::features(full, record, false);
  if (settings.showUpdateTracks) {
    for (const odometry::TrackDebugRecord &track : record.trackDebugRecords) {
      cv::Mat first = overlay::cellRegion(full, record, track.primaryCamera);
      overlay::updateTrack(first, track, 0);
      // A negative partner camera means the track is drawn in its primary cell only.
      if (track.partnerCamera < 0) continue;
      cv::Mat second = overlay::cellRegion(full, record, track.partnerCamera);
      overlay::updateTrack(second, track, 1);
    }
  }
  if (settings.showEpipolar) overlay::epipolarCurves(full, record);
  if (settings.showVps) overlay::vpsMatches(full, record);
}

}  // namespace

void renderFrameVisualization(const odometry::FrameVisualization &record, cv::Mat &target,
                              const odometry::Parameters &parameters,
                              const VisualizationSettings &settings) {
  record.image.copyTo(target);
  const int mode = settings.mode;
  if (mode == 1) return;
  // `full` and `left` share the target's pixels, so all drawing lands in the target.
  cv::Mat full = target;
  cv::Mat left = full;
  // The discarded lookup of the second cell makes a stereo record without one throw before
  // anything is drawn.
  if (parameters.tracker.useStereo) {
    // The odometry tracks and the tracker's pictures belong to the first camera.
    overlay::element(record.cells, 1);
    left = full(overlay::element(record.cells, 0));
  }
  switch (mode) {
    case 2:
      drawSelectedOverlays(record, full, left, parameters, settings);
      break;
    case 3:
      trackerPicture(record, left, 0);
      break;
    case 4:
      // No detector draws its own state, and asking one ends the process:
      // a display setting must not do that, so the picture stays plain.
      if (record.trackerImage) warnDetectorPictureOnce();
      break;
    case 6:
    case 7:
      trackerPicture(record, left, mode == 6 ? 2 : 3);
      // Camera 0's features and each update track's view 0 go into `left`, on top of the tracker
      // picture.
      overlay::features(left, record, true);
      for (const odometry::TrackDebugRecord &track : record.trackDebugRecords) {
        overlay::updateTrack(left, track, 0);
      }
      break;
    // Mode 5 and any unlisted value keep the plain copy.
    default:
      break;
  }
}

}  // namespace api
