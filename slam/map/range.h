#ifndef ORVANDEL_SLAM_MAP_RANGE_H_
#define ORVANDEL_SLAM_MAP_RANGE_H_

// The iterator ranges the map hands out: a pair of iterators usable in a
// range-for, over the values of an ordered table or over a list of ids whose
// records are looked up when dereferenced.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <vector>

namespace slam {

template <class Iterator>
class Range {
 public:
  using iterator = Iterator;
  Range(Iterator first, Iterator last) : first(first), last(last) {}
  Iterator begin() const { return first; }
  Iterator end() const { return last; }
  bool empty() const { return first == last; }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(first, last)); }

 private:
  Iterator first;
  Iterator last;
};

// The values of an ordered table (std::map), in key order.
template <class TableIterator, class Value>
class ValueIterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = std::remove_const_t<Value>;
  using difference_type = std::ptrdiff_t;
  using pointer = Value *;
  using reference = Value &;

  ValueIterator() = default;
  explicit ValueIterator(TableIterator it) : it(it) {}

  reference operator*() const { return it->second; }
  pointer operator->() const { return &it->second; }
  // The key the table stores the value under.
  auto key() const { return it->first; }
  ValueIterator &operator++() {
    ++it;
    return *this;
  }
  ValueIterator operator++(int) {
    ValueIterator copy = *this;
    ++it;
    return copy;
  }
  ValueIterator &operator--() {
    --it;
    return *this;
  }
  ValueIterator operator--(int) {
    ValueIterator copy = *this;
    --it;
    return copy;
  }
  bool operator==(const ValueIterator &other) const { return it == other.it; }
  bool operator!=(const ValueIterator &other) const { return it != other.it; }

 private:
  TableIterator it{};
};

// Walks a list of ids by index and looks each element up when dereferenced
// (`Lookup` maps an id to a record). The list must not change while the range
// is in use; an index beyond it raises std::out_of_range.
template <class Value, class Lookup>
class LookupIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_const_t<Value>;
  using difference_type = std::ptrdiff_t;
  using pointer = Value *;
  using reference = Value &;

  LookupIterator() = default;
  LookupIterator(Lookup lookup, const std::vector<std::int32_t> *ids, std::size_t index)
      : lookup(lookup), ids(ids), index(index) {}

  reference operator*() const { return lookup(ids->at(index)); }
  pointer operator->() const { return &**this; }
  LookupIterator &operator++() {
    ++index;
    return *this;
  }
  LookupIterator operator++(int) {
    LookupIterator copy = *this;
    ++index;
    return copy;
  }
  bool operator==(const LookupIterator &other) const {
    return ids == other.ids && index == other.index;
  }
  bool operator!=(const LookupIterator &other) const { return !(*this == other); }

 private:
  Lookup lookup{};
  const std::vector<std::int32_t> *ids = nullptr;
  std::size_t index = 0;
};

}  // namespace slam

#endif  // ORVANDEL_SLAM_MAP_RANGE_H_
