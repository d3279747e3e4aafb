"""The package's tests run against a build of the project.

TERVIX_BUILD_DIR names the build folder (default: build/linux of this
checkout). The session lays out an application folder as one ships, the
library with the back-end modules and tervix-model beside it, and loads
that library; the package under test is the one in python/.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))

import tervix  # noqa: E402

BUILD = Path(os.environ.get("TERVIX_BUILD_DIR", REPO / "build" / "linux"))
LIBRARY = BUILD / "src" / "libtervix.so"
TOOL = BUILD / "tools" / "tervix-model" / "tervix-model"
ENGINES = BUILD / "engines"  # the shipped modules, with their sub-directories
TEST_FOLDERS = {"networks", "testdata"}  # the build's, beside the modules


def lay_out_application(folder):
    """Copies the library, tervix-model and the built modules into folder."""
    missing = [str(p) for p in (LIBRARY, TOOL) if not p.is_file()]
    if missing:
        pytest.exit("not built: " + ", ".join(missing) +
                    " (build the linux preset or set TERVIX_BUILD_DIR)", 1)
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy2(LIBRARY, folder)
    shutil.copy2(TOOL, folder)
    # The modules and their sub-directories; the build keeps test programs
    # and the test networks' folders (over a gigabyte) there too.
    for entry in ENGINES.iterdir() if ENGINES.is_dir() else ():
        if entry.name in TEST_FOLDERS:
            continue
        if entry.is_dir():
            shutil.copytree(entry, folder / entry.name, dirs_exist_ok=True)
        elif entry.suffix == ".dll":
            shutil.copy2(entry, folder)
    return folder


@pytest.fixture(scope="session")
def app_dir(tmp_path_factory):
    return lay_out_application(tmp_path_factory.mktemp("app"))


@pytest.fixture(scope="session", autouse=True)
def library(app_dir):
    return tervix.load_library(app_dir / "libtervix.so")


@pytest.fixture(scope="session")
def networks(tmp_path_factory, app_dir):
    """{name: networks.Network} of every engine's test networks."""
    from networks import cpu_networks, torch_networks
    folder = tmp_path_factory.mktemp("networks")
    tool = app_dir / "tervix-model"
    nets = cpu_networks(folder / "cpu", tool) + torch_networks(folder / "torch", tool)
    return {net.name: net for net in nets}


def run_python(code=None, env=None, cwd=None, script=None, args=()):
    """Runs code, or a script with args, in a fresh interpreter (this one)
    with the package under test importable; returns the finished process."""
    full_env = {k: v for k, v in os.environ.items() if k != "TERVIX_LIBRARY"}
    full_env["PYTHONPATH"] = str(REPO / "python")
    full_env.update(env or {})
    command = [sys.executable] + (["-c", code] if script is None else [str(script)])
    return subprocess.run(command + [str(a) for a in args], env=full_env,
                          cwd=cwd, capture_output=True, text=True, timeout=600)


# Parameters of the files the parameter and packing tests make; both counts
# are given so that the library keeps the names, means and scales as given.
INFER_PARAMS = {
    "batch_size": 2, "use_model_type": 5, "channel": 3, "width": 32,
    "height": 24, "input_scale": 0.5, "model_type": 1, "image_scale": 2.0,
    "mean_values": [1.5, 2.5, 3.5], "scale_values": [10.0, 20.0, 30.0],
    "input_count": 2, "input_name": ["rgb", "depth"],
    "output_count": 1, "output_name": ["prob"],
}
TRAIN_PARAMS = {
    "batch_size": 16, "channel": 3, "height": 512, "width": 640,
    "infer_height": 256, "infer_width": 320, "input_scale": 0.5,
    "image_scale": 2.0, "model_type": 1, "use_model_type": 2,
    "learn_rate": 0.01, "train_iter": 1000,
}
LABELS = ["cat", "dog", "bird"]
BODY = bytes(range(256)) * 3


@pytest.fixture
def make_model(tmp_path):
    """make_model(type, params=..., labels=..., body=...) -> the path of a
    new model file made by tervix-model pack."""
    made = []

    def make(type, params=None, labels=LABELS, body=BODY, name=None):
        if params is None:
            params = TRAIN_PARAMS if type == "TORCH" else INFER_PARAMS
        path = tmp_path / (name or f"model{len(made)}.{type.lower()}")
        tervix.pack(path, type, params, body, labels=labels)
        made.append(path)
        return path

    return make
