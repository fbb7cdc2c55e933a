// Vector math for similarity ranking: sums as the interpreter's sum() adds, norms,
// dot products, cosine similarity and the top-n order of scores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace core {

// A vector element the fast path understands: an exact float, or an int (bools
// included) that fits in 64 bits.
struct Num {
  double f;
  std::int64_t i;
  bool is_int;
};

// Adds terms as the interpreter's sum() does starting from 0: exact integer
// arithmetic while every term is an int, then floating point from the first float
// term on (compensated for float terms, plain for int terms), with the compensation
// folded in at the end when it is finite.
class Sum {
 public:
  // False when the integer phase would overflow 64 bits (the caller falls back).
  bool add_int(std::int64_t v) noexcept {
    if (is_float_) {
      f_ += static_cast<double>(v);
      return true;
    }
    return !__builtin_add_overflow(i_, v, &i_);
  }
  void add_float(double x) noexcept {
    if (!is_float_) {
      f_ = static_cast<double>(i_) + x;
      is_float_ = true;
      return;
    }
    double t = f_ + x;
    if (__builtin_fabs(f_) >= __builtin_fabs(x))
      c_ += (f_ - t) + x;
    else
      c_ += (x - t) + f_;
    f_ = t;
  }
  // The total as a float (an int total converted as float() does).
  double value() const noexcept;

 private:
  std::int64_t i_ = 0;
  double f_ = 0.0;
  double c_ = 0.0;
  bool is_float_ = false;
};

// (sum of x*x) ** 0.5, or nullopt when the integer phase overflows.
std::optional<double> norm(const Num* a, std::size_t n) noexcept;
double norm(const double* a, std::size_t n) noexcept;
// sum of a[i]*b[i], or nullopt when an integer product or sum overflows.
std::optional<double> dot(const Num* a, const Num* b, std::size_t n) noexcept;
double dot(const double* a, const double* b, std::size_t n) noexcept;
// produto / (norma_a * norma_b) with the zero-norm rule; nullopt for a zero
// denominator (left to the interpreter's arithmetic, which raises).
std::optional<double> cosine_from(double produto, double norma_a, double norma_b) noexcept;

// Indices sorted by score, highest first, equal scores in index order; the first
// `n` of them. Scores must not be NaN.
std::vector<std::size_t> top_indices(const std::vector<double>& scores, std::size_t n);

}  // namespace core
