/*
 * Turns key frames and map changes into mapper outputs. MapperImpl keeps its own records by id: a
 * wrapped frame set with camera poses, the point cloud, the last map pose it applied, and which
 * ids are new or changed since the last output. addKeyFrame records a key frame, updateMap removes
 * or moves records to match the map, and triggerCallback copies every record into an output,
 * resets the change sets and releases the new key frames' images. The output then goes to the hook
 * and to the processor's mapper queue. The final output's completion signals a FinalDelivery that
 * waitForFinalOutput blocks on.
 */
#include "slam/engine/mapper.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "api/values/camera_impl.h"
#include "api/values/conversions.h"
#include "odometry/pipeline/output_processor.h"
#include "reconstruction/mesh.h"
#include "slam/engine/frame_set_wrapper.h"
#include "slam/engine/mesh_wrapper.h"
#include "slam/engine/point_cloud_wrapper.h"
#include "slam/map/frame_set_access.h"
#include "slam/map/map.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/frame.h"
#include "tracker/camera/frame_set.h"
#include "tracker/image/depth_frame.h"
#include "util/logging.h"
#include "util/transform.h"

namespace slam {
namespace {

namespace mapping = orvandel::mapping;

// Set once, when the completion of the final output has run; shared with
// the completion so that it never refers to a mapper that is gone.
class FinalDelivery {
 public:
  // The flag is set under the mutex and the notification follows, so a waiter cannot check the
  // flag and then miss the signal.
  void signal() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      delivered = true;
    }
    done.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate absorbs spurious wakeups and returns at once if signal already ran.
    done.wait(lock, [this] { return delivered; });
  }

 private:
  std::mutex mutex;
  std::condition_variable done;
  bool delivered = false;
};

// The mapper's own record of one key frame.
struct MapperKeyFrame {
  std::shared_ptr<FrameSetWrapper> frameSet;
  std::shared_ptr<mapping::PointCloud> pointCloud;
  double time = 0.0;
};

// Compares components exactly with no tolerance, so any change in any component counts as a move
// in updateMap.
bool samePose(const util::SE3 &a, const util::SE3 &b) {
  return a.position.x() == b.position.x() && a.position.y() == b.position.y() &&
         a.position.z() == b.position.z() && a.orientation.x() == b.orientation.x() &&
         a.orientation.y() == b.orientation.y() && a.orientation.z() == b.orientation.z() &&
         a.orientation.w() == b.orientation.w();
}

orvandel::Pose publicPose(double time, const util::SE3 &cameraToWorld) {
  return orvandel::Pose::fromMatrix(time, api::matrix4ToArray(cameraToWorld.toMatrix()));
}

class MapperImpl : public Mapper {
 public:
  MapperImpl(api::OutputProcessor &processor, OutputHook outputHook,
             const tracker::FrameSet &firstFrameSet)
      : processor(processor),
        outputHook(std::move(outputHook)),
        caches(std::make_shared<FrameCaches>()) {
    // The tracked frames of the first frame set fix each camera's offset from the primary for the
    // mapper's whole life.
    firstFrameSet.getFramesToTrack(frames);
    ORVANDEL_CHECK(!frames.empty());
    // Camera i in the primary camera's coordinates: M_0 * M_i^-1, with M_i
    // mapping IMU coordinates into camera i.
    const Eigen::Matrix4d imuToPrimary = frames[0]->getImuToCamera();
    // For i = 0 the product is M_0 * M_0^-1, the identity up to rounding, so cameraToPrimary[0] is
    // the primary camera itself.
    for (const tracker::Frame *frame : frames) {
      cameraToPrimary.push_back(util::Transform::fromMatrix(
          Eigen::Matrix4d(imuToPrimary * frame->getImuToCamera().inverse())));
    }
  }

  void addKeyFrame(const KeyFrame &keyFrame, const tracker::FrameSet &frameSet) override {
    const std::int64_t id = keyFrame.id;
    // Must run before the wrapper is built, because it updates `cameras`, which the wrapper
    // receives.
    const bool depthSharesPrimaryCamera = makeCameras(frameSet);
    MapperKeyFrame entry;
    entry.frameSet = std::make_shared<FrameSetWrapper>(frameSet, cameras, depthSharesPrimaryCamera,
                                                       caches, frames);
    entry.time = keyFrame.time;
    if (keyFrame.pointCloud)
      entry.pointCloud = std::make_shared<PointCloudWrapper>(keyFrame.pointCloud);
    // The frame poses are set from the key frame's pose now; reportedPoses keeps the pose that
    // updateMap compares against later.
    setFramePoses(*entry.frameSet, keyFrame.time, keyFrame.mapPose);
    keyFrames[id] = std::move(entry);
    reportedPoses.emplace(id, keyFrame.mapPose);
    // New ids have their images released after the next output; updated ids are listed in it.
    newKeyFrameIds.insert(id);
    updatedKeyFrameIds.insert(id);
  }

