// Address normalisation and comparison of the CNPJ module: the two functions the
// module's exec step binds (`_normalizar_endereco`, `comparar_enderecos`).
#pragma once
#include "common/sv.hpp"
#include "core/address.hpp"

namespace cnpj {
extern sv::Func normalizar_endereco_def;
extern sv::Func comparar_enderecos_def;
extern sv::Func comparar_partes_endereco_def;
// The default similarity threshold of comparar_enderecos, also bound as
// DEFAULT_ADDRESS_SIMILARITY_THRESHOLD.
constexpr double kDefaultAddressThreshold = 0.85;

namespace endereco = core::address;
}  // namespace cnpj
