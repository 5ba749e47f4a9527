#ifndef ORVANDEL_RECONSTRUCTION_TEXTURE_RENDERER_H_
#define ORVANDEL_RECONSTRUCTION_TEXTURE_RENDERER_H_

// The texture image of a reconstructed mesh.
//
// The renderer keeps a key-frame atlas: one 8-bit BGR image cut into a square
// grid of equal tiles (texture_atlas_layout.h), each holding a copy of one key
// frame's colour image, scaled down once the grid has grown. Each build copies
// the atlas into an output texture, redraws every textured face there as a
// weighted blend of all key frames that see it, and writes 2 x 2 vertex-colour
// patches for faces that no image textures. The output texture becomes the
// mesh's texture image.
//
// The first image fixes the atlas size: n = limit / (its larger side) tiles
// per side of that image's size, where the limit is `maxTextureSize`. When an
// image or the colour patches of a build find no room, the grid doubles its
// tiles per side and every tile shrinks to half its size.
//
// Used by one thread, the reconstruction worker.

#include <Eigen/Core>
#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "orvandel/bitmap.h"
#include "parameters/parameters.h"
#include "reconstruction/texture_candidate.h"

namespace reconstruction {

class TextureRenderer {
 public:
  virtual ~TextureRenderer() = default;

  // Puts a key frame's image into a tile (an id that already has one keeps
  // its tile and gets the new image). The image is converted to BGR and, when
  // its size differs from the tile's, resized to it. Returns false, with a
  // warning, for an image that cannot be used: without pixels, not of 8-bit
  // samples, or, as the first image, with a side of at least the atlas size
  // limit. A channel count other than 1, 3 or 4 is a fatal error
  // ("invalid channels").
  virtual bool addKeyFrameImage(int keyFrameId, orvandel::Bitmap &image) = 0;
  // Frees the key frame's tile for the next image; the pixels stay until
  // then. An unknown id is ignored.
  virtual void removeKeyFrameImage(int keyFrameId) = 0;
  // The output-texture coordinate of a point (u, v) of a key frame's image;
  // (0, 0) for id 0. Throws std::out_of_range for an id without a tile.
  virtual Eigen::Vector2f atlasCoordinate(int keyFrameId, const Eigen::Vector2f &point) const = 0;
  // Starts the output texture of a build from the atlas.
  virtual void beginTexture() = 0;
  // Makes room for the colour patches of the coming build, growing the atlas
  // when the free tiles cannot hold them.
  virtual void reserveColorPatches(int count) = 0;
  // Redraws one face (the target's key frame and corners) in the output
  // texture as the weighted sum of its candidates' views.
  virtual void blendFace(const TextureCandidate &target,
                         const std::vector<TextureCandidate> &candidates) = 0;
  // Writes the next 2 x 2 colour patch from the candidate's corner colours
  // and returns the texture coordinates of the three corner pixels' centres.
  virtual std::array<Eigen::Vector2f, 3> addColorPatch(const TextureCandidate &candidate) = 0;
  // The output texture (8-bit BGR; empty before the first image).
  virtual const cv::Mat &texture() const = 0;

  static std::unique_ptr<TextureRenderer> create(const odometry::SlamParameters &parameters);
};

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_TEXTURE_RENDERER_H_
