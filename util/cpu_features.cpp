#include "util/cpu_features.h"

namespace util {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)

struct CpuFeatures {
  bool avx = false, avx2 = false, popcnt = false, avx512Popcount = false;
  bool avx512Bw = false;
};

const CpuFeatures &cpuFeatures() {
  static const CpuFeatures features = [] {
    // Callable before the run-time library's own start-up code has run. The
    // compiler's tests for AVX and AVX-512 also check that the operating
    // system saves those registers.
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx = __builtin_cpu_supports("avx") != 0;
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
    f.popcnt = __builtin_cpu_supports("popcnt") != 0;
    f.avx512Popcount =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vpopcntdq") != 0;
    f.avx512Bw = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return f;
  }();
  return features;
}

#endif

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
bool cpuHasAvx() { return cpuFeatures().avx; }
bool cpuHasAvx2() { return cpuFeatures().avx2; }
bool cpuHasPopcnt() { return cpuFeatures().popcnt; }
bool cpuHasAvx512Popcount() { return cpuFeatures().avx512Popcount; }
bool cpuHasAvx512Bw() { return cpuFeatures().avx512Bw; }
#else
bool cpuHasAvx() { return false; }
bool cpuHasAvx2() { return false; }
bool cpuHasPopcnt() { return false; }
bool cpuHasAvx512Popcount() { return false; }
bool cpuHasAvx512Bw() { return false; }
#endif

}  // namespace util
