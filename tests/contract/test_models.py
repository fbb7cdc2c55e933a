import pytest
from pydantic import ValidationError

from sorvane.contract.models import (
    AssinaturaExtraida,
    AssinaturaVerificada,
    CampoVerificado,
    ClassificacaoLegitimidade,
    EmpresaExtraida,
    EmpresaVerificada,
    ExtracaoAssinaturas,
    ExtracaoDadosContrato,
    ExtracaoEmpresas,
)


@pytest.mark.parametrize(
    "status, emoji",
    [("aprovado", "✅"), ("reprovado", "❌"), ("pendente", "⚠️"), ("nao_verificado", "➖")],
)
def test_campo_emoji_follows_status_and_is_dumped(status, emoji):
    campo = CampoVerificado(campo="CNPJ", status=status, mensagem="m")
    assert campo.emoji == emoji
    assert campo.model_dump() == {
        "campo": "CNPJ", "status": status, "valor_contrato": None, "valor_receita": None,
        "mensagem": "m", "evidencia": None, "emoji": emoji,
    }


def test_campo_emoji_tracks_a_later_status_change_and_refuses_unknown_status():
    campo = CampoVerificado(campo="CNPJ", status="pendente", mensagem="")
    campo.status = "aprovado"
    assert campo.emoji == "✅"
    with pytest.raises(ValidationError):
        CampoVerificado(campo="CNPJ", status="ok", mensagem="")


def test_company_not_found_reads_as_not_found_and_defaults_are_not_shared():
    a = EmpresaVerificada(cnpj="", razao_social_contrato=None, papel_no_contrato=None, campos=[], problemas=[])
    assert (a.cnpj_encontrado, a.cnpj_buscado_por_nome, a.empresa_ativa, a.razao_social_confere) == (False,) * 4
    assert a.razao_social_receita is None and a.socios == []
    b = EmpresaVerificada(cnpj="1")
    b.socios.append({"nome": "X"})
    b.problemas.append("p")
    assert EmpresaVerificada(cnpj="2").socios == [] and EmpresaVerificada(cnpj="2").problemas == []


def test_verified_records_dump_recursively():
    campo = CampoVerificado(campo="Poder de Assinatura", status="reprovado", valor_contrato="Ana", mensagem="x")
    ass = AssinaturaVerificada(nome_signatario="Ana", tipo_assinatura=None, campos=[campo], problemas=["p"])
    dumped = ass.model_dump()
    assert dumped["campos"] == [campo.model_dump()]
    assert isinstance(dumped["campos"][0], dict)
    assert (dumped["tem_poder_assinatura"], dumped["qualificacao_qsa"], dumped["cargo"]) == (False, None, None)


def test_extracted_records_take_mappings_with_missing_and_extra_keys():
    emp = EmpresaExtraida(**{"cnpj": "11.222.333/0001-81", "cpf": "ignored", "nome_fantasia": "Acme"})
    assert (emp.cnpj, emp.razao_social, emp.endereco, emp.papel_no_contrato) == ("11.222.333/0001-81", None, None, None)
    ass = AssinaturaExtraida()
    assert ass.nome_signatario is None and ass.cnpj_empresa is None


def test_response_models_validate_answers_and_describe_their_schema():
    answer = {"empresas": [{"cnpj": "1", "razao_social": "A"}, {}]}
    parsed = ExtracaoEmpresas.model_validate(answer)
    assert parsed.model_dump()["empresas"][1] == EmpresaExtraida().model_dump()
    assert ExtracaoAssinaturas.model_validate({}).assinaturas == []
    props = ExtracaoDadosContrato.model_json_schema()["properties"]
    assert {"tipo_contrato", "objeto", "data", "vigencia", "valor", "foro"} <= set(props)
    with pytest.raises(ValidationError):
        ExtracaoEmpresas.model_validate({"empresas": "nenhuma"})


def test_classificacao_takes_only_verdict_words():
    assert ClassificacaoLegitimidade(resultado_final="PENDENTE").campos_pendentes == []
    with pytest.raises(ValidationError):
        ClassificacaoLegitimidade(resultado_final="OK")
