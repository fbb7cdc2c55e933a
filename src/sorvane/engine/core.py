"""The document-reading engine: reads a PDF, asks the registered questions, returns the answers."""

from __future__ import annotations

import json
import logging
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Type, Union

from pydantic import BaseModel, ValidationError

from sorvane import extraction
from sorvane._secrets import known_keys, mask_exception
from sorvane import _ratelimit
from sorvane.exceptions import ModelError, RateLimitError

from sorvane import providers
from . import ocr
from .locate import situar_registros
from .metrics import Metrics
from .pdf import PdfContent, PdfError, read_pdf, render_for_ocr
from .questions import TEXT_PLACEHOLDER, Question
from .selection import context_text, select_pages

__all__ = ["Sorvane", "QuestionResult", "ExtractionResult", "RespostaTexto", "ATTACHED_DOCUMENT", "Progress"]

logger = logging.getLogger(__name__)

# Stands in for the document text when the PDF itself goes to the model.
ATTACHED_DOCUMENT = "[documento PDF em anexo]"

# The offline provider: answers come from a rule-based extractor, not from a model.
LOCAL_PROVIDER = "local"


#: A rule-based extractor for the local provider: ``extract(tag, texto)`` gives the
#: answer of the question with that tag from the text of its pages.
LocalExtractor = Callable[[str, str], Any]

#: Progress of ``process``: ``progress(etapa, feitas, total)`` with the stage "paginas"
#: (pages read) or "perguntas" (questions answered).
Progress = Callable[[str, int, int], None]


class RespostaTexto(BaseModel):
    """Forma da resposta de uma pergunta sem ``response_model``."""

    resposta: str


@dataclass
class QuestionResult:
    """Resposta de uma pergunta: ``raw_result`` é o dict no formato do ``response_model``.

    ``low_confidence``: posições dos registros da resposta (empresas, assinaturas) lidos
    de páginas de OCR abaixo do limiar de confiança; seus campos não podem ser aprovados.
    """

    tag: str
    question_id: str
    raw_result: Optional[Dict[str, Any]]
    batch_size: int = 1
    low_confidence: Tuple[int, ...] = ()


@dataclass
class ExtractionResult:
    """Resultado do processamento de um documento."""

    document: str
    pages: int
    direct: bool
    results: Dict[str, QuestionResult] = field(default_factory=dict)
    total_metrics: Metrics = field(default_factory=Metrics)
    ocr_pages: List[ocr.OcrPage] = field(default_factory=list)

    def get_result(self, tag: str) -> Optional[QuestionResult]:
        """Resultado da pergunta com essa tag, ou ``None``."""
        return self.results.get(tag)


