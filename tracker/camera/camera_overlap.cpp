/*
 * Fills each camera set-up's overlap list either by a fixed rule or by projecting probe pixels
 * between cameras. computeCameraOverlaps chooses the rule from mode and fraction. It starts at
 * set-up start but may also append to earlier set-ups that pair with it. probeCameraOverlap builds
 * one entry from four border-midpoint probes. projectBetweenCameras maps each probe through the
 * two frames' IMU-to-camera transforms.
 */
#include "tracker/camera/camera_overlap.h"

#include <Eigen/Dense>
#include <limits>
#include <stdexcept>

#include "tracker/camera/camera.h"

namespace tracker {
namespace {

// An index past the end throws std::out_of_range, e.g. mode 3 with three cameras reaches index 3.
CameraSetup &setupAt(std::vector<CameraSetup> &setups, std::size_t i) {
  if (i >= setups.size()) throw std::out_of_range("invalid vector subscript");
  return setups[i];
}

// A fixed-fraction pair: (i, i+1, 0, 0, f c, h) and (i+1, i, (1 - f) c, 0, c,
// h), with c and h the size of camera i.
void addConsecutivePair(std::vector<CameraSetup> &setups, std::size_t i, float f) {
  CameraSetup &a = setupAt(setups, i);
  CameraSetup &b = setupAt(setups, i + 1);
  // Both rectangles use camera i's size, camera i+1's entry included. E.g. width 640, f = 0.25:
  // camera i's entry spans x 0 to 160 and camera i+1's spans 480 to 640.
  const float c = static_cast<float>(a.width);
  const float h = static_cast<float>(a.height);
  a.overlaps.push_back({i, i + 1, 0.0f, 0.0f, f * c, h});
  b.overlaps.push_back({i + 1, i, (1.0f - f) * c, 0.0f, c, h});
}

}  // namespace

void computeCameraOverlaps(const std::vector<std::unique_ptr<Frame>> &frames,
                           std::vector<CameraSetup> &setups, std::size_t start, int mode,
                           float fraction, float probeDepth) {
  const std::size_t n = frames.size();
  // Mode 1 or a zero fraction means no overlaps, and this is tested before every other rule.
  if (mode == 1 || fraction == 0.0f) return;
  // The inner loop covers every k, not only earlier ones, so for start 0 each unordered pair is
  // appended from both sides. With two cameras each set-up gets its partner twice. Both entries
  // use camera j's size.
  if (mode == 2 || fraction == 1.0f) {
    for (std::size_t j = start; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        if (k == j) continue;
        const float w = static_cast<float>(setupAt(setups, j).width);
        const float h = static_cast<float>(setupAt(setups, j).height);
        setupAt(setups, j).overlaps.push_back({j, k, 0.0f, 0.0f, w, h});
        setupAt(setups, k).overlaps.push_back({k, j, 0.0f, 0.0f, w, h});
      }
    }
    return;
  }
  // Fractions outside (0, 1) count as 1 in the pair rules below, e.g. 1.5 gives full-width pairs.
  const float f = fraction > 0.0f && fraction < 1.0f ? fraction : 1.0f;
  if (mode == 3) {
    // Pairs (start, start+1), (start+2, start+3) and so on, so the cameras must come in pairs from
    // start.
    for (std::size_t j = start; j < n; j += 2) addConsecutivePair(setups, j, f);
    return;
  }
  // The pair (i, i+1) is added only when set-up i has camera index 0 or partner index 0; otherwise
  // neither camera gets an entry from it.
  if (fraction > 0.0f) {
    for (std::size_t i = start; i + 1 < n; ++i) {
      const CameraSetup &s = setupAt(setups, i);
      if (s.cameraIndex == 0 || s.partnerIndex == 0) addConsecutivePair(setups, i, f);
    }
    return;
  }
  // Geometric probing visits each unordered pair once (k < j) and probes both directions. Each
  // direction's entry goes to its own source set-up.
  if (fraction < 0.0f) {
    for (std::size_t j = start; j < n; ++j) {
      for (std::size_t k = 0; k < j; ++k) {
        OverlapRect entry;
        // probeCameraOverlap resets entry at its start, so reusing it for the second direction
        // carries nothing over.
        if (probeCameraOverlap(j, k, *frames[j], *frames[k], entry, probeDepth)) {
          setupAt(setups, j).overlaps.push_back(entry);
        }
        if (probeCameraOverlap(k, j, *frames[k], *frames[j], entry, probeDepth)) {
          setupAt(setups, k).overlaps.push_back(entry);
        }
      }
    }
  }
}

