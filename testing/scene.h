#ifndef ORVANDEL_TESTING_SCENE_H_
#define ORVANDEL_TESTING_SCENE_H_

// Synthetic scenes for tests: textured rectangles in a world frame with z up,
// usually a textured room (a box a few metres across) with a few textured
// boards inside it. Images are rendered by ray casting (testing/renderer.h);
// whole sequences with IMU samples and truth come from
// testing/scene_sequence.h. Everything is deterministic from a seed.
//
// Example: a stereo sequence with truth.
//
//   #include "testing/scene_sequence.h"
//
//   testing_support::SequenceOptions options;   // stereo pinhole rig, 30 fps, 200 Hz IMU
//   options.seed = 5;
//   options.duration = 4.0;                      // s: 2 s at rest, then hand-held motion
//   testing_support::SyntheticSequence sequence(options);
//   for (const testing_support::ImuSample &s : sequence.imu()) {
//     // s.time, s.gyroscope, s.accelerometer; truth: s.truth.position, ...
//   }
//   for (int i = 0; i < sequence.frameCount(); ++i) {
//     const testing_support::SyntheticFrameSet set = sequence.frameSet(i);
//     // set.time, set.truth (IMU pose, velocity, filterQuaternion()),
//     // set.frames[0].image / set.frames[1].image (CV_8UC1), .depth (CV_32FC1,
//     // camera z in metres), .cameraToWorld; cameras and imuToCamera:
//     // sequence.rig().cameras[k].camera, .imuToCamera.
//   }
//
// Textures are band-limited random noise of several scales: blobs and edges
// a few centimetres across and larger, no periodic pattern, so corners are
// trackable, unambiguous and do not alias at the usual viewing distances.

#include <Eigen/Core>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace testing_support {

// A textured rectangle. Texture coordinates (a, b) in metres give the point
// origin + a * uAxis + b * vAxis; texel (column c, row r) has its centre at
// a = (c + 0.5) / texelsPerMetre, b = (r + 0.5) / texelsPerMetre, and the
// rectangle spans exactly the texture: [0, cols / texelsPerMetre] x
// [0, rows / texelsPerMetre]. Both sides are visible.
struct TexturedPlane {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d uAxis = Eigen::Vector3d::UnitX();  // unit
  Eigen::Vector3d vAxis = Eigen::Vector3d::UnitY();  // unit, orthogonal to uAxis
  double texelsPerMetre = 100.0;
  cv::Mat luminance;  // CV_32FC1, values in [0, 1]
  // Optional CV_32FC3 colour factors (red, green, blue), stretched over the
  // whole rectangle and multiplied with the luminance; empty means grey.
  cv::Mat tint;
};

struct RayHit {
  double distance = 0.0;  // along the unit ray, metres
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  int plane = -1;
  double a = 0.0, b = 0.0;  // texture coordinates, metres
};

class Scene {
 public:
  // Throws std::invalid_argument for a plane with an empty or non-float
  // texture or axes that are not orthonormal.
  void addPlane(TexturedPlane plane);
  const std::vector<TexturedPlane> &planes() const { return planes_; }

  // Nearest intersection of the ray origin + t * direction, t > 0, with any
  // plane. direction must have unit length.
  bool intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction,
                 RayHit &hit) const;
  // The same among the `count` planes listed in `planes` (indices). When
  // `nearest` is given, nearest[k] is a distance that no hit on planes[k] can
  // be nearer than, and the list is sorted by it: the search stops at the
  // first plane that cannot beat the hit found so far.
  bool intersect(const Eigen::Vector3d &origin, const Eigen::Vector3d &direction, RayHit &hit,
                 const int *planes, int count, const double *nearest = nullptr) const;
  // Bilinear luminance at a hit.
  float luminance(const RayHit &hit) const;
  // Bilinear colour (red, green, blue) at a hit.
  Eigen::Vector3f colour(const RayHit &hit) const;

 private:
  struct Geometry {
    Eigen::Vector3d normal;
    double width, height;
  };
  bool hitPlane(size_t index, const Eigen::Vector3d &origin, const Eigen::Vector3d &direction,
                double &best, RayHit &hit) const;

  std::vector<TexturedPlane> planes_;
  std::vector<Geometry> geometry_;
};

struct RoomOptions {
  std::uint64_t seed = 1;
  // The room spans [-x/2, x/2] x [-y/2, y/2] x [0, z] (metres), floor at z = 0.
  Eigen::Vector3d size = Eigen::Vector3d(6.0, 5.0, 3.0);
  // Boards standing inside the room, 1.3 to 2 m from its vertical axis, facing
  // it roughly, 0.6 to 1.2 m across; they give depth variety and occlusions.
  int boards = 3;
  double texelsPerMetre = 150.0;
  double finestFeature = 0.04;  // m, the smallest texture scale
  bool colour = true;           // random tints; the luminance is the same either way
};

Scene makeRoomScene(const RoomOptions &options = RoomOptions());

// Texture scale of a rectangle: `finestFeature` metres is the smallest blob
// or edge, and texelsPerMetre resolves it (about six texels across).
struct TextureScale {
  double texelsPerMetre = 150.0;
  double finestFeature = 0.04;
  bool colour = true;
};

// A width x height (m) rectangle spanned from `origin` along the unit axes u
// and v, with a random texture of the given scale drawn from `seed`.
TexturedPlane makeTexturedRectangle(std::uint64_t seed, const Eigen::Vector3d &origin,
                                    const Eigen::Vector3d &u, const Eigen::Vector3d &v,
                                    double width, double height, const TextureScale &scale);

// Band-limited random texture in [0, 1] (CV_32FC1) of the given size, with
// features from `finestFeature` metres up to ten times that.
cv::Mat makeRandomTexture(std::uint64_t seed, int cols, int rows, double texelsPerMetre,
                          double finestFeature);

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_SCENE_H_
