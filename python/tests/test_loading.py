"""Where the package finds the library, and the install with Debian's pip.

Each case runs in a fresh interpreter: a process has one library."""

import json
import shutil
import subprocess
from pathlib import Path
import sys

import pytest

from conftest import REPO, lay_out_application, run_python

# Prints where the library came from and that it works: a parameter read.
PROBE = """
import json, tervix
{setup}
try:
    path = tervix.library_path()
    tervix.read_params({model!r})
    print(json.dumps({{"library": path}}))
except tervix.Error as e:
    print(json.dumps({{"error": str(e), "kind": [c.__name__ for c in type(e).__mro__]}}))
"""


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    import tervix
    path = tmp_path_factory.mktemp("loading") / "model.onx"
    tervix.pack(path, "ONXRT", {"channel": 3}, b"body")
    return str(path)


def probe(model, setup="", env=None):
    result = run_python(PROBE.format(setup=setup, model=model), env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_load_library_comes_before_the_environment(app_dir, model_file):
    library = str(app_dir / "libtervix.so")
    answer = probe(model_file, f"tervix.load_library({library!r})",
                   {"TERVIX_LIBRARY": "/no/such/libtervix.so"})
    assert answer == {"library": library}


def test_the_environment_names_the_library(app_dir, model_file):
    library = str(app_dir / "libtervix.so")
    assert probe(model_file, env={"TERVIX_LIBRARY": library}) == {"library": library}


@pytest.mark.parametrize("env, words", [
    ({"TERVIX_LIBRARY": "/no/such/libtervix.so"},
     "/no/such/libtervix.so: TERVIX_LIBRARY names no library file"),
    ({}, "libtervix.so not found (looked at beside the package: "),
])
def test_no_library_is_an_error_that_says_where_it_looked(model_file, env, words):
    answer = probe(model_file, env=env)
    assert words in answer["error"]
    assert "FileNotFoundError" in answer["kind"] and "Error" in answer["kind"]


@pytest.mark.parametrize("second, words", [
    ("'/etc/hostname'", "cannot load the library"),
    ("ctypes.util.find_library('m')", "not the Tervix library: it lacks Tervix_"),
])
def test_what_is_no_tervix_library_is_refused(model_file, second, words):
    setup = (f"import ctypes.util, os\n"
             f"lib = {second}\n"
             "lib = lib if os.path.isabs(lib) else '/lib/x86_64-linux-gnu/' + lib\n"
             "try:\n    tervix.load_library(lib)\n"
             "except tervix.Error as e:\n    print(json.dumps({'error': str(e)}))\n"
             "    raise SystemExit\n")
    answer = probe(model_file, setup)
    assert words in answer["error"]


def test_one_library_per_process(app_dir, tmp_path, model_file):
    other = lay_out_application(tmp_path / "other")
    first, second = str(app_dir / "libtervix.so"), str(other / "libtervix.so")
    setup = (f"assert tervix.load_library({first!r}) is tervix.load_library({first!r})\n"
             f"try:\n    tervix.load_library({second!r})\n"
             "except tervix.Error as e:\n    print(json.dumps({'error': str(e)}))\n"
             "    raise SystemExit\n")
    answer = probe(model_file, setup)
    assert answer["error"] == (f"{second}: another library is loaded already, "
                               f"{first}; load_library must come before anything else")


def test_pip_installs_the_package_offline_with_the_library_beside_it(
        tmp_path, model_file, networks):
    # A venv that sees Debian's numpy and setuptools; no index, no isolation.
    source = tmp_path / "src"
    shutil.copytree(REPO / "python", source,
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                  "__pycache__", ".pytest_cache"))
    # As dist/linux/lib/ lies: the library under its full version with the
    # links to it, debug files, and a module's runtime with a link.
    bundled = lay_out_application(source / "tervix")
    versioned = bundled / "libtervix.so.1.1.0"
    (bundled / "libtervix.so").rename(versioned)
    (bundled / "libtervix.so.1").symlink_to(versioned.name)
    (bundled / "libtervix.so").symlink_to("libtervix.so.1")
    (bundled / "libtervix.so.1.1.0.debug").write_bytes(b"debug" * 1000)
    runtime = bundled / "openvino"
    runtime.mkdir(exist_ok=True)
    (runtime / "libruntime.so.2.0").write_bytes(b"runtime")
    (runtime / "libruntime.so").symlink_to("libruntime.so.2.0")
    (runtime / "libruntime.so.2.0.debug").write_bytes(b"debug")
    venv = tmp_path / "venv"
    # The documented command, with Debian's own Python whatever comes first
    # on PATH.
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages",
                    str(venv)], check=True)
    python = venv / "bin" / "python"
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation",
         "--no-cache-dir", str(source)], capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    onnx, torch = networks["classifier"], networks["torch_classifier"]
    code = ("import json, tervix\n"
            f"p = tervix.read_params({model_file!r})\n"
            "print(json.dumps([tervix.__file__, tervix.library_path(), "
            "tervix.find_tool(), p.channel]))\n"
            f"for path in [{str(onnx.path)!r}, {str(torch.path)!r}]:\n"
            "    with tervix.Model(path) as model:\n"
            "        print(json.dumps(model.labels))\n")
    run = subprocess.run([str(python), "-c", code], cwd=tmp_path,
                         capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin"})
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("[")]
    package, library, tool, channel = json.loads(lines[0])
    assert [json.loads(line) for line in lines[1:]] == [onnx.labels, torch.labels]
    folder = str(venv) + "/lib/"
    assert package.startswith(folder) and package.endswith("/tervix/__init__.py")
    installed = package.rsplit("/", 1)[0]
    assert (library, tool, channel) == (installed + "/libtervix.so",
                                        installed + "/tervix-model", 3)
    # Each runtime file travels once, as a file, and no debug file.
    files = sorted(p.relative_to(installed).as_posix()
                   for p in Path(installed).rglob("*")
                   if p.is_file() and "__pycache__" not in p.parts)
    assert [f for f in files if "libtervix" in f] == ["libtervix.so"]
    assert [f for f in files if f.startswith("openvino/libruntime")] == [
        "openvino/libruntime.so.2.0"]
    assert not [f for f in files if f.endswith(".debug")]
    assert not [p for p in Path(installed).rglob("*") if p.is_symlink()]
