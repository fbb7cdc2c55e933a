// Extraction support (module sorvane.extraction): page windows and the module's
// native functions over the core's Base64 and vector math.
#pragma once
#include "common/sv.hpp"
#include "core/base64.hpp"
#include "core/vector.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace extraction {

// The plain algorithms (core/base64.hpp, core/vector.hpp), unqualified here.
using core::base64_encode;
using core::base64_size;
using core::cosine_from;
using core::dot;
using core::norm;
using core::Num;
using core::Sum;
using core::top_indices;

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
