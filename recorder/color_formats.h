#ifndef ORVANDEL_RECORDER_COLOR_FORMATS_H_
#define ORVANDEL_RECORDER_COLOR_FORMATS_H_

#include <string>

#include "orvandel/types.h"

// The names under which recordings store colour formats.
namespace recorder {

// "none", "gray", "rgb", "rgba" (for both RGBA values), "gray16". Throws
// std::invalid_argument "BGR(A) color formats should not be used in JSONL" for
// BGR and BGRA and "Unsupported recorder color format %d" for any other value.
std::string colorFormatToString(orvandel::ColorFormat colorFormat);

// The reverse: "gray" GRAY, "rgb" and "rgba" RGB, "gray16" GRAY16, "none"
// NONE. Any other name throws std::invalid_argument
// "Unsupported recorder color format %s".
orvandel::ColorFormat colorFormatFromString(const std::string &name);

// The format a frame line names for a frame: a line never tells the channel
// order or the alpha channel, so RGBA, BGR and BGRA all become RGB.
orvandel::ColorFormat lineColorFormat(orvandel::ColorFormat colorFormat);

// colorFormatToString(lineColorFormat(colorFormat)).
std::string lineColorFormatName(orvandel::ColorFormat colorFormat);

}  // namespace recorder

#endif  // ORVANDEL_RECORDER_COLOR_FORMATS_H_
