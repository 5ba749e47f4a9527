#include "tracker/image/scharr_rows.h"

namespace tracker {

#if defined(__x86_64__)
__attribute__((target("avx2"))) void scharrRowAvx2(const std::uint8_t *above,
                                                   const std::uint8_t *centre,
                                                   const std::uint8_t *below, int width,
                                                   std::int16_t *smooth, std::int16_t *difference,
                                                   std::int16_t *out) {
  scharrRowLoops(above, centre, below, width, smooth, difference, out);
}
#endif

}  // namespace tracker
