// Contract keyword screening: whether a Brazilian document text is a contract, by
// folded keyword counts (module sorvane.contract.countries.br.keywords).
#pragma once
#include "common/sv.hpp"
