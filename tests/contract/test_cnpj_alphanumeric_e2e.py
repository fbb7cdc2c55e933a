"""A contract naming its company by an alphanumeric CNPJ, verified from end to end offline:
generated PDF, local provider, locally served registry."""
import pytest

from sorvane.contract.countries.br import cnpj
from support.pdfs import text_pdf

CONTRACT_PAGES = [
    "CONTRATO DE PRESTAÇÃO DE SERVIÇOS\n\n"
    "CONTRATANTE: ALFA NUMERICA SERVIÇOS LTDA, pessoa jurídica de direito privado, inscrita no CNPJ "
    "sob o nº 12.ABC.345/01DE-35, com sede na Rua das Flores, 100, Centro, São Paulo, SP, 01000000, "
    "neste ato representada por sua sócia administradora Ana Souza.",
    "CLÁUSULA PRIMEIRA - DO OBJETO\nPrestação de serviços de limpeza.\n"
    "CLÁUSULA SEGUNDA - DO FORO\nFica eleito o foro de São Paulo.",
    "São Paulo, 10 de janeiro de 2027.\n\nAssinatura: ____________________\nAna Souza",
]
REGISTRY_RECORD = {
    "razao_social": "ALFA NUMERICA SERVICOS LTDA",
    "descricao_situacao_cadastral": "ATIVA",
    "logradouro": "RUA DAS FLORES", "numero": "100", "bairro": "CENTRO",
    "municipio": "SAO PAULO", "uf": "SP", "cep": "01000000",
    "qsa": [{"nome_socio": "ANA SOUZA", "qualificacao_socio": "Sócio-Administrador"}],
}
EMPRESAS = {"empresas": [{
    "cnpj": "12.ABC.345/01DE-35", "razao_social": "ALFA NUMERICA SERVIÇOS LTDA",
    "endereco": "Rua das Flores, 100, Centro, São Paulo, SP, 01000000", "papel_no_contrato": "contratante",
}]}
DADOS = {"tipo_contrato": "Prestação de serviços", "objeto": "Limpeza", "valor": None, "foro": "São Paulo"}


@pytest.fixture
def setting(tmp_path, monkeypatch, http_server, openai_server):
    for name in ("AZURE_API_KEY", "AZURE_API_ENDPOINT", "AZURE_DEPLOYMENT_NAME", "SORVANE_PROVIDER",
                 "SORVANE_REGISTRY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-e2e-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    monkeypatch.setattr(cnpj, "BRASIL_API_URL", http_server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(cnpj, "RECEITA_WS_URL", http_server.url + "/v1/cnpj/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", http_server.url + "/v2/public/cnpj/search")
    http_server.route("GET", "/api/cnpj/v1/12ABC34501DE35", body=REGISTRY_RECORD)
    openai_server.answer("empresas", EMPRESAS)
    openai_server.answer("dados_contrato", DADOS)
    return text_pdf(tmp_path / "contrato.pdf", CONTRACT_PAGES), http_server, openai_server


# The signatory names the company only by its CNPJ, written lower-case and bare: the
# company's record is found by that number (a signatory missing from its QSA is then
# refused, not left pending).
@pytest.mark.parametrize("signer, verdict, rejected", [
    ("Ana Souza", "APROVADO", []),
    ("Pedro Alves", "REPROVADO", ["Poder de Assinatura - Pedro Alves"]),
])
def test_alphanumeric_cnpj_end_to_end(setting, tmp_path, signer, verdict, rejected):
    from sorvane.contract import verificar_contrato

    _, registry, provider = setting
    # the contract names whoever signs it: a model's answer counts only where the text shows it
    pdf = text_pdf(tmp_path / "assinado.pdf", [p.replace("Ana Souza", signer) for p in CONTRACT_PAGES])
    provider.answer("assinaturas", {"assinaturas": [{
        "nome_signatario": signer, "cargo": "Sócia administradora", "empresa_representada": None,
        "cnpj_empresa": "12abc34501de35"}]})
    result = verificar_contrato(str(pdf), "BR", verbose=False)

    assert (result["resultado_final"], result["campos_reprovados"]) == (verdict, rejected)
    (empresa,) = result["empresas"]
    assert empresa["cnpj"] == "12.ABC.345/01DE-35"
    assert empresa["cnpj_encontrado"] and empresa["empresa_ativa"] and empresa["razao_social_confere"]
    assert not empresa["cnpj_buscado_por_nome"]
    assert [r.path for r in registry.requests] == ["/api/cnpj/v1/12ABC34501DE35"]
