/*
 * Lets a camera that tracks its own features, and sends them with stable ids, feed the tracker
 * through the ordinary image interface. The factory builds one PreTrackedPrimary per frame,
 * holding an id-to-points map and a map from each first-camera point to its id. Its detect offers
 * the ids that no track call has claimed yet. Its track finds each source point by exact
 * coordinates in the previous primary's map and returns this frame's point for the same id. The
 * second camera's image either reads the same maps (stereo) or projects through the primary's
 * depth (depth), and every image points to one shared-data block created on the factory's first
 * call.
 */
#include "tracker/image/pre_tracked_image.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "parameters/parameters.h"
#include "tracker/camera/shuffle.h"
#include "tracker/image/depth_frame.h"
#include "util/bitmap.h"
#include "util/logging.h"

namespace tracker {

namespace {

// Hashes the float's sizeof(float) raw bytes with 64-bit FNV-1a: each byte is xored in, then
// multiplied by the prime, wrapping modulo 2^64.
uint64_t fnv1a(float value) {
  if (value == 0.0f) value = 0.0f;  // -0 hashes as +0, since they compare equal
  unsigned char bytes[sizeof(float)];
  std::memcpy(bytes, &value, sizeof(float));
  uint64_t h = 14695981039346656037ull;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// The second hash plus a constant plus shifted copies of the first is xored with the first, so the
// key order matters and (a, b) and (b, a) usually hash differently; a narrower size_t keeps only
// the low bits.
std::size_t FloatHash::operator()(const std::array<float, 2> &key) const {
  const uint64_t s = fnv1a(key[0]);
  return static_cast<std::size_t>(s ^ (fnv1a(key[1]) + 2654435769ull + (s << 6) + (s >> 2)));
}

namespace {

using Point = Feature::Point;
using PointToId = absl::flat_hash_map<std::array<float, 2>, int, FloatHash>;
using IdToPoints = absl::flat_hash_map<int, std::array<Point, 2>>;

// Only x and y form the key, and lookups need exact float equality, so a point changed by any
// rounding between frames is not found.
std::array<float, 2> key(const Point &p) { return {{p.x, p.y}}; }

// What the images of one factory share: the plain image's shared data, and
// the blank image shown by images without a bitmap.
struct PreTrackedSharedData : ImageWithDepthMap::SharedDataBase {
  // blankImage is declared before blankBitmap, so it is built first and already exists when the
  // bitmap is created from it.
  PreTrackedSharedData(const odometry::Parameters &parameters,
                       const std::vector<Eigen::Matrix4d> &imuToCameras, int width, int height)
      : SharedDataBase(parameters, imuToCameras),
        blankImage(cv::Mat::zeros(height, width, CV_8UC1)),
        blankBitmap(util::Bitmap::createReference(blankImage)) {}

  cv::Mat blankImage;
  std::unique_ptr<util::Bitmap> blankBitmap;
};

// Takes its width and height from the shared blank image, so every image of a factory gets the
// size fixed by the factory's first call; the bitmap may be null.
class PreTrackedBase : public ImageWithDepthMap {
 public:
  PreTrackedBase(PreTrackedSharedData &shared, std::shared_ptr<const Camera> camera,
                 std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned,
                 std::shared_ptr<util::Bitmap> bitmap)
      : ImageWithDepthMap(shared.blankImage.cols, shared.blankImage.rows, 0, std::move(camera),
                          std::move(depthCamera), depthScale, aligned, shared),
        data_(&shared),
        bitmap_(std::move(bitmap)) {
    // Without a bitmap matrix_ stays empty, and getOpenCvMat falls back to the blank image.
    if (bitmap_) matrix_ = bitmap_->getMat();
  }

  // No stereo matching is done; second-camera positions come from the input or from depth.
  void computeStereoDepth(Image &) override {}
  bool hasBitmap() const override { return bitmap_ != nullptr; }
  bool skipsFeaturePrediction() const override { return true; }
  bool supportsEpipolarCheck(float) const override { return false; }
  // Pre-tracked frames are never treated as duplicates.
  bool differsFrom(Image &) override { return true; }
  const util::Bitmap &getBitmap() const override {
    return bitmap_ ? *bitmap_ : *data_->blankBitmap;
  }
  std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return bitmap_; }
  // Visualization is not supported here; the call ends in a fatal check.
  void visualize(cv::Mat &, int) override { util::fatalCheck(88); }
  const cv::Mat &getOpenCvMat() const override {
    return matrix_.empty() ? data_->blankImage : matrix_;
  }

 private:
  // Not owned; it points into the factory's shared_ block.
  PreTrackedSharedData *data_;
  cv::Mat matrix_;
  std::shared_ptr<util::Bitmap> bitmap_;
};

// The maps are held by shared_ptr so the frame's PreTrackedStereo can read the same maps, even
// after this image is gone.
class PreTrackedPrimary final : public PreTrackedBase {
 public:
  PreTrackedPrimary(PreTrackedSharedData &shared, const std::vector<Feature> &features,
                    std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                    util::Bitmap *depth, double depthScale, std::shared_ptr<util::Bitmap> bitmap,
                    bool aligned)
      : PreTrackedBase(shared, std::move(camera), std::move(depthCamera), depthScale, aligned,
                       std::move(bitmap)),
        pointToId_(std::make_shared<PointToId>()),
        idToPoints_(std::make_shared<IdToPoints>()),
        random_(static_cast<std::mt19937::result_type>(shared.parameters->odometry.randomSeed)) {
    // Mono and stereo frames pass a null depth, and their depth frame gets nothing.
    if (depth) getDepthFrame()->setDepth(shared.copyDepthImage(*depth), nullptr);
    // Both maps key on the first point. Example: features {id 7 at (1,2)} and {id 9 at (1,2)}
    // leave (1,2) mapped to 9, and both 7 and 9 stay in newIds_.
    for (const Feature &f : features) {
      newIds_.insert(f.id);
      (*idToPoints_)[f.id] = f.points;
      (*pointToId_)[key(f.points[0])] = f.id;
    }
  }

  // The features no tracking step has claimed, in a seeded random order; the
  // set is not changed, so detecting twice gives the same features.
  void detect(const std::vector<Point> &, int, std::size_t limit, std::vector<Point> &points,
              odometry::FrameVisualization *) override {
    // The first two arguments and the visualization are ignored. Points are gathered in ascending
    // id order, so the result depends only on the ids and the generator state; that state carries
    // over, so a second call shuffles afresh.
    points.clear();
    for (int id : newIds_) points.push_back(idToPoints_->at(id)[0]);
    // The whole set is shuffled: the draws do not depend on the limit.
    shuffleInPlace(points, random_);
    // Example: five new ids with limit 3 keep the first three shuffled points; limit 0 leaves
    // points empty.
    if (points.size() > limit) points.resize(limit);
  }

  // Follows each source point by its id into this frame.
  void track(Image &source, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool, int) override {
    // Only a previous primary has the point-to-id map needed for the lookup.
    auto *previous = dynamic_cast<PreTrackedPrimary *>(&source);
    if (!previous) {
      throw std::invalid_argument(
          "A pre-tracked image is tracked from a pre-tracked primary image");
    }
    points.clear();
    statuses.clear();
    for (const Point &p : sourcePoints) {
      Point tracked = p;
      // A point stays unchanged with FLOW status when its coordinates are not in the previous
      // frame's map, or when its id is absent from this frame.
      int status = static_cast<int>(TrackStatus::FLOW);
      const auto it = previous->pointToId_->find(key(p));
      if (it != previous->pointToId_->end()) {
        const auto found = idToPoints_->find(it->second);
        if (found != idToPoints_->end()) {
          tracked = found->second[0];
          status = static_cast<int>(TrackStatus::TRACKED);
          // Claiming the id keeps detect from offering it again, so track must run before detect
          // for new features to exclude tracked ones. Example: previous id 4 at (10,20) and
          // current id 4 at (11,21) map source (10,20) to (11,21) as TRACKED, and 4 leaves
          // newIds_.
          newIds_.erase(it->second);
        }
      }
      points.push_back(tracked);
      statuses.push_back(status);
    }
  }

  // Read by PreTrackedStereo to share this frame's maps.
  const std::shared_ptr<PointToId> &pointToId() const { return pointToId_; }
  const std::shared_ptr<IdToPoints> &idToPoints() const { return idToPoints_; }

 private:
  // The ordered set fixes the iteration order that detect shuffles from.
  absl::btree_set<int> newIds_;
  std::shared_ptr<PointToId> pointToId_;
  std::shared_ptr<IdToPoints> idToPoints_;
  std::mt19937 random_;
};

// One camera serves as both camera and depth camera, with depth scale 1.0 and aligned set; detect
// is not supported for secondaries.
class PreTrackedSecondary : public PreTrackedBase {
 public:
  PreTrackedSecondary(PreTrackedSharedData &shared, std::shared_ptr<const Camera> camera,
                      std::shared_ptr<util::Bitmap> bitmap)
      : PreTrackedBase(shared, camera, camera, 1.0, true, std::move(bitmap)) {}

  void detect(const std::vector<Point> &, int, std::size_t, std::vector<Point> &,
              odometry::FrameVisualization *) override {
    // Secondaries take their points only from track, so detect ends in a fatal check.
    util::fatalCheck(138);
  }
};

class PreTrackedStereo final : public PreTrackedSecondary {
 public:
  PreTrackedStereo(PreTrackedSharedData &shared, std::shared_ptr<const Camera> camera,
                   std::shared_ptr<util::Bitmap> bitmap, const PreTrackedPrimary &primary)
      : PreTrackedSecondary(shared, std::move(camera), std::move(bitmap)),
        pointToId_(primary.pointToId()),
        idToPoints_(primary.idToPoints()) {}

  // The second camera's position of each primary point, from the input.
  void track(Image &, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool, int) override {
    // Both maps come from the primary's constructor and are expected to be set.
    if (!idToPoints_) util::fatalCheck(445);
    if (!pointToId_) util::fatalCheck(446);
    points.clear();
    statuses.clear();
    for (const Point &p : sourcePoints) {
      // Looks up the point in the same frame's map, not the previous one.
      const auto it = pointToId_->find(key(p));
      if (it == pointToId_->end()) {
        points.push_back(p);
        statuses.push_back(static_cast<int>(TrackStatus::FLOW));
      } else {
        // The at call finds the id, because the constructor adds every id stored in pointToId to
        // idToPoints. Example: id 3 with points {(5,6),(2,6)} maps source (5,6) to (2,6).
        points.push_back(idToPoints_->at(it->second)[1]);
        statuses.push_back(static_cast<int>(TrackStatus::TRACKED));
      }
    }
  }
  // Each point is looked up by its own coordinates.
  bool tracksPointsApart() const override { return true; }

 private:
  std::shared_ptr<PointToId> pointToId_;
  std::shared_ptr<IdToPoints> idToPoints_;
};

class PreTrackedDepth final : public PreTrackedSecondary {
 public:
  using PreTrackedSecondary::PreTrackedSecondary;

  // The primary's points, carried into the second camera through its depth.
  void track(Image &source, const std::vector<Point> &sourcePoints, std::vector<Point> &points,
             std::vector<int> &statuses, bool, int) override {
    // The projection needs the primary's depth map, so any source without one is rejected.
    auto *primary = dynamic_cast<ImageWithDepthMap *>(&source);
    if (!primary) {
      throw std::invalid_argument("A pre-tracked depth image is tracked from its primary image");
    }
    primary->projectToSecondCamera(sourcePoints, points, statuses);
  }
};

// plain_ is kept only to prepare bitmaps the way ordinary camera images are prepared.
class PreTrackedFactoryImplementation final : public Image::PreTrackedFactory {
 public:
  explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
      : parameters_(&parameters), plain_(Image::Factory::build(parameters)) {}

  std::unique_ptr<Image> makeMono(int width, int height, const std::vector<Feature> &features,
                                  std::shared_ptr<const Camera> camera,
                                  const std::vector<Eigen::Matrix4d> &imuToCameras) override {
    PreTrackedSharedData &shared = sharedData(width, height, imuToCameras);
    // Mono uses one camera in both roles, no depth, scale 0 and no bitmap.
    return std::make_unique<PreTrackedPrimary>(shared, features, camera, camera, nullptr, 0.0,
                                               nullptr, true);
  }

  ImagePair makeStereo(int width, int height, const std::vector<Feature> &features,
                       std::shared_ptr<const Camera> firstCamera,
                       std::shared_ptr<const Camera> secondCamera, util::Bitmap *firstBitmap,
                       util::Bitmap *secondBitmap,
                       const std::vector<Eigen::Matrix4d> &imuToCameras) override {
    PreTrackedSharedData &shared = sharedData(width, height, imuToCameras);
    // Camera indices 0 and 1 select each camera's preparation; the primary gets the prepared first
    // camera.
    Prepared first = prepare(firstBitmap, firstCamera, 0, imuToCameras);
    Prepared second = prepare(secondBitmap, secondCamera, 1, imuToCameras);
    auto primary = std::make_unique<PreTrackedPrimary>(shared, features, first.second, first.second,
                                                       nullptr, 0.0, first.first, true);
    // Built after the primary because it copies the primary's map pointers.
    auto stereo = std::make_unique<PreTrackedStereo>(shared, second.second, second.first, *primary);
    return {std::move(primary), std::move(stereo)};
  }

  ImagePair makeWithDepth(int width, int height, const std::vector<Feature> &features,
                          std::shared_ptr<const Camera> firstCamera,
                          std::shared_ptr<const Camera> secondCamera, util::Bitmap &depth,
                          double depthScale, bool aligned,
                          const std::vector<Eigen::Matrix4d> &imuToCameras) override {
    PreTrackedSharedData &shared = sharedData(width, height, imuToCameras);
    // The depth is copied into the primary, and the secondary gets no bitmap, so it shows the
    // blank image.
    auto primary = std::make_unique<PreTrackedPrimary>(shared, features, firstCamera, secondCamera,
                                                       &depth, depthScale, nullptr, aligned);
    auto secondary = std::make_unique<PreTrackedDepth>(shared, secondCamera, nullptr);
    return {std::move(primary), std::move(secondary)};
  }

  ImagePair makeWithDepthAndBitmaps(int width, int height, const std::vector<Feature> &features,
                                    std::shared_ptr<const Camera> firstCamera,
                                    std::shared_ptr<const Camera> secondCamera, util::Bitmap &depth,
                                    util::Bitmap &firstBitmap, util::Bitmap *secondBitmap,
                                    double depthScale, bool aligned,
                                    const std::vector<Eigen::Matrix4d> &imuToCameras) override {
    PreTrackedSharedData &shared = sharedData(width, height, imuToCameras);
    Prepared first = prepare(&firstBitmap, firstCamera, 0, imuToCameras);
    // The depth is registered to the camera passed in, not to the prepared
    // (undistorted) one.
    auto primary = std::make_unique<PreTrackedPrimary>(shared, features, firstCamera, secondCamera,
                                                       &depth, depthScale, first.first, aligned);
    // secondBitmap may be null; the second camera is then used as given.
    Prepared second = prepare(secondBitmap, secondCamera, 1, imuToCameras);
    auto secondary = std::make_unique<PreTrackedDepth>(shared, secondCamera, second.first);
    return {std::move(primary), std::move(secondary)};
  }

 private:
  using Prepared = std::pair<std::shared_ptr<util::Bitmap>, std::shared_ptr<const Camera>>;

  // The first call fixes the size of every image of the factory.
  PreTrackedSharedData &sharedData(int width, int height,
                                   const std::vector<Eigen::Matrix4d> &imuToCameras) {
    // Later calls ignore width, height and imuToCameras.
    if (!shared_) {
      shared_ = std::make_unique<PreTrackedSharedData>(*parameters_, imuToCameras, width, height);
    }
    return *shared_;
  }

  // The bitmap as the tracker sees it, and its camera; without a bitmap the
  // camera as given.
  Prepared prepare(util::Bitmap *bitmap, std::shared_ptr<const Camera> camera, int cameraIndex,
                   const std::vector<Eigen::Matrix4d> &imuToCameras) {
    // With no bitmap the camera is passed on unprepared.
    if (!bitmap) return {nullptr, std::move(camera)};
    return plain_->prepareBitmap(*bitmap, std::move(camera), cameraIndex, imuToCameras);
  }

  // Not owned; the parameters must outlive the factory.
  const odometry::Parameters *parameters_;
  std::unique_ptr<PreTrackedSharedData> shared_;
  std::unique_ptr<Image::Factory> plain_;
};

}  // namespace

// The factory stores a pointer to the parameters, which is why the header deletes the rvalue
// overload.
std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::build(
    const odometry::Parameters &parameters) {
  return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

}  // namespace tracker
