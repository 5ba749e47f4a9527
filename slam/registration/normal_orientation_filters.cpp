// The filters that orient normals towards the sensor and drop points without
// a normal.

#include <cmath>
#include <vector>

#include "slam/registration/data_points_filter.h"
#include "util/logging.h"

namespace slam {
namespace {

// Sets each point's observation direction to the vector from the point back to the origin of the
// cloud's frame.
class ObservationDirectionFilter : public DataPointsFilter {
 public:
  void filter(IcpPoints &cloud) override {
    cloud.observationDirections = -cloud.positions;
    cloud.hasObservationDirections = true;
  }
};

class OrientNormalsFilter : public DataPointsFilter {
 public:
  void filter(IcpPoints &cloud) override {
    // Without both descriptors the cloud is left as it is, so the observation-direction filter
    // must run earlier in the chain for this one to have any effect.
    if (!cloud.hasNormals || !cloud.hasObservationDirections) return;
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      // Flips each normal that faces away from its observation direction. A normal at a right
      // angle to it (dot product 0), or one whose dot product is NaN, keeps its sign.
      if (cloud.normals.col(i).dot(cloud.observationDirections.col(i)) < 0.0f) {
        cloud.normals.col(i) = -cloud.normals.col(i);
      }
    }
  }
};

class RemovePointsWithoutNormalsFilter : public DataPointsFilter {
 public:
  void filter(IcpPoints &cloud) override {
    // A cloud without normals stops the program instead of passing through unfiltered.
    if (!cloud.hasNormals) {
      util::fatal("RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    }
    std::vector<Eigen::Index> kept;
    kept.reserve(static_cast<std::size_t>(cloud.size()));
    for (Eigen::Index i = 0; i < cloud.size(); ++i) {
      const Eigen::Vector3f n = cloud.normals.col(i);
      // NaN != 0, so a normal with a NaN component stays.
      if (n.x() != 0.0f || n.y() != 0.0f || n.z() != 0.0f) kept.push_back(i);
    }
    // The kept columns are listed in increasing order, so the remaining points keep their relative
    // order. Only normals that are exactly zero are dropped.
    cloud.keepColumns(kept);
  }
};

}  // namespace

std::unique_ptr<DataPointsFilter> createObservationDirectionFilter() {
  return std::make_unique<ObservationDirectionFilter>();
}

std::unique_ptr<DataPointsFilter> createOrientNormalsFilter() {
  return std::make_unique<OrientNormalsFilter>();
}

std::unique_ptr<DataPointsFilter> createRemovePointsWithoutNormalsFilter() {
  return std::make_unique<RemovePointsWithoutNormalsFilter>();
}

}  // namespace slam
