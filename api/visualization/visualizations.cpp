/*
 * Implements the five visualisation types behind createVisualization, each adapting a
 * VisualizationOwner to the createRenderTarget, update, render and ready calls of
 * orvandel::Visualization. Outputs arrive through update as shared pointers. The video and
 * track-statistics views keep the latest output and get drawing data from it only when it is an
 * OutputRecord, and the pose view also feeds every non-null output to its own pose history. Before
 * drawing into a target, render checks that it is a util::Bitmap. The covariance views ignore
 * outputs and ask the owner's filter for a fresh covariance at each render.
 */
#include "api/visualization/visualizations.h"

#include <stdexcept>

#include "api/output/output_record.h"
#include "api/visualization/covariance_image.h"
#include "api/visualization/pose_history.h"
#include "api/visualization/track_statistics_image.h"
#include "api/visualization/visualization_helper.h"
#include "tracker/camera/frame_visualization.h"
#include "util/bitmap.h"

namespace orvandel {

Visualization::~Visualization() = default;

}  // namespace orvandel

namespace api {
namespace {

// Every bitmap the engine makes is a util::Bitmap; a host cannot make another.
util::Bitmap &engineBitmap(orvandel::Bitmap &bitmap) {
  // Throws instead of returning null, so a foreign target fails with std::invalid_argument before
  // anything is drawn.
  auto *engine = dynamic_cast<util::Bitmap *>(&bitmap);
  if (!engine) throw std::invalid_argument("render target must be a bitmap made by orvandel");
  return *engine;
}

// The drawing data of an output of the engine; null for other outputs.
const odometry::FrameVisualization *drawingData(const orvandel::VioOutput *output) {
  // A null output and any output that is not an OutputRecord both give null, which callers treat
  // as nothing to draw.
  const auto *record = dynamic_cast<const OutputRecord *>(output);
  return record ? record->visualization.get() : nullptr;
}

class VisualizationVideo : public orvandel::Visualization {
 public:
  explicit VisualizationVideo(VisualizationOwner &owner) : owner_(owner) {}

  std::unique_ptr<orvandel::Bitmap> createRenderTarget() override {
    // The helper picks the size and format; the tests show it throws std::runtime_error before any
    // frame has been visualised.
    return owner_.getVisualizationHelper().createRenderTarget();
  }
  void update(std::shared_ptr<const orvandel::VioOutput> output) override {
    // Only the newest output is kept, null included, so an output without drawing data makes the
    // next render draw nothing.
    latest_ = std::move(output);
  }
  void render(orvandel::Bitmap &target) override {
    const odometry::FrameVisualization *record = drawingData(latest_.get());
    // Without a record the target keeps its previous picture instead of being cleared.
    if (record) owner_.getVisualizationHelper().render(*record, engineBitmap(target));
  }
  bool ready() const override { return true; }

 private:
  std::shared_ptr<const orvandel::VioOutput> latest_;
  VisualizationOwner &owner_;
};

class VisualizationPoseImplementation : public VisualizationPose {
 public:
  explicit VisualizationPoseImplementation(VisualizationOwner &owner)
      : owner_(owner), history_(PoseHistoryHandler::create()) {}

  std::unique_ptr<orvandel::Bitmap> createRenderTarget() override {
    // A fixed 500 wide by 1000 high RGB target, whatever the outputs are.
    return util::Bitmap::createFilled(500, 1000, orvandel::ColorFormat::RGB);
  }
  void update(std::shared_ptr<const orvandel::VioOutput> output) override {
    latest_ = std::move(output);
    // The latest output is replaced even by null, but only non-null outputs enter the history, so
    // a null output does not extend the drawn path.
    if (latest_) history_->addOutput(*latest_, owner_.getGnssConverter());
  }
  void render(orvandel::Bitmap &target) override {
    owner_.getVisualizationHelper().drawTrajectory(engineBitmap(target).getMat(), latest_.get(),
                                                   *history_);
  }
  bool ready() const override { return true; }