bool probeCameraOverlap(std::size_t j, std::size_t k, const Frame &frameJ, const Frame &frameK,
                        OverlapRect &entry, float probeDepth) {
  // The default covers camera k's whole image; each probe that lands inside moves one side of it.
  entry = {j,
           k,
           0.0f,
           0.0f,
           static_cast<float>(frameK.getCameraWidth()),
           static_cast<float>(frameK.getCameraHeight())};
  const int w = frameJ.getCameraWidth();
  const int h = frameJ.getCameraHeight();
  Eigen::Vector2d out;
  bool any = false;
  // The left and right edge midpoints set x0 and x1, and the top and bottom ones set y0 and y1.
  // Integer halving means h = 480 probes row 240 and w = 640 probes column 320.
  if (projectBetweenCameras(Eigen::Vector2d(0, h / 2), out, frameJ, frameK, probeDepth)) {
    entry.x0 = static_cast<float>(out.x());
    any = true;
  }
  if (projectBetweenCameras(Eigen::Vector2d(w, h / 2), out, frameJ, frameK, probeDepth)) {
    // The right landing replaces x1 only when it lies right of x0; otherwise x1 keeps camera k's
    // width.
    if (out.x() > entry.x0) entry.x1 = static_cast<float>(out.x());
    any = true;
  }
  if (projectBetweenCameras(Eigen::Vector2d(w / 2, 0), out, frameJ, frameK, probeDepth)) {
    entry.y0 = static_cast<float>(out.y());
    any = true;
  }
  if (projectBetweenCameras(Eigen::Vector2d(w / 2, h), out, frameJ, frameK, probeDepth)) {
    if (out.y() > entry.y0) entry.y1 = static_cast<float>(out.y());
    any = true;
  }
  // True when any one of the four probes landed, even if only one side moved.
  return any;
}

bool projectBetweenCameras(const Eigen::Vector2d &pixel, Eigen::Vector2d &out, const Frame &source,
                           const Frame &target, float probeDepth) {
  const double inf = std::numeric_limits<double>::infinity();
  // out starts at infinity so every early false return leaves it outside any image.
  out = Eigen::Vector2d(inf, inf);
  // A frame without a camera model cannot be probed.
  if (!source.camera || !target.camera) return false;
  // Some models write no ray when they refuse the pixel; a NaN ray is then
  // refused below instead of reading an unset one.
  Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  // The return value is ignored: a written ray outside the model's limit is still used, and only a
  // ray left as NaN is refused.
  source.camera->pixelToRay(pixel, ray);
  if (!ray.allFinite()) return false;
  // Source-camera coordinates to target-camera coordinates.
  const Eigen::Matrix4d M = target.getImuToCamera() * source.getImuToCamera().inverse();
  Eigen::Vector3d p;
  // A negative depth drops the translation, so the baseline has no effect. Depth 0 places every
  // probe at the source camera centre, so only the translation is projected.
  if (probeDepth < 0.0f) {
    p = M.topLeftCorner<3, 3>() * ray;  // a point at infinity: rotation only
  } else {
    p = M.topLeftCorner<3, 3>() * (probeDepth * ray) + M.topRightCorner<3, 1>();
  }
  // out is judged only by the bounds test below; if rayToPixel refuses the point without writing,
  // out stays infinite and fails it.
  target.camera->rayToPixel(p, out);
  // Half-open bounds on the raw coordinate, unlike isValidPixel's rounding: 639.7 passes and 640
  // fails.
  return out.x() >= 0.0 && out.x() < target.getCameraWidth() && out.y() >= 0.0 &&
         out.y() < target.getCameraHeight();
}

}  // namespace tracker