  void updateMap(const Map &map) override {
    // A merge walk over two id-ordered sequences; it relies on map.keyFrames() being in ascending
    // id order, as keyFrames is.
    auto mapKeyFrames = map.keyFrames();
    auto inMap = mapKeyFrames.begin();
    const auto mapEnd = mapKeyFrames.end();
    for (auto it = keyFrames.begin(); it != keyFrames.end();) {
      const std::int64_t id = it->first;
      while (inMap != mapEnd && inMap->id < id) ++inMap;
      // Example: records {1,2,3} and map {1,3}. At id 2, inMap moves to 3, and 3 != 2, so 2 is
      // erased and listed. It also leaves newKeyFrameIds, because triggerCallback would call
      // keyFrames.at on it.
      if (inMap == mapEnd || inMap->id != id) {
        updatedKeyFrameIds.insert(id);
        newKeyFrameIds.erase(id);
        reportedPoses.erase(id);
        it = keyFrames.erase(it);
        continue;
      }
      // Every kept record has an entry here, since addKeyFrame adds both together.
      util::SE3 &reported = reportedPoses[id];
      if (!samePose(reported, inMap->mapPose)) {
        updatedKeyFrameIds.insert(id);
        reported = inMap->mapPose;
        setFramePoses(*it->second.frameSet, it->second.time, inMap->mapPose);
      }
      // Both iterators advance, since this map key frame matched this record.
      ++it;
      ++inMap;
    }
  }

  void setMesh(std::shared_ptr<reconstruction::Mesh> newMesh) override {
    // A null mesh is ignored, and re-setting the same mesh keeps the current wrapper, so outputs
    // go on sharing it.
    if (!newMesh || (mesh && mesh->wrapped() == newMesh)) return;
    mesh = std::make_shared<MeshWrapper>(std::move(newMesh));
  }

  void triggerCallback(bool finalMap) override {
    auto output = std::make_shared<mapping::MapperOutput>();
    output->finalMap = finalMap;
    output->map = std::make_shared<mapping::Map>();
    // keyFrames iterates in ascending id order, so a hint at end() appends each entry without a
    // search.
    for (const auto &[id, entry] : keyFrames) {
      auto keyFrame = std::make_shared<mapping::KeyFrame>();
      keyFrame->id = id;
      // Each output gets its own frame records, so later setFramePoses calls never change an
      // output already sent.
      keyFrame->frameSet = entry.frameSet->copyFrames();
      keyFrame->pointCloud = entry.pointCloud;
      output->map->keyFrames.emplace_hint(output->map->keyFrames.end(), id, std::move(keyFrame));
    }
    output->mesh = mesh;
    // The set yields ids in ascending order, each at most once.
    output->updatedKeyFrames.assign(updatedKeyFrameIds.begin(), updatedKeyFrameIds.end());
    // The new key frames' images now travel with this output only.
    for (const std::int64_t id : newKeyFrameIds) keyFrames.at(id).frameSet->releaseImages();
    // Cleared before delivery, so the next output lists only changes made after this one.
    newKeyFrameIds.clear();
    updatedKeyFrameIds.clear();

    // The hook runs synchronously on the calling thread, before the output is queued.
    if (outputHook) outputHook(output);
    std::function<void()> completion = [] {};
    if (finalMap) {
      // The lambda holds its own shared_ptr, so signal stays valid even if the mapper is destroyed
      // first.
      finalDelivery = std::make_shared<FinalDelivery>();
      completion = [delivery = finalDelivery] { delivery->signal(); };
    }
    if (processor.hasMapperCallback()) {
      processor.addMapperOutput(std::make_shared<api::MapperOutputTask>(
          api::MapperOutputTask{std::move(output), std::move(completion)}));
    } else {
      // Without a mapper callback, nothing else would run the completion, and waitForFinalOutput
      // would block forever.
      completion();
    }
  }

  void waitForFinalOutput() override {
    // Returns at once if no final output was ever triggered.
    if (finalDelivery) finalDelivery->wait();
  }

