/*
 * Checks the publisher, then the channel, then the image, so wants is asked even for an empty
 * image and publishImage never receives one.
 */
#include "slam/map/debug_publisher.h"

namespace slam {

bool publishDebugImage(DebugPublisher *publisher, int channel, const cv::Mat &image) {
  if (publisher == nullptr || !publisher->wants(channel) || image.empty()) return false;
  publisher->publishImage(channel, image);
  return true;
}

}  // namespace slam
