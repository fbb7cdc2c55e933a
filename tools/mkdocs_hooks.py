"""MkDocs hook of the documentation site: a line ``<!-- ajuda: COMANDO [SUBCOMANDO] -->``
in a page becomes the command's own ``--help`` text, taken from the installed commands'
entry points at build time, so the reference cannot drift from the commands."""
from __future__ import annotations

import contextlib
import io
import os
import re
from importlib.metadata import entry_points

_MARK = re.compile(r"^<!-- ajuda: (?P<cmd>[\w-]+)(?: (?P<sub>[\w-]+))? -->$", re.M)
_WIDTH = "100"


def help_text(command: str, sub: str | None = None) -> str:
    """What ``COMMAND [SUB] --help`` prints, at a fixed width."""
    found = entry_points(group="console_scripts", name=command)
    if not found:
        raise ValueError(f"no installed command {command}")
    main = next(iter(found)).load()
    out = io.StringIO()
    old = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = _WIDTH
    try:
        with contextlib.redirect_stdout(out), contextlib.suppress(SystemExit):
            main([*([sub] if sub else []), "--help"])
    finally:
        if old is None:
            os.environ.pop("COLUMNS", None)
        else:
            os.environ["COLUMNS"] = old
    text = out.getvalue()
    if not text.startswith("usage:"):
        raise ValueError(f"{command} {sub or ''} --help printed no usage")
    return text


def on_page_markdown(markdown: str, **kwargs) -> str:
    def block(m: re.Match) -> str:
        return "```text\n" + help_text(m["cmd"], m["sub"]).rstrip("\n") + "\n```"

    return _MARK.sub(block, markdown)
