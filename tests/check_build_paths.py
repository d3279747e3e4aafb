"""Fails when a Windows binary names a folder of the machine that built it
(the sources, the build tree, the cache of the cross-built OpenCV) outside
its debug information: such a path would reach the texts the module
returns. A compiler may build a string from 8-byte immediates, so the first
8 bytes of each folder count on their own too.

  check_build_paths.py OBJCOPY BINARY FOLDER...
"""
import os
import subprocess
import sys
import tempfile

objcopy, binary, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
with tempfile.TemporaryDirectory() as tmp:
    stripped = os.path.join(tmp, "stripped")
    subprocess.run([objcopy, "--strip-debug", binary, stripped], check=True)
    with open(stripped, "rb") as f:
        data = f.read()
found = []
for folder in folders:
    folder = os.path.realpath(folder).rstrip("/") + "/"
    for needle in {folder, folder[:8]}:
        at = data.find(needle.encode())
        if at >= 0:
            end = data.find(b"\0", at)
            found.append("%s at %#x: %r" % (needle, at, data[at:min(end, at + 120)]))
if found:
    print("%s names folders of this machine:" % binary)
    print("\n".join(found[:10]))
    sys.exit(1)
print("%s names none of: %s" % (binary, " ".join(folders)))
