#ifndef ORVANDEL_UTIL_CPU_FEATURES_H_
#define ORVANDEL_UTIL_CPU_FEATURES_H_

// Which instruction sets beyond the build's baseline this processor runs.
// Kernels for them are single functions compiled for that set by a function
// attribute (never a whole file by a compiler flag, which would let inline
// code shared with other files come out with those instructions) and chosen
// at run time by these tests. Each answer is read once and then cached.
// Every test is false on processors other than x86-64.

namespace util {

// True when the processor and the operating system run AVX code (the
// operating system saves the 256-bit registers).
bool cpuHasAvx();
bool cpuHasAvx2();
// The population-count instruction.
bool cpuHasPopcnt();
// cpuHasAvx512F with the vector population count.
bool cpuHasAvx512Popcount();
// The AVX-512 foundation instructions, with the operating system saving the
// opmask registers and all 512 bits of the 32 vector registers.
bool cpuHasAvx512F();
// cpuHasAvx512F with the byte and 16-bit instructions (AVX-512BW).
bool cpuHasAvx512Bw();
// cpuHasAvx512F with the 128- and 256-bit forms of its instructions, and
// their 32 registers (AVX-512VL).
bool cpuHasAvx512Vl();

}  // namespace util

#endif  // ORVANDEL_UTIL_CPU_FEATURES_H_
