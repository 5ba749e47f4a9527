#ifndef ORVANDEL_API_VISUALIZATION_VISUALIZATION_SETTINGS_H_
#define ORVANDEL_API_VISUALIZATION_VISUALIZATION_SETTINGS_H_

// What the camera-picture visualisation draws, and how the trajectory view
// draws its lines. Read at every render, so a replaced record takes effect
// with the next picture.

namespace api {

struct VisualizationSettings {
  // 1 the plain picture; 2 the picture with the overlays chosen below; 3 and
  // 4 the tracker image's own debug pictures; 6 and 7 the stereo disparity and
  // depth with features and update tracks on top; other values the plain
  // picture.
  int mode = 2;
  bool showFeatures = false;       // tracker features, corners and line segments
  bool showUpdateTracks = false;   // visual-update track records
  bool showOverlap = false;        // camera-overlap areas tinted
  bool showDetectionMask = false;  // detection masks tinted
  bool showTracks = false;         // active odometry tracks
  bool showAllTracks = false;      // all odometry tracks (implies showTracks)
  bool showFlow = false;           // optical-flow motion and its predictions
  bool showFlowStatus = false;     // optical-flow motion coloured by track status
  bool showEpipolar = false;       // stereo epipolar search curves
  bool showVps = false;            // visual-positioning matches
  bool boldTrajectory = false;     // thicker lines in the trajectory view
};

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_VISUALIZATION_SETTINGS_H_
