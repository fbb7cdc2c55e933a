"""The ASGI application: the ``/v1`` API, the web pages, ``/saude`` and ``/metricas``.

Every job and audit query is scoped to the caller's team: another team's job is 404, the
same as one that does not exist. Uploads are checked before anything is stored: the
token's rate and size, PDF magic bytes, pages that the reader can open, the page cap.
"""
from __future__ import annotations

import hashlib
import logging
import re
import secrets
import unicodedata
from contextlib import asynccontextmanager
from datetime import date, datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Literal, Optional

from fastapi import FastAPI, HTTPException, Query, Request
from fastapi.responses import HTMLResponse, JSONResponse, PlainTextResponse, RedirectResponse, Response
from fastapi.staticfiles import StaticFiles
from pydantic import BaseModel, Field, field_validator
from starlette.concurrency import run_in_threadpool
from starlette.datastructures import UploadFile

from sorvane.server import security
from sorvane.server.jobs import Dispatcher
from sorvane.server.metrics import Metrics
from sorvane.server.settings import ServerSettings
from sorvane.server.store import REVISOES, Store, Token

log = logging.getLogger("sorvane.server")

VEREDITOS = ("APROVADO", "REPROVADO", "PENDENTE")
NOT_PDF = "só arquivos PDF são aceitos"
UNREADABLE_PDF = "PDF ilegível"
MAX_NOTE = 4000
MAX_FILES_PER_FORM = 20
# Where a PDF header may start: readers accept a few bytes of junk before it.
_PDF_HEADER_WINDOW = 1024
# The largest page a PDF may declare (200 inches a side).
_MAX_PAGE_POINTS = 14400
_MAX_NAME = 200
_HERE = Path(__file__).resolve().parent


class Revisao(BaseModel):
    decisao: Literal["aprovar", "reprovar", "manter_pendente"]
    nota: str = Field(min_length=1, max_length=MAX_NOTE)

    @field_validator("nota")
    @classmethod
    def _nota(cls, value: str) -> str:
        value = value.strip()
        if not value:
            raise ValueError("a nota da revisão é obrigatória")
        return value


class _Refused(Exception):
    def __init__(self, status: int, detail: str, headers: Optional[dict] = None) -> None:
        super().__init__(detail)
        self.status, self.detail, self.headers = status, detail, headers


class _LoginNeeded(Exception):
    pass


def _declared_size(request: Request, token: Token, metrics: Metrics) -> None:
    """A declared body larger than the token allows is refused (413, counted) before it is read."""
    length = request.headers.get("content-length", "")
    if length.isdigit() and int(length) > token.max_bytes:
        metrics.refused(413)
        raise HTTPException(413, f"envio maior que {token.max_bytes} bytes")


def display_name(raw: Optional[str]) -> str:
    """A file name as shown to people: its last component, without control characters,
    bounded. It is only ever text: no file is made or opened under it."""
    name = re.split(r"[\\/]", raw or "")[-1]
    name = "".join(c for c in name if unicodedata.category(c)[0] != "C").strip()
    return name[:_MAX_NAME] or "documento.pdf"


def _pdf_pages(data: bytes, max_pages: int) -> int:
    """Pages of an uploaded PDF, opened as the engine opens it; ``_Refused`` when it is
    not one, cannot be read, or is too large."""
    if b"%PDF-" not in data[:_PDF_HEADER_WINDOW]:
        raise _Refused(415, NOT_PDF)
    import pypdfium2 as pdfium

    from sorvane.engine.pdf import _PDFIUM_LOCK

    with _PDFIUM_LOCK:
        try:
            doc = pdfium.PdfDocument(data)
        except Exception:
            raise _Refused(415, UNREADABLE_PDF) from None
        try:
            pages = len(doc)
            if pages < 1:
                raise _Refused(415, UNREADABLE_PDF)
            if pages > max_pages:
                raise _Refused(413, f"PDF com mais de {max_pages} páginas")
            for i in range(pages):
                width, height = doc.get_page_size(i)
                if not (0 < width <= _MAX_PAGE_POINTS and 0 < height <= _MAX_PAGE_POINTS):
                    raise _Refused(413, f"página {i + 1} grande demais")
        finally:
            doc.close()
    return pages


