/*
 * Keeps one atlas image that holds each key frame's colour image in its own tile, and renders an
 * output texture of the same size from it. addKeyFrameImage gives a key frame its old tile, a
 * freed tile or the next new one, creating or growing the atlas when no tile is left;
 * removeKeyFrameImage only returns the tile to the free list. For each texture, beginTexture
 * copies the atlas into the output and resets the patch cursor. reserveColorPatches may then grow
 * the atlas until the patches fit into unused tiles. After that, blendFace warps weighted
 * candidate triangles from the atlas into the output, and addColorPatch writes 2 x 2 patches into
 * unused tiles.
 */
#include "reconstruction/texture_renderer.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "reconstruction/texture_atlas_layout.h"
#include "util/logging.h"

namespace reconstruction {
namespace {

// The key frame's image in OpenCV's BGR order, three channels.
cv::Mat toBgr(const cv::Mat &image) {
  // A three-channel image is returned as it is, sharing its pixels, while one- and four-channel
  // images are converted into a new matrix.
  cv::Mat bgr;
  switch (image.channels()) {
    case 1:
      cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
      return bgr;
    case 3:
      return image;
    case 4:
      cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
      return bgr;
    default:
      util::fatal("invalid channels");
  }
}

// Any other format is refused by addKeyFrameImage before the bitmap is turned into an OpenCV
// matrix.
bool isEightBitColourFormat(orvandel::ColorFormat format) {
  using orvandel::ColorFormat;
  return format == ColorFormat::GRAY || format == ColorFormat::RGB || format == ColorFormat::RGBA ||
         format == ColorFormat::BGR || format == ColorFormat::BGRA;
}

// Half of each of two bytes, each rounded to nearest with ties to even, then
// summed and saturated: the fourth pixel of a colour patch.
std::uint8_t halfSum(std::uint8_t a, std::uint8_t b) {
  // For example, halfSum(201, 255) rounds 100.5 down to the even 100 and 127.5 up to 128, giving
  // 228.
  const float sum = std::nearbyint(0.5f * a) + std::nearbyint(0.5f * b);
  return static_cast<std::uint8_t>(std::min(sum, 255.0f));
}

// A 2 x 2 patch at (row, column) `at`: corner 0 at the top left, corner 1 to
// its right, corner 2 below it, each stored B, G, R; the fourth pixel is the
// rounded mean of corners 1 and 2.
void writePatch(cv::Mat &image, cv::Point at, const TextureCandidate &candidate) {
  // Colours are stored R, G, B in the candidate and written B, G, R. The fourth pixel reads back
  // the two pixels just written, so it must come after them.
  const cv::Point pixels[3] = {at, at + cv::Point(1, 0), at + cv::Point(0, 1)};
  for (int k = 0; k < 3; ++k) {
    const auto &rgb = candidate.colors[k];
    image.at<cv::Vec3b>(pixels[k]) = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
  }
  const cv::Vec3b right = image.at<cv::Vec3b>(pixels[1]);
  const cv::Vec3b below = image.at<cv::Vec3b>(pixels[2]);
  cv::Vec3b &fourth = image.at<cv::Vec3b>(at + cv::Point(1, 1));
  for (int c = 0; c < 3; ++c) fourth[c] = halfSum(right[c], below[c]);
}

// Grows a scratch image to at least `size`, keeping it when large enough.
void ensureSize(cv::Mat &image, cv::Size size, int type) {
  // Never shrinks the image. If only the type differs, the image is recreated at the larger of the
  // old and the asked-for size, and callers use only its top-left region.
  if (image.cols >= size.width && image.rows >= size.height && image.type() == type) return;
  image.create(std::max(image.rows, size.height), std::max(image.cols, size.width), type);
}

class TextureRendererImpl : public TextureRenderer {
 public:
  explicit TextureRendererImpl(const odometry::SlamParameters &parameters)
      : parameters(&parameters) {}

  bool addKeyFrameImage(int keyFrameId, orvandel::Bitmap &image) override;
  void removeKeyFrameImage(int keyFrameId) override;
  Eigen::Vector2f atlasCoordinate(int keyFrameId, const Eigen::Vector2f &point) const override;
  void beginTexture() override;
  void reserveColorPatches(int count) override;
  void blendFace(const TextureCandidate &target,
                 const std::vector<TextureCandidate> &candidates) override;
  std::array<Eigen::Vector2f, 3> addColorPatch(const TextureCandidate &candidate) override;
  const cv::Mat &texture() const override { return output; }