class Sorvane:
    """Engine de leitura de documentos com um modelo de linguagem.

    Lê o PDF, escolhe as páginas de cada pergunta pelas keywords, pergunta ao
    provider (OpenAI ou Azure OpenAI) com saída estruturada no formato do
    ``response_model`` e junta numa chamada só as perguntas que veem o mesmo texto.
    Um PDF sem camada de texto vai inteiro ao modelo. Modos: ``text`` (padrão) e
    ``direct`` (o PDF sempre vai inteiro).

    Com ``provider="local"`` não há modelo de linguagem: o texto das páginas de cada
    pergunta (a faixa de páginas dela; as keywords, que economizam tokens, não se
    aplicam) vai ao extrator por regras dado em ``local_extractor``
    (``local_extractor(tag, texto)`` devolve a resposta da pergunta), com zero tokens
    e custo zero; não precisa de chave nem do pacote ``openai``. O verificador de
    contratos passa o extrator do país. As páginas sem camada de texto
    (digitalizadas) são lidas por OCR (Tesseract, modelo de português) em processos
    de trabalho (``ocr_workers``, padrão ``SORVANE_OCR_WORKERS`` ou os núcleos, até 4);
    as que têm texto usam a camada de texto. Uma página de OCR com confiança média
    abaixo de ``ocr_min_confidence`` (padrão ``SORVANE_OCR_MIN_CONFIDENCE`` ou 80) marca
    os registros lidos dela (``QuestionResult.low_confidence``), cujos campos a
    verificação deixa pendentes. ``ocr_progress``, quando dado, é chamado com cada
    página lida (``ocr.OcrPage``), à medida que o OCR avança. ``ocr_cnpj_rule`` é a
    regra do CNPJ com que a limpeza do texto de OCR repara os números lidos
    (``ocr.clean_ocr_text``); o verificador de contratos passa a do país.

    Erros transitórios do provider (limite de taxa, tempo esgotado, falha de rede
    ou do servidor, resposta fora do formato) são repetidos até ``max_retries``
    vezes, com espera aleatória que cresce exponencialmente a partir de
    ``retry_min_wait`` segundos, limitada a ``retry_max_wait``; os demais erros
    sobem para quem chamou ``process``.

    ``progress`` (atributo, ``None`` por padrão) recebe o andamento de ``process``:
    ``progress("paginas", lidas, total)`` depois da leitura do PDF e
    ``progress("perguntas", respondidas, total)`` a cada resposta. Um erro dentro dele
    sobe para quem chamou ``process``.
    """

    progress: Optional[Progress] = None

    def __init__(
        self,
        provider: str = "openai",
        api_key: Optional[str] = None,
        model: str = providers.DEFAULT_MODEL,
        verbose: bool = False,
        *,
        azure_endpoint: Optional[str] = None,
        azure_deployment: Optional[str] = None,
        azure_api_version: Optional[str] = None,
        base_url: Optional[str] = None,
        mode: Optional[str] = None,
        questions_per_call: int = 5,
        max_retries: int = 3,
        retry_min_wait: float = 1.0,
        retry_max_wait: float = 16.0,
        timeout: Optional[float] = 120.0,
        temperature: Optional[float] = 0.0,
        client: Any = None,
        ocr_min_confidence: Optional[float] = None,
        ocr_workers: Optional[int] = None,
        ocr_progress: Optional[Callable[[ocr.OcrPage], None]] = None,
        local_extractor: Optional[LocalExtractor] = None,
        ocr_cnpj_rule: Optional[ocr.CompanyNumberRule] = None,
    ) -> None:
        provider = (provider or "openai").strip().lower()
        if provider not in ("openai", "azure", LOCAL_PROVIDER):
            raise ValueError(f"Provider desconhecido: {provider!r}")
        self.mode = extraction.normalize_mode(mode)
        if self.mode == "rag":
            raise ValueError("modo 'rag' não é suportado por este engine; use 'text' ou 'direct'")
        if provider == LOCAL_PROVIDER and self.mode == "direct":
            raise ValueError("o provider local lê o texto do PDF: use o modo 'text'")
        if provider == LOCAL_PROVIDER and local_extractor is None:
            raise ValueError("o provider local precisa de local_extractor: a função (tag, texto) que responde às perguntas")
        if local_extractor is not None and not callable(local_extractor):
            raise TypeError(f"local_extractor deve ser chamável, não {type(local_extractor).__name__}")
        if ocr_cnpj_rule is not None and not callable(ocr_cnpj_rule):
            raise TypeError(f"ocr_cnpj_rule deve ser chamável, não {type(ocr_cnpj_rule).__name__}")
        if provider == "azure" and client is None and not (azure_endpoint and azure_deployment):
            raise ValueError("provider azure exige azure_endpoint e azure_deployment")
        self.provider = provider
        self.model = model
        self.verbose = bool(verbose)
        self.azure_deployment = azure_deployment
        self.azure_api_version = azure_api_version
        self.questions_per_call = int(questions_per_call)
        self.temperature = temperature
        self._questions: List[Question] = []
        self.ocr_min_confidence = ocr.min_confidence(ocr_min_confidence)
        self.ocr_workers = ocr.worker_count(ocr_workers)
        self.ocr_progress = ocr_progress
        self._local_extractor = local_extractor
        self._ocr_cnpj_rule = ocr_cnpj_rule
        # Key values masked out of every error this engine raises.
        self._keys = known_keys(api_key, getattr(client, "api_key", None))
        if provider == LOCAL_PROVIDER:
            self._json_schema = False
            self._client = None
            self._retry = None
            return
        self._json_schema = providers.supports_json_schema(provider, azure_api_version)
        try:
            self._client = client if client is not None else providers.create_client(
                provider,
                api_key=api_key,
                azure_endpoint=azure_endpoint,
                azure_api_version=azure_api_version,
                base_url=base_url,
                timeout=timeout,
            )
        except Exception as exc:
            raise mask_exception(exc, self._keys)
        # Loaded here, not with the engine: it imports the provider client package, which
        # the local provider does without.
        from sorvane import resilience

        self._retry = resilience.create_retry_decorator(max_retries, retry_min_wait, retry_max_wait)

    def __repr__(self) -> str:
        return f"Sorvane(provider={self.provider!r}, model={self.model!r}, questions={len(self._questions)})"

    @property
    def questions(self) -> List[Question]:
        """Perguntas registradas, na ordem de registro (uma cópia da lista)."""
        return list(self._questions)

    def add_question(self, question: Question) -> "Sorvane":
        """Registra uma pergunta; devolve o próprio engine."""
        if not isinstance(question, Question):
            raise TypeError(f"add_question espera Question, não {type(question).__name__}")
        self._questions.append(question)
        return self

    # --- processing --------------------------------------------------------------

    def process(self, path: Union[str, Path]) -> ExtractionResult:
        """Lê o PDF e responde todas as perguntas registradas.

        Nenhum erro levantado aqui traz a chave do provider: os valores conhecidos das
        chaves aparecem como ``***`` (em qualquer status, de qualquer provider).
        """
        try:
            return self._process(path)
        except Exception as exc:
            raise mask_exception(exc, self._keys)

    def _process(self, path: Union[str, Path]) -> ExtractionResult:
        started = time.perf_counter()
        path = Path(path)
        if not path.is_file():
            raise FileNotFoundError(f"Arquivo não encontrado: {path}")
        pdf = read_pdf(path)
        self._report("paginas", len(pdf.pages), len(pdf.pages))
        if self.provider == LOCAL_PROVIDER:
            return self._process_locally(path, pdf, started)
        direct = self.mode == "direct" or not pdf.has_text_layer
        result = ExtractionResult(document=str(path), pages=len(pdf.pages), direct=direct)
        self._say(
            f"📄 {path.name}: {len(pdf.pages)} página(s)"
            + (" — PDF enviado inteiro ao modelo" if direct else "")
        )
        metrics = result.total_metrics
        answered = 0
        self._report("perguntas", answered, len(self._questions))
        for batch in extraction.group_questions(self._questions, self.questions_per_call):
            for tag, question, answer in self._ask_batch(batch, pdf, path.name, direct, metrics):
                result.results[tag] = QuestionResult(tag, question.config.id, answer, len(batch))
            answered += len(batch)
            self._report("perguntas", answered, len(self._questions))
        metrics.time_seconds = time.perf_counter() - started
        self._say(f"📊 {metrics.tokens} tokens, US$ {metrics.cost_usd:.4f}, {metrics.time_seconds:.1f}s")
        return result

    def _read_scanned_pages(self, pdf: PdfContent, result: ExtractionResult) -> None:
        """Replaces the text of the pages without usable text by their OCR, in place."""
        numbers = [p.number for p in pdf.pages if not p.has_usable_text]
        if not numbers:
            return
        by_number = {p.number: p for p in pdf.pages}
        self._say(f"🖨️  OCR de {len(numbers)} página(s) sem camada de texto: {', '.join(map(str, numbers))}")

        def done(page: ocr.OcrPage) -> None:
            low = page.confidence < self.ocr_min_confidence
            self._say(
                f"🖨️  Página {page.page}: OCR, confiança {page.confidence:.0f}%"
                + (f" — abaixo de {self.ocr_min_confidence:.0f}%: campos dela ficam pendentes" if low else "")
            )
            if self.ocr_progress is not None:
                self.ocr_progress(page)

        pages = ocr.read_bitmaps(render_for_ocr(pdf.data, numbers), workers=self.ocr_workers, on_page=done,
                                 cnpj_rule=self._ocr_cnpj_rule)
        for page in pages:
            target = by_number[page.page]
            target.text = page.text
            target.metadata["ocr_confidence"] = page.confidence
        result.ocr_pages = pages
        result.total_metrics.add_ocr(pages, self.ocr_min_confidence)

    def _process_locally(self, path: Path, pdf: PdfContent, started: float) -> ExtractionResult:
        """Answers every question with the rule-based extractor: no calls, no tokens, no cost."""
        result = ExtractionResult(document=str(path), pages=len(pdf.pages), direct=False)
        self._say(f"📄 {path.name}: {len(pdf.pages)} página(s) — extrator local")
        self._read_scanned_pages(pdf, result)
        if not any(p.has_usable_text for p in pdf.pages):
            raise PdfError(f"PDF sem camada de texto: {path.name} (e o OCR não reconheceu texto nas páginas)")
        self._report("perguntas", 0, len(self._questions))
        for answered, question in enumerate(self._questions, 1):
            # The question's page range, but not its keywords: keyword selection saves
            # tokens of a paid model, while the rule-based extractor reads the whole text
            # for free and needs it (a signature block names its company only through the
            # parties' qualification, usually on another page).
            pages = select_pages(pdf.pages, (), question.page_range)
            texto = "\n\n".join(p.text for p in pages)
            self._say(f"🔎 Extraindo: {question.config.name}")
            answer = self._local_extractor(question.tag, texto)
            if question.response_model is not None:
                answer = question.response_model.model_validate(answer).model_dump()
            situar_registros(answer, pages)   # where each company and signer was read
            low: Tuple[int, ...] = ()
            if any(p.ocr_confidence is not None and p.ocr_confidence < self.ocr_min_confidence for p in pages):
                trusted = "\n\n".join(
                    p.text for p in pages if p.ocr_confidence is None or p.ocr_confidence >= self.ocr_min_confidence
                )
                low = ocr.uncertain_records(question.tag, answer, trusted)
            result.results[question.tag] = QuestionResult(question.tag, question.config.id, answer, low_confidence=low)
            self._report("perguntas", answered, len(self._questions))
        metrics = result.total_metrics
        metrics.time_seconds = time.perf_counter() - started
        line = f"📊 0 tokens, US$ 0.0000, {metrics.time_seconds:.1f}s"
        if metrics.ocr is not None:
            line += f"; OCR: {len(metrics.ocr['paginas'])} página(s), confiança média {metrics.ocr['confianca_media']:.0f}%"
        self._say(line)
        return result

    def _ask_batch(
        self, batch: List[Question], pdf: PdfContent, filename: str, direct: bool, metrics: Metrics
    ) -> List[Tuple[str, Question, Dict[str, Any]]]:
        """Faz uma chamada para o lote e devolve (tag, pergunta, resposta) de cada pergunta."""
        single = len(batch) == 1
        if direct:
            texto = ATTACHED_DOCUMENT
        else:
            first = batch[0]  # the batch shares keywords and page range
            texto = context_text(select_pages(pdf.pages, first.keywords, first.page_range))
        if single:
            question = batch[0]
            prompt = question.user_prompt.replace(TEXT_PLACEHOLDER, texto)
            model = question.response_model or RespostaTexto
            name = question.config.id
        else:
            prompt = extraction.build_batch_prompt(batch, texto)
            model = extraction.build_batch_schema(batch)
            name = "RespostasEmLote"
        system = "\n\n".join(dict.fromkeys(q.system_prompt for q in batch if q.system_prompt))
        content: Any = extraction.build_direct_content(pdf.data, prompt, self.provider, filename) if direct else prompt
        self._say(f"🤖 Perguntando: {', '.join(q.config.name for q in batch)}")
        answer = self._retry(self._call)(system, content, name, model, metrics)

        if single:
            return [(batch[0].tag, batch[0], answer.model_dump())]
        out = []
        for q in batch:
            value = getattr(answer, q.config.id)
            out.append((q.tag, q, value.model_dump() if isinstance(value, BaseModel) else {"resposta": value}))
        return out

    def _call(self, system: str, content: Any, name: str, model: Type[BaseModel], metrics: Metrics) -> BaseModel:
        """Uma chamada ao provider; a resposta validada contra ``model``."""
        if not self._json_schema:
            schema = json.dumps(model.model_json_schema(), ensure_ascii=False)
            system = (system + "\n\n" if system else "") + (
                "Responda somente com um objeto JSON que siga este JSON schema:\n" + schema
            )
        messages: List[Dict[str, Any]] = []
        if system:
            messages.append({"role": "system", "content": system})
        messages.append({"role": "user", "content": content})
        request: Dict[str, Any] = {
            "model": self.azure_deployment if self.provider == "azure" and self.azure_deployment else self.model,
            "messages": messages,
            "response_format": providers.response_format(name, model, self._json_schema),
        }
        if self.temperature is not None:
            request["temperature"] = self.temperature
        try:
            _ratelimit.admit("LLM")
        except _ratelimit.WaitTooLong as exc:  # transient, as the provider's own 429
            raise RateLimitError(f"limite de requisições do provider: {exc}") from None
        try:
            response = self._client.chat.completions.create(**request)
        except Exception as exc:
            # masked where it is raised, before the retry policy logs it
            raise mask_exception(exc, self._keys)
        usage = getattr(response, "usage", None)
        if usage is not None:
            metrics.add_usage(
                self.model,
                getattr(usage, "prompt_tokens", 0) or 0,
                getattr(usage, "completion_tokens", 0) or 0,
                getattr(usage, "total_tokens", None),
            )
        return _parse_answer(response, name, model)

    def _report(self, stage: str, done: int, total: int) -> None:
        if self.progress is not None:
            self.progress(stage, done, total)

    def _say(self, line: str) -> None:
        logger.debug("%s", line)
        if self.verbose:
            print(line)


def _parse_answer(response: Any, name: str, model: Type[BaseModel]) -> BaseModel:
    """Valida o conteúdo da resposta; resposta vazia, recusada ou fora do schema é ModelError."""
    choices = getattr(response, "choices", None) or []
    if not choices:
        raise ModelError(f"resposta sem conteúdo para {name!r}")
    message = choices[0].message
    refusal = getattr(message, "refusal", None)
    if refusal:
        raise ModelError(f"o modelo recusou a pergunta {name!r}: {refusal}")
    text = message.content
    if not text:
        raise ModelError(f"resposta vazia para {name!r} (finish_reason={choices[0].finish_reason!r})")
    try:
        return model.model_validate(json.loads(text))
    except (ValueError, ValidationError) as exc:
        raise ModelError(f"resposta fora do formato esperado para {name!r}: {exc}") from exc
