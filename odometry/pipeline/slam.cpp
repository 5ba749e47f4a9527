/*
 * Resets a Result for reuse, builds the three named pools, and hands out async handles. Each pool
 * starts with zero elements and fills new slots from a lambda that makes a default record. A
 * handle taken from the pool gets a new promise and that promise's future before it is returned.
 */
#include "odometry/pipeline/slam.h"

#include "tracker/camera/frame_set.h"

namespace slam {

void Slam::Result::clear() {
  localized = false;
  mapPoints.clear();
  keyFrames.clear();
  mesh.reset();
  icpApplied = false;
}

std::unique_ptr<util::Allocator<Slam::Input>> Slam::makeInputStore() {
  return std::make_unique<util::Allocator<Input>>([] { return std::make_unique<Input>(); },
                                                  "SLAM input store", 0);
}

std::unique_ptr<util::Allocator<Slam::Result>> Slam::makeResultStore() {
  return std::make_unique<util::Allocator<Result>>([] { return std::make_unique<Result>(); },
                                                   "SLAM result store", 0);
}

std::unique_ptr<util::Allocator<Slam::AsyncResult>> Slam::makeAsyncResultStore() {
  return std::make_unique<util::Allocator<AsyncResult>>(
      [] { return std::make_unique<AsyncResult>(); }, "SLAM async result store", 0);
}

std::shared_ptr<Slam::AsyncResult> Slam::acquireAsyncResult(util::Allocator<AsyncResult> &store) {
  std::shared_ptr<AsyncResult> handle = store.acquire();
  // The old promise is dropped with whatever it held; a waiter on its future
  // cannot exist, since the handle was free.
  handle->promise = std::promise<std::shared_ptr<Result>>();
  // A promise gives out its future only once, so the future is taken right after the new promise
  // is installed; a reused handle's future therefore waits until the new promise is set.
  handle->future = handle->promise.get_future();
  return handle;
}

}  // namespace slam
