#ifndef ORVANDEL_REPLAY_RECORDING_PATHS_H_
#define ORVANDEL_REPLAY_RECORDING_PATHS_H_

#include <string>

namespace replay {

// The file a path read from a recording names, when that path is relative and
// stays inside the recording folder: no absolute path, no ".." that climbs out,
// no symbolic link that leads out. Otherwise the empty string. A recording is
// outside input; a path in it must not make the replay read elsewhere.
std::string pathInsideFolder(const std::string &folder, const std::string &relativePath);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_RECORDING_PATHS_H_
