"""Registros de contrato: o que o modelo extrai do documento e o que a verificação conclui."""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Optional

from pydantic import BaseModel, ConfigDict, Field, computed_field
from pydantic.json_schema import SkipJsonSchema

__all__ = [
    "StatusCampo",
    "EMOJI_STATUS",
    "Origem",
    "EmpresaExtraida",
    "AssinaturaExtraida",
    "ExtracaoEmpresas",
    "ExtracaoAssinaturas",
    "ExtracaoDadosContrato",
    "CampoVerificado",
    "EmpresaVerificada",
    "AssinaturaVerificada",
    "ClassificacaoLegitimidade",
]

StatusCampo = Literal["aprovado", "reprovado", "pendente", "nao_verificado"]

EMOJI_STATUS: Dict[str, str] = {
    "aprovado": "✅",
    "reprovado": "❌",
    "pendente": "⚠️",
    "nao_verificado": "➖",
}


class _Extraido(BaseModel):
    """Base dos registros extraídos: campos ausentes ficam vazios e chaves extras são ignoradas."""

    model_config = ConfigDict(extra="ignore")


# --- Registros extraídos pelo modelo -------------------------------------------------


class Origem(BaseModel):
    """Onde um valor extraído foi lido: a página e a linha do texto onde ele começa."""

    pagina: int = Field(ge=1, description="Página, a partir de 1")
    linha: int = Field(ge=1, description="Linha dentro do texto da página, a partir de 1")
    texto: str = Field(description="A linha como está no texto da página")
    ocr: bool = Field(default=False, description="Página lida por OCR")
    confianca: Optional[float] = Field(
        default=None, ge=0, le=100, description="Confiança média do OCR na página (0-100), só em páginas de OCR"
    )



class EmpresaExtraida(_Extraido):
    """Uma empresa mencionada no contrato."""

    cnpj: Optional[str] = Field(default=None, description="CNPJ como escrito no contrato (com ou sem formatação)")
    razao_social: Optional[str] = Field(default=None, description="Razão social da empresa")
    nome_fantasia: Optional[str] = Field(default=None, description="Nome fantasia, se houver")
    endereco: Optional[str] = Field(default=None, description="Endereço completo da empresa")
    papel_no_contrato: Optional[str] = Field(
        default=None, description="Papel no contrato: contratante, contratada, interveniente, fiadora..."
    )
    # Preenchidos pela leitura, nunca pelo modelo de linguagem (fora do JSON Schema que ele
    # recebe): onde o registro foi lido e, quando ele não merece confiança, o motivo completo
    # da pendência ("Resposta do modelo sem respaldo no documento: ...").
    origem: SkipJsonSchema[Optional[Origem]] = None
    incerto: SkipJsonSchema[Optional[str]] = None


class AssinaturaExtraida(_Extraido):
    """Uma pessoa física que assina o contrato ou representa uma das partes."""

    nome_signatario: Optional[str] = Field(default=None, description="Nome completo da pessoa")
    tipo_assinatura: Optional[str] = Field(
        default=None, description="Tipo de assinatura: manuscrita, digital, eletrônica, testemunha..."
    )
    cargo: Optional[str] = Field(default=None, description="Cargo ou qualificação (sócio, diretor, procurador...)")
    cpf: Optional[str] = Field(default=None, description="CPF, se houver")
    empresa_representada: Optional[str] = Field(default=None, description="Razão social da empresa que representa")
    cnpj_empresa: Optional[str] = Field(default=None, description="CNPJ da empresa que representa")
    # Preenchidos pela leitura, nunca pelo modelo de linguagem (fora do JSON Schema que ele
    # recebe): onde o registro foi lido e, quando ele não merece confiança, o motivo completo
    # da pendência ("Resposta do modelo sem respaldo no documento: ...").
    origem: SkipJsonSchema[Optional[Origem]] = None
    incerto: SkipJsonSchema[Optional[str]] = None


class ExtracaoEmpresas(_Extraido):
    """Resposta da pergunta "empresas"."""

    empresas: List[EmpresaExtraida] = Field(default_factory=list, description="Todas as empresas do contrato")


class ExtracaoAssinaturas(_Extraido):
    """Resposta da pergunta "assinaturas"."""

    assinaturas: List[AssinaturaExtraida] = Field(
        default_factory=list, description="Todas as pessoas que assinam ou representam as partes"
    )


class ExtracaoDadosContrato(_Extraido):
    """Resposta da pergunta "dados_contrato": dados gerais do contrato."""

    tipo_contrato: Optional[str] = Field(default=None, description="Tipo de contrato")
    objeto: Optional[str] = Field(default=None, description="Objeto do contrato")
    data: Optional[str] = Field(default=None, description="Data de assinatura do contrato")
    vigencia: Optional[str] = Field(default=None, description="Prazo de vigência")
    valor: Optional[str] = Field(default=None, description="Valor do contrato, como escrito")
    foro: Optional[str] = Field(default=None, description="Foro eleito")


# --- Registros da verificação --------------------------------------------------------


class CampoVerificado(BaseModel):
    """Um campo verificado contra a Receita Federal."""

    campo: str
    status: StatusCampo
    valor_contrato: Optional[str] = None
    valor_receita: Optional[str] = None
    mensagem: str = ""

    @computed_field  # type: ignore[prop-decorator]
    @property
    def emoji(self) -> str:
        """Símbolo do status, usado no relatório."""
        return EMOJI_STATUS.get(self.status, "❓")


class EmpresaVerificada(BaseModel):
    """Resultado da verificação de uma empresa."""

    cnpj: Optional[str] = None
    razao_social_contrato: Optional[str] = None
    razao_social_receita: Optional[str] = None
    papel_no_contrato: Optional[str] = None
    campos: List[CampoVerificado] = Field(default_factory=list)
    cnpj_encontrado: bool = False
    cnpj_buscado_por_nome: bool = False
    empresa_ativa: bool = False
    razao_social_confere: bool = False
    socios: List[Dict[str, Any]] = Field(default_factory=list)
    problemas: List[str] = Field(default_factory=list)
    # Fonte do registro encontrado ("BrasilAPI", "Snapshot Receita Federal", ...) e, para o
    # snapshot local, a data de referência (AAAA-MM-DD) da publicação importada.
    fonte: Optional[str] = None
    data_referencia: Optional[str] = None


class AssinaturaVerificada(BaseModel):
    """Resultado da verificação de um signatário."""

    nome_signatario: Optional[str] = None
    cargo: Optional[str] = None
    empresa_representada: Optional[str] = None
    cnpj_empresa: Optional[str] = None
    tipo_assinatura: Optional[str] = None
    campos: List[CampoVerificado] = Field(default_factory=list)
    tem_poder_assinatura: bool = False
    qualificacao_qsa: Optional[str] = None
    problemas: List[str] = Field(default_factory=list)


class ClassificacaoLegitimidade(BaseModel):
    """Veredito de legitimidade de um contrato e os campos que o sustentam."""

    resultado_final: Literal["APROVADO", "REPROVADO", "PENDENTE"]
    justificativa: str = ""
    campos_aprovados: List[str] = Field(default_factory=list)
    campos_reprovados: List[str] = Field(default_factory=list)
    campos_pendentes: List[str] = Field(default_factory=list)
