/*
 * Turns the points of one key frame's point cloud into world-coordinate samples.
 * cameraToWorldMatrix builds the pose matrix from a quaternion and position. appendKeyFrameSamples
 * transforms each point and drops non-finite points or points outside the depth range. It then
 * fills in the normal and colour, and uses ColorView::projectIntoImage to decide whether the
 * sample gets the key frame's id or loses its colour.
 */
#include "reconstruction/key_frame_samples.h"

namespace reconstruction {

Eigen::Matrix4d cameraToWorldMatrix(const orvandel::CameraPose &pose) {
  const orvandel::Quaternion &q = pose.pose.orientation;
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // Standard quaternion-to-rotation formula; a non-unit quaternion scales the block by its squared
  // norm, e.g. w = 2 and x = y = z = 0 gives 4 on the diagonal.
  m.topLeftCorner<3, 3>() << w * w + x * x - y * y - z * z, 2 * x * y - 2 * w * z,
      2 * x * z + 2 * w * y,                                                        //
      2 * x * y + 2 * w * z, w * w - x * x + y * y - z * z, 2 * y * z - 2 * w * x,  //
      2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, w * w - x * x - y * y + z * z;
  m.topRightCorner<3, 1>() << pose.pose.position.x, pose.pose.position.y, pose.pose.position.z;
  return m;
}

bool ColorView::projectIntoImage(const Eigen::Vector3f &point, Eigen::Vector2d &pixel) const {
  if (!camera) return false;
  orvandel::PixelCoordinates p{0.0f, 0.0f};
  const orvandel::Vector3d ray{point.x(), point.y(), point.z()};
  if (!camera->rayToPixel(ray, p)) return false;
  // Written as a negated conjunction so that NaN pixel coordinates, for which every comparison is
  // false, are rejected as well.
  if (!(p.x >= 0.0f && p.x < static_cast<float>(width) && p.y >= 0.0f &&
        p.y < static_cast<float>(height))) {
    return false;
  }
  pixel = Eigen::Vector2d(p.x, p.y);
  return true;
}

void appendKeyFrameSamples(int keyFrameId, const orvandel::mapping::PointCloud &cloud,
                           const Eigen::Matrix4f &cameraToWorld, const Eigen::Vector3d &centre,
                           const ColorView *colorView, const odometry::SlamParameters &parameters,
                           std::vector<Sample> &samples) {
  const Eigen::Vector3f c = centre.cast<float>();
  const Eigen::Matrix3f rotation = cameraToWorld.topLeftCorner<3, 3>();
  const bool hasNormals = cloud.hasNormals();
  const bool hasColors = cloud.hasColors();
  const bool skipUncolored = parameters.meshSkipUncoloredPoints;
  // The size is read again after every point, as the cloud may hold fewer
  // points than it first said.
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const orvandel::Vector3f p = cloud.getPosition(i);
    const Eigen::Vector4f local(p.x, p.y, p.z, 1.0f);
    const Eigen::Vector4f h = cameraToWorld * local;
    // If w is zero the division yields non-finite values, which the next check drops.
    const Eigen::Vector3f x = h.head<3>() / h.w();
    // A point that is not a finite number would spread through the fusion
    // and the octree into the mesh; so would its normal.
    if (!x.allFinite()) continue;
    const float d = (x - c).norm();
    // The negated form also drops a NaN distance; d > 0 keeps the division below from dividing by
    // zero even when meshMinDepth is zero or negative.
    if (!(d > 0.0f && d >= parameters.meshMinDepth && d <= parameters.meshMaxDepth)) continue;

    Sample sample;
    sample.position = x;
    sample.distance = d;
    sample.viewDirection = (x - c) / d;
    if (hasNormals) {
      const orvandel::Vector3f n = cloud.getNormal(i);
      // Only the rotation is applied, since a normal is a direction and must not be translated.
      sample.normal = -(rotation * Eigen::Vector3f(n.x, n.y, n.z));
      if (!sample.normal.allFinite()) continue;
    } else {
      sample.normal = sample.viewDirection;
    }
    if (hasColors) {
      const auto rgb = cloud.getRGB24(i);
      sample.color = Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
      // A black colour (0, 0, 0) has squared norm 0, so it counts as uncoloured.
      if (skipUncolored && !(sample.color.squaredNorm() > 0.0f)) continue;
      if (parameters.meshTexturing) {
        // The cloud is in primary-camera coordinates; the colour camera may
        // sit elsewhere on the rig.
        Eigen::Vector2d pixel;
        const bool seen =
            colorView != nullptr &&
            colorView->projectIntoImage((colorView->colorFromPrimary * local).head<3>(), pixel);
        if (seen) {
          sample.keyFrameId = keyFrameId;
        } else {
          // The zero colour marks the point as uncoloured, and keyFrameId is left unset.
          sample.color.setZero();
          if (skipUncolored) continue;
        }
      }
    }
    samples.push_back(sample);
  }
}

}  // namespace reconstruction
