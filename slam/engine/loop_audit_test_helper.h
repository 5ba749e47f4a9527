#ifndef ORVANDEL_SLAM_ENGINE_LOOP_AUDIT_TEST_HELPER_H_
#define ORVANDEL_SLAM_ENGINE_LOOP_AUDIT_TEST_HELPER_H_

// A debug receiver for runs on rendered motion that judges every loop the
// mapping step closes against the true camera poses.
//
// A loop moves the key frames of its chain relative to the key frame it
// recognised (the candidate). Their error is measured in the candidate's
// frame, which needs no alignment: for key frame k, the distance between
// inverse(candidate) * k in the map and in the truth. "Before" takes the map
// as the previous step left it (and the new key frame's odometry pose), "after"
// the map at the end of the loop's step. The new key frame has no "before":
// its error is reported after the step only.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "slam/engine/loop_counter_test_helper.h"

namespace slam {
namespace engine_testing {

// One accepted loop, judged against the truth.
struct AuditedLoop {
  double time = 0.0;         // s, the new key frame's
  int keyFrame = 0;          // the new key frame's id
  int candidate = 0;         // the recognised key frame's id
  int moved = 0;             // older key frames the step moved
  double largestMove = 0.0;  // m, the largest key-frame move of the step
  double errorBefore = 0.0;  // m, RMS relative error of the moved key frames
  double errorAfter = 0.0;   // m, the same after the step
  double newAfter = 0.0;     // m, the new key frame's relative error after the step
};

class LoopAudit : public LoopCounter {
 public:
  // `truth` gives the true camera-to-world pose of the primary camera at a
  // key frame's time.
  explicit LoopAudit(std::function<Eigen::Matrix4d(double)> truth) : truth_(std::move(truth)) {}

  void beginMap() override {
    LoopCounter::beginMap();
    current_.clear();
  }
  void publishKeyFrame(int id, double time, const Eigen::Matrix4d &pose,
                       const KeyFrameFlags &flags) override {
    LoopCounter::publishKeyFrame(id, time, pose, flags);
    if (id >= 0) current_[id] = {time, pose};
  }
  void publishKeyFrameLink(int a, int b, int kind) override {
    LoopCounter::publishKeyFrameLink(a, b, kind);
    if (kind == 2) {
      newKeyFrame_ = a;
      matched_ = b;
    }
  }
  void setStage(int stage) override {
    LoopCounter::setStage(stage);
    if (stage == kLoopFound) loopFound_ = true;
  }
  void endMap() override {
    LoopCounter::endMap();
    if (loopFound_ && matched_ >= 0) judge();
    previous_.swap(current_);
    loopFound_ = false;
    matched_ = -1;
  }

  const std::vector<AuditedLoop> &audited() const { return audited_; }

  // The loop-closure stages are set while the step runs, before it publishes
  // the map at its end.
  // Mean over the loops of the moved key frames' relative error, before and
  // after.
  std::pair<double, double> meanErrors() const {
    double before = 0.0, after = 0.0;
    for (const AuditedLoop &loop : audited_) {
      before += loop.errorBefore;
      after += loop.errorAfter;
    }
    const double n = audited_.empty() ? 1.0 : static_cast<double>(audited_.size());
    return {before / n, after / n};
  }

  void print(const char *label) const {
    for (const AuditedLoop &l : audited_) {
      std::printf(
          "%s loop t %.1f s kf %d -> %d: moved %d (largest %.3f m), moved key frames' error "
          "%.1f -> %.1f mm, new key frame %.1f mm\n",
          label, l.time, l.keyFrame, l.candidate, l.moved, l.largestMove, 1e3 * l.errorBefore,
          1e3 * l.errorAfter, 1e3 * l.newAfter);
    }
  }

 private:
  struct Entry {
    double time = 0.0;
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  };

  // Position error of pose `k` relative to `c`, against the truth.
  double relativeError(const Entry &c, const Entry &k) const {
    const Eigen::Matrix4d estimate = c.pose.inverse() * k.pose;
    const Eigen::Matrix4d truth = truth_(c.time).inverse() * truth_(k.time);
    return (estimate.block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm();
  }

  void judge() {
    const auto candidateAfter = current_.find(matched_);
    const auto candidateBefore = previous_.find(matched_);
    if (candidateAfter == current_.end() || candidateBefore == previous_.end()) return;
    AuditedLoop loop;
    loop.candidate = matched_;
    loop.keyFrame = newKeyFrame_;
    loop.moved = 0;
    double before = 0.0, after = 0.0;
    if (const auto added = current_.find(newKeyFrame_); added != current_.end()) {
      loop.time = added->second.time;
      loop.newAfter = relativeError(candidateAfter->second, added->second);
    }
    for (const auto &[id, entry] : current_) {
      const auto old = previous_.find(id);
      if (old == previous_.end()) continue;
      const Entry &start = old->second;
      const double move = (entry.pose.block<3, 1>(0, 3) - start.pose.block<3, 1>(0, 3)).norm();
      const double turn =
          Eigen::AngleAxisd(Eigen::Matrix3d(entry.pose.topLeftCorner<3, 3>().transpose() *
                                            start.pose.topLeftCorner<3, 3>()))
              .angle();
      if (move < 1e-3 && turn < 1e-4) continue;
      const double b = relativeError(candidateBefore->second, start);
      const double a = relativeError(candidateAfter->second, entry);
      before += b * b;
      after += a * a;
      loop.largestMove = std::max(loop.largestMove, move);
      ++loop.moved;
    }
    if (loop.moved == 0) return;
    loop.errorBefore = std::sqrt(before / loop.moved);
    loop.errorAfter = std::sqrt(after / loop.moved);
    audited_.push_back(loop);
  }

  std::function<Eigen::Matrix4d(double)> truth_;
  std::map<int, Entry> previous_, current_;
  bool loopFound_ = false;
  int matched_ = -1;
  int newKeyFrame_ = -1;
  std::vector<AuditedLoop> audited_;
};

class LoopAuditApi : public odometry::DebugAPI {
 public:
  explicit LoopAuditApi(std::function<Eigen::Matrix4d(double)> truth) : audit(std::move(truth)) {}
  slam::DebugPublisher *slamDebugPublisher() override { return &audit; }
  LoopAudit audit;
};

}  // namespace engine_testing
}  // namespace slam

#endif  // ORVANDEL_SLAM_ENGINE_LOOP_AUDIT_TEST_HELPER_H_
