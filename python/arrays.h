#ifndef ORVANDEL_PYTHON_ARRAYS_H_
#define ORVANDEL_PYTHON_ARRAYS_H_

// numpy arrays made from native data. Each owns a copy, so Python may keep
// and change it without touching the engine's records. numpy is imported by
// pybind11 on the first array made, not when the module loads.

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace python {

// A row-major N x N matrix as a new float64 array of shape (N, N).
template <std::size_t N>
pybind11::array_t<double> matrixToArray(const std::array<std::array<double, N>, N> &matrix) {
  pybind11::array_t<double> array({N, N});
  double *out = array.mutable_data();
  for (std::size_t row = 0; row < N; ++row) {
    std::copy(matrix[row].begin(), matrix[row].end(), out + row * N);
  }
  return array;
}

// `rows` consecutive triples as a new array of shape (rows, 3). Without data
// (a mesh without normals still counts its faces) the array is zeros, never
// uninitialised memory.
template <typename T>
pybind11::array_t<T> triplesToArray(const T *data, std::size_t rows) {
  pybind11::array_t<T> array({rows, std::size_t{3}});
  T *out = array.mutable_data();
  if (data != nullptr) {
    std::copy(data, data + rows * 3, out);
  } else {
    std::fill(out, out + rows * 3, T{});
  }
  return array;
}

}  // namespace python

#endif  // ORVANDEL_PYTHON_ARRAYS_H_
