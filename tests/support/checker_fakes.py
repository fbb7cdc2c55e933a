"""Fakes of the contract checker's outside components (authentication manager,
country adapter, document-reading engine) and registry record builders."""
from types import SimpleNamespace


class FakeAuth:
    """Authentication manager whose answers the test sets on the class."""

    has_api_key = True
    is_azure = False
    provider = "openai"
    is_sorvane_available = True
    token = "tok"
    sorvane_kwargs = None  # None: a fresh dict per call

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.created.append(self)

    def get_token(self):
        return self.token

    def get_sorvane_kwargs(self):
        if self.sorvane_kwargs is not None:
            return self.sorvane_kwargs
        return {"provider": "openai", "api_key": "k", "model": "other-model", "verbose": "x"}


class FakeAdapter:
    """Registry with records by cleaned CNPJ and by name; every call recorded."""

    def __init__(self):
        self.records = {}
        self.by_name = {}
        self.invalid = set()
        self.calls = []

    def validate_company_id(self, cnpj):
        self.calls.append(("validate", cnpj))
        return len(cnpj) == 14 and cnpj not in self.invalid

    def lookup_company(self, cnpj):
        self.calls.append(("lookup", cnpj))
        return self.records.get(cnpj)

    def search_companies(self, nome):
        self.calls.append(("search", nome))
        return self.by_name.get(nome)


class FakeQuestionConfig:
    def __init__(self, *, id, name, tag):
        self.id, self.name, self.tag = id, name, tag


class FakeQuestion:
    def __init__(self, *, config, system_prompt, user_prompt, keywords, response_model):
        self.config = config
        self.system_prompt = system_prompt
        self.user_prompt = user_prompt
        self.keywords = keywords
        self.response_model = response_model


class FakeResult:
    def __init__(self, answers, metrics):
        self.answers = answers
        self.total_metrics = metrics

    def get_result(self, tag):
        if tag not in self.answers:
            return None
        return SimpleNamespace(raw_result=self.answers[tag])


def registro(cnpj="11222333000181", razao="ACME COMERCIO LTDA", situacao="ATIVA", socios=(),
             **extra):
    """A company registry record as the adapter returns it."""
    rec = {
        "fonte": "teste", "cnpj": cnpj, "razao_social": razao, "nome_fantasia": "",
        "situacao": situacao, "endereco": {
            "logradouro": "AVENIDA PAULISTA", "numero": "1000", "complemento": "",
            "bairro": "BELA VISTA", "cidade": "SAO PAULO", "uf": "SP", "cep": "01310-100",
        },
        "socios": list(socios),
    }
    rec.update(extra)
    return rec


def socio(nome, qualificacao="Sócio-Administrador", **extra):
    return {"nome": nome, "qualificacao": qualificacao, "nome_representante": "",
            "qualificacao_representante": "", **extra}