 private:
  // maxTextureSize is unsigned, so it is clamped before it is used as an int.
  int sizeLimit() const {
    return static_cast<int>(std::min<unsigned>(parameters->maxTextureSize, INT_MAX));
  }
  bool createAtlas(const cv::Mat &firstImage);
  bool growAtlas();
  // Pixel position of an output-texture coordinate, clamped to the image.
  cv::Point2f texturePixel(const Eigen::Vector2f &t) const;
  void facePixels(const TextureCandidate &candidate, std::vector<cv::Point2f> &corners) const;

  // Only the address is kept, so the parameters must outlive the renderer.
  const odometry::SlamParameters *parameters;
  AtlasLayout layout;
  // The number of tiles ever handed out. Tiles from tileCount up to the layout's capacity are
  // unused, and addColorPatch fills them after the free tiles.
  int tileCount = 0;
  absl::flat_hash_map<int, int> tileOfKeyFrame;
  // Tiles of removed key frames. They are reused last-in first-out and also serve as room for
  // colour patches.
  std::vector<int> freeTiles;
  cv::Mat atlas;
  cv::Mat output;
  // The colour-patch cursor: the index among the free tiles and then the unused tiles, and the
  // slot within that tile.
  int patchTile = 0;
  int patchSlot = 0;
  // Scratch of blendFace, kept between calls.
  cv::Mat patch, warped, accumulator, mask;
  std::vector<cv::Point2f> targetTriangle, sourceTriangle;
  // The corners of patch pixels 0, 1 and 2, which are mapped onto a face's target corners when a
  // candidate is a colour patch.
  std::vector<cv::Point2f> patchTriangle{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
  std::vector<cv::Point> maskTriangle;
};

bool TextureRendererImpl::addKeyFrameImage(int keyFrameId, orvandel::Bitmap &image) {
  if (image.getWidth() <= 0 || image.getHeight() <= 0) {
    util::warn("key frame %d: colour image without pixels is not textured\n", keyFrameId);
    return false;
  }
  if (!isEightBitColourFormat(image.getColorFormat())) {
    util::warn("key frame %d: colour image of colour format %d is not textured\n", keyFrameId,
               static_cast<int>(image.getColorFormat()));
    return false;
  }
  const cv::Mat bgr = toBgr(image.asOpenCV(true));

  // A key frame that already has a tile is drawn over in place. Otherwise a freed tile is
  // preferred, and only then a new index is taken.
  int tile;
  const auto mapped = tileOfKeyFrame.find(keyFrameId);
  if (mapped != tileOfKeyFrame.end()) {
    tile = mapped->second;
  } else if (!freeTiles.empty()) {
    tile = freeTiles.back();
    freeTiles.pop_back();
  } else {
    // The first image creates the atlas and sets the tile size from its own size; later images
    // grow it, which quarters every tile.
    if (tileCount >= layout.tileCapacity()) {
      const bool grown = layout.tilesPerSide == 0 ? createAtlas(bgr) : growAtlas();
      if (!grown) return false;
    }
    tile = tileCount++;
  }
  tileOfKeyFrame[keyFrameId] = tile;

  // Images of another size than the tile (after a growth, or from another
  // camera) are scaled to fit it.
  const cv::Rect rect = layout.tileRect(tile);
  // target is a view into the atlas, so the copy or resize writes the image straight into the
  // tile.
  cv::Mat target = atlas(rect);
  if (bgr.size() == rect.size()) {
    bgr.copyTo(target);
  } else {
    cv::resize(bgr, target, rect.size(), 0.0, 0.0, cv::INTER_LINEAR);
  }
  return true;
}

bool TextureRendererImpl::createAtlas(const cv::Mat &firstImage) {
  // Example: a limit of 2048 and a 320 x 240 image give 6 tiles per side and an atlas of 1920 x
  // 1440. Only images strictly smaller than the limit are accepted.
  const int side = std::max(firstImage.cols, firstImage.rows);
  if (side >= sizeLimit()) {
    util::warn("colour image of %d x %d pixels does not fit a texture atlas of %d pixels\n",
               firstImage.cols, firstImage.rows, sizeLimit());
    return false;
  }
  layout.tilesPerSide = sizeLimit() / side;
  layout.width = layout.tilesPerSide * firstImage.cols;
  layout.height = layout.tilesPerSide * firstImage.rows;
  atlas = cv::Mat::zeros(layout.height, layout.width, CV_8UC3);
  output = atlas.clone();
  return true;
}

bool TextureRendererImpl::growAtlas() {
  // Refuses a growth that would leave tiles less than one pixel wide or high. The atlas's pixel
  // size never changes.
  if (layout.width / (2 * layout.tilesPerSide) < 1 ||
      layout.height / (2 * layout.tilesPerSide) < 1) {
    util::warn("texture atlas is full\n");
    return false;
  }
  // Doubling both n and scale keeps c = n / scale, so each tile keeps its cell coordinates at half
  // the pixel size. Shrinking the whole atlas into the top-left quarter therefore moves every
  // image to its new tile.
  layout.scale *= 2;
  layout.tilesPerSide *= 2;
  // The old atlas shrinks into the top-left quarter; the new tiles are black.
  output.setTo(cv::Scalar::all(0));
  cv::Mat quarter = output(cv::Rect(0, 0, layout.width / 2, layout.height / 2));
  cv::resize(atlas, quarter, quarter.size(), 0.0, 0.0, cv::INTER_LINEAR);
  // After the swap the atlas is the shrunk image and the output holds the atlas as it was before
  // growing.
  std::swap(atlas, output);
  if (output.size() != atlas.size()) output = atlas.clone();
  return true;
}

// The tile's pixels stay as they are until the tile is handed out again.
void TextureRendererImpl::removeKeyFrameImage(int keyFrameId) {
  const auto mapped = tileOfKeyFrame.find(keyFrameId);
  if (mapped == tileOfKeyFrame.end()) return;
  freeTiles.push_back(mapped->second);
  tileOfKeyFrame.erase(mapped);
}

Eigen::Vector2f TextureRendererImpl::atlasCoordinate(int keyFrameId,
                                                     const Eigen::Vector2f &point) const {
  // Key frame 0 marks a colour patch and has no tile. An unknown key frame throws, also when
  // called through blendFace.
  if (keyFrameId == 0) return Eigen::Vector2f::Zero();
  const auto mapped = tileOfKeyFrame.find(keyFrameId);
  if (mapped == tileOfKeyFrame.end()) {
    throw std::out_of_range("no atlas tile for key frame " + std::to_string(keyFrameId));
  }
  // v counts upwards from the bottom, tile rows downwards from the top.
  const cv::Point cell = layout.tileCell(mapped->second);
  // Example: 4 tiles per side, cell (1, 2) and point (0.5, 0.25) give u = 1.5 / 4 = 0.375 and v =
  // 1 - (0.75 + 2) / 4 = 0.3125.
  const float n = static_cast<float>(layout.tilesPerSide);
  return {(static_cast<float>(cell.x) + point.x()) / n,
          1.0f - ((1.0f - point.y()) + static_cast<float>(cell.y)) / n};
}

void TextureRendererImpl::beginTexture() {
  patchTile = 0;
  patchSlot = 0;
  // Earlier faces and patches are wiped, so each texture starts from the key-frame images alone.
  if (layout.tilesPerSide != 0) atlas.copyTo(output);
}

void TextureRendererImpl::reserveColorPatches(int count) {
  if (count <= 0 || layout.tilesPerSide == 0) return;
  // The patch cursor steps before it writes, so the first slot of the first
  // patch tile stays unused: count + 1 slots are needed.
  const auto freeSlots = [this] {
    // Unused tiles are the new tiles beyond tileCount plus the freed ones.
    const long long tiles = static_cast<long long>(layout.tileCapacity()) - tileCount +
                            static_cast<long long>(freeTiles.size());
    return static_cast<long long>(layout.patchSlotsPerTile()) * tiles;
  };
  while (freeSlots() < static_cast<long long>(count) + 1) {
    // Each growth makes four times as many tiles. It stops once tiles are under 4 pixels on a side
    // or a growth fails, and the loop then leaves the reservation short.
    if (layout.tileWidth() < 4 || layout.tileHeight() < 4 || !growAtlas()) break;
  }
}

std::array<Eigen::Vector2f, 3> TextureRendererImpl::addColorPatch(
    const TextureCandidate &candidate) {
  std::array<Eigen::Vector2f, 3> coordinates{Eigen::Vector2f::Zero(), Eigen::Vector2f::Zero(),
                                             Eigen::Vector2f::Zero()};
  // Without an atlas, or with an output smaller than 2 x 2, no patch is written and all three
  // coordinates are zero.
  if (layout.tilesPerSide == 0 || output.cols < 2 || output.rows < 2) return coordinates;
  const int slots = layout.patchSlotsPerTile();
  if (patchSlot >= slots - 1) {
    ++patchTile;
    patchSlot = 0;
  } else {
    ++patchSlot;
  }
  const int freeCount = static_cast<int>(freeTiles.size());
  // Free tiles are used first in list order, then the tiles after tileCount.
  const int tile = patchTile < freeCount ? freeTiles[patchTile] : tileCount + patchTile - freeCount;
  // Patches beyond the reserved room all land on the first pixels.
  const cv::Point at = (slots > 0 && tile < layout.tileCapacity())
                           ? layout.patchPixel(tile, patchSlot)
                           : cv::Point(0, 0);
  writePatch(output, at, candidate);
  const cv::Point pixels[3] = {at, at + cv::Point(1, 0), at + cv::Point(0, 1)};
  for (int k = 0; k < 3; ++k) {
    // Coordinates point at pixel centres. Example: pixel (10, 20) of a 1024 x 1024 output gives u
    // = 10.5 / 1024 and v = 1 - 20.5 / 1024.
    coordinates[k] = {
        (static_cast<float>(pixels[k].x) + 0.5f) / static_cast<float>(output.cols),
        1.0f - (static_cast<float>(pixels[k].y) + 0.5f) / static_cast<float>(output.rows)};
  }
  return coordinates;
}

cv::Point2f TextureRendererImpl::texturePixel(const Eigen::Vector2f &t) const {
  const float w = static_cast<float>(output.cols), h = static_cast<float>(output.rows);
  // Turns the upward v into a downward row and clamps both to the image. Example: (0.5, 0.5) on
  // 1024 x 1024 gives (512, 511).
  return {std::clamp(t.x() * w, 0.0f, w - 1.0f),
          std::clamp((1.0f - t.y()) * h - 1.0f, 0.0f, h - 1.0f)};
}

void TextureRendererImpl::facePixels(const TextureCandidate &candidate,
                                     std::vector<cv::Point2f> &corners) const {
  corners.resize(3);
  for (int k = 0; k < 3; ++k) {
    // The candidate's image coordinates go to atlas coordinates first, then to output pixels.
    corners[k] = texturePixel(atlasCoordinate(candidate.keyFrameId, candidate.uv[k]));
  }
}

void TextureRendererImpl::blendFace(const TextureCandidate &target,
                                    const std::vector<TextureCandidate> &candidates) {
  if (layout.tilesPerSide == 0 || output.empty()) return;
  // The 2 x 2 scratch image receives each patch candidate's colours before it is warped.
  if (patch.empty()) patch.create(2, 2, CV_8UC3);

  facePixels(target, targetTriangle);
  // All work happens in the face's bounding box. The target corners are shifted into it, and the
  // mask marks the triangle with corners truncated to whole pixels.
  const cv::Rect face = cv::boundingRect(targetTriangle);
  if (face.width <= 0 || face.height <= 0) return;
  ensureSize(warped, face.size(), CV_8UC3);
  ensureSize(accumulator, face.size(), CV_8UC3);
  ensureSize(mask, face.size(), CV_8UC1);
  const cv::Rect local(0, 0, face.width, face.height);
  cv::Mat warpedRegion = warped(local), sum = accumulator(local), inside = mask(local);
  sum.setTo(cv::Scalar::all(0));
  inside.setTo(cv::Scalar::all(0));
  maskTriangle.resize(3);
  for (int k = 0; k < 3; ++k) {
    targetTriangle[k] -= cv::Point2f(static_cast<float>(face.x), static_cast<float>(face.y));
    maskTriangle[k] =
        cv::Point(static_cast<int>(targetTriangle[k].x), static_cast<int>(targetTriangle[k].y));
  }
  cv::fillConvexPoly(inside, maskTriangle, cv::Scalar(1), cv::LINE_8, 0);

  for (const TextureCandidate &candidate : candidates) {
    writePatch(patch, cv::Point(0, 0), candidate);
    facePixels(candidate, sourceTriangle);
    // A candidate with an empty source box ends the whole face without writing anything, even if
    // other candidates were already summed.
    const cv::Rect source = cv::boundingRect(sourceTriangle);
    if (source.width <= 0 || source.height <= 0) {
      util::warn("empty src rect\n");
      return;
    }
    for (cv::Point2f &corner : sourceTriangle) {
      corner -= cv::Point2f(static_cast<float>(source.x), static_cast<float>(source.y));
    }
    const bool fromPatch = candidate.colorPatch;
    // A colour patch warps its 2 x 2 image from the fixed patch corners. An image candidate warps
    // the bounding box of its triangle in the atlas.
    const cv::Mat transform =
        cv::getAffineTransform(fromPatch ? patchTriangle : sourceTriangle, targetTriangle);
    cv::warpAffine(fromPatch ? patch : atlas(source), warpedRegion, transform, face.size(),
                   cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    // Scales by the weight and adds with 8-bit saturation, so each pixel's sum is capped at 255.
    warpedRegion.convertTo(warpedRegion, -1, candidate.weight);
    cv::add(sum, warpedRegion, sum);
  }
  cv::Mat destination = output(face);
  // Only pixels inside the triangle replace the output, and the rest of the box keeps what was
  // there.
  sum.copyTo(destination, inside);
}

}  // namespace

// The parameters are held by address, so they must outlive the returned renderer.
std::unique_ptr<TextureRenderer> TextureRenderer::create(
    const odometry::SlamParameters &parameters) {
  return std::make_unique<TextureRendererImpl>(parameters);
}

}  // namespace reconstruction
