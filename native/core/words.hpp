// The word-set rule: the distinct words of a text (cut at white space, as
// str.split() cuts) longer than a minimum, and how many two texts share.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/unicode.hpp"

namespace core {

// Word lengths in code points: a word must be longer than this to count.
inline constexpr std::size_t kMinWordLength = 2;

namespace detail {
struct WordSpan {
  std::size_t start;
  std::size_t length;
};
}  // namespace detail

// The distinct words of `s[0..n)` longer than `min_length`, as spans into `s`,
// sorted (by length, then code point by code point). `C` is the code-unit type.
template <typename C>
class WordSet {
 public:
  WordSet(const C* s, std::size_t n, std::size_t min_length = kMinWordLength) : s_(s) {
    std::size_t i = 0;
    while (i < n) {
      while (i < n && is_space(s[i])) ++i;
      std::size_t start = i;
      while (i < n && !is_space(s[i])) ++i;
      if (i - start > min_length) push(Span{start, i - start});
    }
    Span* b = begin();
    Span* e = end();
    std::sort(b, e, [s](Span x, Span y) { return compare(s, x, s, y) < 0; });
    n_ = static_cast<std::size_t>(std::unique(b, e, [s](Span x, Span y) { return compare(s, x, s, y) == 0; }) - b);
  }
  std::size_t size() const noexcept { return n_; }

  // Number of words both sets hold, counting no further than `limit`.
  template <typename D>
  std::size_t shared(const WordSet<D>& o, std::size_t limit = static_cast<std::size_t>(-1)) const {
    std::size_t found = 0;
    const Span *i = begin(), *ie = end();
    const Span *j = o.begin(), *je = o.end();
    while (i != ie && j != je && found < limit) {
      int c = compare(s_, *i, o.s_, *j);
      if (c < 0) {
        ++i;
      } else if (c > 0) {
        ++j;
      } else {
        ++found, ++i, ++j;
      }
    }
    return found;
  }

  // The Jaccard similarity of two non-empty sets: shared words over all words.
  template <typename D>
  double jaccard(const WordSet<D>& o) const {
    std::size_t comuns = shared(o);
    return static_cast<double>(comuns) / static_cast<double>(size() + o.size() - comuns);
  }

 private:
  template <typename>
  friend class WordSet;
  using Span = detail::WordSpan;

  // Same order whatever the code-unit type of each side.
  template <typename A, typename B>
  static int compare(const A* a, Span x, const B* b, Span y) noexcept {
    if (x.length != y.length) return x.length < y.length ? -1 : 1;
    const A* p = a + x.start;
    const B* q = b + y.start;
    if constexpr (sizeof(A) == sizeof(B)) {
      return std::memcmp(p, q, x.length * sizeof(A)) == 0 ? 0 : ordered(p, q, x.length);
    } else {
      return ordered(p, q, x.length);
    }
  }
  template <typename A, typename B>
  static int ordered(const A* p, const B* q, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      char32_t c = p[i], d = q[i];
      if (c != d) return c < d ? -1 : 1;
    }
    return 0;
  }

  // A small inline buffer: names and addresses rarely have more than a dozen words.
  void push(Span s) {
    if (heap_.empty() && n_ < kInline) {
      inline_[n_++] = s;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(n_));
    heap_.push_back(s);
    ++n_;
  }
  Span* begin() noexcept { return heap_.empty() ? inline_.data() : heap_.data(); }
  Span* end() noexcept { return begin() + n_; }
  const Span* begin() const noexcept { return heap_.empty() ? inline_.data() : heap_.data(); }
  const Span* end() const noexcept { return begin() + n_; }

  static constexpr std::size_t kInline = 24;
  const C* s_;
  std::array<Span, kInline> inline_;
  std::vector<Span> heap_;
  std::size_t n_ = 0;
};

// Whether two texts share at least `min_common` distinct words longer than
// `min_length` (always when `min_common` is 0 or less).
template <typename A, typename B>
bool common_words_at_least(const A* a, std::size_t na, const B* b, std::size_t nb,
                           std::size_t min_length, std::ptrdiff_t min_common) {
  if (min_common <= 0) return true;
  auto need = static_cast<std::size_t>(min_common);
  WordSet<A> wa(a, na, min_length);
  if (wa.size() < need) return false;
  WordSet<B> wb(b, nb, min_length);
  if (wb.size() < need) return false;
  return wa.shared(wb, need) >= need;
}

}  // namespace core
