// Base64 encoding.
#include "core/base64.hpp"

#include <cstdint>

namespace core {

// Each full group of three bytes, first byte highest, forms 24 bits that give four 6-bit alphabet
// indices; `out` needs room for base64_size(n) characters.
void base64_encode(const unsigned char* in, std::size_t n, char* out) noexcept {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // One or two leftover bytes are zero-padded: one byte gives two characters and "==", two bytes
  // give three and "=", so the output length is always a multiple of four.
  if (std::size_t rest = n - i; rest != 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

}  // namespace core
