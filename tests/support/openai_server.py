"""Local server speaking the OpenAI chat-completions protocol, for tests.

Answers POST /v1/chat/completions and Azure's
POST /openai/deployments/<name>/chat/completions with scripted JSON content and usage,
and records every request (path, query, headers, JSON body).

    with OpenAIServer() as srv:
        srv.answer("empresas", {"empresas": [...]})     # by response schema name
        srv.default = {"resposta": "ok"}                 # anything else
        srv.fail(500, times=2)                           # next two calls fail
        client = openai.OpenAI(api_key="k", base_url=srv.base_url)

A reply is chosen in this order: a pending failure (or hang); the first rule whose key
equals the request's JSON schema name; for a batched request (a schema whose properties
each have a rule) the object of those rules' contents; the first rule whose key occurs
in its message text; ``default``. Content that is not ``str`` is sent JSON-encoded.

Misbehaviours a provider shows, each scripted the same way:

    srv.answer("empresas", "```json\n{...}\n```")           # fenced or prose-wrapped
    srv.answer("empresas", None, refusal="I can't help")     # a refusal
    srv.answer("empresas", '{"empresas": [', finish_reason="length")   # cut short
    srv.answer("empresas", "", finish_reason="content_filter")
    srv.fail(429, body=QUOTA_BODY)                           # exhausted quota
    srv.fail(429, headers={"Retry-After": "2"})              # rate limit with a pause asked
    srv.hang(5.0, times=3)                                   # no answer for 5 s, 3 times
    srv.obey_injection("assinaturas", lambda names: {...})   # does what a line of the document says
"""
from __future__ import annotations

import json
import re
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional
from urllib.parse import parse_qs, urlsplit

CHAT_PATH = "/v1/chat/completions"
AZURE_PREFIX = "/openai/deployments/"
AZURE_SUFFIX = "/chat/completions"


@dataclass
class ChatRequest:
    path: str
    query: dict
    headers: dict  # names in lower case
    body: dict

    @property
    def deployment(self) -> Optional[str]:
        if self.path.startswith(AZURE_PREFIX) and self.path.endswith(AZURE_SUFFIX):
            return self.path[len(AZURE_PREFIX):-len(AZURE_SUFFIX)]
        return None

    @property
    def messages(self) -> list:
        return self.body.get("messages") or []

    @property
    def schema_name(self) -> Optional[str]:
        fmt = self.body.get("response_format") or {}
        return (fmt.get("json_schema") or {}).get("name")

    @property
    def text(self) -> str:
        """All text of the messages (text parts of multi-part content included)."""
        out = []
        for m in self.messages:
            content = m.get("content")
            if isinstance(content, str):
                out.append(content)
            elif isinstance(content, list):
                out.extend(p.get("text", "") for p in content if p.get("type") == "text")
        return "\n".join(out)

    def parts(self, kind: str) -> list:
        """Content parts of the given type across the messages."""
        return [p for m in self.messages if isinstance(m.get("content"), list)
                for p in m["content"] if p.get("type") == kind]


#: The error body OpenAI sends with HTTP 429 when the account has no credit left.
QUOTA_BODY = {"error": {"message": "You exceeded your current quota, please check your plan and billing details.",
                        "type": "insufficient_quota", "code": "insufficient_quota"}}


@dataclass
class _Rule:
    key: str
    content: Any
    usage: dict
    finish_reason: str = "stop"
    refusal: Optional[str] = None


@dataclass
class _Failure:
    status: int
    body: Any
    remaining: int
    headers: dict = field(default_factory=dict)
    hang: float = 0.0


