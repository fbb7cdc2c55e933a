"""The corpus scorer's counts: what it calls right decides the figures quoted for the extractor."""
from __future__ import annotations

import json
import runpy

from support.cli import ROOT

score = runpy.run_path(str(ROOT / "tools" / "score_corpus.py"))

ESPERADO = {
    "empresas": [{"razao_social": "ALFA LTDA", "cnpj": "23.456.781/0001-29", "papel": "CONTRATANTE", "endereco": "Rua A, 1"},
                 {"razao_social": "BETA S.A.", "cnpj": "11.222.333/0001-81", "papel": "CONTRATADA", "endereco": "Rua B, 2"}],
    # one person signing for both companies; a guarantor who may or may not be taken
    "signatarios": [{"nome": "Ana Souza Lima", "empresas": ["ALFA LTDA", "BETA S.A."]},
                    {"nome": "Rui Dias Prado", "empresas": ["BETA S.A."]}],
    "opcionais": ["Caio Fiador Neto"],
}


def _empresa(nome, cnpj):
    return {"razao_social": nome, "cnpj": cnpj, "papel_no_contrato": None, "endereco": None}


def _assinatura(nome, empresa, cnpj=None):
    return {"nome_signatario": nome, "empresa_representada": empresa, "cnpj_empresa": cnpj}


def test_counts_links_per_company_and_leaves_optional_signers_out():
    c = score["pontuar_extracao"](
        ESPERADO,
        [_empresa("Alfa Ltda.", "23456781000129"), _empresa("BETA SERVIÇOS S.A.", "11.222.333/0001-81"),
         _empresa("RUA DAS FLORES", None)],
        [_assinatura("ANA SOUZA LIMA", "ALFA LTDA"), _assinatura("Ana Souza Lima", None, "11222333000181"),
         _assinatura("Caio Fiador Neto", None), _assinatura("Jardim Vera Cruz", "ALFA LTDA"),
         _assinatura("Rui Dias Prado", "ALFA LTDA")])
    # companies: one right by name, one found only by its CNPJ (a wrong name), one extra
    assert (c["emp_esp"], c["emp_ext"], c["emp_ok"], c["cnpj_ok"]) == (2, 3, 1, 2)
    # signers: Ana right (two records, both right), Rui found but only for a company he does not
    # sign for (a wrong record); the guarantor counts neither way; the district is an extra;
    # links: Ana-ALFA by name, Ana-BETA by CNPJ, Rui-BETA missing
    assert (c["sig_esp"], c["sig_ok"], c["sig_ext"], c["sig_ok_reg"]) == (2, 2, 4, 2)
    assert (c["lig_esp"], c["lig_ok"]) == (3, 2)
    assert any("registro a mais: Rui Dias Prado" in e for e in c["erros"])
    assert any("Jardim Vera Cruz" in e for e in c["erros"]) and not any("Caio" in e for e in c["erros"])


def test_summary_counts_confusions_apart_from_pending():
    linhas = [dict(emp_esp=1, emp_ext=1, emp_ok=1, cnpj_ok=1, papel_ok=1, end_ok=1, sig_esp=1, sig_ext=1, sig_ok=1,
                   sig_ok_reg=1, lig_ok=1, lig_esp=1, veredito=v, veredito_esperado=e, ms_extracao=2.0)
              for v, e in [("APROVADO", "APROVADO"), ("PENDENTE", "APROVADO"), ("APROVADO", "PENDENTE"),
                           ("REPROVADO", "APROVADO"), ("ERRO", "REPROVADO")]]
    r = score["resumo"](linhas)
    assert (r["vereditos_acertos"], r["vereditos_n"], r["confusoes"]) == (1, 5, 2)


def test_reads_a_corpus_of_folders_with_a_shared_registry(tmp_path):
    (tmp_path / "registro").mkdir()
    pasta = tmp_path / "X01"
    pasta.mkdir()
    (pasta / "contrato.txt").write_text("CONTRATO\n\nTexto.", encoding="utf-8")
    (pasta / "expected.json").write_text(json.dumps({
        "veredito_esperado": "APROVADO",
        "empresas": [{"chave": "A", "razao_social": "ALFA LTDA", "cnpj": "23.456.781/0001-29", "papel": "X",
                      "endereco": "Rua A"}],
        "signatarios": [{"nome": "Ana Souza Lima", "empresas": ["A"]}],
        "signatarios_opcionais": [{"nome": "Caio Fiador Neto"}]}), encoding="utf-8")
    (contrato,) = score["carregar"](tmp_path, ROOT / "examples" / "make_sample_pdf.py")
    assert (contrato["id"], contrato["conjunto"], contrato["registro"]) == ("X01", tmp_path.name, tmp_path / "registro")
    assert contrato["esperado"]["signatarios"] == [{"nome": "Ana Souza Lima", "empresas": ["ALFA LTDA"]}]
    assert contrato["esperado"]["opcionais"] == ["Caio Fiador Neto"]
