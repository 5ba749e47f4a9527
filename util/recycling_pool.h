#ifndef ORVANDEL_UTIL_RECYCLING_POOL_H_
#define ORVANDEL_UTIL_RECYCLING_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "util/logging.h"

namespace util {

// A pool of reusable objects handed out as shared pointers, for objects made
// once per frame whose holders live on several threads. Unlike `Allocator`,
// an object is cleared the moment its last holder lets go: the release hook
// runs on the releasing thread, so whatever the object referred to (pixels,
// buffers of other pools) is freed right then, and only the empty object
// waits for reuse. The shared pointers' control blocks are recycled too, so
// in steady state handing out an object allocates nothing.
//
// Thread-safe: objects may be acquired and released on any threads. The
// pool may be destroyed while objects are still held: it then deletes its
// idle objects, and each object still held is cleared and deleted when its
// last holder lets go. The release hook therefore must not depend on the
// pool's owner, and must not throw.
template <class T>
class RecyclingPool {
 public:
  using Make = std::function<std::unique_ptr<T>()>;
  using Release = std::function<void(T &)>;

  RecyclingPool(Make make, Release release)
      : core_(std::make_shared<Core>(std::move(make), std::move(release))) {}
  ~RecyclingPool() { core_->close(); }
  RecyclingPool(const RecyclingPool &) = delete;
  RecyclingPool &operator=(const RecyclingPool &) = delete;

  // An idle object, or a new one from `make` when none is idle. It is as the
  // release hook left it (or as made); the caller sets it up.
  std::shared_ptr<T> acquire() {
    return std::shared_ptr<T>(core_->take(), Recycle{core_}, BlockAllocator<T>(core_));
  }

  // Objects waiting for reuse.
  std::size_t idleCount() const { return core_->idleCount(); }

 private:
  // What objects and control blocks still refer to after the pool is gone.
  class Core {
   public:
    Core(Make make, Release release) : make_(std::move(make)), release_(std::move(release)) {
      ORVANDEL_CHECK(make_ && release_);
    }

    ~Core() {
      for (T *object : idle_) delete object;
      for (void *block : blocks_) ::operator delete(block);
    }

    T *take() {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
          T *object = idle_.back();
          idle_.pop_back();
          return object;
        }
        // Room for every object made, so that giving one back never
        // allocates (nor throws) on the releasing thread.
        idle_.reserve(made_ + 1);
        ++made_;
      }
      std::unique_ptr<T> made;
      try {
        made = make_();
        ORVANDEL_CHECK(made);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        --made_;
        throw;
      }
      return made.release();
    }

    void giveBack(T *object) noexcept {
      release_(*object);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
          idle_.push_back(object);
          return;
        }
      }
      delete object;
    }

    void *takeBlock(std::size_t size) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (blockSize_ == 0) blockSize_ = size;
        if (size == blockSize_) {
          if (!blocks_.empty()) {
            void *block = blocks_.back();
            blocks_.pop_back();
            return block;
          }
          blocks_.reserve(blocksMade_ + 1);
          ++blocksMade_;
        }
      }
      return ::operator new(size);
    }

    // A block outlives its object while weak pointers to the object remain,
    // so blocks are counted apart from objects.
    void giveBackBlock(void *block, std::size_t size) noexcept {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_ && size == blockSize_) {
          blocks_.push_back(block);
          return;
        }
      }
      ::operator delete(block);
    }

    void close() {
      std::vector<T *> idle;
      std::vector<void *> blocks;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        idle.swap(idle_);
        blocks.swap(blocks_);
      }
      for (T *object : idle) delete object;
      for (void *block : blocks) ::operator delete(block);
    }

    std::size_t idleCount() const {
      const std::lock_guard<std::mutex> lock(mutex_);
      return idle_.size();
    }

   private:
    const Make make_;
    const Release release_;
    mutable std::mutex mutex_;
    std::vector<T *> idle_;       // owned
    std::vector<void *> blocks_;  // owned, each of blockSize_ bytes
    std::size_t made_ = 0, blocksMade_ = 0, blockSize_ = 0;
    bool closed_ = false;
  };

  // The deleter: clears the object and hands it back. It holds the core, so
  // an object released after the pool is gone still finds it.
  struct Recycle {
    std::shared_ptr<Core> core;
    void operator()(T *object) const noexcept { core->giveBack(object); }
  };

  // Control blocks from the core's recycled blocks (one block type per
  // pool: the one `acquire` makes).
  template <class U>
  class BlockAllocator {
   public:
    using value_type = U;
    template <class V>
    struct rebind {
      using other = BlockAllocator<V>;
    };
    static_assert(alignof(U) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks come from the plain operator new");

    explicit BlockAllocator(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    template <class V>
    BlockAllocator(const BlockAllocator<V> &other) : core_(other.core()) {}

    U *allocate(std::size_t n) { return static_cast<U *>(core_->takeBlock(n * sizeof(U))); }
    void deallocate(U *block, std::size_t n) noexcept {
      core_->giveBackBlock(block, n * sizeof(U));
    }

    const std::shared_ptr<Core> &core() const { return core_; }

    template <class V>
    bool operator==(const BlockAllocator<V> &other) const {
      return core_ == other.core();
    }
    template <class V>
    bool operator!=(const BlockAllocator<V> &other) const {
      return core_ != other.core();
    }

   private:
    std::shared_ptr<Core> core_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_RECYCLING_POOL_H_
