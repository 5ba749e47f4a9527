#include "reconstruction/texture_renderer.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "reconstruction/texture_atlas_layout.h"

namespace reconstruction {
namespace {

std::unique_ptr<orvandel::Bitmap> solidImage(int width, int height, cv::Vec3b rgb) {
  auto bitmap = orvandel::Bitmap::create(width, height, orvandel::ColorFormat::RGB);
  bitmap->asOpenCV(false).setTo(cv::Scalar(rgb[0], rgb[1], rgb[2]));
  return bitmap;
}

std::unique_ptr<TextureRenderer> rendererWithLimit(odometry::SlamParameters &parameters,
                                                   unsigned limit) {
  parameters.maxTextureSize = limit;
  return TextureRenderer::create(parameters);
}

// Column and row of a key frame's tile, from where its image's top-left
// corner (u 0, v 1) lands in the output texture.
std::pair<int, int> tileOf(const TextureRenderer &renderer, int id, int tilesPerSide) {
  const Eigen::Vector2f t = renderer.atlasCoordinate(id, Eigen::Vector2f(0.0f, 1.0f));
  return {static_cast<int>(std::lround(t.x() * tilesPerSide)),
          static_cast<int>(std::lround((1.0f - t.y()) * tilesPerSide))};
}

TEST(TextureAtlasLayoutTest, TilesKeepTheirPlaceAsTheAtlasGrows) {
  struct Row {
    int tilesPerSide, scale, tile;
    cv::Point cell;
  };
  const std::vector<Row> rows = {
      {12, 1, 0, {0, 0}},     {12, 1, 13, {1, 1}},    {12, 1, 143, {11, 11}}, {24, 2, 13, {1, 1}},
      {24, 2, 144, {12, 0}},  {24, 2, 288, {0, 12}},  {24, 2, 432, {12, 12}}, {48, 4, 576, {24, 0}},
      {48, 4, 1152, {0, 24}}, {48, 4, 2303, {47, 47}}};
  for (const Row &row : rows) {
    const AtlasLayout layout{7680, 5760, row.tilesPerSide, row.scale};
    EXPECT_EQ(layout.tileCell(row.tile), row.cell) << row.tilesPerSide << " " << row.tile;
    const cv::Rect rect = layout.tileRect(row.tile);
    EXPECT_EQ(rect,
              cv::Rect(row.cell.x * 7680 / row.tilesPerSide, row.cell.y * 5760 / row.tilesPerSide,
                       7680 / row.tilesPerSide, 5760 / row.tilesPerSide));
  }
  // Patch slots run row by row through a tile of 320 x 240 pixels.
  const AtlasLayout layout{7680, 5760, 24, 2};
  EXPECT_EQ(layout.patchSlotsPerTile(), 160 * 120);
  EXPECT_EQ(layout.patchPixel(13, 0), cv::Point(320, 240));
  EXPECT_EQ(layout.patchPixel(13, 161), cv::Point(322, 242));
}

TEST(TextureRendererTest, FirstImageSetsTheAtlasSize) {
  odometry::SlamParameters parameters;  // limit 8192
  auto renderer = rendererWithLimit(parameters, 8192);
  ASSERT_TRUE(renderer->addKeyFrameImage(5, *solidImage(640, 480, {1, 2, 3})));
  renderer->beginTexture();
  EXPECT_EQ(renderer->texture().cols, 7680);
  EXPECT_EQ(renderer->texture().rows, 5760);
  EXPECT_EQ(renderer->texture().at<cv::Vec3b>(479, 639), cv::Vec3b(3, 2, 1));  // BGR
  EXPECT_EQ(renderer->texture().at<cv::Vec3b>(480, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(renderer->atlasCoordinate(5, {1.0f, 0.0f}),
            Eigen::Vector2f(1.0f / 12, 1.0f - 1.0f / 12));
  EXPECT_EQ(renderer->atlasCoordinate(0, {0.5f, 0.5f}), Eigen::Vector2f::Zero());
  EXPECT_THROW(renderer->atlasCoordinate(6, {0.5f, 0.5f}), std::out_of_range);

  // The atlas may be a single tile.
  auto single = rendererWithLimit(parameters, 8192);
  ASSERT_TRUE(single->addKeyFrameImage(1, *solidImage(8191, 1, {9, 9, 9})));
  single->beginTexture();
  EXPECT_EQ(single->texture().size(), cv::Size(8191, 1));
}

TEST(TextureRendererTest, GrowsByHalvingTheTiles) {
  // 64 x 48 images under a limit of 819: 12 tiles per side, as 640 x 480
  // images under 8192, at a tenth of the memory.
  odometry::SlamParameters parameters;
  auto renderer = rendererWithLimit(parameters, 819);
  for (int id = 1; id <= 144; ++id) {
    ASSERT_TRUE(renderer->addKeyFrameImage(id, *solidImage(64, 48, {0, 0, std::uint8_t(id)})));
  }
  EXPECT_EQ(tileOf(*renderer, 14, 12), std::make_pair(1, 1));
  ASSERT_TRUE(renderer->addKeyFrameImage(145, *solidImage(64, 48, {200, 0, 0})));
  EXPECT_EQ(tileOf(*renderer, 145, 24), std::make_pair(12, 0));
  EXPECT_EQ(tileOf(*renderer, 14, 24), std::make_pair(1, 1));
  renderer->beginTexture();
  const cv::Mat &texture = renderer->texture();
  EXPECT_EQ(texture.size(), cv::Size(768, 576));
  // Tile 13 shrank to 32 x 24 pixels in place; tile 144 is new, at full
  // tile size; the new tiles beside it are black.
  EXPECT_EQ(texture.at<cv::Vec3b>(24 + 12, 32 + 16), cv::Vec3b(14, 0, 0));
  EXPECT_EQ(texture.at<cv::Vec3b>(12, 12 * 32 + 16), cv::Vec3b(0, 0, 200));
  EXPECT_EQ(texture.at<cv::Vec3b>(12, 13 * 32 + 16), cv::Vec3b(0, 0, 0));

  for (int id = 146; id <= 577; ++id) {
    ASSERT_TRUE(renderer->addKeyFrameImage(id, *solidImage(64, 48, {1, 1, 1})));
  }
  EXPECT_EQ(tileOf(*renderer, 577, 48), std::make_pair(24, 0));
  EXPECT_EQ(tileOf(*renderer, 14, 48), std::make_pair(1, 1));
}

TEST(TextureRendererTest, FreedTilesAreReusedLastFreedFirst) {
  odometry::SlamParameters parameters;
  auto renderer = rendererWithLimit(parameters, 819);
  for (int id = 1; id <= 6; ++id) renderer->addKeyFrameImage(id, *solidImage(64, 48, {1, 2, 3}));
  const auto tile3 = tileOf(*renderer, 3, 12), tile5 = tileOf(*renderer, 5, 12);
  renderer->removeKeyFrameImage(3);
  renderer->removeKeyFrameImage(5);
  renderer->removeKeyFrameImage(42);  // unknown: ignored
  EXPECT_THROW(renderer->atlasCoordinate(3, {0.0f, 0.0f}), std::out_of_range);
  renderer->addKeyFrameImage(7, *solidImage(64, 48, {1, 2, 3}));
  renderer->addKeyFrameImage(8, *solidImage(64, 48, {1, 2, 3}));
  EXPECT_EQ(tileOf(*renderer, 7, 12), tile5);
  EXPECT_EQ(tileOf(*renderer, 8, 12), tile3);
}

TEST(TextureRendererTest, ImagesThatDoNotFitAreRefusedOrScaledToTheTile) {
  odometry::SlamParameters parameters;
  auto renderer = rendererWithLimit(parameters, 819);
  // A first image as large as the limit leaves no tile: refused, nothing
  // made; a later image sets the atlas up.
  EXPECT_FALSE(renderer->addKeyFrameImage(1, *solidImage(819, 10, {1, 1, 1})));
  EXPECT_THROW(renderer->atlasCoordinate(1, {0.0f, 0.0f}), std::out_of_range);
  auto depth = orvandel::Bitmap::create(64, 48, orvandel::ColorFormat::GRAY16);
  EXPECT_FALSE(renderer->addKeyFrameImage(2, *depth));
  ASSERT_TRUE(renderer->addKeyFrameImage(3, *solidImage(64, 48, {10, 20, 30})));
  // An image of another size is scaled into its tile, not copied past it.
  ASSERT_TRUE(renderer->addKeyFrameImage(4, *solidImage(100, 20, {40, 50, 60})));
  renderer->beginTexture();
  const cv::Mat &texture = renderer->texture();
  EXPECT_EQ(tileOf(*renderer, 4, 12), std::make_pair(1, 0));
  EXPECT_EQ(texture.at<cv::Vec3b>(47, 64 + 63), cv::Vec3b(60, 50, 40));
  EXPECT_EQ(texture.at<cv::Vec3b>(20, 2 * 64), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(texture.at<cv::Vec3b>(48, 64), cv::Vec3b(0, 0, 0));
  // Gray and four-channel images become BGR.
  auto gray = orvandel::Bitmap::create(64, 48, orvandel::ColorFormat::GRAY);
  gray->asOpenCV(false).setTo(cv::Scalar(77));
  ASSERT_TRUE(renderer->addKeyFrameImage(5, *gray));
  renderer->beginTexture();
  EXPECT_EQ(renderer->texture().at<cv::Vec3b>(0, 2 * 64), cv::Vec3b(77, 77, 77));
}

TextureCandidate patchCandidate(std::array<std::uint8_t, 3> c0, std::array<std::uint8_t, 3> c1,
                                std::array<std::uint8_t, 3> c2) {
  TextureCandidate candidate;
  candidate.colorPatch = true;
  candidate.colors = {c0, c1, c2};
  return candidate;
}

TEST(TextureRendererTest, ColourPatchesFillSlotsAfterTheImages) {
  odometry::SlamParameters parameters;
  auto renderer = rendererWithLimit(parameters, 819);
  renderer->addKeyFrameImage(1, *solidImage(64, 48, {9, 9, 9}));
  renderer->reserveColorPatches(2);
  renderer->beginTexture();
  const std::array<Eigen::Vector2f, 3> first =
      renderer->addColorPatch(patchCandidate({1, 2, 3}, {3, 255, 10}, {5, 255, 11}));
  // The patch cursor steps first: slot 1 of tile 1, at pixel (66, 0).
  const float w = 768.0f, h = 576.0f;
  EXPECT_EQ(first[0], Eigen::Vector2f(66.5f / w, 1.0f - 0.5f / h));
  EXPECT_EQ(first[1], Eigen::Vector2f(67.5f / w, 1.0f - 0.5f / h));
  EXPECT_EQ(first[2], Eigen::Vector2f(66.5f / w, 1.0f - 1.5f / h));
  const cv::Mat &texture = renderer->texture();
  EXPECT_EQ(texture.at<cv::Vec3b>(0, 66), cv::Vec3b(3, 2, 1));
  EXPECT_EQ(texture.at<cv::Vec3b>(0, 67), cv::Vec3b(10, 255, 3));
  EXPECT_EQ(texture.at<cv::Vec3b>(1, 66), cv::Vec3b(11, 255, 5));
  // Halves rounded to even, then saturated: 5 + 6, 128 + 128, 2 + 2.
  EXPECT_EQ(texture.at<cv::Vec3b>(1, 67), cv::Vec3b(11, 255, 4));
  const auto second = renderer->addColorPatch(patchCandidate({1, 1, 1}, {1, 1, 1}, {1, 1, 1}));
  EXPECT_EQ(second[0], Eigen::Vector2f(68.5f / w, 1.0f - 0.5f / h));
  // The atlas itself is untouched: the next build starts clean.
  renderer->beginTexture();
  EXPECT_EQ(renderer->texture().at<cv::Vec3b>(0, 66), cv::Vec3b(0, 0, 0));
}

TEST(TextureRendererTest, ColourPatchesBeyondTheFreeTilesGrowTheAtlasUntilTheyFit) {
  odometry::SlamParameters parameters;
  auto renderer = rendererWithLimit(parameters, 130);  // 2 x 2 tiles of 64 x 48
  for (int id = 1; id <= 4; ++id) renderer->addKeyFrameImage(id, *solidImage(64, 48, {9, 9, 9}));
  // Needs two growths: 3000 patches do not fit the free tiles of a 8 x 8 grid.
  const int count = 3000;
  renderer->reserveColorPatches(count);
  renderer->beginTexture();
  std::set<std::pair<float, float>> corners;
  for (int i = 0; i < count; ++i) {
    const auto t = renderer->addColorPatch(patchCandidate({1, 1, 1}, {2, 2, 2}, {3, 3, 3}));
    corners.emplace(t[0].x(), t[0].y());
  }
  EXPECT_EQ(corners.size(), static_cast<std::size_t>(count));
  // The key frames' images shrank with the grid but kept their tiles.
  EXPECT_EQ(tileOf(*renderer, 4, 16), std::make_pair(1, 1));
}

// A smooth random image, so that warps between pixel grids stay close.
std::unique_ptr<orvandel::Bitmap> patternImage(int width, int height) {
  auto bitmap = orvandel::Bitmap::create(width, height, orvandel::ColorFormat::RGB);
  cv::Mat view = bitmap->asOpenCV(false);
  std::mt19937 random(1);
  std::uniform_int_distribution<int> value(0, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      view.at<cv::Vec3b>(y, x) = cv::Vec3b(value(random), 4 * x, 5 * y);
    }
  }
  return bitmap;
}

TEST(TextureRendererTest, BlendedFacesAreWeightedSumsOfTheirViews) {
  odometry::SlamParameters parameters;
  auto renderer = rendererWithLimit(parameters, 819);
  renderer->addKeyFrameImage(1, *patternImage(64, 48));
  TextureCandidate view;
  view.keyFrameId = 1;
  view.uv = {Eigen::Vector2f(0.1f, 0.9f), Eigen::Vector2f(0.6f, 0.9f), Eigen::Vector2f(0.1f, 0.4f)};

  struct Row {
    std::vector<float> weights;
    float factor;  // of the atlas pixels inside the face
  };
  const std::vector<Row> rows = {{{0.5f}, 0.5f}, {{0.5f, 0.5f}, 1.0f}, {{1.0f}, 1.0f}};
  for (const Row &row : rows) {
    renderer->beginTexture();
    const cv::Mat atlas = renderer->texture().clone();
    std::vector<TextureCandidate> candidates;
    for (const float w : row.weights) {
      candidates.push_back(view);
      candidates.back().weight = w;
    }
    renderer->blendFace(view, candidates);
    const cv::Mat &texture = renderer->texture();
    int inside = 0;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        const cv::Vec3b before = atlas.at<cv::Vec3b>(y, x);
        const cv::Vec3b after = texture.at<cv::Vec3b>(y, x);
        // The face is the triangle (6.4, 3.8), (38.4, 3.8), (6.4, 27.8) of
        // the tile; its mask runs through the truncated corners.
        const bool inFace = x >= 7 && y >= 4 && y <= 26 && 3 * x + 4 * y <= 122;
        const bool outside = x < 6 || y < 3 || y > 27 || 3 * x + 4 * y > 130;
        if (outside) {
          EXPECT_EQ(after, before) << x << " " << y;
        }
        if (!inFace) continue;
        ++inside;
        for (int c = 0; c < 3; ++c) {
          EXPECT_NEAR(after[c], row.factor * before[c], 1.0) << x << " " << y;
        }
      }
    }
    EXPECT_GT(inside, 200);
  }
}

}  // namespace
}  // namespace reconstruction
