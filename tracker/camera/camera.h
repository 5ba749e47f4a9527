#ifndef ORVANDEL_TRACKER_CAMERA_CAMERA_H_
#define ORVANDEL_TRACKER_CAMERA_CAMERA_H_

// Camera projection models: the map between pixels of one camera's image and
// viewing rays in that camera's frame.
//
// Conventions shared by every model:
// - Pixels are (column, row); integer values are pixel centres. A pixel lies in
//   the image when round(x) is in [0, width) and round(y) in [0, height), with
//   rounding half away from zero.
// - The camera frame has x to the right, y down and z forward.
// - `pixelToRay` gives unit rays; `rayToPixel` accepts rays of any non-zero
//   length.
// - The Jacobian of `rayToPixel` is d(u, v) / d(X, Y, Z), 2x3. Eigen stores it
//   column by column: du/dX, dv/dX, du/dY, dv/dY, du/dZ, dv/dZ.
// - A camera may carry a rotation R (rectified virtual cameras): the rays it
//   takes and gives are in the frame of the camera that was rectified, i.e.
//   `pixelToRay` returns R times the model's own ray and `rayToPixel` first maps
//   the ray d to R^T d.
//
// Cameras are immutable after construction and safe to share between threads
// as std::shared_ptr<const Camera>.

#include <Eigen/Core>
#include <memory>
#include <vector>

namespace tracker {

// Model codes of a camera definition.
enum class CameraModel : int {
  PINHOLE = 0,         // at most three radial coefficients; eight means Brown-Conrady
  KANNALA_BRANDT = 1,  // four coefficients (fisheye) or eighteen (full model)
  BROWN_CONRADY = 2,   // eight coefficients, rational model in OpenCV's order
  CYLINDRICAL = 3,     // target of wide-angle undistortion and rectification
  OMNIDIR = 4,         // unified model: k1, k2, s, xi, p1, p2
};

// Intrinsics and distortion of one camera. The default definition has -1 in
// the four intrinsics, the pinhole model, no coefficients and a 180 degree
// field-of-view limit.
struct CameraModelDefinition {
  double focalLengthX = -1.0;
  double focalLengthY = -1.0;
  double principalPointX = -1.0;
  double principalPointY = -1.0;
  int model = static_cast<int>(CameraModel::PINHOLE);
  std::vector<double> distortionCoefficients;
  float fov = 180.0f;  // field-of-view limit, degrees
};

class Camera {
 public:
  using Jacobian = Eigen::Matrix<double, 2, 3>;

  virtual ~Camera() = default;

  // Unprojects a pixel to a unit ray. False when the model cannot unproject it
  // (each model documents whether the ray is still written).
  virtual bool pixelToRay(const Eigen::Vector2d &pixel, Eigen::Vector3d &ray) const = 0;

  // True when the pixel is inside the image (and, for some models, can be
  // unprojected).
  virtual bool isValidPixel(const Eigen::Vector2d &pixel) const = 0;

  // Projects a ray. False when the ray is behind the camera or outside the
  // model's domain. The Jacobian is written only on success and when given.
  virtual bool rayToPixel(const Eigen::Vector3d &ray, Eigen::Vector2d &pixel,
                          Jacobian *jacobian = nullptr) const = 0;

  // (fx + fy) / 2.
  virtual double getFocalLength() const = 0;

  // The size given at construction.
  virtual void getImageSize(int &width, int &height) const = 0;

  // Code, intrinsics and coefficients. The field-of-view limit is always
  // reported as 180 whatever the camera was built with.
  virtual CameraModelDefinition getModelDefinition() const = 0;

  // The attached rotation R, identity when none.
  virtual Eigen::Matrix3d getRotation() const = 0;

  // Builds the model named by the definition. Width and height come from the
  // arguments, never from the definition. `rotation` may be null; the
  // Kannala-Brandt, Brown-Conrady and omnidirectional models refuse one.
  // Unknown model codes and invalid coefficient lists stop the process.
  static std::unique_ptr<Camera> build(const CameraModelDefinition &definition, int width,
                                       int height, const Eigen::Matrix3d *rotation = nullptr);

  // Normalised image coordinates (x / z, y / z) of the pixel's ray. False when
  // the pixel cannot be unprojected or its ray does not point forward.
  static bool pixelToNormalized(const Camera &camera, const Eigen::Vector2d &pixel,
                                Eigen::Vector2d &normalized);
};

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_CAMERA_CAMERA_H_
