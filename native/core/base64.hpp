// Base64 encoding (RFC 4648 alphabet with "+" and "/", "=" fill, no line breaks).
#pragma once
#include <cstddef>

namespace core {

constexpr std::size_t base64_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }
// Writes base64_size(n) characters to `out`.
void base64_encode(const unsigned char* in, std::size_t n, char* out) noexcept;

}  // namespace core
