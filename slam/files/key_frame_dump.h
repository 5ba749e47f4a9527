#ifndef ORVANDEL_SLAM_FILES_KEY_FRAME_DUMP_H_
#define ORVANDEL_SLAM_FILES_KEY_FRAME_DUMP_H_

// The key-frame dump: one compact JSON object per line and key frame, in id
// order, with the key frame's time, id and pose in the output coordinate
// frame, and its loop-closure links when it has any:
//   {"id":3,"loopClosureIds":[1],"loopClosureLinkColors":["#00ff00"],
//    "orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},
//    "position":{"x":1.0,"y":2.0,"z":3.0},"time":0.5}

#include <Eigen/Core>
#include <string>

namespace slam {

class Map;

// Writes the dump to `path`. `imuToOutput` is the 4x4 IMU-to-output matrix
// of the parameters, `imuToCamera` the matrix mapping IMU coordinates to the
// primary camera's; the pose written is mapPose * imuToCamera *
// inverse(imuToOutput). The file is replaced only once written in full (see
// util/atomic_file_write.h). A file that cannot be opened or written throws
// std::runtime_error naming it ("failed to open <path> for writing: <reason>",
// "failed to write key frames to <path>: <reason>").
void writeKeyFramesJson(const Map &map, const Eigen::Matrix4d &imuToOutput,
                        const Eigen::Matrix4d &imuToCamera, const std::string &path);

// The colour of a link of weight w in [0, 1], from red (0) to green (1):
// "#rrgg00" with rr = trunc((1 - w) 255) and gg = trunc(w 255).
std::string linkColor(double weight);

}  // namespace slam

#endif  // ORVANDEL_SLAM_FILES_KEY_FRAME_DUMP_H_
