"""Makes docs/images/run-detect.png, the README's picture of tervix-model run.

  /usr/bin/python3 docs/images/make_run_detect.py BUILD_ENGINE_FOLDER

BUILD_ENGINE_FOLDER is a build's engine folder (build/linux/engines), which
holds tervix-model beside the library and the generated test networks
(testdata/, made by the CTest fixture engine_models). A generated image of
colour ramps goes through the test detector with --draw.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np


def write_png(path, pixels):
    height, width, _ = pixels.shape
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1]
    y, x = np.mgrid[0:192, 0:256]
    pixels = np.stack([x * 255 // 256, y * 255 // 192,
                       128 + 100 * np.sin((x + y) / 24.0)], -1).astype(np.uint8)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-detect.png")
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "ramps.png")
        write_png(image, pixels)
        subprocess.run([os.path.join(folder, "tervix-model"), "run",
                        os.path.join(folder, "testdata", "detector.model"), image,
                        "--draw", out], check=True, stderr=subprocess.DEVNULL)
    print(out, os.path.getsize(out), "bytes")


if __name__ == "__main__":
    main()
