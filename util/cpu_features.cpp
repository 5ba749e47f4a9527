#include "util/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace util {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)

struct CpuFeatures {
  bool avx = false, avx2 = false, popcnt = false;
  bool avx512F = false, avx512Popcount = false, avx512Bw = false, avx512Vl = false;
};

// Whether the operating system saves the state AVX-512 code leaves behind:
// XCR0 bits 1 and 2 (the SSE and upper AVX halves) and 5, 6, 7 (the opmask
// registers, the upper halves of ZMM0-15, ZMM16-31). Asked directly rather
// than trusting every compiler's run-time test to check it: a system that
// leaves them out would corrupt the registers at the first task switch.
bool systemSavesAvx512State() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0) return false;  // XGETBV would fault
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  const unsigned needed = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
  return (low & needed) == needed;
}

const CpuFeatures &cpuFeatures() {
  static const CpuFeatures features = [] {
    // Callable before the run-time library's own start-up code has run. The
    // compiler's test for AVX also checks that the operating system saves
    // those registers; every AVX-512 answer rests on the direct check above.
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx = __builtin_cpu_supports("avx") != 0;
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
    f.popcnt = __builtin_cpu_supports("popcnt") != 0;
    f.avx512F = __builtin_cpu_supports("avx512f") != 0 && systemSavesAvx512State();
    f.avx512Popcount = f.avx512F && __builtin_cpu_supports("avx512vpopcntdq") != 0;
    f.avx512Bw = f.avx512F && __builtin_cpu_supports("avx512bw") != 0;
    f.avx512Vl = f.avx512F && __builtin_cpu_supports("avx512vl") != 0;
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
bool cpuHasAvx512F() { return cpuFeatures().avx512F; }
bool cpuHasAvx512Bw() { return cpuFeatures().avx512Bw; }
bool cpuHasAvx512Vl() { return cpuFeatures().avx512Vl; }
#else
bool cpuHasAvx() { return false; }
bool cpuHasAvx2() { return false; }
bool cpuHasPopcnt() { return false; }
bool cpuHasAvx512Popcount() { return false; }
bool cpuHasAvx512F() { return false; }
bool cpuHasAvx512Bw() { return false; }
bool cpuHasAvx512Vl() { return false; }
#endif

}  // namespace util
