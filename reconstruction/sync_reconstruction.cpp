/*
 * Rebuilds the whole mesh on each call. The local origin is chosen first. Each key frame's points
 * are then turned into octree samples, and with texturing its colour image is registered with the
 * renderer. The octree is then sorted, built and fused, and the surface is extracted, smoothed and
 * coloured per vertex. With texturing, textures are picked per face. The faces are assembled last.
 * The renderer's images, `colorViews` and `worldToCamera` persist between calls and are trimmed at
 * the end to the key frames still in the input.
 */
#include "reconstruction/sync_reconstruction.h"

#include <absl/container/flat_hash_set.h>

#include <Eigen/Dense>
#include <cstring>
#include <map>
#include <random>
#include <unordered_set>

#include "reconstruction/face_texture_selection.h"
#include "reconstruction/key_frame_samples.h"
#include "reconstruction/sample_fusion.h"
#include "reconstruction/sample_octree.h"
#include "reconstruction/surface_finishing.h"
#include "reconstruction/texture_renderer.h"
#include "reconstruction/uv_mapper.h"
#include "util/logging.h"
#include "util/timing_holders.h"

namespace reconstruction {
namespace {

// Samples, cells and vertices are single precision, and the sample
// octree's corners lie on a lattice of 2^20 steps across its cube: a point
// must sit within a few cube sizes of the coordinates' origin for a float to
// hit its lattice corner again (a room-sized cube loses surface some 30 m
// out; at 5e6 m floats are 0.5 m apart). The reconstruction therefore
// works relative to a local origin: the first key frame's camera position,
// rounded to whole metres.
constexpr double kOriginGrid = 1.0;

// Uses the first key frame that has a primary frame with a finite camera position. Each coordinate
// is rounded to a whole metre, so (12.4, -3.7, 0.2) becomes (12, -4, 0). With no usable key frame
// the origin is zero.
Eigen::Vector3d localOrigin(const std::vector<orvandel::mapping::KeyFrame> &keyFrames) {
  for (const orvandel::mapping::KeyFrame &keyFrame : keyFrames) {
    if (!keyFrame.frameSet || !keyFrame.frameSet->primaryFrame) continue;
    const orvandel::Vector3d &p = keyFrame.frameSet->primaryFrame->cameraPose.pose.position;
    const Eigen::Vector3d centre(p.x, p.y, p.z);
    if (!centre.allFinite()) continue;
    return (centre / kOriginGrid).array().round().matrix() * kOriginGrid;
  }
  return Eigen::Vector3d::Zero();
}

// Compares all seven components exactly, so only bit-identical poses match. Any difference gives
// the colour view its own `colorFromPrimary` transform.
bool samePose(const orvandel::Pose &a, const orvandel::Pose &b) {
  return a.position.x == b.position.x && a.position.y == b.position.y &&
         a.position.z == b.position.z && a.orientation.x == b.orientation.x &&
         a.orientation.y == b.orientation.y && a.orientation.z == b.orientation.z &&
         a.orientation.w == b.orientation.w;
}

class SyncReconstructionImpl : public SyncReconstruction {
 public:
  // Only a reference to the parameters is kept. The generator is seeded 0, so fusion is
  // repeatable. Without `meshTexturing` the renderer and mapper stay null, and every texture step
  // is skipped.
  explicit SyncReconstructionImpl(const odometry::SlamParameters &parameters)
      : parameters(&parameters), random(0), octree(parameters) {
    if (parameters.meshTexturing) {
      renderer = TextureRenderer::create(parameters);
      uvMapper = UVMapper::create();
    }
  }

  void buildMesh(const std::vector<orvandel::mapping::KeyFrame> &keyFrames, Mesh &mesh) override;

 private:
  void addKeyFrameSamples(const orvandel::mapping::KeyFrame &keyFrame);
  void registerColorImage(int id, const orvandel::mapping::Frame &colorFrame,
                          const orvandel::CameraPose &primary,
                          const Eigen::Matrix4d &primaryToWorld);
  void addVertices(Mesh &mesh);
  void textureFaces();
  void releaseUnusedKeyFrames(const std::vector<orvandel::mapping::KeyFrame> &keyFrames);

