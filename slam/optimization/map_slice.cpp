/*
 * Lists the cameras, key frames and map points that one optimisation works on, with a set of
 * elements held constant and a gauge key frame. A Builder fills a slice from a map in steps: reset
 * first, then additions and filters, then build. assignFromMap takes a given slice or else the
 * whole map. copyToMap copies the sliced records and the constraints between them into a work map.
 * writeBack carries solved poses and points from one map into another, moving the points of moved
 * key frames along.
 */
#include "slam/optimization/map_slice.h"

#include <absl/hash/hash.h>

#include <algorithm>
#include <cmath>

#include "util/transform.h"

namespace slam {

// Kind k and id i hash as k·2^25 + i, wrapping modulo 2^32; for example, kind 1 with id 7 gives
// 33554439. Equal values only make hashes collide, since lookups still compare whole elements.
std::size_t MapSlice::ElementHash::operator()(const Element &element) const {
  const std::uint32_t value =
      (static_cast<std::uint32_t>(element.kind) << 25) + static_cast<std::uint32_t>(element.id);
  return absl::Hash<std::uint32_t>()(value);
}

void MapSlice::clear() {
  elements.clear();
  constantElements.clear();
  gaugeKeyFrame = -1;
  firstFlag = true;
  secondFlag = true;
}

// A non-empty given slice is copied whole, including its constants and gauge. Otherwise the whole
// map is listed in the order cameras, key frames, map points. Only the given constants are kept,
// and the gauge stays -1 from clear().
void MapSlice::assignFromMap(const Map &map, const MapSlice *given) {
  clear();
  if (given != nullptr && !given->elements.empty()) {
    *this = *given;
    return;
  }
  for (const Camera &camera : map.cameras()) elements.push_back({kCamera, camera.id});
  for (const KeyFrame &keyFrame : map.keyFrames()) elements.push_back({kKeyFrame, keyFrame.id});
  for (const MapPoint &mapPoint : map.mapPoints()) elements.push_back({kMapPoint, mapPoint.id});
  if (given != nullptr) constantElements = given->constantElements;
}

// --- Copy into a work map --------------------------------------------------

void MapSlice::copyToMap(const Map &source, Map &work) const {
  // The work map is emptied first, so it ends up holding only the sliced records.
  work.clear();
  for (const Element &element : elements) {
    switch (element.kind) {
      case kKeyFrame: {
        KeyFrame &keyFrame = work.addKeyFrame(element.id);
        keyFrame = source.keyFrame(element.id, true);
        // The copied link would point into the source map. It is relinked below, once every sliced
        // key frame exists in the work map.
        keyFrame.previous = nullptr;
        break;
      }
      case kMapPoint: {
        work.addMapPoint(element.id) = source.mapPoint(element.id, true);
        // Descriptors are copied only for points that have them.
        if (source.hasDescriptors(element.id)) source.copyDescriptorsTo(element.id, work);
        break;
      }
      case kCamera:
        work.addCamera(element.id) = source.camera(element.id);
        break;
      default:
        break;
    }
  }

  // This second pass needs all sliced records to be in place, so that findKeyFrame and hasMapPoint
  // can tell what is inside the slice.
  for (KeyFrame &keyFrame : work.keyFrames()) {
    const std::int32_t id = keyFrame.id;
    const KeyFrame &original = source.keyFrame(id, true);
    const bool constant = constantElements.contains(Element{kKeyFrame, id});

    if (original.previous != nullptr) {
      const std::int32_t previousId = original.previous->id;
      // The predecessor and its odometry constraint are kept only when the previous key frame is
      // itself sliced.
      keyFrame.previous = work.findKeyFrame(previousId, false);
      const VioConstraint *constraint = source.findVioConstraint(previousId, id);
      if (keyFrame.previous != nullptr && constraint != nullptr) {
        work.addVioConstraint(previousId, id) = *constraint;
      }
    }

    for (std::int32_t mapPoint : source.keyFrameMapPoints(id)) {
      // Observations of points outside the slice are dropped.
      if (!work.hasMapPoint(mapPoint, false)) continue;
      // Between two constant records there is nothing to solve.
      if (constant && constantElements.contains(Element{kMapPoint, mapPoint})) continue;
      work.addObservation(id, mapPoint) = source.observation(id, mapPoint);
    }

    // Landmarks enter only through non-constant key frames. Each landmark record is copied once,
    // on its first observation.
    if (!constant) {
      for (std::int32_t landmark : source.keyFrameLandmarks(id)) {
        if (!work.hasLandmark(landmark)) {
          work.addLandmark(landmark) = source.landmark(landmark);
        }
        work.addLandmarkObservation(id, landmark) = source.landmarkObservation(id, landmark);
      }
    }

    for (const LoopClosureLink &link : source.loopClosureLinks(id)) {
      // A link is kept only when its other key frame is sliced, and not when both of its key
      // frames are constant.
      if (work.findKeyFrame(link.to, false) == nullptr) continue;
      if (constant && constantElements.contains(Element{kKeyFrame, link.to})) continue;
      work.addLoopClosureLink(id, link.to) = link;
    }

    // Attachments are copied for every sliced key frame, constant ones included.
    for (const KeyFrameAttachment &attachment : source.attachments(id)) {
      *work.addAttachment(id) = attachment;
    }
  }
}

// --- Write back ------------------------------------------------------------

namespace {

// Moves the key frame's odometry pose by the change from `from` to `to`
// reduced to a turn about the vertical: a map correction fixes drift in
// heading and position, while the odometry's tilt is measured by gravity and
// stays its own.
void carryOdometryPose(const util::SE3 &from, const util::SE3 &to, KeyFrame &keyFrame) {
  const Eigen::Matrix3d turn =
      util::projectToYawRotation(to.rotationMatrix() * from.rotationMatrix().transpose());
  util::SE3 &odometry = keyFrame.odometryPose;
  odometry.position = turn * (odometry.position - from.position) + to.position;
  odometry.orientation = Eigen::Quaterniond(turn) * odometry.orientation;
  odometry.orientation.normalize();
}

// Rotation angle of a transform in degrees, from the trace of its matrix. The
// cosine is kept within [-1, 1] so that rounding of a (near) identity does not
// turn into NaN.
double rotationDegrees(const util::SE3 &transform) {
  const Eigen::Matrix3d r = transform.rotationMatrix();
  const double cosine = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
  // acos(-1) is π. A trace of 3 gives 0°, and a trace of -1 gives 180°.
  return std::acos(cosine) * 180.0 / std::acos(-1.0);
}

}  // namespace

void MapSlice::writeBack(WriteBackSettings &settings) const {
  Map &source = *settings.source;
  Map &destination = *settings.destination;
  // The first loop marks every sliced map point as written. The carry step below then never moves
  // a point whose position came from the solve. Constant points are marked too, but they keep
  // their destination positions.
  settings.writtenMapPoints.clear();
  settings.writtenMapPoints.reserve(elements.size());

  for (const Element &element : elements) {
    if (element.kind != kMapPoint) continue;
    settings.writtenMapPoints.insert(element.id);
    if (constantElements.contains(element)) continue;
    destination.mapPoint(element.id, true).position = source.mapPoint(element.id, true).position;
  }

  settings.movedMapPointCount = 0;
  settings.movedKeyFrameCount = 0;
  const double minTranslationSquared =
      static_cast<double>(settings.minTranslation) * settings.minTranslation;
  // With both thresholds at zero or below, every key frame carries its points, constant ones
  // included. A constant one only claims its points without moving them.
  const bool alwaysCarry = minTranslationSquared <= 0.0 && settings.minRotationDegrees <= 0.0f;

  for (const Element &element : elements) {
    if (element.kind != kKeyFrame) continue;
    const KeyFrame &solved = source.keyFrame(element.id, true);
    KeyFrame &target = destination.keyFrame(element.id, true);
    const bool constant = constantElements.contains(element);

    bool carries = alwaysCarry;
    // Example: minTranslation 0.01 gives 1e-4. A change of 5 mm and a turn below
    // minRotationDegrees does not carry. Constant key frames carry only in the always-carry case.
    if (!alwaysCarry && !constant) {
      const util::SE3 delta = target.mapPose.inverse() * solved.mapPose;
      carries = delta.position.squaredNorm() >= minTranslationSquared ||
                rotationDegrees(delta) >= settings.minRotationDegrees;
    }

    if (carries) {
      // Moves a point from where the key frame was to where it is now.
      const util::SE3 motion = solved.mapPose * target.mapPose.inverse();
      // Only non-constant key frames count as moved.
      if (!constant) ++settings.movedKeyFrameCount;
      for (std::int32_t mapPoint : destination.keyFrameMapPoints(element.id)) {
        // A failed insert means the point is already written, either because it was sliced or
        // claimed by an earlier key frame in slice order. Each point therefore moves at most once,
        // and the first claimant wins.
        if (!settings.writtenMapPoints.insert(mapPoint).second) continue;
        // A constant key frame claims its points without moving them.
        if (constant) continue;
        Eigen::Vector3d &position = destination.mapPoint(mapPoint, true).position;
        if (settings.moveMapPointsRigidly) {
          position = motion * position;
        } else {
          // A negative depth leaves the position unchanged.
          destination.observation(element.id, mapPoint)
              .pointFromDepth(solved.mapPose, source, position);
        }
        ++settings.movedMapPointCount;
      }
    }

    // Existing links take only the solved weight, clamped to [0, 1]. Links new to the destination
    // are copied whole, weight as solved.
    for (const LoopClosureLink &link : source.loopClosureLinks(element.id)) {
      if (destination.hasLoopClosureLink(element.id, link.to)) {
        destination.loopClosureLink(element.id, link.to).weight = std::clamp(link.weight, 0.0, 1.0);
      } else {
        destination.addLoopClosureLink(element.id, link.to) = link;
      }
    }

    // Must run before the next line overwrites target.mapPose, because the carry is measured from
    // the old pose.
    if (settings.carryOdometryPoses) carryOdometryPose(target.mapPose, solved.mapPose, target);
    target.mapPose = solved.mapPose;
  }
}

// --- Builder ---------------------------------------------------------------

std::unique_ptr<MapSlice::Builder> MapSlice::Builder::create() {
  std::unique_ptr<Builder> builder = std::make_unique<Builder>();
  builder->slice.clear();
  return builder;
}

// Must precede every other builder call, since they all read the map through map_. build() clears
// map_ again.
void MapSlice::Builder::reset(Map &map) {
  map_ = &map;
  slice.clear();
  mapPointIds.clear();
  keyFrameIds.clear();
}

void MapSlice::Builder::addCameras(bool constant) {
  for (const Camera &camera : map_->cameras()) {
    slice.elements.push_back({kCamera, camera.id});
    if (constant) slice.constantElements.insert({kCamera, camera.id});
  }
}

void MapSlice::Builder::addKeyFrames(bool withStaging) {
  const KeyFrame *staging = map_->stagingKeyFrame();
  // A staging key frame is appended after all the map's key frames, only when asked for and
  // present.
  for (const KeyFrame &keyFrame : map_->keyFrames()) addKeyFrame(keyFrame.id);
  if (withStaging && staging != nullptr) addKeyFrame(staging->id);
}

void MapSlice::Builder::addKeyFrame(std::int32_t id) {
  slice.elements.push_back({kKeyFrame, id});
  keyFrameIds.insert(id);
}

void MapSlice::Builder::addConstantKeyFrame(std::int32_t id) {
  addKeyFrame(id);
  slice.constantElements.insert({kKeyFrame, id});
}

void MapSlice::Builder::addKeyFrameIfAbsent(std::int32_t id) {
  // Avoids listing a key frame twice in the elements.
  if (!keyFrameIds.contains(id)) addKeyFrame(id);
}

void MapSlice::Builder::addMapPoint(std::int32_t id) {
  mapPointIds.insert(id);
  slice.elements.push_back({kMapPoint, id});
}

void MapSlice::Builder::addObservedMapPoints(std::int32_t keyFrameId) {
  for (std::int32_t id : map_->keyFrameMapPoints(keyFrameId)) {
    if (!mapPointIds.contains(id)) addMapPoint(id);
  }
}

bool MapSlice::Builder::passes(std::int32_t mapPoint, const MapPointFilter &filter) const {
  // A minObservers of 0 turns the count check off.
  if (filter.minObservers != 0 && map_->observerCount(mapPoint) < filter.minObservers) {
    return false;
  }
  if (filter.descriptorRequirement == 0) return true;
  const bool hasDescriptors = map_->hasDescriptors(mapPoint);
  // descriptorRequirement 0 accepts any point, 1 requires descriptors, and any other value
  // requires none.
  return filter.descriptorRequirement == 1 ? hasDescriptors : !hasDescriptors;
}

void MapSlice::Builder::takeMapPoint(std::int32_t mapPoint, bool constant) {
  mapPointIds.insert(mapPoint);
  slice.elements.push_back({kMapPoint, mapPoint});
  if (constant) slice.constantElements.insert({kMapPoint, mapPoint});
}

void MapSlice::Builder::addMapPoints(const MapPointFilter &filter) {
  for (const MapPoint &mapPoint : map_->mapPoints()) {
    if (passes(mapPoint.id, filter)) takeMapPoint(mapPoint.id, filter.asConstant);
  }
}

void MapSlice::Builder::addKeyFrameMapPoints(std::int32_t keyFrameId,
                                             const MapPointFilter &filter) {
  for (const MapPointObservation &observation : map_->keyFrameObservations(keyFrameId)) {
    const std::int32_t id = observation.mapPoint;
    if (!mapPointIds.contains(id) && passes(id, filter)) takeMapPoint(id, filter.asConstant);
  }
}

void MapSlice::Builder::setConstant(Element element, bool constant) {
  if (constant) {
    slice.constantElements.insert(element);
  } else {
    slice.constantElements.erase(element);
  }
}

void MapSlice::Builder::setKeyFrameConstant(std::int32_t id, bool constant) {
  setConstant({kKeyFrame, id}, constant);
}

void MapSlice::Builder::removeWeakMapPoints(std::uint32_t minObservers) {
  std::vector<Element> &elements = slice.elements;
  std::size_t kept = 0;
  // Moves all other elements to the front in their order. Map points end up behind them and may be
  // reordered among themselves.
  for (std::size_t j = 0; j < elements.size(); ++j) {
    if (elements[j].kind != kMapPoint) std::swap(elements[kept++], elements[j]);
  }
  // With no minimum, every map point is kept, in its new position in the list.
  if (minObservers == 0) return;
  // A point stays when it is constant or is seen by at least minObservers sliced key frames. For
  // example, with a minimum of 2, a point seen by key frames 3, 5 and 9, of which only 3 and 9 are
  // sliced, counts 2 and stays. Dropped points also leave mapPointIds.
  for (std::size_t j = kept; j < elements.size(); ++j) {
    const Element element = elements[j];
    bool keep = slice.constantElements.contains(element);
    if (!keep) {
      std::uint32_t observers = 0;
      for (std::int32_t keyFrame : map_->observers(element.id)) {
        if (keyFrameIds.contains(keyFrame)) ++observers;
      }
      keep = observers >= minObservers;
    }
    if (keep) {
      elements[kept++] = element;
    } else {
      mapPointIds.erase(element.id);
    }
  }
  elements.resize(kept);
}

void MapSlice::Builder::keepBestMapPoints(std::uint32_t count, const WeightFunction &weight) {
  // A count of 0, or one at or above the number of points, keeps every point.
  if (count == 0 || count >= mapPointIds.size()) return;
  weights.clear();
  for (std::int32_t id : mapPointIds) weights.emplace_back(id, weight(id, *this));
  // Greater weight first; between equal weights, greater id first.
  const auto better = [](const std::pair<std::int32_t, float> &a,
                         const std::pair<std::int32_t, float> &b) {
    return a.second > b.second || (a.second == b.second && a.first > b.first);
  };
  // Places the count best weights first, in no particular order among themselves. The id tie-break
  // makes the choice deterministic. For example, with weights {2: 0.9, 4: 0.5, 9: 0.5} and count
  // 2, points 2 and 9 are kept.
  std::nth_element(weights.begin(), weights.begin() + count, weights.end(), better);
  mapPointIds.clear();
  for (std::uint32_t i = 0; i < count; ++i) mapPointIds.insert(weights[i].first);
  std::vector<Element> &elements = slice.elements;
  // The elements keep their relative order, and only map points outside the kept set are removed.
  elements.erase(std::remove_if(elements.begin(), elements.end(),
                                [&](const Element &element) {
                                  return element.kind == kMapPoint &&
                                         !mapPointIds.contains(element.id);
                                }),
                 elements.end());
}

void MapSlice::Builder::build(MapSlice &out) {
  // The builder keeps its own copy of the slice. Since map_ is cleared here, reset must be called
  // before the builder is used again.
  out = slice;
  map_ = nullptr;
}

}  // namespace slam
