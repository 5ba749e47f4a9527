#ifndef ORVANDEL_PARAMETERS_SHA256_H_
#define ORVANDEL_PARAMETERS_SHA256_H_

// SHA-256 as published in FIPS 180-4, for the salted key digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace parameters {

using Digest = std::array<uint8_t, 32>;

Digest sha256(const void *data, size_t size);
inline Digest sha256(const std::string &text) { return sha256(text.data(), text.size()); }

}  // namespace parameters

#endif  // ORVANDEL_PARAMETERS_SHA256_H_
