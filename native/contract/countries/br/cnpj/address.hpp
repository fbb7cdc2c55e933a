// Address normalisation and comparison of the CNPJ module: the two functions the
// module's exec step binds (`_normalizar_endereco`, `comparar_enderecos`).
#pragma once
#include "common/sv.hpp"
#include "core/address.hpp"

namespace cnpj {
extern PyMethodDef normalizar_endereco_def;  // _normalizar_endereco(endereco)
extern PyMethodDef comparar_enderecos_def;   // comparar_enderecos(endereco_contrato, dados_receita, threshold=0.85)

namespace endereco = core::address;
}  // namespace cnpj
