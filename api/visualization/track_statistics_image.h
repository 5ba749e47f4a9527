#ifndef ORVANDEL_API_VISUALIZATION_TRACK_STATISTICS_IMAGE_H_
#define ORVANDEL_API_VISUALIZATION_TRACK_STATISTICS_IMAGE_H_

// Where in the image tracks start and end, as a single-channel float picture
// of four labelled bands (recent origins, recent losses, all-time origins,
// all-time losses), each normalised by its own largest count.

#include <opencv2/core.hpp>

#include "tracker/camera/track.h"

namespace api {

// The grid cells are enlarged to a fifth of their size in pixels. Bands whose
// counts are all 0 stay black. A grid without cells gives an empty picture.
void drawTrackStatistics(cv::Mat &target, const tracker::TrackStatisticsGrids &statistics);

}  // namespace api

#endif  // ORVANDEL_API_VISUALIZATION_TRACK_STATISTICS_IMAGE_H_
