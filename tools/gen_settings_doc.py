"""Rewrite the table of the package's variables in docs/configuration.md from their
declarations (sorvane.settings).

    python tools/gen_settings_doc.py           # rewrite the table
    python tools/gen_settings_doc.py --check   # exit 1 when the page's table is stale

The table sits between the two marker comments of the page; the rest of the page is
written by hand.
"""
from __future__ import annotations

import argparse
import pathlib
import re
import sys

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "configuration.md"
_REGION = re.compile(r"(<!-- settings:begin [^\n]*-->\n)(.*?)(<!-- settings:end -->)", re.S)


def render(page: str) -> str:
    """The page with its table of variables written from the declarations."""
    from sorvane.settings import markdown_table

    if len(_REGION.findall(page)) != 1:
        raise ValueError("docs/configuration.md must hold one settings:begin ... settings:end region")
    return _REGION.sub(lambda m: m.group(1) + markdown_table() + m.group(3), page)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only say whether the table is stale")
    args = parser.parse_args(argv)
    page = PAGE.read_text(encoding="utf-8")
    fresh = render(page)
    if args.check:
        if fresh != page:
            print(f"{PAGE}: the table of variables is stale; run python tools/gen_settings_doc.py", file=sys.stderr)
            return 1
        return 0
    if fresh != page:
        PAGE.write_text(fresh, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
