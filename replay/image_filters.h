#ifndef ORVANDEL_REPLAY_IMAGE_FILTERS_H_
#define ORVANDEL_REPLAY_IMAGE_FILTERS_H_

// The filters of the replay chain that deal with camera images.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "replay/input_filters.h"
#include "replay/video_input.h"

namespace odometry {
struct TrackerParameters;
}

namespace replay {

struct CameraVideoInfo {
  int width = 0;  // size of the images the input delivers
  int height = 0;
  int sourceWidth = 0;  // size of the recorded images
  int sourceHeight = 0;
  double scale = 1.0;  // delivered size over recorded size
};

// The video inputs of a recording, by camera index.
struct VideoInputSetup {
  std::string folder;  // the recording folder, for messages
  int frameSubsampling = -1;
  std::map<int, CameraVideoInfo> info;
  std::map<int, std::unique_ptr<VideoInput>> inputs;
};

// Attaches to every frame sample the images of the listed cameras, read from
// their video inputs, and scales the recorded intrinsics to the delivered
// size; a frame line whose images cannot be read is dropped (its other parts
// pass). When the list is empty at the first frame sample, the recording has
// no videos: the list becomes the sample's cameras and the entries get sizes
// instead of images. `cameras` is the replay's own list and must outlive the
// filter. With `rotateSecondCamera`, camera 1's image is turned by 180 degrees.
// `discarded` (may be null) counts the frame lines dropped. A frame line
// without a size whose camera has no video throws std::runtime_error naming
// the files looked for.
InputFilterPtr createFilterReadImages(InputFilterPtr inner, std::vector<int> &cameras,
                                      std::unique_ptr<VideoInputSetup> setup, bool readImages,
                                      bool rotateSecondCamera,
                                      std::shared_ptr<std::atomic<int>> discarded = nullptr);

// Adjusts brightness and contrast of the images in place, which become grey:
// in stereo mode camera 1 takes camera 0's mean and deviation; otherwise
// camera 0 moves towards the previous delivered camera-0 image by the
// intensityMatchStrength factor.
InputFilterPtr createFilterMatchIntensities(InputFilterPtr inner, bool stereo,
                                            const odometry::TrackerParameters &parameters);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_IMAGE_FILTERS_H_
