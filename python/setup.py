"""The package's build: pyproject.toml says what it is; this only settles
how the runtime files laid into tervix/ travel.

A wheel holds no symbolic links, so a link would travel as a whole second
copy of its file. Where links and the file they lead to lie together, one
copy goes: in tervix/ itself under the shortest of their names (the
library as libtervix.so, the name the package loads), in the back-end
modules' sub-directories under the file's own name. Debug files (.debug)
stay behind.
"""
import os

from setuptools import setup
from setuptools.command.build_py import build_py


def _runtime_files(files):
    """[(source, name in the package)] of the data files, one per file."""
    by_target = {}
    for path in files:
        if path.endswith(".debug"):
            continue
        by_target.setdefault(os.path.realpath(path), []).append(path)
    chosen = []
    for paths in by_target.values():
        real = [p for p in paths if not os.path.islink(p)]
        if os.path.basename(os.path.dirname(paths[0])) == "tervix":
            chosen.append(min(paths, key=lambda p: (len(os.path.basename(p)), p)))
        else:
            chosen.append(real[0] if real else paths[0])
    return sorted(chosen)


class BuildPy(build_py):
    def find_data_files(self, package, src_dir):
        return _runtime_files(super().find_data_files(package, src_dir))


setup(cmdclass={"build_py": BuildPy})
