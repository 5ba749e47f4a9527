// The mapping step's construction on the first input (components, a loaded
// map), its shutdown (final optimisation, map save, final mapper output,
// key-frame dump), the mapper with the dense reconstruction's hook, and the
// driver factory that runs this step.

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "odometry/pipeline/output_processor.h"
#include "reconstruction/reconstruction.h"
#include "slam/engine/mapper.h"
#include "slam/engine/slam_step.h"
#include "slam/files/binary_map.h"
#include "slam/files/key_frame_dump.h"
#include "slam/files/map_exports.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "util/file_utils.h"
#include "util/logging.h"

namespace slam {
namespace {

// The bytes of a file just read as a map.
std::string fileBytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) throw std::runtime_error("failed to open " + path + " for reading");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

SyncSlamImpl::SyncSlamImpl(const odometry::Parameters &parameters, const Slam::Input &firstInput,
                           api::OutputProcessor *sink, DebugPublisher *debugPublisher,
                           std::unique_ptr<Map> loadedMap, std::string loadedMapFile)
    : parameters(parameters.slam),
      debugPublisher(debugPublisher),
      sink(sink),
      loadedMapFile(std::move(loadedMapFile)) {
  const tracker::FrameSet &firstFrameSet = *firstInput.frameSet;
  keyFrameCreator =
      KeyFrameCreator::create(&nextMapPointId, firstFrameSet, parameters, debugPublisher);
  poseOptimizer = PoseOptimizer::create(parameters);
  bundleAdjuster = BundleAdjuster::create(parameters);
  deduplicator = Deduplicator::create();
  loopClosureOptimizer =
      LoopClosureOptimizer::create(parameters, deduplicator.get(), debugPublisher);
  reRecognition = ReRecognition::create(parameters, debugPublisher);
  mapCulling = MapCulling::create(this->parameters);
  mapSearch = MapSearch::create();
  reconstruction = reconstruction::Reconstruction::create(this->parameters);
  map = Map::create();
  icp = ICP::create(parameters, *mapSearch);
  multiwayRegistration = MultiwayRegistration::create(parameters);
  buildMapper(sink, firstFrameSet);
  localizer = Localizer::create(reRecognition.get());
  aprilTag = AprilTag::create(parameters, debugPublisher);
  landmarkLocalizer = LandmarkLocalizer::create(this->parameters, loopClosureOptimizer.get());

  usePointCloudInput = parameters.odometry.useLidar;
  outputTransform = parameters.imuToOutput;

  firstFrameSet.getFramesToTrack(cameraFrames);
  ORVANDEL_CHECK(!cameraFrames.empty());
  primaryCameraMatrix = cameraFrames.front()->getImuToCamera();
  if (loadedMap) loadMap(std::move(loadedMap));
  localization.mapLoaded = map->keyFrameCount() > 0;
  localization.localized = !localization.mapLoaded;
}

// Takes over a map read from a file. Its cameras are plain copies; the
// cameras of this run's frames take their place (the stored key points are in
// the same normalised measurement coordinates), keeping the stored mounts.
// New key frames and map points continue above the loaded ids.
void SyncSlamImpl::loadMap(std::unique_ptr<Map> loadedMap) {
  map = std::move(loadedMap);
  std::vector<std::int32_t> cameraIds;
  for (const Camera &camera : map->cameras()) {
    cameraIds.push_back(camera.id);
    loadedCameras.push_back(camera);
  }
  for (std::int32_t id : cameraIds) {
    if (id < 0 || id >= static_cast<std::int32_t>(cameraFrames.size())) continue;
    map->camera(id).model =
        Camera::Model::fromTrackerCamera(parameters, cameraFrames[std::size_t(id)]->camera);
  }
  std::int32_t highestPoint = 0, highestKeyFrame = 0;
  for (const MapPoint &point : map->mapPoints()) highestPoint = std::max(highestPoint, point.id);
  for (const KeyFrame &keyFrame : map->keyFrames()) {
    highestKeyFrame = std::max(highestKeyFrame, keyFrame.id);
  }
  if (map->mapPointCount() > 0) nextMapPointId = highestPoint + 1;
  if (map->keyFrameCount() > 0) {
    firstSessionKeyFrameId = highestKeyFrame + 1;
    keyFrameCreator->setNextKeyFrameId(firstSessionKeyFrameId);
    reRecognition->setFirstSessionKeyFrameId(firstSessionKeyFrameId);
  }
}

SyncSlamImpl::~SyncSlamImpl() {
  // A loaded fixed map takes in none of this session's key frames: the one
  // still held for the next step to replace leaves, and so do the cameras
  // the session added and its own camera models, so the map is saved and
  // delivered as it was loaded (and the saved file stays one chain that can
  // be read again).
  if (parameters.fixedMap && firstSessionKeyFrameId > 0) {
    std::vector<std::int32_t> sessionKeyFrames;
    for (const KeyFrame &k : map->keyFrames()) {
      if (k.id >= firstSessionKeyFrameId) sessionKeyFrames.push_back(k.id);
    }
    for (auto id = sessionKeyFrames.rbegin(); id != sessionKeyFrames.rend(); ++id) {
      map->removeKeyFrame(*id, false);
    }
    map->clearCameras();
    for (const Camera &camera : loadedCameras) map->addCamera(camera.id) = camera;
  }
  // A fixed map is never adjusted, at the end no more than after each key
  // frame.
  const bool final = !parameters.fixedMap && (!parameters.mapSavePath.empty() || mapper != nullptr);
  for (int round = 0; final && round < parameters.finalOptimizationPasses; ++round) {
    if (multiwayRegistration && parameters.finalMultiwayRegistration) {
      multiwayRegistration->run(*map);
    }
    if (parameters.finalBundleAdjustment) bundleAdjuster->globalBundleAdjustment(*map);
  }
  if (!parameters.mapSavePath.empty()) {
    try {
      // The fixed map's file goes out as it came in, whatever the in-memory
      // form would write (camera ids as read, poses through quaternions).
      if (!loadedMapFile.empty() && namesBinaryMap(parameters.mapSavePath)) {
        saveBinaryMapBytes(loadedMapFile, parameters.mapSavePath);
      } else {
        saveMap(*map, parameters.mapSavePath);
      }
    } catch (const std::exception &e) {
      reportSaveFailure("Map not saved to " + parameters.mapSavePath + ": " + e.what());
    }
  }
  if (mapper) {
    mapper->updateMap(*map);
    mapper->triggerCallback(true);
    mapper->waitForFinalOutput();
  }
  if (!parameters.keyFrameJsonPath.empty()) {
    try {
      writeKeyFramesJson(*map, outputTransform, primaryCameraMatrix, parameters.keyFrameJsonPath);
    } catch (const std::exception &e) {
      reportSaveFailure("Key frames not saved to " + parameters.keyFrameJsonPath + ": " + e.what());
    }
  }
  if (reconstruction) {
    try {
      reconstruction->finish();
    } catch (const std::exception &e) {
      reportSaveFailure(e.what());
    }
  }
  // The debug state, then the components in the reverse order of their
  // construction.
  localMapPoints.clear();
  reRecognitionResult = ReRecognition::Result();
  landmarkLocalizer.reset();
  aprilTag.reset();
  localizer.reset();
  mapper.reset();
  multiwayRegistration.reset();
  icp.reset();
  map.reset();
  reconstruction.reset();
  mapSearch.reset();
  mapCulling.reset();
  reRecognition.reset();
  loopClosureOptimizer.reset();
  deduplicator.reset();
  bundleAdjuster.reset();
  poseOptimizer.reset();
  keyFrameCreator.reset();
}

void SyncSlamImpl::reportSaveFailure(const std::string &text) {
  util::warn("%s\n", text.c_str());
  if (sink) sink->addShutdownFailure(text);
}

void SyncSlamImpl::buildMapper(api::OutputProcessor *sink, const tracker::FrameSet &firstFrameSet) {
  Mapper::OutputHook hook;
  if (reconstruction) {
    hook = [this](std::shared_ptr<orvandel::mapping::MapperOutput> output) {
      if (parameters.meshTexturing && output->map && !output->map->keyFrames.empty()) {
        const auto newest = output->map->keyFrames.rbegin();
        if (newest->second) reconstruction->addKeyFrame(*newest->second);
      }
      if (reconstruction->isBusy()) {
        // Outputs come faster than meshes: the next idle moment takes a
        // later one. The final one waits when its mesh is to be saved.
        if (!output->finalMap || parameters.meshSavePath.empty()) return;
        reconstruction->waitUntilIdle();
      }
      reconstruction->update(output);
    };
  }
  if (sink && (hook || sink->hasMapperCallback())) {
    mapper = Mapper::create(*sink, std::move(hook), firstFrameSet);
  }
}

std::unique_ptr<SyncSlam> SyncSlam::create(const odometry::Parameters &parameters,
                                           const Slam::Input &firstInput,
                                           api::OutputProcessor *sink, DebugPublisher *publisher) {
  return std::make_unique<SyncSlamImpl>(parameters, firstInput, sink, publisher, nullptr, "");
}

namespace {

// The files the shutdown writes are checked now, without touching them, so
// that a path that cannot be written is refused before the run rather than
// found out after it.
void checkSavePath(const char *key, const std::string &file, bool foldersMade) {
  const std::string reason = util::whyNotWritable(file, foldersMade);
  if (!reason.empty()) {
    throw std::runtime_error(std::string(key) + ": cannot write " + file + ": " + reason);
  }
}

void checkSavePaths(const odometry::SlamParameters &slam) {
  if (!slam.mapSavePath.empty()) {
    for (const std::string &file : mapSaveFiles(slam.mapSavePath)) {
      checkSavePath("mapSavePath", file, false);
    }
  }
  if (!slam.keyFrameJsonPath.empty()) {
    checkSavePath("keyFrameJsonPath", slam.keyFrameJsonPath, false);
  }
  // The mesh writer makes the folders it misses.
  if (slam.useReconstruction && !slam.meshSavePath.empty()) {
    checkSavePath("meshSavePath", slam.meshSavePath, true);
  }
}

// Every map optimisation leaves the odometry's absolute prior out while
// landmarks or absolute pose priors place the map. Said once, as the mapping
// is built, rather than by each of the optimisers its step holds.
void warnOfDisabledSettings(const odometry::SlamParameters &slam) {
  if (slam.useVioAbsolutePrior && (slam.useAbsolutePosePrior || slam.useLandmarks)) {
    util::warn(
        "Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, "
        "-useLandmarks\n");
  }
}

}  // namespace

void checkMapLoading(const odometry::SlamParameters &slam) {
  if (!slam.mapLoadPath.empty() && !slam.fixedMap) {
    throw std::invalid_argument(
        "mapLoadPath requires fixedMap: set fixedMap: true to localise in the loaded map");
  }
  // Without a map, landmarks or pose priors a fixed map never places the run:
  // it would end without a single output.
  if (slam.fixedMap && slam.mapLoadPath.empty() && !slam.useLandmarks &&
      !slam.useAbsolutePosePrior) {
    throw std::invalid_argument(
        "fixedMap requires mapLoadPath: set mapLoadPath to the map file to localise in");
  }
}

std::unique_ptr<Slam> createSlam(const odometry::Parameters &parameters,
                                 api::OutputProcessor *sink) {
  checkMapLoading(parameters.slam);
  checkSavePaths(parameters.slam);
  warnOfDisabledSettings(parameters.slam);
  // The AprilTag definitions are checked here too, where an error reaches
  // whoever builds the odometry; the step reads them again when it starts.
  AprilTag::create(parameters, nullptr);
  // A stored map is read here, on the thread that builds the odometry, so
  // that a file that cannot be read is refused at once.
  auto loaded = std::make_shared<std::unique_ptr<Map>>();
  auto loadedFile = std::make_shared<std::string>();
  const odometry::SlamParameters &slam = parameters.slam;
  if (!slam.mapLoadPath.empty()) {
    *loaded = Map::create();
    loadMap(**loaded, slam.mapLoadPath);
    const bool hasKeyFrames = (*loaded)->keyFrameCount() > 0;
    const bool hasMapPoints = (*loaded)->mapPointCount() > 0;
    if (hasKeyFrames != hasMapPoints) {
      throw std::runtime_error("failed to read map from " + slam.mapLoadPath +
                               ": key frames and map points must come together");
    }
    const std::string few = fewDescriptors(**loaded);
    if (!few.empty()) {
      util::warn("the map loaded from %s holds %s: this run can hardly localise in it\n",
                 slam.mapLoadPath.c_str(), few.c_str());
    }
    // Kept only to be saved again as a binary map.
    if (namesBinaryMap(slam.mapSavePath)) *loadedFile = fileBytes(slam.mapLoadPath);
  }
  return createSlam(parameters, [&parameters, sink, loaded, loadedFile](const Slam::Input &first,
                                                                        DebugPublisher *publisher) {
    return std::make_unique<SyncSlamImpl>(parameters, first, sink, publisher, std::move(*loaded),
                                          std::move(*loadedFile));
  });
}

}  // namespace slam
