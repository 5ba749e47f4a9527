#ifndef ORVANDEL_ODOMETRY_VISUAL_UPDATE_OBSERVATION_INTAKE_H_
#define ORVANDEL_ODOMETRY_VISUAL_UPDATE_OBSERVATION_INTAKE_H_

// The tracker's features of one frame set become observations in the newest
// entry of the track window: pixels turn into normalised image coordinates
// through each camera's model, views get their place in the rolling-shutter
// readout and image-plane velocities from the two previous entries (with the
// readout correction), stereo features are triangulated with their
// covariance, and the window is pruned to the live tracks.

#include <cstdint>
#include <vector>

#include "odometry/visual_update/track_window.h"
#include "tracker/camera/track.h"

namespace tracker {
class Frame;
}

namespace odometry {

struct FrameVisualization;
struct Parameters;

// Fills window entry 0 (whose frame id and time the caller has set) from
// `features`. `frames` are the frame set's frames by camera index.
// - focalLength receives the mean focal length of frames[0]'s camera.
// - accepted is cleared, then lists the position of every stored feature.
// - A feature's depth is set from its stereo point when it was unknown; with
//   `limitStereoDepth`, a stereo feature beyond `stereoMaxDepth` becomes a
//   mono one (second camera -1, second status NONE, depth -1).
// - visualization (may be null) receives the window's track trails.
// A feature whose pixel a camera cannot normalise, or whose first stereo
// triangulation fails, is dropped. An empty frame list, a camera index
// outside it, or a window without entries throw std::out_of_range.
void addObservations(TrackWindow &window, std::vector<tracker::Feature> &features,
                     float &focalLength, std::vector<uint64_t> &accepted,
                     const std::vector<tracker::Frame *> &frames, const Parameters &parameters,
                     FrameVisualization *visualization);

}  // namespace odometry

#endif  // ORVANDEL_ODOMETRY_VISUAL_UPDATE_OBSERVATION_INTAKE_H_
