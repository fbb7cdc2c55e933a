"""The verdict rules end to end, on the sample contract with its signers renamed:
``python -m sorvane.contract --provider local --registry DB --json``."""
import json
import runpy

import pytest

from support.cli import ROOT, SAMPLE_TEXT, run_cli


def variant(**trocas):
    texto = SAMPLE_TEXT
    for antes, depois in trocas.items():
        texto = texto.replace(antes, depois)
    return texto


SEMELHANTE = "Nome semelhante no QSA: {} ({}): confirmar identidade"
SEM_PODER = "Sócio sem poderes de administração no cadastro: confirmar no contrato social ou procuração"

CASOS = {
    # BETA's director is JOÃO CARLOS DA SILVA: a namesake is not him
    "homonimo": (variant(**{"JOÃO CARLOS DA SILVA": "JOÃO PEDRO DA SILVA", "João Carlos da Silva": "João Pedro da Silva"}),
                 "PENDENTE", "João Pedro da Silva", SEMELHANTE.format("JOÃO CARLOS DA SILVA", "Diretor")),
    # ALFA's partners are MARIANA COSTA RIBEIRO (Sócio-Administrador) and RICARDO ALMEIDA PRADO (Sócio)
    "outro_sobrenome": (variant(**{"MARIANA COSTA RIBEIRO": "RICARDO ALMEIDA SOUZA",
                                   "Mariana Costa Ribeiro": "Ricardo Almeida Souza"}),
                        "PENDENTE", "Ricardo Almeida Souza", SEMELHANTE.format("RICARDO ALMEIDA PRADO", "Sócio")),
    "quotista": (variant(**{"MARIANA COSTA RIBEIRO": "RICARDO ALMEIDA PRADO",
                            "Mariana Costa Ribeiro": "Ricardo Almeida Prado"}),
                 "PENDENTE", "Ricardo Almeida Prado", SEM_PODER),
    # the director's middle name abbreviated to its initial is still him
    "inicial_do_meio": (variant(**{"JOÃO CARLOS DA SILVA": "JOÃO C. DA SILVA", "João Carlos da Silva": "João C. da Silva"}),
                        "APROVADO", "João C. da Silva", "Signatário tem poder (Diretor)"),
    "fora_do_qsa": (variant(**{"MARIANA COSTA RIBEIRO": "PAULO ROBERTO NUNES", "Mariana Costa Ribeiro": "Paulo Roberto Nunes"}),
                    "REPROVADO", "Paulo Roberto Nunes", "Signatário NÃO encontrado no QSA"),
}


@pytest.fixture(scope="module")
def amostras(tmp_path_factory):
    pytest.importorskip("fpdf")
    from sorvane.contract.countries.br.registry_import import importar

    work = tmp_path_factory.mktemp("regras")
    db = work / "registro.db"
    assert importar(ROOT / "examples" / "registro", db, silencioso=True).ok
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    return db, {nome: render(texto, work / f"{nome}.pdf") for nome, (texto, *_) in CASOS.items()}


@pytest.mark.parametrize("caso", list(CASOS))
def test_signer_identity_and_power(amostras, caso):
    db, pdfs = amostras
    _, veredito, nome, mensagem = CASOS[caso]
    r = run_cli("--provider", "local", "--registry", db, "--json", pdfs[caso])
    assert r.returncode in (0, 1, 2), r.stderr
    out = json.loads(r.stdout)
    assert out["resultado_final"] == veredito
    (ass,) = [a for a in out["assinaturas"] if a["nome_signatario"].casefold() == nome.casefold()]
    (campo,) = ass["campos"]
    assert campo["mensagem"] == mensagem
    assert campo["evidencia"]["empresa"]["cnpj"] and campo["evidencia"]["regra"]
    # every party and signature of the sample is accounted for
    assert out["cobertura"]["nao_verificadas"] == []
    assert out["cobertura"]["empresas_verificadas"] == 2
