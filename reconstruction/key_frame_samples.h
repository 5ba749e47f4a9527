#ifndef ORVANDEL_RECONSTRUCTION_KEY_FRAME_SAMPLES_H_
#define ORVANDEL_RECONSTRUCTION_KEY_FRAME_SAMPLES_H_

// From key frames to samples: the points of a key frame's point cloud (in
// its primary camera's coordinates) become world-coordinate samples with a
// view direction, a normal, a colour and the key frame whose colour image
// sees them.
//
// The reconstruction sits below the public interface's implementation, so
// camera poses are turned into matrices here rather than through
// orvandel::CameraPose's own functions (which give the same matrices).

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "orvandel/camera.h"
#include "orvandel/mapping.h"
#include "parameters/parameters.h"
#include "reconstruction/sample_octree.h"

namespace reconstruction {

// The camera-to-world matrix of a camera pose: the rotation of its
// quaternion (not normalised, as the public pose does) and its position.
Eigen::Matrix4d cameraToWorldMatrix(const orvandel::CameraPose &pose);

// A key frame's colour image as the texturing sees it: the colour camera,
// the image size, and where the colour camera sits relative to the primary
// camera (identity when the colour frame is the primary frame).
struct ColorView {
  std::shared_ptr<const orvandel::Camera> camera;
  int width = 0;
  int height = 0;
  // Maps primary-camera coordinates into colour-camera coordinates.
  Eigen::Matrix4f colorFromPrimary = Eigen::Matrix4f::Identity();

  // The pixel of a point in colour-camera coordinates; false unless it
  // projects with 0 <= x < width and 0 <= y < height.
  bool projectIntoImage(const Eigen::Vector3f &point, Eigen::Vector2d &pixel) const;
};

// Appends the samples of one key frame's point cloud. A point is kept when
// its position (and normal) are finite and its distance d from the camera
// centre lies in [meshMinDepth, meshMaxDepth] (and is positive). Its normal is the cloud's normal
// turned into the world and negated (pointing away from the camera), or the view direction when the
// cloud has no normals. With colours, black points are dropped under
// `meshSkipUncoloredPoints`; with texturing (`colorView` given), a coloured
// point that projects into the colour image gets the key frame's id, and one
// that does not loses its colour (or is dropped under the same switch).
void appendKeyFrameSamples(int keyFrameId, const orvandel::mapping::PointCloud &cloud,
                           const Eigen::Matrix4f &cameraToWorld, const Eigen::Vector3d &centre,
                           const ColorView *colorView, const odometry::SlamParameters &parameters,
                           std::vector<Sample> &samples);

}  // namespace reconstruction

#endif  // ORVANDEL_RECONSTRUCTION_KEY_FRAME_SAMPLES_H_
