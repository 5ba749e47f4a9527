#ifndef ORVANDEL_TESTING_ALLOCATION_COUNT_H_
#define ORVANDEL_TESTING_ALLOCATION_COUNT_H_

// Counts heap allocations made through operator new, for tests that hold a
// steady state to allocating nothing: a count, unlike a time, does not
// depend on the machine's load.
//
// The library orvandel_allocation_count replaces the global operator new
// and delete (every form) of the program that links it with ones that count
// each allocation on the allocating thread and then use malloc and free.
// Only operator new is counted: the standard containers, shared pointers and
// std::function allocate through it; the image library and Eigen's dynamic
// matrices call malloc and are not seen here (the frame-set benchmark counts
// those too).

#include <cstdint>

namespace testing_support {

// Allocations by operator new on the calling thread since it started.
std::int64_t threadAllocations();

}  // namespace testing_support

#endif  // ORVANDEL_TESTING_ALLOCATION_COUNT_H_
