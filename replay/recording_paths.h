#ifndef ORVANDEL_REPLAY_RECORDING_PATHS_H_
#define ORVANDEL_REPLAY_RECORDING_PATHS_H_

#include <string>

namespace replay {

// The file a path read from a recording names, when that path is relative and
// stays inside the recording folder: no absolute path, no ".." that climbs out,
// no symbolic link that leads out. Otherwise the empty string. A recording is
// outside input; a path in it must not make the replay read elsewhere.
std::string pathInsideFolder(const std::string &folder, const std::string &relativePath);

// True when the path names a regular file (symbolic links followed).
bool isRegularFile(const std::string &path);

enum class FileRead { READ, MISSING, NOT_REGULAR };

// The whole content of a file that a recording names. Only a regular file is
// read: a named pipe or a device would block the replay or never end. The
// check is made on the opened file, so the path cannot be swapped between
// check and read.
FileRead readRecordingFile(const std::string &path, std::string &bytes);

}  // namespace replay

#endif  // ORVANDEL_REPLAY_RECORDING_PATHS_H_
