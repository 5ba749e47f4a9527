#include "slam/recognition/april_tag_detector.h"

#include <apriltag/apriltag.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <cerrno>
#include <cmath>

#include "util/logging.h"

namespace slam {
namespace {

struct FamilyFunctions {
  const char *name;
  apriltag_family_t *(*create)();
  void (*destroy)(apriltag_family_t *);
};

const FamilyFunctions kFamilies[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

class AprilTagDetectorImpl : public AprilTagDetector {
 public:
  explicit AprilTagDetectorImpl(const FamilyFunctions &functions)
      : functions(functions), family(functions.create()), detector(apriltag_detector_create()) {
    errno = 0;
    apriltag_detector_add_family_bits(detector, family, 2);
    if (errno == ENOMEM) {
      util::fatal(
          "April tag: Unable to add family to detector due to insufficient memory to allocate the "
          "tag-family decoder with the default maximum hamming value of 2. Try choosing an "
          "alternative tag family.");
    }
    detector->nthreads = 1;
    detector->refine_edges = true;
    detector->debug = false;
  }

  ~AprilTagDetectorImpl() override {
    apriltag_detector_destroy(detector);
    functions.destroy(family);
  }

  AprilTagDetectorImpl(const AprilTagDetectorImpl &) = delete;
  AprilTagDetectorImpl &operator=(const AprilTagDetectorImpl &) = delete;

  void detect(const cv::Mat &image, std::vector<AprilTagImageDetection> &out) override {
    out.clear();
    if (image.empty() || image.type() != CV_8UC1) return;
    image_u8_t pixels{image.cols, image.rows, static_cast<std::int32_t>(image.step[0]),
                      const_cast<std::uint8_t *>(image.ptr<std::uint8_t>())};
    errno = 0;
    zarray_t *detections = apriltag_detector_detect(detector, &pixels);
    if (errno == EAGAIN) {
      util::fatal("April tag: Unable to create the %d threads requested.", detector->nthreads);
    }
    for (int i = 0; i < zarray_size(detections); ++i) {
      apriltag_detection_t *detection = nullptr;
      zarray_get(detections, i, &detection);
      AprilTagImageDetection &d = out.emplace_back();
      d.id = detection->id;
      for (int k = 0; k < 4; ++k) {
        d.corners[static_cast<std::size_t>(k)] = {detection->p[k][0], detection->p[k][1]};
      }
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) d.homography(r, c) = MATD_EL(detection->H, r, c);
      }
    }
    apriltag_detections_destroy(detections);
  }

  // The homography method of the AprilTag paper: with the intrinsics taken
  // out, the homography's first two columns are the tag's x and y axes in
  // the camera and its third the tag's centre, all up to one scale, which
  // the axes' unit length fixes (its sign puts the tag in front of the
  // camera). The third axis is their cross product, and the nearest
  // rotation (polar decomposition) replaces the three. The tag's corners
  // are at +-1 in the homography's frame, so the centre scales by size / 2.
  void estimatePose(const AprilTagImageDetection &detection, double size, double fx, double fy,
                    double cx, double cy, Eigen::Matrix3d &rotation,
                    Eigen::Vector3d &translation) const override {
    const Eigen::Matrix3d &h = detection.homography;
    Eigen::Matrix3d m;  // columns: x axis, y axis, centre
    for (int c = 0; c < 3; ++c) {
      m(0, c) = (h(0, c) - cx * h(2, c)) / fx;
      m(1, c) = (h(1, c) - cy * h(2, c)) / fy;
      m(2, c) = h(2, c);
    }
    double scale = 1.0 / std::sqrt(m.col(0).norm() * m.col(1).norm());
    if (m(2, 2) < 0.0) scale = -scale;
    m *= scale;
    Eigen::Matrix3d axes;
    axes << m.col(0), m.col(1), m.col(0).cross(m.col(1));
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(axes, Eigen::ComputeFullU | Eigen::ComputeFullV);
    rotation = svd.matrixU() * svd.matrixV().transpose();
    translation = m.col(2) * (size / 2.0);
  }

 private:
  const FamilyFunctions &functions;
  apriltag_family_t *family;
  apriltag_detector_t *detector;
};

}  // namespace

const std::vector<std::string> &AprilTagDetector::familyNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const FamilyFunctions &f : kFamilies) list.emplace_back(f.name);
    return list;
  }();
  return names;
}

std::unique_ptr<AprilTagDetector> AprilTagDetector::create(const std::string &family) {
  for (const FamilyFunctions &f : kFamilies) {
    if (family == f.name) return std::make_unique<AprilTagDetectorImpl>(f);
  }
  return nullptr;
}

}  // namespace slam
