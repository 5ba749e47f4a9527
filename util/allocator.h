#ifndef ORVANDEL_UTIL_ALLOCATOR_H_
#define ORVANDEL_UTIL_ALLOCATOR_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/logging.h"

namespace util {

// A named pool of reusable heap objects for data made once per frame.
//
// An element is free when the pool's own reference is its only one, so it
// returns to the pool as soon as every outside holder has released it, on any
// thread. `acquire` never blocks: when nothing is free the pool grows by
// `growthStep` elements, and growing past `maxCapacity` is a fatal error, which
// catches consumers that hold on to elements (`tryAcquire` returns null
// instead). An acquired element keeps the
// data of its previous use; callers overwrite what they use.
//
// Not synchronised: one thread at a time calls `acquire`.
template <class T>
class Allocator {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;

  Allocator(Factory factory, const std::string &name, std::size_t initialCount)
      : factory(std::move(factory)), name(name) {
    ORVANDEL_CHECK(this->factory);
    while (elements.size() < initialCount) elements.push_back(make());
  }

  explicit Allocator(const std::string &name)
      : Allocator([] { return std::make_unique<T>(); }, name, 0) {}

  std::shared_ptr<T> acquire() {
    std::shared_ptr<T> element = tryAcquire();
    if (!element) fatal("Allocator `%s` reached max capacity: %zu.", name.c_str(), maxCapacity);
    return element;
  }

  // As `acquire`, but null instead of the fatal error when every element is
  // held and the pool cannot grow: for pools whose elements leave for hosts
  // that may keep them as long as they like.
  std::shared_ptr<T> tryAcquire() {
    if (elements.empty() && !grow()) return nullptr;
    while (true) {
      // The scan starts after the element handed out last, so elements are
      // reused in turn rather than always the first free one.
      const std::size_t n = elements.size();
      for (std::size_t i = 0; i < n; ++i) {
        cursor = (cursor + 1) % n;
        if (elements[cursor].use_count() == 1) return elements[cursor];
      }
      if (!grow()) return nullptr;
    }
  }

  // Number of elements the pool holds, free or in use.
  std::size_t size() const { return elements.size(); }

 private:
  // Adds `growthStep` elements; false when that would pass `maxCapacity`.
  bool grow() {
    const std::size_t target = elements.size() + growthStep;
    if (maxCapacity != 0 && target > maxCapacity) return false;
    while (elements.size() < target) elements.push_back(make());
    return true;
  }

  std::shared_ptr<T> make() { return std::shared_ptr<T>(factory()); }

  Factory factory;
  std::vector<std::shared_ptr<T>> elements;
  std::size_t cursor = 0;
  std::string name;
  std::size_t growthStep = 5;
  std::size_t maxCapacity = 100;
};

}  // namespace util

#endif  // ORVANDEL_UTIL_ALLOCATOR_H_
