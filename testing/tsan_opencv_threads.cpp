// Linked into the test executables of ThreadSanitizer builds only.
//
// OpenCV runs its parallel loops on the worker threads of its thread pool
// (TBB here) and waits for them inside the pool, which is not instrumented:
// the sanitizer sees no order between what a worker wrote (a disparity image,
// say) and what the calling thread, or a thread it later hands the image to,
// does with the same memory, and reports races that cannot happen. With one
// OpenCV thread its loops run on the calling thread, where every hand-over is
// one of ours and checked. (One, not 0: after 0 OpenCV still reports the
// pool's size, and a Vio sets its own count from that.)

#include <opencv2/core.hpp>

namespace {

const bool kOpenCvOnTheCallingThread = [] {
  cv::setNumThreads(1);
  return true;
}();

}  // namespace
