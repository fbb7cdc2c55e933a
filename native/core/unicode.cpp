// Code-point property lookups over the generated Unicode tables.
#include "core/unicode.hpp"

#include <algorithm>
#include <iterator>

#include "unicode_tables.inc"

namespace core {
namespace {

template <std::size_t N, std::size_t B>
inline bool in_bitmap(const unsigned short (&index)[N], const unsigned char (&blocks)[B][32],
                      char32_t c) noexcept {
  if (c >= 0x110000) return false;
  const unsigned char* block = blocks[index[c >> 8]];
  unsigned off = c & 0xFF;
  return (block[off >> 3] >> (off & 7)) & 1;
}

}  // namespace

bool is_mn(char32_t c) noexcept { return in_bitmap(sv_mn_index, sv_mn_blocks, c); }
bool is_space_wide(char32_t c) noexcept { return in_bitmap(sv_space_index, sv_space_blocks, c); }
bool is_alnum_wide(char32_t c) noexcept { return in_bitmap(sv_alnum_index, sv_alnum_blocks, c); }

int decimal_value_wide(char32_t c) noexcept {
  // Below the first run beyond ASCII's (Arabic-Indic), only ASCII's digits have a value:
  // the Latin-1 and most of the Latin and Greek text of a contract never reaches the search.
  if (c < sv_decimal_starts[1]) {
    const unsigned int d = static_cast<unsigned int>(c) - sv_decimal_starts[0];
    return d < 10 ? static_cast<int>(d) : -1;
  }
  const unsigned int* end = std::end(sv_decimal_starts);
  const unsigned int* p = std::upper_bound(std::begin(sv_decimal_starts), end, static_cast<unsigned int>(c));
  if (p == std::begin(sv_decimal_starts)) return -1;
  unsigned int d = c - p[-1];
  return d < 10 ? static_cast<int>(d) : -1;
}

}  // namespace core
