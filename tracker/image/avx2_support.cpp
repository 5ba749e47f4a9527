#include "tracker/image/avx2_support.h"

namespace tracker {

bool avx2Available() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool available = [] {
    // Callable before the run-time library's own start-up code has run.
    __builtin_cpu_init();
    // Also false when the operating system does not save the 256-bit
    // registers.
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace tracker