 private:
  // The public cameras: primary and secondary made once, from tracked frames
  // 0 and 1; the depth camera is the primary one unless the depth frame
  // names a camera of its own, wrapped once per such camera. True when this
  // frame set's depth (if any) is in the primary camera. The answer is the
  // frame set's own: a mapper may see key frames with and without a
  // separate depth camera.
  bool makeCameras(const tracker::FrameSet &frameSet) {
    const std::shared_ptr<const tracker::Camera> primaryModel = frameCamera(frameSet, 0, frames);
    // Only the first call wraps the primary model; later frame sets reuse that wrapper.
    if (!cameras.primary) cameras.primary = std::make_shared<api::CameraImpl>(primaryModel);
    // Reset on each call, so the return value reflects only this frame set.
    cameras.depth = cameras.primary;
    if (const std::shared_ptr<tracker::DepthFrame> depth = frameDepth(frameSet, frames)) {
      const std::shared_ptr<const tracker::Camera> depthModel = depth->getDepthCamera();
      if (depthModel && depthModel != primaryModel) {
        // A new wrapper is made only when the depth model pointer changes; frame sets with the
        // same model share one.
        if (depthModel != wrappedDepthModel) {
          wrappedDepthModel = depthModel;
          depthCamera = std::make_shared<api::CameraImpl>(depthModel);
        }
        cameras.depth = depthCamera;
      }
    }
    if (!cameras.secondary) {
      const std::shared_ptr<util::Bitmap> second = imageBitmap(frameSet, 1);
      // A secondary camera exists only when image 1 is a separate bitmap from image 0.
      if (second && second != imageBitmap(frameSet, 0)) {
        cameras.secondary = std::make_shared<api::CameraImpl>(frameCamera(frameSet, 1, frames));
      }
    }
    // Also true when the frame set has no depth frame.
    return cameras.depth == cameras.primary;
  }

  // The key frame's map pose is the primary camera's pose in the map; the
  // other cameras follow through their place relative to it.
  void setFramePoses(FrameSetWrapper &frameSet, double time, const util::SE3 &pose) const {
    // With a single camera, secondary-placed frames take the primary pose.
    const util::SE3 secondaryToPrimary =
        cameraToPrimary.size() > 1 ? cameraToPrimary[1] : util::SE3::identity();
    const orvandel::Pose primary = publicPose(time, pose);
    frameSet.primaryFrame->cameraPose.pose = primary;
    if (frameSet.rgbFrame) frameSet.rgbFrame->cameraPose.pose = primary;
    if (frameSet.depthFrame) {
      // A shared depth camera uses cameraToPrimary[0], which is about the identity; otherwise
      // depth takes the secondary camera's offset.
      frameSet.depthFrame->cameraPose.pose = frameSet.depthSharesPrimaryCamera()
                                                 ? publicPose(time, pose * cameraToPrimary[0])
                                                 : publicPose(time, pose * secondaryToPrimary);
    }
    if (frameSet.secondaryFrame) {
      frameSet.secondaryFrame->cameraPose.pose = publicPose(time, pose * secondaryToPrimary);
    }
  }

  api::OutputProcessor &processor;
  const OutputHook outputHook;
  std::map<std::int64_t, MapperKeyFrame> keyFrames;
  std::shared_ptr<MeshWrapper> mesh;
  // The last map pose applied to each record's frames.
  std::map<std::int64_t, util::SE3> reportedPoses;
  std::set<std::int64_t> updatedKeyFrameIds;
  // Ids whose images are released after the next output.
  std::set<std::int64_t> newKeyFrameIds;
  FrameSetWrapper::Cameras cameras;
  // The model that depthCamera wraps; it is compared by pointer to decide whether to rewrap.
  std::shared_ptr<const tracker::Camera> wrappedDepthModel;
  std::shared_ptr<const orvandel::Camera> depthCamera;
  const std::shared_ptr<FrameCaches> caches;
  std::vector<util::Transform> cameraToPrimary;
  std::shared_ptr<FinalDelivery> finalDelivery;
  // Filled with the tracked frames on each call.
  FrameBuffer frames;
};

}  // namespace

std::unique_ptr<Mapper> Mapper::create(api::OutputProcessor &processor, OutputHook outputHook,
                                       const tracker::FrameSet &firstFrameSet) {
  return std::make_unique<MapperImpl>(processor, std::move(outputHook), firstFrameSet);
}

}  // namespace slam
