#ifndef ORVANDEL_RECONSTRUCTION_MESH_FILES_H_
#define ORVANDEL_RECONSTRUCTION_MESH_FILES_H_

// Mesh files: Wavefront OBJ, its material library (MTL) and one PNG per
// texture image, named after the OBJ path P:
//   directory   P up to and including its last "/" (a backslash is no separator)
//   stem        the file name up to its last "."
//   MTL         directory + stem + ".mtl"
//   texture i   directory + stem + "_" + i + ".png"
// The writer itself is reconstruction::Mesh::saveObj. Each file is written to
// a temporary file beside it; the old files are replaced only when every file
// was written in full (the OBJ last), so a save that fails leaves an earlier
// mesh as it was. (A material file that cannot be written, when it only
// warns, is left out of that.)
//
// Errors: a directory that cannot be created and a PNG that cannot be
// written throw std::runtime_error ("Could not create directory: <dir>",
// "Failed to save image <path>."); an OBJ or MTL file that cannot be opened or
// written is reported by a warning naming the path (or thrown, when the caller
// asks for it); a texture of a type other
// than the four below is a fatal error ("unsupported image type").

#include <opencv2/core.hpp>
#include <string>
#include <utility>

namespace reconstruction {

// (directory, stem) of an OBJ path.
std::pair<std::string, std::string> splitObjPath(const std::string &path);

// Writes one texture image as PNG (replacing the file only once written in
// full), rows from the top:
//   8-bit gray   -> gray, 8 bits
//   16-bit gray  -> gray, 16 bits (big-endian samples)
//   8-bit BGR    -> RGB, 8 bits
//   8-bit BGRA   -> RGBA, 8 bits
void saveTexturePng(const cv::Mat &image, const std::string &path);

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_MESH_FILES_H_