def _job_view(job: dict, with_result: bool = True) -> dict:
    view = {k: job.get(k) for k in ("id", "estado", "nome_arquivo", "sha256", "tamanho", "paginas", "enviado_por",
                                     "tentativas", "criado_em", "iniciado_em", "concluido_em", "veredito",
                                     "revisao", "veredito_final")}
    view["progresso"] = {"estado": job["estado"], "posicao_na_fila": job.get("posicao_na_fila")}
    if with_result:
        view["resultado"] = job.get("resultado")
    view["links"] = {"self": f"/v1/verificacoes/{job['id']}",
                     "relatorio": f"/v1/verificacoes/{job['id']}/relatorio",
                     "auditoria": f"/v1/verificacoes/{job['id']}/auditoria"}
    return view


def _date_bound(value: Optional[date], next_day: bool = False) -> Optional[str]:
    if value is None:
        return None
    return (value + timedelta(days=1 if next_day else 0)).strftime("%Y-%m-%dT00:00:00Z")


def create_app(settings: ServerSettings) -> FastAPI:
    store = Store(settings.dados)
    metrics = Metrics(store)
    limits = security.RateLimits()
    dispatcher = Dispatcher(store, settings, on_done=metrics.done)

    @asynccontextmanager
    async def lifespan(app: FastAPI):
        await run_in_threadpool(dispatcher.start)
        log.info("servidor pronto: %d worker(s)", settings.workers)
        try:
            yield
        finally:
            log.info("servidor parando: aguardando as verificações em curso")
            await run_in_threadpool(dispatcher.stop)
            store.close()

    app = FastAPI(title="sorvane-servidor", version="1",
                  description="Verificação de contratos: envio de PDFs, fila, revisão dos PENDENTE e auditoria.",
                  lifespan=lifespan)
    app.state.store, app.state.dispatcher, app.state.settings = store, dispatcher, settings
    app.add_middleware(security.SecurityHeaders)
    app.add_middleware(security.BodyLimit, limit=settings.max_corpo)
    app.mount("/estatico", StaticFiles(packages=[("sorvane.server", "static")]), name="estatico")

    from jinja2 import Environment, PackageLoader, StrictUndefined

    pages = Environment(loader=PackageLoader("sorvane.server", "templates"), autoescape=True,
                        undefined=StrictUndefined, trim_blocks=True, lstrip_blocks=True)

    def page(name: str, status: int = 200, **context: Any) -> HTMLResponse:
        context.setdefault("erro", None)
        return HTMLResponse(pages.get_template(name).render(**context), status_code=status)

    # --- shared steps -------------------------------------------------------------

    async def accept(token: Token, files: list) -> list[tuple[dict, bool]]:
        """Checks and stores uploaded PDFs for ``token``: all or none of them."""
        checked = []
        total = 0
        for upload in files:
            data = await upload.read(token.max_bytes + 1)
            total += len(data)
            if total > token.max_bytes:
                raise _Refused(413, f"envio maior que {token.max_bytes} bytes")
            pages_count = await run_in_threadpool(_pdf_pages, data, settings.max_paginas)
            checked.append((display_name(upload.filename), data, pages_count))
        for _ in checked:
            wait = limits.hit(token)
            if wait is not None:
                raise _Refused(429, f"limite de envios do token atingido; tente em {wait} s",
                               {"retry-after": str(wait)})
        stored = []
        for name, data, pages_count in checked:
            job, new = await run_in_threadpool(store.submit, token, hashlib.sha256(data).hexdigest(), name, data,
                                               pages_count)
            metrics.submitted(new)
            log.info("verificação %s: %s", "enviada" if new else "reenviada (mesmo PDF)", token.equipe,
                     extra={"job_id": job["id"]})
            stored.append((job, new))
        dispatcher.wake()
        return stored

    def owned(job_id: str, token: Token) -> dict:
        job = store.job(job_id, token.equipe) if re.fullmatch(r"[0-9a-f]{32}", job_id) else None
        if job is None:
            raise HTTPException(404, "verificação não encontrada")
        return job

    def report(job: dict) -> HTMLResponse:
        if job["estado"] != "concluido":
            raise HTTPException(409, "verificação ainda não concluída")
        from sorvane.contract.report_html import render_document

        verificacao = settings.verificacao
        html = render_document(job["resultado"], documento=job["nome_arquivo"], sha256=job["sha256"],
                               verificado_em=datetime.strptime(job["concluido_em"], "%Y-%m-%dT%H:%M:%SZ"),
                               provider=verificacao.provider, model=verificacao.model,
                               registry=Path(verificacao.registry).name if verificacao.registry else None)
        return HTMLResponse(html, headers={"content-security-policy": security.REPORT_POLICY})

    # --- API ------------------------------------------------------------------------

    @app.post("/v1/verificacoes", status_code=202, tags=["verificações"],
              summary="Envia um PDF (multipart, campo 'arquivo') para verificação",
              responses={401: {}, 403: {}, 413: {}, 415: {}, 429: {}})
    async def submit(request: Request) -> JSONResponse:
        token = security.bearer(request, store)
        security.need(token, "enviar")
        _declared_size(request, token, metrics)
        form = await request.form(max_files=1, max_fields=4)
        try:
            upload = form.get("arquivo")
            if not isinstance(upload, UploadFile):
                raise HTTPException(422, "envie o PDF no campo 'arquivo' (multipart/form-data)")
            try:
                (job, new), = await accept(token, [upload])
            except _Refused as exc:
                metrics.refused(exc.status)
                raise HTTPException(exc.status, exc.detail, headers=exc.headers) from None
        finally:
            await form.close()
        job = await run_in_threadpool(store.job, job["id"], token.equipe) or job  # with its place in the queue
        return JSONResponse({**_job_view(job, with_result=False), "duplicado": not new}, status_code=202,
                            headers={"location": f"/v1/verificacoes/{job['id']}"})

    @app.get("/v1/verificacoes", tags=["verificações"], summary="Lista as verificações da equipe")
    async def listing(request: Request,
                      veredito: Optional[Literal["APROVADO", "REPROVADO", "PENDENTE"]] = None,
                      revisao: Optional[Literal["aguardando", "aprovado", "reprovado", "mantido_pendente"]] = None,
                      estado: Optional[Literal["na_fila", "executando", "concluido"]] = None,
                      empresa: Optional[str] = Query(None, max_length=200),
                      desde: Optional[date] = None, ate: Optional[date] = None,
                      limite: int = Query(100, ge=1, le=1000)) -> dict:
        token = security.bearer(request, store)
        jobs = await run_in_threadpool(store.jobs, token.equipe, veredito=veredito, revisao=revisao, estado=estado,
                                       empresa=empresa, desde=_date_bound(desde), ate=_date_bound(ate, True),
                                       limite=limite)
        return {"verificacoes": [_job_view(j, with_result=False) for j in jobs]}

    @app.get("/v1/verificacoes/{job_id}", tags=["verificações"],
             summary="Estado, progresso e resultado (JSON Schema resultado-v2) de uma verificação")
    async def status(job_id: str, request: Request) -> dict:
        token = security.bearer(request, store)
        return _job_view(await run_in_threadpool(owned, job_id, token))

    @app.get("/v1/verificacoes/{job_id}/relatorio", tags=["verificações"], response_class=HTMLResponse,
             summary="Relatório HTML com as evidências")
    async def report_api(job_id: str, request: Request) -> HTMLResponse:
        token = security.bearer(request, store)
        return report(await run_in_threadpool(owned, job_id, token))

    @app.get("/v1/verificacoes/{job_id}/auditoria", tags=["verificações"], summary="Trilha de auditoria")
    async def audit_api(job_id: str, request: Request) -> dict:
        token = security.bearer(request, store)
        await run_in_threadpool(owned, job_id, token)
        return {"auditoria": await run_in_threadpool(store.audit_trail, job_id)}

    @app.post("/v1/verificacoes/{job_id}/revisao", tags=["verificações"],
              summary="Decisão de revisão de um PENDENTE (aprovar, reprovar, manter_pendente), com nota")
    async def review_api(job_id: str, revisao: Revisao, request: Request) -> dict:
        token = security.bearer(request, store)
        security.need(token, "revisar")
        await run_in_threadpool(owned, job_id, token)
        problem = await run_in_threadpool(store.review, job_id, token, revisao.decisao, revisao.nota)
        if problem is not None:
            raise HTTPException(409, problem)
        log.info("revisão: %s", revisao.decisao, extra={"job_id": job_id})
        return _job_view(await run_in_threadpool(owned, job_id, token), with_result=False)

    # --- operations -----------------------------------------------------------------

    @app.get("/saude", tags=["operação"], summary="Saúde do servidor")
    async def health() -> JSONResponse:
        try:
            counts = await run_in_threadpool(store.counts)
            database = "ok"
        except Exception as exc:
            counts, database = {}, f"erro: {type(exc).__name__}"
        pool = "ok" if dispatcher.alive() else (dispatcher.problem or "parado")
        healthy = database == "ok" and pool == "ok"
        return JSONResponse({"status": "ok" if healthy else "falha", "banco": database, "workers": pool,
                             "fila": counts}, status_code=200 if healthy else 503)

    @app.get("/metricas", tags=["operação"], response_class=PlainTextResponse,
             summary="Métricas no formato de texto do Prometheus")
    async def metrics_text() -> Response:
        body, content_type = await run_in_threadpool(metrics.exposition)
        return Response(body, media_type=content_type)

    # --- pages ----------------------------------------------------------------------

    def viewer(request: Request) -> tuple[Token, str]:
        found = security.session(request, store)
        if found is None:
            raise _LoginNeeded
        return found

    def check_csrf(form: Any, csrf: str) -> None:
        if not security.same(form.get("csrf"), csrf):
            raise HTTPException(403, "token CSRF ausente ou inválido")

    def set_cookie(response: Response, request: Request, name: str, value: str, max_age: int) -> None:
        response.set_cookie(name, value, max_age=max_age, httponly=True, samesite="strict", path="/",
                            secure=settings.cookie_seguro or request.url.scheme == "https")

    @app.exception_handler(_LoginNeeded)
    async def _to_login(request: Request, exc: Exception) -> Response:
        return RedirectResponse("/entrar", status_code=303)

    @app.get("/", include_in_schema=False)
    async def home(request: Request) -> Response:
        found = await run_in_threadpool(security.session, request, store)
        return RedirectResponse("/fila" if found else "/entrar", status_code=303)

    @app.get("/entrar", include_in_schema=False)
    async def login_page(request: Request, erro: Optional[str] = None) -> HTMLResponse:
        csrf = secrets.token_urlsafe(32)
        response = page("entrar.html", csrf=csrf, erro=erro, equipe=None)
        set_cookie(response, request, security.LOGIN_COOKIE, csrf, 600)
        return response

    @app.post("/entrar", include_in_schema=False)
    async def login(request: Request) -> Response:
        if not limits.login(request.client.host if request.client else "?"):
            raise HTTPException(429, "tentativas de entrada demais; tente de novo em um minuto",
                                headers={"retry-after": "60"})
        form = await request.form(max_files=0, max_fields=4)
        if not security.same(form.get("csrf"), request.cookies.get(security.LOGIN_COOKIE)):
            raise HTTPException(403, "token CSRF ausente ou inválido")
        secret = form.get("token")
        token = await run_in_threadpool(store.token_by_secret, secret.strip()) if isinstance(secret, str) else None
        if token is None:
            log.warning("entrada recusada: token inválido ou revogado",
                        extra={"cliente": request.client.host if request.client else None})
            return RedirectResponse("/entrar?erro=1", status_code=303)
        session_secret, csrf = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
        expires = datetime.now(timezone.utc).timestamp() + security.SESSION_SECONDS
        await run_in_threadpool(store.create_session, session_secret, token, csrf, expires)
        response = RedirectResponse("/fila", status_code=303)
        set_cookie(response, request, security.SESSION_COOKIE, session_secret, security.SESSION_SECONDS)
        response.delete_cookie(security.LOGIN_COOKIE, path="/")
        return response

    @app.post("/sair", include_in_schema=False)
    async def logout(request: Request) -> Response:
        token, csrf = await run_in_threadpool(viewer, request)
        form = await request.form(max_files=0, max_fields=4)
        check_csrf(form, csrf)
        await run_in_threadpool(store.end_session, request.cookies[security.SESSION_COOKIE])
        response = RedirectResponse("/entrar", status_code=303)
        response.delete_cookie(security.SESSION_COOKIE, path="/")
        return response

    @app.get("/enviar", include_in_schema=False)
    async def upload_page(request: Request) -> HTMLResponse:
        token, csrf = await run_in_threadpool(viewer, request)
        return page("enviar.html", csrf=csrf, equipe=token.equipe, pode_enviar=security.allows(token, "enviar"),
                    max_bytes=token.max_bytes, erro=None)

    @app.post("/enviar", include_in_schema=False)
    async def upload_form(request: Request) -> Response:
        token, csrf = await run_in_threadpool(viewer, request)
        security.need(token, "enviar")
        _declared_size(request, token, metrics)
        form = await request.form(max_files=MAX_FILES_PER_FORM, max_fields=4)
        try:
            check_csrf(form, csrf)
            files = [f for f in form.getlist("arquivos") if isinstance(f, UploadFile) and f.filename]
            if not files:
                return page("enviar.html", 422, csrf=csrf, equipe=token.equipe, pode_enviar=True,
                            max_bytes=token.max_bytes, erro="escolha ao menos um PDF")
            try:
                stored = await accept(token, files)
            except _Refused as exc:
                metrics.refused(exc.status)
                return page("enviar.html", exc.status, csrf=csrf, equipe=token.equipe, pode_enviar=True,
                            max_bytes=token.max_bytes, erro=exc.detail)
        finally:
            await form.close()
        if len(stored) == 1:
            return RedirectResponse(f"/verificacoes/{stored[0][0]['id']}", status_code=303)
        return RedirectResponse("/fila", status_code=303)

    @app.get("/fila", include_in_schema=False)
    async def queue_page(request: Request, veredito: Optional[str] = None, revisao: Optional[str] = None,
                         empresa: Optional[str] = Query(None, max_length=200)) -> HTMLResponse:
        token, csrf = await run_in_threadpool(viewer, request)
        veredito = veredito if veredito in VEREDITOS else None
        revisao = revisao if revisao in REVISOES else None
        jobs = await run_in_threadpool(store.jobs, token.equipe, veredito=veredito, revisao=revisao,
                                       empresa=empresa or None, limite=500)
        return page("fila.html", csrf=csrf, equipe=token.equipe, jobs=jobs, veredito=veredito, revisao=revisao,
                    empresa=empresa or "", vereditos=VEREDITOS, revisoes=REVISOES)

    @app.get("/verificacoes/{job_id}", include_in_schema=False)
    async def job_page(job_id: str, request: Request) -> HTMLResponse:
        token, csrf = await run_in_threadpool(viewer, request)
        job = await run_in_threadpool(owned, job_id, token)
        trail = await run_in_threadpool(store.audit_trail, job_id)
        result = job.get("resultado") or {}
        fields = [dict(c, dono=e.get("razao_social_contrato") or e.get("cnpj"))
                  for e in result.get("empresas") or [] for c in e.get("campos") or []]
        fields += [dict(c, dono=a.get("nome")) for a in result.get("assinaturas") or [] for c in a.get("campos") or []]
        # What the reviewer has to decide on comes first.
        fields.sort(key=lambda c: {"reprovado": 0, "pendente": 1}.get(c.get("status"), 2))
        return page("verificacao.html", csrf=csrf, equipe=token.equipe, job=job, campos=fields, auditoria=trail,
                    pode_revisar=security.allows(token, "revisar")
                    and job.get("revisao") in ("aguardando", "mantido_pendente"), erro=None)

    @app.get("/verificacoes/{job_id}/relatorio", include_in_schema=False)
    async def report_page(job_id: str, request: Request) -> HTMLResponse:
        token, _ = await run_in_threadpool(viewer, request)
        return report(await run_in_threadpool(owned, job_id, token))

    @app.post("/verificacoes/{job_id}/revisao", include_in_schema=False)
    async def review_form(job_id: str, request: Request) -> Response:
        token, csrf = await run_in_threadpool(viewer, request)
        form = await request.form(max_files=0, max_fields=6)
        check_csrf(form, csrf)
        security.need(token, "revisar")
        await run_in_threadpool(owned, job_id, token)
        try:
            revisao = Revisao(decisao=form.get("decisao"), nota=form.get("nota") or "")
        except ValueError:
            raise HTTPException(422, "escolha a decisão e escreva a nota da revisão") from None
        problem = await run_in_threadpool(store.review, job_id, token, revisao.decisao, revisao.nota)
        if problem is not None:
            raise HTTPException(409, problem)
        log.info("revisão: %s", revisao.decisao, extra={"job_id": job_id})
        return RedirectResponse(f"/verificacoes/{job_id}", status_code=303)

    return app
