"""Who may do what: API tokens and their scopes, browser sessions with CSRF tokens, the
per-token submission rate, the cap on request bodies, and the security headers."""
from __future__ import annotations

import secrets
from typing import Any, Optional

from fastapi import HTTPException, Request
from limits import parse
from limits.storage import MemoryStorage
from limits.strategies import MovingWindowRateLimiter

from sorvane.server.store import Store, Token

SCOPES = ("enviar", "revisar", "administrar")
TOKEN_PREFIX = "svt_"
SESSION_COOKIE = "sorvane_sessao"
LOGIN_COOKIE = "sorvane_entrada"
SESSION_SECONDS = 8 * 3600

# Pages: only this server's own scripts and styles; the evidence report has its own
# policy (inline styles, no script at all).
PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "form-action 'self'; frame-ancestors 'none'; base-uri 'none'")
REPORT_POLICY = ("default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'none'; "
                 "frame-ancestors 'none'; base-uri 'none'")


def new_secret() -> str:
    return TOKEN_PREFIX + secrets.token_urlsafe(32)


def check_scopes(escopos: list[str]) -> list[str]:
    unknown = [s for s in escopos if s not in SCOPES]
    if unknown or not escopos:
        raise ValueError(f"escopos válidos: {', '.join(SCOPES)}")
    return sorted(set(escopos))


def check_limit(text: str) -> str:
    """A rate such as "60/minute" (the ``limits`` notation)."""
    try:
        parse(text)
    except ValueError:
        raise ValueError(f"limite de envios inválido: {text!r} (ex.: 60/minute)") from None
    return text


def allows(token: Token, scope: str) -> bool:
    """``administrar`` holds the other scopes too."""
    return scope in token.escopos or "administrar" in token.escopos


def need(token: Token, scope: str) -> None:
    if not allows(token, scope):
        raise HTTPException(403, f"o token não tem o escopo {scope!r}")


def bearer(request: Request, store: Store) -> Token:
    """The API caller's token (Authorization: Bearer …); 401 without a valid one."""
    scheme, _, secret = request.headers.get("authorization", "").partition(" ")
    token = store.token_by_secret(secret.strip()) if scheme.lower() == "bearer" and secret.strip() else None
    if token is None:
        raise HTTPException(401, "token ausente, inválido ou revogado", headers={"WWW-Authenticate": "Bearer"})
    return token


def session(request: Request, store: Store) -> Optional[tuple[Token, str]]:
    secret = request.cookies.get(SESSION_COOKIE)
    return store.session(secret) if secret else None


def same(given: Any, expected: Optional[str]) -> bool:
    return isinstance(given, str) and bool(expected) and secrets.compare_digest(given.encode(), expected.encode())


#: Log-in attempts from one address: a token cannot be guessed, but nobody should try.
LOGIN_RATE = "20/minute"


class RateLimits:
    """Submissions per token, in a moving window (the token's own rate, e.g. "60/minute"),
    and log-in attempts per client address."""

    def __init__(self) -> None:
        self.limiter = MovingWindowRateLimiter(MemoryStorage())
        self._login = parse(LOGIN_RATE)

    def login(self, address: str) -> bool:
        return self.limiter.hit(self._login, "entrada", address)

    def hit(self, token: Token) -> Optional[int]:
        """None when allowed; else the seconds to wait."""
        item = parse(token.limite)
        if self.limiter.hit(item, "envio", str(token.id)):
            return None
        import time

        reset = self.limiter.get_window_stats(item, "envio", str(token.id)).reset_time
        return max(1, int(reset - time.time()) + 1)


class BodyTooLarge(Exception):
    pass


class BodyLimit:
    """Caps every request body as it arrives (a declared length is refused before any
    byte is read): what a request may send is bounded before any parser spools it."""

    def __init__(self, app: Any, limit: int) -> None:
        self.app, self.limit = app, limit

    async def __call__(self, scope: dict, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        declared = dict(scope.get("headers") or []).get(b"content-length")
        if declared is not None and declared.isdigit() and int(declared) > self.limit:
            return await _too_large(send)
        received = 0
        started = False

        async def limited() -> dict:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > self.limit:
                    raise BodyTooLarge
            return message

        async def watched(message: dict) -> None:
            nonlocal started
            started = started or message["type"] == "http.response.start"
            await send(message)

        try:
            await self.app(scope, limited, watched)
        except BodyTooLarge:
            if not started:
                await _too_large(send)


async def _too_large(send: Any) -> None:
    body = b'{"detail":"corpo da requisi\\u00e7\\u00e3o grande demais"}'
    await send({"type": "http.response.start", "status": 413,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode()),
                            (b"connection", b"close")]})
    await send({"type": "http.response.body", "body": body})


class SecurityHeaders:
    """Headers on every response: no sniffing, no framing, no referrer, and a content
    policy (the report's own when the route set one)."""

    def __init__(self, app: Any) -> None:
        self.app = app

    async def __call__(self, scope: dict, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)

        async def add(message: dict) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers") or [])
                names = {k.lower() for k, _ in headers}
                extra = [(b"x-content-type-options", b"nosniff"), (b"x-frame-options", b"DENY"),
                         (b"referrer-policy", b"no-referrer"), (b"cache-control", b"no-store")]
                if b"content-security-policy" not in names:
                    extra.append((b"content-security-policy", PAGE_POLICY.encode()))
                message = {**message, "headers": headers + [h for h in extra if h[0] not in names]}
            await send(message)

        await self.app(scope, receive, add)
