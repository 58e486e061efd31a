#!/usr/bin/env python3
"""Draws Norla's icons (a target on a dark tile) into public/ without image libraries."""
import math
import struct
import sys
import zlib
from pathlib import Path

BG = (0x18, 0x18, 0x17)
ACCENT = (0xE8, 0xB0, 0x4A)
SAMPLES = 4  # supersampling per axis


def coverage(x, y, size, tile_radius, scale):
    """Returns (tile, mark) coverage in 0..1 for one sample point in unit space."""
    # Rounded tile.
    r = tile_radius
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    tile = 1.0 if r == 0 or math.hypot(x - cx, y - cy) <= r else 0.0
    # Target: a ring and a centre dot, scaled around the middle.
    d = math.hypot(x - 0.5, y - 0.5) / scale
    mark = 1.0 if (0.26 <= d <= 0.36) or d <= 0.12 else 0.0
    return tile, mark


def render(size, tile_radius, scale):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            tile_sum = mark_sum = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    t, m = coverage(x, y, size, tile_radius, scale)
                    tile_sum += t
                    mark_sum += m * t
            n = SAMPLES * SAMPLES
            a = tile_sum / n
            m = mark_sum / tile_sum if tile_sum else 0.0
            rgb = [round(BG[i] * (1 - m) + ACCENT[i] * m) for i in range(3)]
            row += bytes(rgb + [round(a * 255)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent.parent / "public")
    out.mkdir(parents=True, exist_ok=True)
    icons = {
        "favicon.png": (64, 0.22, 1.0),
        "apple-touch-icon.png": (180, 0.0, 1.0),
        "pwa-192.png": (192, 0.22, 1.0),
        "pwa-512.png": (512, 0.22, 1.0),
        # Maskable icons keep their mark inside the inner safe zone.
        "pwa-maskable-512.png": (512, 0.0, 0.78),
    }
    for name, (size, radius, scale) in icons.items():
        (out / name).write_bytes(render(size, radius, scale))


if __name__ == "__main__":
    main()
