#ifndef ORVANDEL_REPLAY_INPUT_FILTERS_H_
#define ORVANDEL_REPLAY_INPUT_FILTERS_H_

// Filters on the stream of samples between the recording reader and the
// replay loop. Each wraps the previous head of the chain.

#include <cstdint>
#include <memory>
#include <string>

#include "replay/input_filter.h"

namespace replay {

using InputFilterPtr = std::shared_ptr<odometry::InputFilter>;

// Plays the recording `count` times on one time line (0 or less: without
// end): each round continues the times after the previous round's last sample
// and shifts feature ids past the previous rounds' ids. Triggers do not pass.
// `inner` must be the reader, whose restart rewinds data.jsonl.
InputFilterPtr createFilterRepeatInput(InputFilterPtr inner, int count);

// Warns about gaps and repeats in the frame numbering; changes nothing.
InputFilterPtr createFilterConsecutiveCheck(InputFilterPtr inner);

// Keeps the frames of every step-th frame line (by frame number); the other
// parts of a sample pass. Throws std::invalid_argument for a step below 1.
InputFilterPtr createFilterFrameSub(InputFilterPtr inner, int step);

// Keeps the first and then every step-th accelerometer sample, and likewise
// the gyroscope samples. Throws std::invalid_argument for a step below 1.
InputFilterPtr createFilterImuSub(InputFilterPtr inner, int step);

// Drops chosen sensors over chosen spans of time after the first frame. The
// text is groups separated by ':', each a sensor kind followed by pairs of
// start and end seconds (or "end"), comma-separated, for example
// "gyro,10,20,30,end:frames,5,6". Malformed groups and pairs are skipped with
// a warning; a time that is not a number throws std::invalid_argument.
InputFilterPtr createFilterPauseData(InputFilterPtr inner, const std::string &pauseText);

// Empties every sample until the first frame sample at least `seconds` after
// the first frame sample.
InputFilterPtr createFilterSkipUntil(InputFilterPtr inner, double seconds);

// Ends the stream at the frame sample after the first `limit` ones.
InputFilterPtr createFilterMaxFrames(InputFilterPtr inner, std::uint64_t limit);

// While on, GNSS fixes and external poses are dropped.
std::shared_ptr<odometry::InputFilterGnssPause> createInputFilterGnssPause(InputFilterPtr inner);

// While on, every image is darkened to 5 % (saturating, same pixel type), as
// if the cameras were covered.
std::shared_ptr<odometry::InputFilterSimulatedOcclusion> createInputFilterSimulatedOcclusion(
    InputFilterPtr inner);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_INPUT_FILTERS_H_
