/*
 * Renders a Scene through a tracker camera by ray casting, in three stages. rayTable unprojects
 * every pixel and sub-pixel of a camera once, groups them into square tiles that each have a
 * bounding cone, and caches the result under a key built from everything that shapes the rays.
 * render puts the scene's planes in bounding spheres, keeps for each tile only the planes whose
 * sphere meets the tile's cone, sorts them by a lower bound on their distance, and deals the tiles
 * out to threads. renderTile casts each sub-pixel ray against those candidates, averages the
 * samples into the pixel, and casts the pixel-centre ray for depth. The cached table is shared
 * under the mutex, and each tile writes only its own pixels.
 */
#include "testing/renderer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {
// A 640x480 image gives 20 x 15 = 300 tiles; tiles on the right and bottom edges are cut short
// when the size is not a multiple of 32.
constexpr int kTileSize = 32;  // pixels
}  // namespace

Renderer::Renderer(std::shared_ptr<const Scene> scene) : scene_(std::move(scene)) {
  // Every later method dereferences scene_ without a check, so a null scene is refused here.
  if (!scene_) throw std::invalid_argument("the renderer needs a scene");
}

namespace {

// Everything that determines a camera's rays: model, intrinsics,
// coefficients, size, attached rotation, and the sub-sampling.
std::vector<double> cameraKey(const tracker::Camera &camera, int supersampling) {
  const tracker::CameraModelDefinition d = camera.getModelDefinition();
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  // Cameras with equal keys share one ray table, so anything that moves a ray has to be in the
  // key; std::map compares keys lexicographically, and keys of different lengths, as with other
  // coefficient counts, compare unequal.
  std::vector<double> key = {static_cast<double>(d.model),
                             d.focalLengthX,
                             d.focalLengthY,
                             d.principalPointX,
                             d.principalPointY,
                             static_cast<double>(width),
                             static_cast<double>(height),
                             static_cast<double>(supersampling)};
  key.insert(key.end(), d.distortionCoefficients.begin(), d.distortionCoefficients.end());
  const Eigen::Matrix3d r = camera.getRotation();
  key.insert(key.end(), r.data(), r.data() + 9);
  // The definition does not carry the field-of-view limit, so the rays of a
  // 5 x 5 grid of pixels are part of the key as well.
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      Eigen::Vector3d ray = Eigen::Vector3d::Zero();
      const bool ok =
          camera.pixelToRay(Eigen::Vector2d(0.25 * j * (width - 1), 0.25 * i * (height - 1)), ray);
      // The success flag goes in as well as the ray, so a limit that only changes which pixels
      // unproject still changes the key.
      key.push_back(ok ? 1.0 : 0.0);
      key.insert(key.end(), ray.data(), ray.data() + 3);
    }
  }
  return key;
}

Eigen::Vector3d rayOf(const tracker::Camera &camera, double x, double y) {
  Eigen::Vector3d ray;
  // A zero vector marks a pixel the model cannot unproject; the tile cone and renderTile both
  // recognise invalid rays by this zero.
  if (!camera.pixelToRay(Eigen::Vector2d(x, y), ray)) return Eigen::Vector3d::Zero();
  return ray.normalized();
}

// Cone around a tile's valid rays: the axis is their normalised mean, the half
// angle the largest angle of a ray from it. No valid ray: a zero axis.
void fitTileCone(const std::vector<const Eigen::Vector3d *> &rays, Eigen::Vector3d &axis,
                 double &halfAngle) {
  axis.setZero();
  halfAngle = 0.0;
  if (rays.empty()) return;
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d *ray : rays) sum += *ray;
  // The threshold grows with the ray count, so it compares the mean of the unit rays against 1e-9;
  // rays that cancel out leave the mean with no usable direction.
  if (sum.norm() < 1e-9 * static_cast<double>(rays.size())) {
    // Rays in all directions: a cone that holds everything.
    axis = Eigen::Vector3d::UnitZ();
    halfAngle = M_PI;
    return;
  }
  axis = sum.normalized();
  double minCos = 1.0;
  for (const Eigen::Vector3d *ray : rays) minCos = std::min(minCos, axis.dot(*ray));
  // The ray with the smallest cosine to the axis sets the half angle, so every ray of the tile
  // lies inside the cone; the clamp keeps acos defined when rounding pushes the dot product past
  // 1.
  halfAngle = std::acos(std::clamp(minCos, -1.0, 1.0));
}

}  // namespace