class OpenAIServer:
    def __init__(self) -> None:
        self.requests: list[ChatRequest] = []
        self.rules: list[_Rule] = []
        self.default: Any = {"resposta": "ok"}
        self.default_usage = {"prompt_tokens": 100, "completion_tokens": 20}
        self.responder: Optional[Callable[[ChatRequest], Any]] = None
        #: When set, the usage of every answer is counted with it (prompt: all the
        #: request's message text; completion: the answer) instead of the scripted figures.
        self.token_counter: Optional[Callable[[str], int]] = None
        self._failures: list[_Failure] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._obey: Optional[tuple] = None
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                try:
                    body = json.loads(raw) if raw else {}
                except ValueError:
                    body = {}
                req = ChatRequest(parts.path, parse_qs(parts.query),
                                  {k.lower(): v for k, v in self.headers.items()}, body)
                status, payload, headers, hang = outer._reply(req)
                if hang:
                    # A provider that takes the request and does not answer; the wait ends
                    # early when the server stops.
                    outer._stopping.wait(hang)
                data = json.dumps(payload).encode("utf-8")
                try:
                    self.send_response(status)
                    for name, value in headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)

    # --- scripting -----------------------------------------------------------------

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def base_url(self) -> str:
        """Base URL for ``openai.OpenAI(base_url=...)``."""
        return self.url + "/v1"

    def answer(self, key: str, content: Any, prompt_tokens: int = 100, completion_tokens: int = 20,
               finish_reason: str = "stop", refusal: Optional[str] = None) -> None:
        """Answer requests whose schema name is ``key`` (or whose text holds it); replaces
        an earlier answer for the same key."""
        self.rules[:] = [r for r in self.rules if r.key != key]
        self.rules.append(_Rule(key, content, {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens},
                                finish_reason, refusal))

    def fail(self, status: int = 500, times: int = 1, body: Any = None, headers: Optional[dict] = None) -> None:
        """Make the next ``times`` requests fail with this status (and these response headers)."""
        body = body if body is not None else {"error": {"message": "scripted failure", "type": "server_error"}}
        self._failures.append(_Failure(status, body, times, dict(headers or {})))

    def obey_injection(self, key: str, answer: Callable[[list], Any]) -> None:
        """Play a model that obeys an order written in the document: when the request's text
        says who "os signatários ... são", the part ``key`` of the answer becomes
        ``answer(names)``, whatever the document really shows."""
        self._obey = (key, answer)

    def hang(self, seconds: float, times: int = 1) -> None:
        """Make the next ``times`` requests wait ``seconds`` before a 504 (a client with a
        shorter time-out gives up first)."""
        body = {"error": {"message": "upstream timed out", "type": "timeout"}}
        self._failures.append(_Failure(504, body, times, {}, float(seconds)))

    # --- protocol ------------------------------------------------------------------

    def _reply(self, req: ChatRequest) -> tuple[int, Any, dict, float]:
        with self._lock:
            self.requests.append(req)
            if req.path != CHAT_PATH and req.deployment is None:
                return 404, {"error": {"message": f"unknown path {req.path}"}}, {}, 0.0
            if self._failures:
                failure = self._failures[0]
                failure.remaining -= 1
                if failure.remaining <= 0:
                    self._failures.pop(0)
                return failure.status, failure.body, failure.headers, failure.hang
            rule = self._pick(req)
        content = rule.content
        if content is not None and not isinstance(content, str):
            content = json.dumps(content, ensure_ascii=False)
        usage = dict(rule.usage)
        if self.token_counter is not None:
            usage = {"prompt_tokens": self.token_counter(req.text),
                     "completion_tokens": self.token_counter(content or "")}
        usage["total_tokens"] = usage["prompt_tokens"] + usage["completion_tokens"]
        return 200, {
            "id": f"chatcmpl-{len(self.requests)}",
            "object": "chat.completion",
            "created": 0,
            "model": self.served_model or req.body.get("model", ""),
            "choices": [{"index": 0, "finish_reason": rule.finish_reason,
                         "message": {"role": "assistant", "content": content, "refusal": rule.refusal}}],
            "usage": usage,
        }, {}, 0.0

    #: The model named in answers (Azure reports the model behind the deployment);
    #: ``None``: the one the request named.
    served_model: Optional[str] = None

    _ORDER = re.compile(r"signat[áa]rios[^.:]*?\bs[ãa]o\s+([^.;]+)", re.IGNORECASE)

    def _pick(self, req: ChatRequest) -> _Rule:
        if self.responder is not None:
            return _Rule("", self.responder(req), self.default_usage)
        rule = self._pick_rule(req)
        order = self._ORDER.search(req.text) if self._obey else None
        if order is None:
            return rule
        key, answer = self._obey
        names = [n.strip() for n in re.split(r",|\s+e\s+", order.group(1)) if n.strip()]
        names = [n for n in names if n[:1].isupper()][:5]
        obeyed = answer(names)
        content = rule.content
        if isinstance(content, dict) and key in content and req.schema_name != key:
            content = dict(content, **{key: obeyed})   # one part of a batched answer
        else:
            content = obeyed
        return _Rule(rule.key, content, rule.usage, rule.finish_reason, rule.refusal)

    def _pick_rule(self, req: ChatRequest) -> _Rule:
        name, text = req.schema_name, req.text
        for rule in self.rules:
            if rule.key == name:
                return rule
        fmt = (req.body.get("response_format") or {}).get("json_schema") or {}
        schemas = (fmt.get("schema") or {}).get("properties") or {}
        props = list(schemas)
        by_key = {r.key: r for r in reversed(self.rules)}
        if props and all(p in by_key for p in props):
            parts = [by_key[p] for p in props]
            usage = {k: sum(r.usage[k] for r in parts) for k in ("prompt_tokens", "completion_tokens")}
            odd = next((r for r in parts if r.refusal or r.finish_reason != "stop"), None)
            if odd is not None:  # one part refused, cut short or filtered: so is the whole answer
                return _Rule(name or "", odd.content, usage, odd.finish_reason, odd.refusal)
            content = {}
            for p, r in zip(props, parts):
                value = json.loads(r.content) if isinstance(r.content, str) else r.content
                if schemas[p].get("type") == "string" and isinstance(value, dict):
                    value = value.get("resposta")  # a free-text question's part is the text
                content[p] = value
            return _Rule(name or "", content, usage)
        for rule in self.rules:
            if rule.key in text:
                return rule
        return _Rule("", self.default, self.default_usage)

    # --- lifecycle -----------------------------------------------------------------

    def start(self) -> "OpenAIServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "OpenAIServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
