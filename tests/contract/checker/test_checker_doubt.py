"""Records read with doubt decide nothing, and every verified record says where it was read."""
from sorvane.contract.models import AssinaturaExtraida as Assinatura, EmpresaExtraida as Empresa, Origem
from support.checker_fakes import registro, socio

DUVIDA = "Resposta do modelo sem respaldo no documento: JOÃO X"


def test_a_doubtful_signer_is_pending_with_the_reason_whatever_the_qsa_says(checker):
    rec = registro(socios=[socio("JOAO CARLOS DA SILVA", "Diretor")])
    cache = {"11222333000181": rec}
    out = checker._validar_assinaturas([
        Assinatura(nome_signatario="João Carlos da Silva", cnpj_empresa="11222333000181", incerto=DUVIDA),
        Assinatura(nome_signatario="Fulano Desconhecido Souza", cnpj_empresa="11222333000181", incerto=DUVIDA),
    ], cache)
    for v in out:
        assert [(c.status, c.mensagem) for c in v.campos] == [("pendente", DUVIDA)]
        assert not v.tem_poder_assinatura and v.problemas == [DUVIDA]


def test_a_doubtful_company_keeps_every_field_pending(fakes, checker):
    fakes.adapter.records["11222333000181"] = registro(situacao="BAIXADA")
    out, cache = checker._validar_empresas([
        Empresa(cnpj="11.222.333/0001-81", razao_social="ACME COMERCIO LTDA", endereco="Rua A, 1", incerto=DUVIDA),
        Empresa(cnpj="99.999.999/0001-91", razao_social="NADA SA", incerto=DUVIDA),   # not found
    ])
    for emp in out:
        assert emp.campos and {c.status for c in emp.campos} == {"pendente"}
        assert emp.campos[0].mensagem == DUVIDA and emp.problemas == [DUVIDA]
    assert out[0].campos[1].campo == "Situação Cadastral" and out[0].campos[1].mensagem == DUVIDA


def test_an_empty_doubt_is_no_doubt(checker):
    cache = {"11222333000181": registro(socios=[socio("ANA LIMA SOUZA", "Diretor")])}
    out = checker._validar_assinaturas(
        [Assinatura(nome_signatario="Ana Lima Souza", cnpj_empresa="11222333000181", incerto="")], cache)
    assert out[0].campos[0].status == "aprovado"


def test_where_a_record_was_read_is_copied(fakes, checker):
    onde = {"pagina": 2, "linha": 7, "texto": "ANA LIMA SOUZA", "ocr": False, "confianca": None}
    fakes.adapter.records["11222333000181"] = registro()
    emp, _ = checker._validar_empresas([Empresa(cnpj="11.222.333/0001-81", origem=onde),
                                        Empresa(cnpj="99.999.999/0001-91", origem=onde)])
    ass = checker._validar_assinaturas([Assinatura(nome_signatario="Ana Lima Souza", origem=onde),
                                        Assinatura(nome_signatario="", origem=onde)], {})
    assert [r.origem for r in emp + ass] == [Origem(**onde)] * 4
    assert [r.model_dump()["origem"] for r in emp + ass] == [onde] * 4
    plain = checker._validar_assinaturas([Assinatura(nome_signatario="Ana Lima Souza")], {})
    assert plain[0].origem is None
