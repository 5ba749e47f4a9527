#ifndef ORVANDEL_SLAM_MAP_MAP_TEST_HELPERS_H_
#define ORVANDEL_SLAM_MAP_MAP_TEST_HELPERS_H_

// For tests: small maps built the way the mapping step builds them (begin a
// key frame, add its map points and observations, commit), and a canonical
// text description of a map's tables, so that a test compares one line per
// table instead of poking at each entry.

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "slam/map/map.h"

namespace slam {
namespace testing_support {

// One key frame of a test map: the map points it observes (created when new)
// and whether it follows the previous key frame with an odometry constraint.
struct TestKeyFrame {
  int id = 0;
  std::vector<int> mapPoints;
  bool linked = true;
};

// Adds one normalised camera with the identity pose.
inline Camera &addNormalizedCamera(Map &map, int id = 0) {
  Camera &camera = map.addCamera(id);
  camera.model = Camera::Model::create(0, nullptr, 0);
  return camera;
}

// Begins the key frame (chained to the newest committed one when `linked`),
// adds its observations with one key point each and a depth of 2 m, making
// each map point that does not exist yet as a staged point in front of the
// camera. The key frame is left staged.
inline KeyFrame &stageKeyFrame(Map &map, const TestKeyFrame &spec) {
  const KeyFrame *newest = map.keyFrameCount() == 0 ? nullptr : &*map.keyFramesReversed().begin();
  KeyFrame &keyFrame = *map.beginKeyFrame(spec.id);
  keyFrame.time = spec.id;
  keyFrame.frameNumber = spec.id * 10;
  keyFrame.mapPose.position = Eigen::Vector3d(spec.id, 0.0, 0.0);
  keyFrame.odometryPose = keyFrame.mapPose;
  if (spec.linked && newest != nullptr) {
    map.setPreviousKeyFrame(spec.id, newest->id);
    map.addVioConstraint(newest->id, spec.id) =
        VioConstraint(newest->odometryPose.inverse() * keyFrame.odometryPose, Uncertainty{});
  }
  for (int id : spec.mapPoints) {
    if (!map.hasMapPoint(id, true)) {
      MapPoint &point = map.addNewMapPoint(id);
      point.position = keyFrame.mapPose.position + Eigen::Vector3d(0.0, 0.0, 2.0);
    }
    MapPointObservation &observation = map.addObservation(spec.id, id);
    observation.depth = 2.0f;
    observation.keyPoints.push_back(CameraKeyPoint{0, 0.0f, 0.0f});
  }
  return keyFrame;
}

inline void addKeyFrames(Map &map, const std::vector<TestKeyFrame> &keyFrames) {
  for (const TestKeyFrame &spec : keyFrames) {
    stageKeyFrame(map, spec);
    map.commitKeyFrame();
  }
}

template <class Range>
std::string joinIds(const Range &ids) {
  std::ostringstream out;
  bool first = true;
  for (int id : ids) {
    out << (first ? "" : ",") << id;
    first = false;
  }
  return out.str();
}

// One line per table, ids in ascending order:
//   kf 1(-) 2(1)      committed key frames with their previous (- = none)
//   staging 5(4)      the staging key frame, or "staging -"
//   mp 10:1 11:1,2    map points among `candidates` with their observers; a
//                     staged point is marked with s (16s:5)
//   vio 1-2           odometry constraints among the candidate key frames
//   lm 100:1,2        landmarks with their observers
//   lmobs 1-100       landmark observation records among the candidates
//   links 3-1         loop-closure links
inline std::string describe(const Map &map, const std::vector<int> &mapPointCandidates,
                            const std::vector<int> &landmarkCandidates = {}) {
  std::ostringstream out;
  std::vector<int> keyFrameIds;
  out << "kf";
  for (const KeyFrame &keyFrame : map.keyFrames()) {
    keyFrameIds.push_back(keyFrame.id);
    out << " " << keyFrame.id << "(";
    if (keyFrame.previous) {
      out << keyFrame.previous->id;
    } else {
      out << "-";
    }
    out << ")";
  }
  out << "\nstaging";
  if (const KeyFrame *staging = map.stagingKeyFrame()) {
    keyFrameIds.push_back(staging->id);
    out << " " << staging->id << "(";
    if (staging->previous) {
      out << staging->previous->id;
    } else {
      out << "-";
    }
    out << ")";
  } else {
    out << " -";
  }
  out << "\nmp";
  for (int id : mapPointCandidates) {
    if (!map.hasMapPoint(id, true)) continue;
    out << " " << id << (map.hasMapPoint(id, false) ? "" : "s") << ":"
        << joinIds(map.sortedObservers(id));
  }
  out << "\nvio";
  for (int from : keyFrameIds) {
    for (int to : keyFrameIds) {
      if (map.hasVioConstraint(from, to)) out << " " << from << "-" << to;
    }
  }
  out << "\nlm";
  for (const Landmark &landmark : map.landmarks()) {
    std::vector<int> observers;
    for (int keyFrame : keyFrameIds) {
      const std::vector<int> &list = map.keyFrameLandmarks(keyFrame);
      if (std::find(list.begin(), list.end(), landmark.id) != list.end()) {
        observers.push_back(keyFrame);
      }
    }
    out << " " << landmark.id << ":" << joinIds(observers);
  }
  out << "\nlmobs";
  for (int keyFrame = 0; keyFrame <= 20; ++keyFrame) {
    for (int landmark : landmarkCandidates) {
      if (map.hasLandmarkObservation(keyFrame, landmark)) out << " " << keyFrame << "-" << landmark;
    }
  }
  out << "\nlinks";
  for (int from : keyFrameIds) {
    for (const LoopClosureLink &link : map.loopClosureLinks(from)) {
      out << " " << from << "-" << link.to;
    }
  }
  return out.str();
}

}  // namespace testing_support
}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_MAP_TEST_HELPERS_H_
