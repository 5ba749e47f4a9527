#ifndef ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_WALK_H_
#define ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_WALK_H_

// The row walk the whole-image pyramid step kernels
// (pyramid_down_image_avx2.h, pyramid_down_image_avx512.h) share: the state
// rows carried from output row to output row, and the first and last
// outputs, whose taps reach past the row's ends and are made one pixel at a
// time. The kernels differ only in how many outputs a vector step takes.

#include <cstddef>
#include <cstdint>

#include "tracker/image/pyramid_down_rows.h"

namespace tracker {

// The mirrored columns of the first and last outputs' taps.
struct HalveEdges {
  int columns[2][5];
  int outputs[2];
};

// H (see pyramid_down_image_avx2.h) of one row at an edge output's columns.
inline std::uint16_t edgeTerms(const std::uint8_t *row, const int columns[5]) {
  return static_cast<std::uint16_t>(row[columns[0]] + row[columns[4]] +
                                    4 * (row[columns[1]] + row[columns[3]]) + 6 * row[columns[2]]);
}

// The state before output row 0 at the edge outputs, from source rows -2,
// -1 and 0 (mirrored).
inline void firstHalveEdgeState(const std::uint8_t *const rows[3], const HalveEdges &edges,
                                std::uint16_t *partial, std::uint16_t *centre) {
  for (int e = 0; e < 2; ++e) {
    const int *columns = edges.columns[e], o = edges.outputs[e];
    centre[o] = edgeTerms(rows[2], columns);
    partial[o] = static_cast<std::uint16_t>(edgeTerms(rows[0], columns) +
                                            4 * edgeTerms(rows[1], columns) + 6 * centre[o]);
  }
}

// An output row's edge outputs from source rows 2y + 1 (`odd`) and 2y + 2
// (`even`), taking their state further to row y + 1.
inline void halveEdgeOutputs(const std::uint8_t *odd, const std::uint8_t *even,
                             const HalveEdges &edges, std::uint16_t *partial, std::uint16_t *centre,
                             std::uint8_t *out) {
  for (int e = 0; e < 2; ++e) {
    const int *columns = edges.columns[e], o = edges.outputs[e];
    const std::uint32_t inner = 4u * edgeTerms(odd, columns), outer = edgeTerms(even, columns);
    out[o] = static_cast<std::uint8_t>((partial[o] + inner + outer + 128u) >> 8);
    partial[o] = static_cast<std::uint16_t>(centre[o] + inner + 6 * outer);
    centre[o] = static_cast<std::uint16_t>(outer);
  }
}

// `firstState(rows, width, partial, centre)` writes the state before output
// row 0 from source rows -2, -1 and 0 at outputs 1 .. outputs - 2;
// `outputRow(odd, even, width, partial, centre, out)` writes one output row
// there and carries the state on. `state` holds width + 1 entries.
template <typename FirstState, typename OutputRow>
inline void walkHalveImage(const std::uint8_t *source, std::size_t sourceStep, int width,
                           int height, std::uint8_t *destination, std::size_t destinationStep,
                           std::uint16_t *state, FirstState firstState, OutputRow outputRow) {
  const auto row = [&](int y) {
    return source + sourceStep * static_cast<std::size_t>(mirrorIndex(y, height));
  };
  const int outputs = (width + 1) / 2;
  HalveEdges edges{};
  edges.outputs[0] = 0;
  edges.outputs[1] = outputs - 1;
  for (int e = 0; e < 2; ++e) {
    for (int t = 0; t < 5; ++t) {
      edges.columns[e][t] = mirrorIndex(2 * edges.outputs[e] + t - 2, width);
    }
  }
  // Per output, carried from output row y to y + 1: partial = H_2y-2 +
  // 4 H_2y-1 + 6 H_2y and centre = H_2y (at most 11 x 4080: 16 bits).
  std::uint16_t *partial = state, *centre = state + outputs;
  const std::uint8_t *const first[3] = {row(-2), row(-1), row(0)};
  firstState(first, width, partial, centre);
  firstHalveEdgeState(first, edges, partial, centre);
  const int outputRows = (height + 1) / 2;
  for (int y = 0; y < outputRows; ++y) {
    const std::uint8_t *odd = row(2 * y + 1), *even = row(2 * y + 2);
    std::uint8_t *out = destination + destinationStep * static_cast<std::size_t>(y);
    outputRow(odd, even, width, partial, centre, out);
    halveEdgeOutputs(odd, even, edges, partial, centre, out);
  }
}

}  // namespace tracker

#endif  // ORVANDEL_TRACKER_IMAGE_PYRAMID_DOWN_IMAGE_WALK_H_
