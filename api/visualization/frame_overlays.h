#ifndef ORVANDEL_API_VISUALIZATION_FRAME_OVERLAYS_H_
#define ORVANDEL_API_VISUALIZATION_FRAME_OVERLAYS_H_

// The single overlays of the camera picture (see frame_rendering.h). Colours
// are in blue, green, red order; lines are 8-connected and points are
// rounded to the nearest pixel, ties to even.

#include <map>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>

#include "tracker/camera/frame_visualization.h"

namespace api {
namespace overlay {

// Checked element access: an index outside the list throws
// std::out_of_range "invalid vector subscript".
template <typename T>
const T &element(const std::vector<T> &list, long long index) {
  if (index < 0 || static_cast<unsigned long long>(index) >= list.size()) {
    throw std::out_of_range("invalid vector subscript");
  }
  return list[static_cast<std::size_t>(index)];
}

// The part of the picture that shows camera `camera`.
cv::Mat cellRegion(cv::Mat &image, const odometry::FrameVisualization &record, long long camera);

void overlapTint(cv::Mat &image, const odometry::FrameVisualization &record);
void maskTint(cv::Mat &image, const odometry::FrameVisualization &record);
void odometryTracks(cv::Mat &image, const std::map<int, odometry::TrackTrail> &trails, bool all);
// selector: 1 draws the predictions of view 0, 2 those of view 1.
void flow(cv::Mat &image, const odometry::FrameVisualization &record, int selector);
void flowStatus(cv::Mat &image, const odometry::FrameVisualization &record);
// With `firstCameraOnly`, only what lies in camera 0 (the picture is that
// camera's cell alone).
void features(cv::Mat &image, const odometry::FrameVisualization &record, bool firstCameraOnly);
void updateTrack(cv::Mat &image, const odometry::TrackDebugRecord &track, int view);
void epipolarCurves(cv::Mat &image, const odometry::FrameVisualization &record);
void vpsMatches(cv::Mat &image, const odometry::FrameVisualization &record);

}  // namespace overlay
}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_FRAME_OVERLAYS_H_
