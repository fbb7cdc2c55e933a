// Vector math: sums, norms, dot products, cosine similarity, ranking.
#include "core/vector.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace core {

double Sum::value() const noexcept {
  if (!is_float_) return static_cast<double>(i_);
  // The compensation is left out when it is not finite, so that an overflowed or
  // infinite total does not turn into NaN.
  if (c_ != 0.0 && std::isfinite(c_)) return f_ + c_;
  return f_;
}

namespace {

// x ** 0.5 on a float, as float.__pow__ computes it.
inline double half_power(double x) noexcept { return std::pow(x, 0.5); }

}  // namespace

std::optional<double> norm(const Num* a, std::size_t n) noexcept {
  Sum s;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].is_int) {
      std::int64_t sq;
      if (__builtin_mul_overflow(a[i].i, a[i].i, &sq) || !s.add_int(sq)) return std::nullopt;
    } else {
      s.add_float(a[i].f * a[i].f);
    }
  }
  return half_power(s.value());
}

double norm(const double* a, std::size_t n) noexcept {
  Sum s;
  for (std::size_t i = 0; i < n; ++i) s.add_float(a[i] * a[i]);
  return half_power(s.value());
}

std::optional<double> dot(const Num* a, const Num* b, std::size_t n) noexcept {
  Sum s;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i].is_int && b[i].is_int) {
      std::int64_t p;
      if (__builtin_mul_overflow(a[i].i, b[i].i, &p) || !s.add_int(p)) return std::nullopt;
    } else {
      // int * float converts the int to float first.
      double x = a[i].is_int ? static_cast<double>(a[i].i) : a[i].f;
      double y = b[i].is_int ? static_cast<double>(b[i].i) : b[i].f;
      s.add_float(x * y);
    }
  }
  return s.value();
}

double dot(const double* a, const double* b, std::size_t n) noexcept {
  Sum s;
  for (std::size_t i = 0; i < n; ++i) s.add_float(a[i] * b[i]);
  return s.value();
}

std::optional<double> cosine_from(double produto, double norma_a, double norma_b) noexcept {
  if (norma_a == 0.0 || norma_b == 0.0) return 0.0;
  double den = norma_a * norma_b;
  if (den == 0.0) return std::nullopt;
  return produto / den;
}

std::vector<std::size_t> top_indices(const std::vector<double>& scores, std::size_t n) {
  std::vector<std::size_t> idx(scores.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  n = std::min(n, idx.size());
  auto higher = [&](std::size_t x, std::size_t y) {
    return scores[x] > scores[y] || (scores[x] == scores[y] && x < y);
  };
  // Index order breaks ties, so a partial sort gives the stable order.
  if (n < idx.size() / 8) {
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n), idx.end(), higher);
  } else {
    std::sort(idx.begin(), idx.end(), higher);
  }
  idx.resize(n);
  return idx;
}

}  // namespace core
