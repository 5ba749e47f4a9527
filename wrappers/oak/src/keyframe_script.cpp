#include "wrappers/oak/src/keyframe_script.h"

namespace orvandel {
namespace daiPlugin {

std::string keyframeScript(int n) {
  // Where the device's frame type has no setTimestampDevice, setTimestamp
  // carries the device time instead.
  return "counter = 0\n"
         "emptyFrame = ImgFrame(0)\n"
         "while True:\n"
         "    frame = node.io['in'].get()\n"
         "    if counter % " +
         std::to_string(n) +
         " == 0: node.io['out'].send(frame)\n"
         "    else:\n"
         "        emptyFrame.setSequenceNum(frame.getSequenceNum())\n"
         "        s = getattr(emptyFrame, 'setTimestampDevice', None)\n"
         "        if callable(s): s(frame.getTimestampDevice())\n"
         "        else: emptyFrame.setTimestamp(frame.getTimestampDevice())\n"
         "        node.io['out'].send(emptyFrame)\n"
         "    counter = counter + 1\n";
}

}  // namespace daiPlugin
}  // namespace orvandel
