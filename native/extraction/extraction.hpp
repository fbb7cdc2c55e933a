// Extraction support (module sorvane.extraction): plain C++ algorithms (Base64, page
// windows, cosine similarity with the interpreter's summation, ranking) and the
// module's native functions.
#pragma once
#include "common/sv.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace extraction {

// ---------------------------------------------------------------------------
// Base64 (RFC 4648 alphabet with "+" and "/", "=" fill, no line breaks)
// ---------------------------------------------------------------------------

constexpr std::size_t base64_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }
// Writes base64_size(n) characters to `out`.
void base64_encode(const unsigned char* in, std::size_t n, char* out) noexcept;

// ---------------------------------------------------------------------------
// Page windows
// ---------------------------------------------------------------------------

// Overlap clamped to [0, max_chars - 1]; max_chars >= 1.
constexpr std::int64_t clamp_overlap(std::int64_t max_chars, std::int64_t overlap) noexcept {
  if (overlap > max_chars - 1) overlap = max_chars - 1;
  return overlap < 0 ? 0 : overlap;
}
// Number of windows [start, start + max_chars) with start = 0, step, 2*step, ... < len.
constexpr std::int64_t window_count(std::int64_t len, std::int64_t step) noexcept {
  return len <= 0 ? 0 : (len - 1) / step + 1;
}

// ---------------------------------------------------------------------------
// Cosine similarity
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Native functions (fast-call with keywords; `module` is the module object)
// ---------------------------------------------------------------------------

PyObject* normalize_mode(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* build_direct_content(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* cosine_similarity(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* top_k_por_similaridade(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* chunk_pages(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* context_signature(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* group_questions(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* build_batch_prompt(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* build_batch_schema(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Method definitions, bound by the exec step in module order.
extern sv::Func normalize_mode_def, build_direct_content_def, cosine_similarity_def,
    top_k_def, chunk_pages_def, context_signature_def, group_questions_def,
    build_batch_prompt_def, build_batch_schema_def, fold_def;

// A Python int clamped to [lo, hi] (for sizes and counts); the argument is an int.
std::int64_t clamp_int(PyObject* v, std::int64_t lo, std::int64_t hi) noexcept;

}  // namespace extraction
