#include "slam/registration/multiway_registration.h"

#include <algorithm>
#include <map>
#include <memory>

#include "parameters/parameters.h"
#include "slam/map/map_search.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/map_slice.h"
#include "slam/registration/icp.h"
#include "util/logging.h"
#include "util/point_cloud.h"

namespace slam {

std::vector<std::size_t> multiwayGroupSizes(std::size_t keyFrameCount, std::uint32_t groupSize) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < keyFrameCount; ++i) {
    if (sizes.empty() || (sizes.back() >= groupSize && keyFrameCount >= i + groupSize)) {
      sizes.push_back(1);
    } else {
      ++sizes.back();
    }
  }
  return sizes;
}

namespace {

// Consecutive key frames and their clouds merged in the frame of the first.
struct MultiwayGroup {
  std::vector<KeyFrame *> keyFrames;  // in id order
  std::shared_ptr<util::PointCloud> cloud;
};

class MultiwayRegistrationImpl : public MultiwayRegistration {
 public:
  explicit MultiwayRegistrationImpl(const odometry::Parameters &parameters)
      : parameters(parameters.slam),
        optimizer(MapOptimizer::create(parameters, 0)),
        mapSearch(MapSearch::create()),
        icp(ICP::create(parameters, *mapSearch)),
        workMap(Map::create()),
        builder(MapSlice::Builder::create()) {
    writeBackSettings.minTranslation = 0.0f;
    writeBackSettings.minRotationDegrees = 0.0f;
    writeBackSettings.moveMapPointsRigidly = true;
  }

  bool run(Map &map) override {
    groupKeyFrames(map);
    if (groups.size() < 2) return false;
    findEdges(map);
    if (edges.empty()) return false;
    buildProblem(map);
    if (optimizer->optimize(*workMap, &slice) == 2) return false;
    writeBackSettings.source = workMap.get();
    writeBackSettings.destination = &map;
    slice.writeBack(writeBackSettings);
    return true;
  }

 private:
  // A group's merged cloud that comes out exactly as in the run before is
  // that run's cloud object again, so that the ICP's converted copy of it
  // (cached under the group's first key-frame id for that object only) is
  // reused; a group whose key frames, constraints or clouds changed gets a
  // new object and is converted anew.
  void groupKeyFrames(Map &map) {
    groups.clear();
    std::map<std::int32_t, std::shared_ptr<util::PointCloud>> made;
    const std::vector<std::size_t> sizes =
        multiwayGroupSizes(map.keyFrameCount(), parameters.multiwaySegmentKeyFrames);
    auto keyFrame = map.keyFrames().begin();
    for (std::size_t size : sizes) {
      MultiwayGroup &group = groups.emplace_back();
      for (std::size_t i = 0; i < size; ++i, ++keyFrame) group.keyFrames.push_back(&*keyFrame);
      buildMergedCloud(group, map);
      const std::int32_t first = group.keyFrames.front()->id;
      const auto before = mergedClouds.find(first);
      if (before != mergedClouds.end() && sameCloud(*before->second, *group.cloud)) {
        group.cloud = before->second;
      }
      made[first] = group.cloud;
    }
    mergedClouds = std::move(made);
  }

  static bool sameCloud(const util::PointCloud &a, const util::PointCloud &b) {
    return a.points == b.points && a.normals == b.normals;
  }

  // Chains the group's key frames through their odometry constraints. A key
  // frame that does not follow the one before it in the group with a
  // constraint (a new chain started there, or the odometry trail had no
  // pose for it) cannot be placed in the first key frame's frame: its cloud
  // and those of the rest of the group are left out.
  static void buildMergedCloud(MultiwayGroup &group, const Map &map) {
    auto merged = std::make_shared<util::PointCloud>();
    util::SE3 toFirst;  // key frame k's frame into the first key frame's
    for (std::size_t i = 0; i < group.keyFrames.size(); ++i) {
      const KeyFrame &k = *group.keyFrames[i];
      if (i > 0) {
        const VioConstraint *constraint = k.previous == group.keyFrames[i - 1]
                                              ? map.findVioConstraint(k.previous->id, k.id)
                                              : nullptr;
        if (constraint == nullptr) break;
        const util::SE3 step = constraint->relativePose().inverse();
        // The step in single precision, as the constraint's data is used
        // elsewhere for clouds.
        toFirst = toFirst * util::SE3(step.position.cast<float>().cast<double>(),
                                      step.orientation.cast<float>().cast<double>());
      }
      if (!k.pointCloud) continue;
      const Eigen::Matrix3f rotation = toFirst.rotationMatrix().cast<float>();
      for (const Eigen::Vector3f &p : k.pointCloud->points) {
        merged->points.push_back((toFirst * p).cast<float>());
      }
      for (const Eigen::Vector3f &n : k.pointCloud->normals)
        merged->normals.push_back(rotation * n);
    }
    merged->centroid = util::centroidOf(merged->points);
    group.cloud = std::move(merged);
  }

