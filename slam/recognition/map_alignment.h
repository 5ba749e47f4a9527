#ifndef ORVANDEL_SLAM_RECOGNITION_MAP_ALIGNMENT_H_
#define ORVANDEL_SLAM_RECOGNITION_MAP_ALIGNMENT_H_

// Keeps a young map upright and turned like the odometry: the map is rotated
// about its first key frame's position so that a key frame's map orientation
// agrees with its odometry orientation (or, over all key frames, so that the
// odometry's down direction is the map's).

#include "slam/map/map.h"
#include "util/transform.h"

namespace slam {

// Rotates the committed map about the position of the key frame with the
// smallest id. With `newest`, by the rotation that turns the newest key
// frame's map orientation into its odometry orientation; without, by the
// smallest rotation that turns the mean of the key frames' odometry down
// directions, seen in the map, onto the map's down (0, 0, -1). A rotation of
// less than `minAngleDegrees` is not applied. True when the map was moved;
// false for a map without key frames. When the map was moved and `applied`
// is given, it receives the rigid change that was applied (as
// `transformMap` takes it), so that copies of map poses and points made
// before can follow.
bool alignMapToOdometry(Map &map, bool newest, double minAngleDegrees,
                        util::Transform *applied = nullptr);

// Applies `transform` to every committed key frame's map pose and every
// committed map point. The staging key frame, staged map points, odometry
// poses, landmarks, odometry constraints and loop-closure links stay.
void transformMap(Map &map, const util::Transform &transform);

}  // namespace slam

#endif  // ORVANDEL_SLAM_RECOGNITION_MAP_ALIGNMENT_H_
