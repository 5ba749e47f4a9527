#ifndef ORVANDEL_WRAPPERS_OAK_SRC_KEYFRAME_SCRIPT_H_
#define ORVANDEL_WRAPPERS_OAK_SRC_KEYFRAME_SCRIPT_H_

#include <string>

namespace orvandel {
namespace daiPlugin {

// The program of the device's Script nodes that thin an image stream to
// key-frame candidates: the first frame and then every n-th frame pass whole;
// every other frame is replaced by one reused empty frame with the same
// sequence number and device timestamp, so the thinned stream stays in step
// with the other image streams for the frame-group synchroniser.
std::string keyframeScript(int n);

}  // namespace daiPlugin
}  // namespace orvandel

#endif  // ORVANDEL_WRAPPERS_OAK_SRC_KEYFRAME_SCRIPT_H_
