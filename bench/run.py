"""Run every benchmark (bench/bench_*.py) and print a Markdown table of the ratios.

    python bench/run.py            # all
    python bench/run.py cnpj       # only modules whose name contains "cnpj"
"""
from __future__ import annotations

import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from harness import best_time, fmt_time  # noqa: E402


def main(argv: list[str]) -> int:
    wanted = argv[1:]
    rows = []
    for path in sorted(HERE.glob("bench_*.py")):
        if wanted and not any(w in path.stem for w in wanted):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for case in mod.CASES:
            nat = best_time(case.native)
            base = best_time(case.baseline)
            ratio = base / nat if nat else float("inf")
            ok = "yes" if ratio >= case.target else "NO"
            rows.append((case.name, fmt_time(base), fmt_time(nat), f"{ratio:.1f}x", f"{case.target:g}x", ok))
            print(f"  {case.name}: {ratio:.1f}x", file=sys.stderr, flush=True)
    print("| benchmark | Python baseline | native | speed-up | target | met |")
    print("|---|---:|---:|---:|---:|:-:|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    return 0 if all(r[-1] == "yes" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