std::shared_ptr<const Renderer::RayTable> Renderer::rayTable(const tracker::Camera &camera,
                                                             int supersampling) const {
  const std::vector<double> key = cameraKey(camera, supersampling);
  {
    // The lock covers only the lookup and the insertion, and the table is built without it; two
    // threads that miss at once both build the same table, and the later insertion replaces the
    // earlier one.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tables_.find(key);
    if (found != tables_.end()) return found->second;
  }
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  auto table = std::make_shared<RayTable>();
  const int s = supersampling;
  table->rays.reserve(static_cast<size_t>(width) * height * s * s);
  table->centres.reserve(static_cast<size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      // Rays are stored row-major by pixel, with the s x s sub-pixels of a pixel contiguous, so
      // pixel (row, column) owns the entries from (row * width + column) * s * s onward.
      table->centres.push_back(rayOf(camera, column, row));
      // Sub-pixels on a regular s x s grid centred on the pixel.
      for (int i = 0; i < s; ++i) {
        for (int j = 0; j < s; ++j) {
          table->rays.push_back(
              rayOf(camera, column + (j + 0.5) / s - 0.5, row + (i + 0.5) / s - 0.5));
        }
      }
    }
  }
  for (int row0 = 0; row0 < height; row0 += kTileSize) {
    for (int column0 = 0; column0 < width; column0 += kTileSize) {
      Tile tile{row0, std::min(row0 + kTileSize, height), column0,
                std::min(column0 + kTileSize, width)};
      std::vector<const Eigen::Vector3d *> rays;
      for (int row = tile.row0; row < tile.row1; ++row) {
        for (int column = tile.column0; column < tile.column1; ++column) {
          const size_t pixel = static_cast<size_t>(row) * width + column;
          for (size_t k = pixel * s * s; k < (pixel + 1) * s * s; ++k) {
            if (table->rays[k].squaredNorm() > 0.0) rays.push_back(&table->rays[k]);
          }
          // Centre rays join the cone too, because renderTile casts them for depth against the
          // same culled plane list.
          if (table->centres[pixel].squaredNorm() > 0.0) rays.push_back(&table->centres[pixel]);
        }
      }
      // The axis and half angle stay in the camera frame, and render rotates the axis into the
      // world for each frame, so one table serves every pose.
      fitTileCone(rays, tile.axis, tile.halfAngle);
      table->tiles.push_back(tile);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A small cache (a 640x480 table with 2x2 supersampling takes about 36 MB):
  // tests use a camera or two at a time.
  if (tables_.size() >= 4) tables_.clear();
  tables_[key] = table;
  return table;
}

namespace {

struct Sphere {
  Eigen::Vector3d centre;
  double radius;
};

std::vector<Sphere> boundingSpheres(const Scene &scene) {
  std::vector<Sphere> spheres;
  for (const TexturedPlane &p : scene.planes()) {
    const double width = p.luminance.cols / p.texelsPerMetre;
    const double height = p.luminance.rows / p.texelsPerMetre;
    // The plane is a rectangle whose size is its texture size over texelsPerMetre; its centre and
    // half diagonal give the smallest sphere that holds it, for example a radius of about 2.12 m
    // for a 3 m x 3 m plane.
    spheres.push_back({p.origin + 0.5 * width * p.uAxis + 0.5 * height * p.vAxis,
                       0.5 * std::hypot(width, height)});
  }
  return spheres;
}

// Whether a sphere can meet a cone of rays from `apex`: the angle between the
// axis and the sphere's centre, less the sphere's angular radius, must not
// exceed the cone's half angle.
bool sphereMeetsCone(const Sphere &sphere, const Eigen::Vector3d &apex, const Eigen::Vector3d &axis,
                     double halfAngle) {
  const Eigen::Vector3d toCentre = sphere.centre - apex;
  const double distance = toCentre.norm();
  // A camera inside the sphere may see the plane in any direction, so the plane is kept for every
  // tile.
  if (distance <= sphere.radius) return true;
  const double angle = std::acos(std::clamp(axis.dot(toCentre) / distance, -1.0, 1.0));
  // asin(r / d) is the sphere's angular radius seen from the apex. With d = 5 m and r = 3 m it is
  // about 0.64 rad, so a centre 1.0 rad off the axis still meets a cone of half angle 0.4 rad. The
  // 1e-9 keeps borderline planes in.
  return angle - std::asin(sphere.radius / distance) <= halfAngle + 1e-9;
}

}  // namespace

RenderedImage Renderer::render(const tracker::Camera &camera, const Eigen::Matrix4d &cameraToWorld,
                               const RenderOptions &options) const {
  // Both options are checked before any work, since the sub-pixel grid and the round-robin step
  // below depend on them.
  if (options.supersampling < 1) throw std::invalid_argument("supersampling must be at least 1");
  if (options.threads < 1) throw std::invalid_argument("threads must be at least 1");
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  const int s = options.supersampling;
  const std::shared_ptr<const RayTable> table = rayTable(camera, s);
  const Eigen::Matrix3d rotation = cameraToWorld.topLeftCorner<3, 3>();
  const Eigen::Vector3d origin = cameraToWorld.topRightCorner<3, 1>();
  const std::vector<Sphere> spheres = boundingSpheres(*scene_);

  RenderedImage result;
  // The image is not initialised: the tiles cover every pixel and renderTile writes each one, hit
  // or not. Depth starts at zero because only hits write it.
  result.image = cv::Mat(height, width, options.colour ? CV_8UC3 : CV_8UC1);
  if (options.depth) result.depth = cv::Mat::zeros(height, width, CV_32FC1);

  // Tiles are dealt out round-robin; each writes only its own pixels.
  // Each tile tests its planes nearest first (by their bounding spheres), so
  // a ray stops as soon as no further plane can be nearer than its hit.
  std::vector<double> nearest(spheres.size());
  for (size_t p = 0; p < spheres.size(); ++p) {
    // This is a lower bound on the distance from the camera to any point of the plane: the
    // distance to the centre less the radius, clamped at 0 when the camera is inside. A centre 5 m
    // away with radius 2.12 m gives 2.88 m.
    nearest[p] = std::max(0.0, (spheres[p].centre - origin).norm() - spheres[p].radius);
  }
  auto work = [&](int first) {
    std::vector<int> planes;
    // Thread `first` takes tiles first, first + threads, and so on; 300 tiles over 3 threads give
    // each thread 100.
    for (size_t t = first; t < table->tiles.size(); t += options.threads) {
      const Tile &tile = table->tiles[t];
      planes.clear();
      // A tile without a valid ray keeps an empty candidate list; all its rays are zero and are
      // skipped anyway.
      if (tile.axis.squaredNorm() > 0.0) {
        const Eigen::Vector3d axis = rotation * tile.axis;
        for (size_t p = 0; p < spheres.size(); ++p) {
          if (sphereMeetsCone(spheres[p], origin, axis, tile.halfAngle)) {
            planes.push_back(static_cast<int>(p));
          }
        }
      }
      // stable_sort keeps planes with equal bounds in scene order, so the candidate order depends
      // only on the scene, the pose and the tile.
      std::stable_sort(planes.begin(), planes.end(),
                       [&](int a, int b) { return nearest[a] < nearest[b]; });
      renderTile(*table, tile, width, s, cameraToWorld, planes, nearest, options, result);
    }
  };
  if (options.threads == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    // The threads write disjoint pixels of the same images, and they only read the ray table, the
    // spheres and the bounds.
    for (int i = 0; i < options.threads; ++i) threads.emplace_back(work, i);
    for (std::thread &thread : threads) thread.join();
  }
  return result;
}

void Renderer::renderTile(const RayTable &table, const Tile &tile, int width, int s,
                          const Eigen::Matrix4d &cameraToWorld, const std::vector<int> &planes,
                          const std::vector<double> &nearest, const RenderOptions &options,
                          RenderedImage &result) const {
  const Eigen::Matrix3d rotation = cameraToWorld.topLeftCorner<3, 3>();
  const Eigen::Vector3d origin = cameraToWorld.topRightCorner<3, 1>();
  // Each sub-pixel weighs 1/s^2, and a sub-pixel that misses or cannot be unprojected adds
  // nothing. With s = 2 and three of four sub-pixels hitting luminance 1.0, the pixel gets 255 *
  // 0.75, which rounds to 191.
  const float weight = 1.0f / static_cast<float>(s * s);
  const int *candidates = planes.data();
  const int count = static_cast<int>(planes.size());
  std::vector<double> bounds(planes.size());
  // bounds[k] is the distance bound of candidates[k], kept in the same order and passed to
  // intersect alongside the candidates.
  for (size_t k = 0; k < planes.size(); ++k) bounds[k] = nearest[planes[k]];
  RayHit hit;
  for (int row = tile.row0; row < tile.row1; ++row) {
    for (int column = tile.column0; column < tile.column1; ++column) {
      const size_t pixel = static_cast<size_t>(row) * width + column;
      const Eigen::Vector3d *ray = &table.rays[pixel * s * s];
      Eigen::Vector3f sum = Eigen::Vector3f::Zero();
      for (int k = 0; k < s * s; ++k, ++ray) {
        // Testing z first is cheap, and only rays with z exactly 0 go on to the full zero test.
        if (ray->z() == 0.0 && ray->squaredNorm() == 0.0) continue;  // not unprojectable
        if (!scene_->intersect(origin, rotation * *ray, hit, candidates, count, bounds.data()))
          continue;
        if (options.colour) {
          sum += scene_->colour(hit);
        } else {
          sum.x() += scene_->luminance(hit);
        }
      }
      sum *= weight;
      if (options.colour) {
        cv::Vec3b &value = result.image.at<cv::Vec3b>(row, column);
        // saturate_cast rounds and clamps, so a channel above 1.0 gives 255 and does not wrap.
        for (int c = 0; c < 3; ++c) value[c] = cv::saturate_cast<uchar>(255.0f * sum(c));
      } else {
        result.image.at<uchar>(row, column) = cv::saturate_cast<uchar>(255.0f * sum.x());
      }
      if (options.depth) {
        const Eigen::Vector3d &centre = table.centres[pixel];
        // The centre ray is unit length and stays so once rotated, so hit.distance times its
        // camera-frame z is the point's z: a hit 4 m away along a ray with z = 0.5 has depth 2 m.
        // Rays with z <= 0 keep depth 0.
        if (centre.z() > 0.0 &&
            scene_->intersect(origin, rotation * centre, hit, candidates, count, bounds.data())) {
          result.depth.at<float>(row, column) = static_cast<float>(hit.distance * centre.z());
        }
      }
    }
  }
}

}  // namespace testing_support
