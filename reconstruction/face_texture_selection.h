#ifndef ORVANDEL_RECONSTRUCTION_FACE_TEXTURE_SELECTION_H_
#define ORVANDEL_RECONSTRUCTION_FACE_TEXTURE_SELECTION_H_

// Which key-frame images texture each face of the extracted mesh.
//
// A face looks for key frames through the sample octree: starting at the
// finest level, the key frames whose samples lie in the cells around the
// face's centroid are tried; the first level at which any of them sees the
// face from the front, with all three corners inside its image, gives the
// face's candidates. A candidate's weight is cos(face normal, direction to
// the camera) times cos(viewing ray, optical axis) / (distance + 1), so
// frontal, central and near views win. The UV mapper then feathers, sorts
// and trims the lists; with blending every surviving candidate is kept with
// weights that sum to 1, otherwise only the best with weight 1. A face that
// no key frame sees gets a vertex-colour patch under
// `meshVertexColorFallback` (which also stops the search at cells coarser
// than `meshTextureMaxCellFactor` x `meshResolution`), or no entry, which
// drops it from the mesh. A face whose normal opposes its first vertex's
// normal faces away from every camera and gets no candidates.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <Eigen/Core>
#include <map>
#include <vector>

#include "parameters/parameters.h"
#include "reconstruction/iso_octree/octree.h"
#include "reconstruction/key_frame_samples.h"
#include "reconstruction/sample_octree.h"
#include "reconstruction/surface_finishing.h"
#include "reconstruction/uv_mapper.h"

namespace reconstruction {

class FaceTextureSelector {
 public:
  struct Inputs {
    const SampleOctree &octree;
    const isoOctree::IsoSurfaceMesh &extraction;
    const std::vector<VertexAttributes> &attributes;
    // World to primary camera, per key frame of the build.
    const std::map<int, Eigen::Matrix4f> &worldToCamera;
    // The key frames whose colour images the renderer holds.
    const std::map<int, ColorView> &colorViews;
  };

  // Fills `faceTextures` in face order (the entries of one face together).
  // Throws std::out_of_range when a key frame of the samples has no pose or
  // colour view, which the build never lets happen.
  void selectFaceTextures(const Inputs &inputs, const odometry::SlamParameters &parameters,
                          UVMapper &uvMapper, std::vector<FaceTexture> &faceTextures);

 private:
  void collectNodeKeyFrames(const SampleOctree &octree);
  void findCandidates(const Inputs &inputs, const odometry::SlamParameters &parameters,
                      const std::array<Eigen::Vector3f, 3> &corners, const Eigen::Vector3f &normal);
  // The candidate of one key frame, when it sees the face.
  bool viewOf(const Inputs &inputs, int keyFrameId, const std::array<Eigen::Vector3f, 3> &corners,
              const Eigen::Vector3f &centroid, const Eigen::Vector3f &normal,
              TextureCandidate &candidate) const;

  absl::flat_hash_map<NodeKey, absl::flat_hash_set<int>> nodeKeyFrames;
  std::vector<TextureCandidate> faceCandidates;
  absl::flat_hash_set<int> keyFrameScratch;
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_FACE_TEXTURE_SELECTION_H_
