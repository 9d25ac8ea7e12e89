#!/usr/bin/python3
"""The rows the text screen makes of terminal output, held against a terminal emulator
library (pyte): real tools' output recorded through a pseudo-terminal, and generated
sequences, each read whole and in random pieces. Every row of the final screen and its
scrollback has the same characters, and each character that is not a blank the same
colours, boldness and underline.

usage: terminal_reference_test.py TERMINAL_ROWS FIXTURE_DIR
(RZ_EMULATOR, when set, runs TERMINAL_ROWS: it is built for another processor.)
"""
import glob
import json
import os
import random
import shlex
import subprocess
import sys
import tempfile

import pyte
from pyte import graphics

HEIGHT = 24    # the screen's rows, as the line model has them
SEEDS = (0, 1, 2)

NAMES = {name: code - 30 for code, name in graphics.FG_ANSI.items() if 30 <= code <= 37}
NAMES.update({name: code - 40 for code, name in graphics.BG_ANSI.items() if 40 <= code <= 47})
FIRST16 = {}
for index, value in enumerate(graphics.FG_BG_256[:16]):
    FIRST16.setdefault(value, index)


def canonical(colour):
    """A colour as both sides can tell it: the emulator names a bright colour as the basic
    one, and tells a palette colour by its value."""
    if colour == "default":
        return colour
    if colour.startswith("i:"):
        colour = graphics.FG_BG_256[int(colour[2:])]
    elif colour.startswith("x:"):
        colour = colour[2:]
    elif colour in NAMES:
        colour = graphics.FG_BG_256[NAMES[colour]]
    colour = colour.lower()
    if colour in FIRST16:
        return "basic %d" % (FIRST16[colour] % 8)
    return colour


def trimmed(rows):
    while rows and not rows[-1][0]:
        rows.pop()
    return rows


def reference(data):
    """The rows the emulator leaves: its scrollback, then its screen."""
    # Wider than any row the output can make (a character or a move of at most a screen's
    # width a byte): the emulator wraps none.
    width = min(2 * len(data) + 80, 1 << 16)
    screen = pyte.HistoryScreen(width, HEIGHT, history=10 ** 7, ratio=0.5)
    stream = pyte.Stream(screen)
    # The pseudo-terminal turns each line feed into a carriage return and a line feed.
    stream.feed(data.decode("utf-8", "replace").replace("\n", "\r\n"))
    lines = list(screen.history.top) + [screen.buffer[y] for y in range(screen.lines)]
    rows = []
    for line in lines:
        width = max(line.keys()) + 1 if line else 0
        cells = [line[x] for x in range(width)]
        text = "".join(c.data for c in cells).rstrip(" ")
        styles = [(c.data, canonical(c.fg), canonical(c.bg), c.bold, c.underscore)
                  for c in cells if c.data.strip()]
        rows.append((text, styles))
    return trimmed(rows)


def ours(rows):
    result = []
    for row in rows:
        text = row["text"]
        styles = [(text[i], canonical(row["fg"][i]), canonical(row["bg"][i]), row["bold"][i], row["underline"][i])
                  for i in range(len(text)) if text[i].strip()]
        result.append((text.rstrip(" "), styles))
    return trimmed(result)


def generated(count):
    """Streams of what progress displays and tools do, at random."""
    rng = random.Random(20261218)
    words = ["Receiving", "objects:", "45%", "(12/30)", "done.", "Get:1", "http://deb", "[1,024", "kB]",
             "####", "......", "x", "error:", "warning", "Progress:", "[", "]", "|", "/", "-"]
    pieces = [
        lambda: rng.choice(words) + " ",
        lambda: "\r",
        lambda: "\n",
        lambda: "\b" * rng.randint(1, 4),
        lambda: "\x1b[K", lambda: "\x1b[1K", lambda: "\x1b[2K", lambda: "\x1b[0K",
        lambda: "\x1b[%dC" % rng.randint(1, 8),
        lambda: "\x1b[%dD" % rng.randint(1, 8),
        lambda: "\x1b[%dG" % rng.randint(1, 40),
        lambda: "\x1b[%dA" % rng.randint(1, 5),
        lambda: "\x1b[%dB" % rng.randint(1, 5),
        lambda: "\x1b[%dE" % rng.randint(1, 3),
        lambda: "\x1b[%dF" % rng.randint(1, 3),
        lambda: "\x1b[%dX" % rng.randint(1, 6),
        lambda: "\x1b[%dP" % rng.randint(1, 6),
        lambda: "\x1b[%d@" % rng.randint(1, 6),
        lambda: "\x1b[%d;%dH" % (rng.randint(1, HEIGHT), rng.randint(1, 30)),
        lambda: "\x1b[J",
        lambda: rng.choice(["\x1b[31m", "\x1b[1;32m", "\x1b[0m", "\x1b[m", "\x1b[44m", "\x1b[4m",
                            "\x1b[38;5;208m", "\x1b[38;2;10;20;30m", "\x1b[22m", "\x1b[39;49m"]),
        lambda: "\x0b",
    ]
    # A saved cursor is restored once (the emulator keeps a stack of them, a terminal one).
    saved = lambda: "\x1b7" + "".join(rng.choice(pieces)() for _ in range(rng.randint(0, 5))) + "\x1b8"
    streams = []
    for _ in range(count):
        length = rng.randint(5, 200)
        streams.append("".join((saved if rng.random() < 0.03 else rng.choice(pieces))() for _ in range(length)).encode())
    # Multi-line progress: one line per download, redrawn in place.
    bars = []
    for step in range(0, 101, 5):
        if step:
            bars.append("\x1b[3A")
        for n in range(3):
            done = min(100, step + 10 * n)
            bars.append("\x1b[2Kfile%d.deb [%-20s] %3d%%\n" % (n, "#" * (done // 5), done))
    streams.append("".join(bars).encode())
    return streams


def main():
    tool, fixtures = sys.argv[1], sys.argv[2]
    emulator = shlex.split(os.environ.get("RZ_EMULATOR", ""))
    recorded = sorted(glob.glob(os.path.join(fixtures, "*.typescript")))
    if not recorded:
        print("no recorded outputs in " + fixtures, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as work:
        files = list(recorded)
        for n, data in enumerate(generated(200)):
            path = os.path.join(work, "generated-%03d" % n)
            with open(path, "wb") as f:
                f.write(data)
            files.append(path)
        want = {}
        for path in files:
            with open(path, "rb") as f:
                want[path] = reference(f.read())
        failures = 0
        for seed in SEEDS:
            out = subprocess.run(emulator + [tool, str(seed)] + files, stdout=subprocess.PIPE, check=True).stdout
            for path, rows in zip(files, json.loads(out)):
                got = ours(rows)
                if got == want[path]:
                    continue
                failures += 1
                name = os.path.basename(path)
                for i in range(max(len(got), len(want[path]))):
                    g = got[i] if i < len(got) else None
                    w = want[path][i] if i < len(want[path]) else None
                    if g != w:
                        print("%s (seed %d): row %d differs\n  ours:     %r\n  terminal: %r"
                              % (name, seed, i, g, w), file=sys.stderr)
                        break
    if failures:
        print("%d readings differ from the terminal's" % failures, file=sys.stderr)
        return 1
    print("%d outputs, %d readings each, as the terminal leaves them" % (len(files), len(SEEDS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