  const odometry::SlamParameters *parameters;
  std::mt19937 random;
  // Of the current build; every position below is relative to it.
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  SampleOctree octree;
  // Made only with texturing; the mapper is released before the renderer.
  std::unique_ptr<TextureRenderer> renderer;
  std::unique_ptr<UVMapper> uvMapper;
  // Key frames whose colour image the renderer holds.
  std::map<int, ColorView> colorViews;
  // From the local frame (map coordinates less the origin) to each key
  // frame's primary camera.
  std::map<int, Eigen::Matrix4f> worldToCamera;
  isoOctree::IsoSurfaceMesh extraction;
  MeshSmoother smoother;
  std::vector<VertexAttributes> attributes;
  std::vector<FusionPoint> fusionScratch;
  std::vector<int> prunedIds;
  absl::flat_hash_set<int> prunedSet;
  FaceTextureSelector selector;
  std::vector<FaceTexture> faceTextures;
  std::vector<TextureCandidate> faceCandidates;
  std::unordered_set<int> inputIds;
};

void SyncReconstructionImpl::buildMesh(const std::vector<orvandel::mapping::KeyFrame> &keyFrames,
                                       Mesh &mesh) {
  if (util::TimingStatistics *timing = util::timingStatistics(util::TimingSlot::Reconstruction)) {
    timing->nextFrame();
  }
  // Clearing before the early return means an empty key-frame list yields an empty mesh, with
  // every cache left as it was.
  mesh.clear();
  if (keyFrames.empty()) return;

  // Recomputed on every build, and `addKeyFrameSamples` rewrites each `worldToCamera` entry
  // against it.
  origin = localOrigin(keyFrames);
  octree.samples().clear();
  for (const orvandel::mapping::KeyFrame &keyFrame : keyFrames) addKeyFrameSamples(keyFrame);
  // Checked after the samples are added, because colour images are registered inside
  // `addKeyFrameSamples`. Views kept from earlier calls also count. This return skips
  // `releaseUnusedKeyFrames`.
  if (renderer && colorViews.empty()) {
    util::warn("no color data for texturization\n");
    return;
  }

  // Samples must be sorted before the tree is built, and fused before the iso-surface is extracted
  // from it.
  octree.sortSamples();
  octree.buildTree();
  fuseSamples(octree, *parameters, random, fusionScratch);
  isoOctree::Octree<float>::buildMesh(octree, extraction);
  smoother.smoothMesh(octree, extraction);

  mesh.clear();
  mesh.origin = origin;
  addVertices(mesh);
  // Must follow `addVertices`, because the selector reads the per-vertex attributes.
  if (renderer) textureFaces();
  assembleFaces(extraction, attributes, renderer ? &faceTextures : nullptr, renderer.get(),
                *parameters, faceCandidates, mesh);
  if (renderer) {
    // Faces refer to texture 1, so an empty texture fills index 0. The atlas is cloned because the
    // renderer rewrites it on the next build.
    mesh.textures.emplace_back();
    mesh.textures.push_back(renderer->texture().clone());
  }
  // Runs last, so this build could still use every held image.
  releaseUnusedKeyFrames(keyFrames);
}

void SyncReconstructionImpl::addKeyFrameSamples(const orvandel::mapping::KeyFrame &keyFrame) {
  if (!keyFrame.frameSet || !keyFrame.frameSet->primaryFrame) return;
  const int id = static_cast<int>(keyFrame.id);
  const orvandel::CameraPose &primary = keyFrame.frameSet->primaryFrame->cameraPose;
  const Eigen::Matrix4d primaryToWorld = cameraToWorldMatrix(primary);
  // Subtracted in double precision, before any narrowing, to keep precision far from the map
  // origin.
  const Eigen::Vector3d centre =
      Eigen::Vector3d(primary.pose.position.x, primary.pose.position.y, primary.pose.position.z) -
      origin;

  const auto &colorFrame = keyFrame.frameSet->rgbFrame;
  if (renderer && colorFrame && colorFrame->image) {
    registerColorImage(id, *colorFrame, primary, primaryToWorld);
  }
  const auto view = colorViews.find(id);
  const ColorView *colorView = view == colorViews.end() ? nullptr : &view->second;

  // The origin is removed from the translation while it is still double. Only the small local
  // transform is narrowed to float.
  Eigen::Matrix4d primaryToLocal = primaryToWorld;
  primaryToLocal.topRightCorner<3, 1>() -= origin;
  const Eigen::Matrix4f cameraToLocal = primaryToLocal.cast<float>();
  // Stored even for key frames without a point cloud, so their colour images can still be
  // projected into.
  worldToCamera[id] = cameraToLocal.inverse();
  if (!keyFrame.pointCloud) return;
  appendKeyFrameSamples(id, *keyFrame.pointCloud, cameraToLocal, centre, colorView, *parameters,
                        octree.samples());
}

void SyncReconstructionImpl::registerColorImage(int id, const orvandel::mapping::Frame &colorFrame,
                                                const orvandel::CameraPose &primary,
                                                const Eigen::Matrix4d &primaryToWorld) {
  // An id is registered once; its image stays in the renderer across builds until released.
  if (colorViews.count(id) > 0) return;
  const orvandel::CameraPose &pose = colorFrame.cameraPose;
  if (!pose.camera) {
    util::warn("key frame %d: colour frame without a camera is not textured\n", id);
    return;
  }
  // If the renderer refuses the image, no view is recorded, and this key frame's samples get no
  // colour view.
  if (!renderer->addKeyFrameImage(id, *colorFrame.image)) return;
  ColorView view;
  view.camera = pose.camera;
  view.width = colorFrame.image->getWidth();
  view.height = colorFrame.image->getHeight();
  // The colour camera's place on the rig, so that a point cloud of another
  // camera projects where the colour image shows it.
  if (!samePose(pose.pose, primary.pose)) {
    // Takes a point from primary-camera coordinates through the world into colour-camera
    // coordinates.
    view.colorFromPrimary = (cameraToWorldMatrix(pose).inverse() * primaryToWorld).cast<float>();
  }
  colorViews.emplace(id, view);
}

void SyncReconstructionImpl::addVertices(Mesh &mesh) {
  // One attribute per extracted vertex, in the same order. Positions are appended to the cleared
  // mesh, so both share the extraction's vertex indices.
  attributes.clear();
  for (const Eigen::Vector3f &vertex : extraction.vertices) {
    mesh.positions.push_back(vertex);
    // `meshResolution` is what `vertexAttributes` receives as `minimumCellHalfSize`.
    const VertexAttributes a = vertexAttributes(octree, vertex, parameters->meshResolution);
    attributes.push_back(a);
    mesh.colors.addRgb(a.color[0], a.color[1], a.color[2]);
  }
}

void SyncReconstructionImpl::textureFaces() {
  const FaceTextureSelector::Inputs inputs{octree, extraction, attributes, worldToCamera,
                                           colorViews};
  selector.selectFaceTextures(inputs, *parameters, *uvMapper, faceTextures);
  // Colour patches need atlas space, so they are counted and reserved before `beginTexture` starts
  // the atlas.
  int patches = 0;
  for (const FaceTexture &entry : faceTextures) patches += entry.candidate.colorPatch ? 1 : 0;
  renderer->reserveColorPatches(patches);
  renderer->beginTexture();
}

void SyncReconstructionImpl::releaseUnusedKeyFrames(
    const std::vector<orvandel::mapping::KeyFrame> &keyFrames) {
  inputIds.clear();
  for (const auto &keyFrame : keyFrames) inputIds.insert(static_cast<int>(keyFrame.id));
  prunedIds.clear();
  prunedSet.clear();
  if (uvMapper) {
    // The fraction of the input count is truncated toward zero: 50 key frames at 0.4 keep 20.
    const int keep = static_cast<int>(static_cast<float>(keyFrames.size()) *
                                      parameters->meshTextureSourceFraction);
    uvMapper->pruneKeyFrames(keep, prunedIds);
    prunedSet.insert(prunedIds.begin(), prunedIds.end());
  }
  // Drops views of key frames that left the input or were pruned, and removes their images from
  // the renderer. Views exist only when a renderer made them.
  for (auto it = colorViews.begin(); it != colorViews.end();) {
    if (inputIds.count(it->first) == 0 || prunedSet.contains(it->first)) {
      renderer->removeKeyFrameImage(it->first);
      it = colorViews.erase(it);
    } else {
      ++it;
    }
  }
  // Camera transforms are dropped only for key frames absent from the input; pruning does not
  // affect them.
  for (auto it = worldToCamera.begin(); it != worldToCamera.end();) {
    it = inputIds.count(it->first) == 0 ? worldToCamera.erase(it) : std::next(it);
  }
}

}  // namespace

std::unique_ptr<SyncReconstruction> SyncReconstruction::create(
    const odometry::SlamParameters &parameters) {
  return std::make_unique<SyncReconstructionImpl>(parameters);
}

}  // namespace reconstruction
