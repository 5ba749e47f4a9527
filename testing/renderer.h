#ifndef ORVANDEL_TESTING_RENDERER_H_
#define ORVANDEL_TESTING_RENDERER_H_

// Ray-casting renderer of synthetic scenes through any tracker camera model.
//
// Each pixel (or each of its s x s sub-pixels) is unprojected with the
// camera's pixelToRay, turned into the world with the camera pose, and the
// nearest plane is sampled bilinearly. Pixel centres are at integer
// coordinates, as in the camera models, so a scene point X renders where
// camera.rayToPixel(worldToCamera * X) says. Pixels the model cannot unproject
// (outside a fisheye's field of view) are black with depth 0.

#include <Eigen/Core>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "testing/scene.h"
#include "tracker/camera/camera.h"

namespace testing_support {

struct RenderOptions {
  int supersampling = 1;  // s x s rays per pixel, averaged
  bool colour = false;    // CV_8UC3 in RGB order instead of CV_8UC1 luminance
  bool depth = false;     // also a CV_32FC1 depth image
  // Threads that share the image's tiles; the result is the same for any count.
  int threads = 1;
};

struct RenderedImage {
  cv::Mat image;  // CV_8UC1 (luminance) or CV_8UC3 (RGB)
  // Camera-frame z (metres) of the point seen through the pixel centre; 0
  // where nothing is hit or the ray does not point forward. Empty unless asked.
  cv::Mat depth;
};

class Renderer {
 public:
  explicit Renderer(std::shared_ptr<const Scene> scene);

  // Renders the scene seen by `camera` at the pose cameraToWorld (4x4, maps
  // camera coordinates into the world). Safe to call from several threads.
  // Throws std::invalid_argument for supersampling or threads below 1.
  RenderedImage render(const tracker::Camera &camera, const Eigen::Matrix4d &cameraToWorld,
                       const RenderOptions &options = RenderOptions()) const;

  const Scene &scene() const { return *scene_; }

 private:
  // Unprojected rays of one camera model, made once: the models' inversions
  // (fisheye, distortion) cost more than the ray casting itself. The image is
  // cut into square tiles, and each tile's rays fit in a cone around an axis
  // (camera frame): a plane whose bounding sphere lies outside a tile's cone
  // is not tested for the rays of that tile, which keeps the cost of a pixel
  // low in scenes of many planes.
  struct Tile {
    int row0, row1, column0, column1;  // pixel range [row0, row1) x [column0, column1)
    Eigen::Vector3d axis = Eigen::Vector3d::Zero();  // unit; zero when no ray is valid
    double halfAngle = 0.0;                          // radians
  };
  struct RayTable {
    std::vector<Eigen::Vector3d> rays;     // per sub-pixel, row-major; zero when invalid
    std::vector<Eigen::Vector3d> centres;  // per pixel centre
    std::vector<Tile> tiles;
  };
  void renderTile(const RayTable &table, const Tile &tile, int width, int supersampling,
                  const Eigen::Matrix4d &cameraToWorld, const std::vector<int> &planes,
                  const std::vector<double> &nearest, const RenderOptions &options,
                  RenderedImage &result) const;
  std::shared_ptr<const RayTable> rayTable(const tracker::Camera &camera, int supersampling) const;

  std::shared_ptr<const Scene> scene_;
  mutable std::mutex mutex_;
  mutable std::map<std::vector<double>, std::shared_ptr<const RayTable>> tables_;
};

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_RENDERER_H_
