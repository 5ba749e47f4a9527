/*
 * Default behaviour for image kinds without depth, refinement or a bitmap of their own: most
 * methods do nothing or report absence (false, nullptr, the image itself), while the
 * shared-bitmap, point-cloud and depth-scale getters end in util::fatal or util::fatalCheck. The
 * colour bitmap is the only state kept here; setColorBitmap replaces it.
 */
#include "tracker/image/image.h"

#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {

// Defaults for image kinds without depth or without a bitmap of their own.

void Image::computeStereoDepth(Image &) {}

void Image::keepFlowWindows() {}

void Image::detectUnrefined(const std::vector<Point> &tracked, int radius,
                            std::vector<Point> &points,
                            odometry::FrameVisualization *visualization) {
  // With kNoLimit every detected point is kept, so the empty refine() below leaves them exactly as
  // detect() would give them.
  detect(tracked, radius, kNoLimit, points, visualization);
}

void Image::refine(std::vector<Point> &) {}

bool Image::tracksPointsApart() const { return false; }

// Tracking into this image goes nowhere else, so it is its own flow image.
Image &Image::flowImage() { return *this; }

bool Image::hasDepth() const { return false; }

std::shared_ptr<util::PointCloud> Image::getPointCloud() { util::fatalCheck(365); }

std::shared_ptr<util::Bitmap> Image::getSharedBitmap() const {
  util::fatal("This image type doesn't support bitmap!");
}

std::shared_ptr<util::Bitmap> Image::getColorBitmap() const { return colorBitmap_; }

void Image::setColorBitmap(std::shared_ptr<util::Bitmap> bitmap) {
  colorBitmap_ = std::move(bitmap);
}

std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
  util::fatal("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

}  // namespace tracker
