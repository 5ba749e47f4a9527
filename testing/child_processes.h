#ifndef ORVANDEL_TESTING_CHILD_PROCESSES_H_
#define ORVANDEL_TESTING_CHILD_PROCESSES_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// The children of this process, read from /proc, whose program name (the
// first argument, without its folder) is `program` and whose arguments
// include `argument` (any argument when empty): the ffmpeg decoder of a video
// is childProcesses("ffmpeg", "file:" + path).
std::vector<pid_t> childProcesses(const std::string &program, const std::string &argument = "");

// Waits up to `seconds` for exactly one such child and returns it; -1 when
// there was none or more than one.
pid_t waitForChildProcess(const std::string &program, const std::string &argument,
                          double seconds = 30.0);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_CHILD_PROCESSES_H_
