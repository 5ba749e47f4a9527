#ifndef ORVANDEL_UTIL_FILE_UTILS_H_
#define ORVANDEL_UTIL_FILE_UTILS_H_

#include <cstddef>
#include <istream>
#include <memory>
#include <string>

// File and path helpers. Paths are narrow strings handed to the C runtime as
// they are; the separator produced and understood is '/'. None of them throws
// for a missing file or directory: the result reports it.
namespace util {

// True when the path names a regular file (symbolic links followed) that
// opens for reading; false for a missing or unreadable file, a directory, a
// named pipe or a device.
bool fileExists(const std::string &path);

enum class FileOpening { kOpened, kMissing, kNotRegular };

// The path opened for binary reading when it names a regular file (symbolic
// links followed), else null with the reason in `result` (kMissing also for
// a file that cannot be opened). Only a regular file is read: opening a
// named pipe would wait for a writer and a device may never end. The check is
// made on the opened file, so the path cannot be swapped between check and
// read.
std::unique_ptr<std::istream> openRegularFile(const std::string &path,
                                              FileOpening *result = nullptr);

bool isDirectory(const std::string &path);

// Creates the directory and any missing parents. True when the path is a
// directory at the end, false otherwise (for example when it is a file).
bool createDirectories(const std::string &path);

// The whole content of the file; the empty string when it cannot be read or
// is no regular file.
std::string readFile(const std::string &path);

// The path itself when it exists as a file; otherwise its file name looked up
// in up to `maxParentLevels` parent directories, nearest first, ending with the
// working directory when the path runs out of components. Empty when not found.
std::string findFile(const std::string &path, std::size_t maxParentLevels);

// stripTrailingSlash(directory) + "/" + name.
std::string joinPath(const std::string &directory, const std::string &name);

// Removes one trailing '/', if any.
std::string stripTrailingSlash(const std::string &path);

// Why a file could not be written at `path` later on, found without creating
// or changing anything: the path must not name a folder or anything but a
// regular file, and its folder must be one the process may write into (also
// for an existing file, which a save replaces by a new one). When
// `missingFoldersAreMade` (the writer makes missing folders), the nearest
// folder that exists counts instead. Empty when nothing is in the way.
std::string whyNotWritable(const std::string &path, bool missingFoldersAreMade);

}  // namespace util

#endif  // ORVANDEL_UTIL_FILE_UTILS_H_