  void findEdges(const Map &map) {
    edges.clear();
    for (std::size_t a = 0; a < groups.size(); ++a) {
      for (std::size_t b = a + 2; b < groups.size(); ++b) {
        LoopClosureLink edge;
        if (!registerGroups(map, groups[b], groups[a], edge)) continue;
        edge.from = groups[b].keyFrames.front()->id;
        edge.to = groups[a].keyFrames.front()->id;
        edge.weight = 1.0;
        edges.push_back(edge);
      }
    }
  }

  bool registerGroups(const Map &map, const MultiwayGroup &b, const MultiwayGroup &a,
                      LoopClosureLink &edge) {
    if (a.cloud->points.empty() || b.cloud->points.empty()) return false;
    const KeyFrame &firstA = *a.keyFrames.front();
    const KeyFrame &firstB = *b.keyFrames.front();
    const Eigen::Vector3d centroidA = firstA.mapPose * a.cloud->centroid;
    const Eigen::Vector3d centroidB = firstB.mapPose * b.cloud->centroid;
    const double maxDistance = parameters.multiwayMaxDistance;
    if ((centroidA - centroidB).squaredNorm() > maxDistance * maxDistance) return false;

    KeyFrame recordA, recordB;
    recordA.id = firstA.id;
    recordA.mapPose = firstA.mapPose;
    recordA.pointCloud = a.cloud;
    recordB.id = firstB.id;
    recordB.mapPose = firstB.mapPose;
    recordB.pointCloud = b.cloud;

    const VioConstraint *prior = incomingConstraint(map, firstB);
    if (prior == nullptr) prior = incomingConstraint(map, firstA);
    if (prior == nullptr) {
      // Without an odometry constraint there is no uncertainty to give the
      // link: the pair is skipped.
      util::warn("no multiway uncertainty available\n");
      return false;
    }
    const ICP::Result result =
        icp->compute(recordA, recordB, prior->uncertainty(), parameters.multiwayMinOverlap,
                     parameters.multiwayMinEigenRatio, false);
    if (!result.success) return false;
    edge.relativePose = result.transform;
    edge.uncertainty = result.prior;
    for (float &u : edge.uncertainty) u *= parameters.vioUncertaintyScale;
    return true;
  }

  static const VioConstraint *incomingConstraint(const Map &map, const KeyFrame &keyFrame) {
    if (keyFrame.previous == nullptr) return nullptr;
    return map.findVioConstraint(keyFrame.previous->id, keyFrame.id);
  }

  void buildProblem(Map &map) {
    builder->reset(map);
    builder->addCameras(true);
    builder->addKeyFrames(true);
    if (!parameters.useAbsolutePosePrior) {
      builder->setKeyFrameConstant(map.keyFrames().begin()->id, true);
    }
    builder->build(slice);
    slice.copyToMap(map, *workMap);
    for (KeyFrame &keyFrame : workMap->keyFrames()) keyFrame.vioPrior = false;
    for (const LoopClosureLink &edge : edges) {
      LoopClosureLink &link = workMap->addLoopClosureLink(edge.from, edge.to);
      link.relativePose = edge.relativePose;
      link.uncertainty = edge.uncertainty;
      link.weight = 1.0;
    }
  }

  const odometry::SlamParameters &parameters;
  std::unique_ptr<MapOptimizer> optimizer;
  std::unique_ptr<MapSearch> mapSearch;  // used by the ICP object only
  std::unique_ptr<ICP> icp;
  std::unique_ptr<Map> workMap;
  MapSlice slice;
  MapSlice::WriteBackSettings writeBackSettings;
  std::vector<LoopClosureLink> edges;
  std::unique_ptr<MapSlice::Builder> builder;
  std::vector<MultiwayGroup> groups;
  // The merged clouds of the last run by their group's first key-frame id.
  std::map<std::int32_t, std::shared_ptr<util::PointCloud>> mergedClouds;
};

}  // namespace

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::create(
    const odometry::Parameters &parameters) {
  return std::make_unique<MultiwayRegistrationImpl>(parameters);
}

}  // namespace slam
