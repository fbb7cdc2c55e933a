"""Makes a "scanned" copy of a PDF: its pages as images only, as a paper scan would be.

    python tools/scan_pdf.py IN.pdf OUT.pdf [--dpi 300] [--clean] [--pages 2,3] [--seed N]
                             [--tilt DEGREES] [--turn 90|180|270]

Each page is rendered at ``--dpi`` and degraded the way a scan of a signed paper copy
is: a small rotation, sensor noise and specks, a receipt stamp over the text, a
handwritten-like rubric, then JPEG compression; the PDF holds only those JPEG images
(no text layer). ``--clean`` skips the degradation. ``--pages`` scans only those pages
(numbers from 1) and keeps the others as they are, which gives a mixed PDF. The same
seed gives the same scan. ``--tilt`` sets the page's skew (degrees, counter-clockwise; in
place of the scanner's small random one) and ``--turn`` puts the page in the feeder sideways
or upside down (counter-clockwise). Needs pypdfium2 and Pillow.
"""
from __future__ import annotations

import argparse
import io
import math
import random
import sys
from pathlib import Path
from statistics import NormalDist
from typing import Iterable, Optional

import pypdfium2 as pdfium
from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

JPEG_QUALITY = 55


def _stamp(img: Image.Image, rng: random.Random, dpi: int, first: bool) -> None:
    """A receipt stamp (box, two lines of text) rotated and pressed over the page."""
    px = dpi / 72.0
    w, h = int(170 * px), int(62 * px)
    stamp = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(stamp)
    line = max(2, int(2.2 * px))
    d.rounded_rectangle((line, line, w - line, h - line), radius=int(8 * px), outline=255, width=line)
    font = ImageFont.load_default(size=int(15 * px))
    d.text((int(12 * px), int(8 * px)), "RECEBIDO", fill=255, font=font)
    d.text((int(12 * px), int(32 * px)), f"{rng.randint(1, 28):02d} MAR 2024 - PROTOCOLO", fill=255,
           font=ImageFont.load_default(size=int(10 * px)))
    stamp = stamp.rotate(rng.uniform(-14, 14), expand=True, resample=Image.BICUBIC)
    # Where a receipt stamp lands: over the heading of the first page, or anywhere in the
    # lower part of a later one (over the clauses or the signatures).
    x = rng.randint(int(img.width * 0.35), max(int(img.width * 0.35) + 1, img.width - stamp.width - int(30 * px)))
    top, bottom = (0.0, 0.06) if first else (0.35, 0.85)
    y = rng.randint(int(img.height * top), int(img.height * bottom) - stamp.height // 2)
    ink = Image.new("L", stamp.size, 150)  # the stamp's ink prints grey on a grey scan
    region = img.crop((x, y, x + stamp.width, y + stamp.height))
    region.paste(ink, (0, 0), stamp.point(lambda v: int(v * 0.8)))
    img.paste(ImageChops.darker(img.crop((x, y, x + stamp.width, y + stamp.height)), region), (x, y))


def _rubric(img: Image.Image, rng: random.Random, dpi: int) -> None:
    """A rubric in the margin: a scribbled pen stroke."""
    px = dpi / 72.0
    d = ImageDraw.Draw(img)
    x0 = img.width - int(70 * px)
    y0 = img.height - int(rng.uniform(60, 140) * px)
    points = []
    for i in range(40):
        t = i / 39
        points.append((x0 + t * 45 * px + math.sin(t * 17) * 6 * px, y0 + math.sin(t * 11 + 1) * 10 * px))
    d.line(points, fill=35, width=max(2, int(1.5 * px)), joint="curve")


# Sensor noise: Gaussian, sigma 28 grey levels; only its darkening half is kept.
_NOISE_SIGMA = 28
_NOISE_LEVELS = bytes(
    max(0, min(255, round(_NOISE_SIGMA * NormalDist().inv_cdf((u + 0.5) / 256)))) for u in range(256)
)


def _noise(size: tuple, rng: random.Random) -> Image.Image:
    """Noise drawn from ``rng``, so that the seed alone decides the scan. (Pillow's
    effect_noise draws from the C library's rand(), whose state every earlier scan in
    the process moves on.)"""
    uniform = Image.frombytes("L", size, rng.randbytes(size[0] * size[1]))
    return uniform.point(list(_NOISE_LEVELS))


def degrade(img: Image.Image, seed: int, dpi: int, first: bool = True, tilt: Optional[float] = None) -> Image.Image:
    """The page image (mode "L") as a scanner would give it back."""
    rng = random.Random(seed)
    img = img.convert("L")
    _stamp(img, rng, dpi, first)
    _rubric(img, rng, dpi)
    angle = rng.choice((-1, 1)) * rng.uniform(0.3, 1.0)
    img = img.rotate(angle if tilt is None else tilt, resample=Image.BICUBIC, fillcolor=255)
    img = img.filter(ImageFilter.GaussianBlur(0.4 * dpi / 300))
    img = ImageChops.subtract(img, _noise(img.size, rng))  # darker specks on the paper
    specks = ImageDraw.Draw(img)
    for _ in range(int(img.width * img.height / 60000)):
        x, y, r = rng.randrange(img.width), rng.randrange(img.height), rng.uniform(0.5, 2.0) * dpi / 300
        specks.ellipse((x - r, y - r, x + r, y + r), fill=rng.randint(40, 120))
    # Paper is not white and ink is not black on a scan.
    return img.point(lambda v: int(30 + v * 0.85))


def _jpeg(img: Image.Image) -> bytes:
    buf = io.BytesIO()
    img.save(buf, format="JPEG", quality=JPEG_QUALITY)
    return buf.getvalue()


def scan_pdf(src: Path, dst: Path, *, dpi: int = 300, clean: bool = False, seed: int = 0,
             pages: Optional[Iterable[int]] = None, tilt: Optional[float] = None, turn: int = 0) -> Path:
    """Writes ``dst``: ``src`` with the pages ``pages`` (all when ``None``) as scanned images,
    tilted by ``tilt`` degrees and turned by ``turn`` (0, 90, 180 or 270) when given."""
    if turn not in (0, 90, 180, 270):
        raise ValueError(f"turn deve ser 0, 90, 180 ou 270, não {turn}")
    source = pdfium.PdfDocument(str(src))
    out = pdfium.PdfDocument.new()
    try:
        wanted = set(range(1, len(source) + 1)) if pages is None else set(pages)
        for index in range(len(source)):
            number = index + 1
            if number not in wanted:
                out.import_pages(source, [index])
                continue
            page = source[index]
            width, height = page.get_size()
            bitmap = page.render(scale=dpi / 72.0, grayscale=True)
            img = bitmap.to_pil().convert("L")
            bitmap.close()
            page.close()
            if not clean:
                img = degrade(img, seed * 1000 + number, dpi, first=number == 1, tilt=tilt)
            elif tilt:
                img = img.rotate(tilt, resample=Image.BICUBIC, fillcolor=255)
            if turn:
                img = img.rotate(turn, expand=True)
                if turn in (90, 270):
                    width, height = height, width
            new = out.new_page(width, height)
            image = pdfium.PdfImage.new(out)
            image.load_jpeg(io.BytesIO(_jpeg(img)), inline=False)
            image.set_matrix(pdfium.PdfMatrix().scale(width, height))
            new.insert_obj(image)
            new.gen_content()
            new.close()
        dst.parent.mkdir(parents=True, exist_ok=True)
        out.save(str(dst))
    finally:
        out.close()
        source.close()
    return dst


def main(argv: list) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("src", type=Path)
    p.add_argument("dst", type=Path)
    p.add_argument("--dpi", type=int, default=300)
    p.add_argument("--clean", action="store_true", help="sem degradação")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--pages", default=None, help="páginas a digitalizar, ex. 2,3 (padrão: todas)")
    p.add_argument("--tilt", type=float, default=None, help="inclinação da página em graus (anti-horário)")
    p.add_argument("--turn", type=int, default=0, choices=(0, 90, 180, 270), help="página virada (anti-horário)")
    a = p.parse_args(argv[1:])
    pages = [int(x) for x in a.pages.split(",")] if a.pages else None
    print(scan_pdf(a.src, a.dst, dpi=a.dpi, clean=a.clean, seed=a.seed, pages=pages, tilt=a.tilt, turn=a.turn))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
