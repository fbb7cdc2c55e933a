// Contract keyword screening: whether a Brazilian document text is a contract, by
// folded keyword counts (module sorvane.contract.countries.br.keywords).
#pragma once
#include "common/sv.hpp"

#include <vector>

namespace keywords {

// A keyword as code points of a str (kind and data of a ready str object).
struct Needle {
  int kind;
  const void* data;
  Py_ssize_t len;
};

// Marks in `found` (one flag per needle) which needles occur in the text, in one
// scan of it: the same answers as `needle in text` for each, at the cost of one pass.
void find_all(int kind, const void* text, Py_ssize_t n, const std::vector<Needle>& needles,
              std::vector<char>& found);

}  // namespace keywords