  void addComparisonTracks(const PoseTracks &poseTracks, const GnssTracks &gnssTracks,
                           bool externalPoseFlag) override {
    for (const auto &[kind, track] : poseTracks) {
      // The lock is set before that kind's poses are handed over, so aligning to that track cannot
      // move the view. This only ever sets the lock, so a lock set earlier stays.
      if (kind == kSourceExternalPose && externalPoseFlag) history_->setAlignmentLocked(true);
      history_->setPoses(kind, track);
    }
    for (const auto &[kind, fixes] : gnssTracks) {
      // Uses the same converter as update, so the fixes share the origin of the engine's own
      // positions.
      history_->setGnssPoses(kind, fixes, owner_.getGnssConverter());
    }
  }

 private:
  std::shared_ptr<const orvandel::VioOutput> latest_;
  VisualizationOwner &owner_;
  std::unique_ptr<PoseHistoryHandler> history_;
};

class VisualizationTrackStatistics : public orvandel::Visualization {
 public:
  // There is no natural size before the first statistics: an empty float
  // bitmap, which render resizes.
  std::unique_ptr<orvandel::Bitmap> createRenderTarget() override {
    // drawTrackStatistics resizes this target on the first drawn statistics.
    return util::Bitmap::createFilled(0, 0, orvandel::ColorFormat::FLOAT32);
  }
  void update(std::shared_ptr<const orvandel::VioOutput> output) override {
    // A null output is dropped, unlike in the other views, so the previous output stays the
    // latest.
    if (!output) return;
    latest_ = std::move(output);
    const odometry::FrameVisualization *record = drawingData(latest_.get());
    // ready_ is only ever set to true, so it stays true when later outputs carry no statistics.
    if (record && record->trackStatistics) ready_ = true;
  }
  // Leaves the target as it is while the latest output has no statistics.
  void render(orvandel::Bitmap &target) override {
    const odometry::FrameVisualization *record = drawingData(latest_.get());
    if (!record || !record->trackStatistics) return;
    drawTrackStatistics(engineBitmap(target).getMat(), *record->trackStatistics);
  }
  bool ready() const override { return ready_; }

 private:
  std::shared_ptr<const orvandel::VioOutput> latest_;
  bool ready_ = false;
};

class VisualizationCovariance : public orvandel::Visualization {
 public:
  VisualizationCovariance(VisualizationOwner &owner, bool correlation)
      : owner_(owner), correlation_(correlation) {}

  // The magnitude picture gives the size for both kinds.
  std::unique_ptr<orvandel::Bitmap> createRenderTarget() override {
    std::unique_ptr<util::Bitmap> target =
        util::Bitmap::createFilled(0, 0, orvandel::ColorFormat::FLOAT32);
    // Drawing the magnitudes into the empty target gives it its size. Without a filter it stays 0
    // by 0.
    visualizeCovariance(target->getMat(), false, owner_);
    return target;
  }
  // Outputs are not used; each render asks the owner's filter, which blocks until the odometry
  // thread has copied its covariance.
  void update(std::shared_ptr<const orvandel::VioOutput>) override {}
  void render(orvandel::Bitmap &target) override {
    visualizeCovariance(engineBitmap(target).getMat(), correlation_, owner_);
  }
  bool ready() const override { return true; }

 private:
  VisualizationOwner &owner_;
  const bool correlation_;
};

}  // namespace

std::shared_ptr<orvandel::Visualization> createVisualization(const std::string &type,
                                                             VisualizationOwner &owner) {
  // Names are compared exactly, case and whitespace included. Each VIDEO call asks the owner for
  // frame visualisation again and returns a new object.
  if (type == "VIDEO") {
    owner.enableFrameVisualization();
    return std::make_shared<VisualizationVideo>(owner);
  }
  if (type == "POSE") return std::make_shared<VisualizationPoseImplementation>(owner);
  if (type == "COVARIANCE_MAGNITUDES")
    return std::make_shared<VisualizationCovariance>(owner, false);
  if (type == "CORRELATION") return std::make_shared<VisualizationCovariance>(owner, true);
  if (type == "TRACK_STATISTICS") return std::make_shared<VisualizationTrackStatistics>();
  throw std::invalid_argument("Unsupported visualization type: " + type + ".");
}

void visualizeCovariance(cv::Mat &target, bool correlation, VisualizationOwner &owner) {
  Eigen::MatrixXd covariance;
  int firstPoint = 0;
  // Without a filter it returns before drawing, so the target keeps its previous picture.
  if (!owner.filterCovariance(covariance, firstPoint)) return;
  drawCovariance(target, covariance, firstPoint, correlation, owner.getParameters());
}

}  // namespace api
