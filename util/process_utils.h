#ifndef ORVANDEL_UTIL_PROCESS_UTILS_H_
#define ORVANDEL_UTIL_PROCESS_UTILS_H_

#include <string>

namespace util {

// True when the program `command` (looked up in PATH) runs with the single
// argument "-version" and exits with status 0. No shell is involved: the name
// is one program name, whatever characters it holds. Both output streams of
// the probe are discarded.
bool commandExists(const std::string &command);

// Names the calling thread; the name is cut to the 15 characters the system
// keeps.
void setThreadName(std::string name);

// Pins the calling thread to the comma-separated list of CPU cores. An empty
// list does nothing. A part that is not a number raises std::invalid_argument,
// one out of the int range or outside the cores the system can address
// std::out_of_range. When the system refuses the set (no listed core is
// available), a warning is printed and the thread keeps its affinity.
void setCpuAffinity(const std::string &cores);

}  // namespace util

#endif  // ORVANDEL_UTIL_PROCESS_UTILS_H_
