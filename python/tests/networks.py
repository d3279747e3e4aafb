"""The engines' test networks, made by the engines' own generators in
tests/models/, and their reference answers as the package's tests use them.

Each generator writes the model files and, computed independently at
generation time (numpy or torch), the answers for a few images. Here the
images become numpy arrays: the CPU engine's images are raw rows with a
stride of their own, so they are handed on as strided views of those
bytes, never copied.
"""

import dataclasses
import json
import subprocess
import sys
from pathlib import Path
from typing import Dict, List

import numpy as np

from conftest import REPO

GENERATORS = REPO / "tests" / "models"


@dataclasses.dataclass
class Case:
    image: np.ndarray
    order: str
    expect: Dict


@dataclasses.dataclass
class Network:
    name: str
    task: str           # "classify", "segment" or "detect"
    path: Path
    labels: List[str]   # one per class
    cases: List[Case]


def run_generator(script, *args):
    result = subprocess.run([sys.executable, "-B", str(GENERATORS / script)] +
                            [str(a) for a in args], capture_output=True, text=True)
    assert result.returncode == 0, f"{script} failed:\n{result.stderr}"


def _full_labels(labels, classes):
    return list(labels) + [f"class {k}" for k in range(len(labels), classes)]


# ---- the CPU engine's networks (generate.py) --------------------------------

_CPU_TASKS = {"classifier": "classify", "classifier_gray": "classify",
              "caffe_classifier": "classify", "segmenter": "segment",
              "segmenter_pair": "segment", "detector": "detect"}


def _raw_image(folder, record):
    """The image as a numpy view of its raw rows, stride and all."""
    raw = np.fromfile(folder / record["file"], np.uint8)
    h, w, c = record["height"], record["width"], record["channels"]
    stride = record["stride"]
    assert raw.size == stride * h, record
    view = np.lib.stride_tricks.as_strided(raw, (h, w, c), (stride, c, 1),
                                           writeable=False)
    return view if c > 1 else view[:, :, 0]


def _cpu_expectations(task, case):
    if task == "classify":
        return {"scores": case["scores"], "best": case["best"]}
    if task == "segment":
        return {"mask": case["mask"], "probability": case["probability"],
                "pixel_counts": case["counts"]}
    return {"boxes": {(d["score_threshold"], d["nms_threshold"]):
                      [dict(zip(("class_index", "score", "left", "top", "right",
                                 "bottom"), box)) for box in d["boxes"]]
                      for d in case["boxes"]}}


def cpu_networks(folder, tool):
    Path(folder).mkdir(parents=True, exist_ok=True)
    run_generator("generate.py", folder, tool)
    networks = []
    for refs_path in sorted(Path(folder).glob("*.refs.json")):
        refs = json.loads(refs_path.read_text())
        name = refs_path.name[:-len(".refs.json")]
        task = _CPU_TASKS.get(name)
        if task is None:
            continue  # the decoding tables of the engines' own suites
        cases = [Case(_raw_image(Path(folder), c),
                      "BGR" if c["pixel_order"] == 1 else "RGB",
                      _cpu_expectations(task, c)) for c in refs["cases"]]
        networks.append(Network(name, task, Path(folder) / refs["model"],
                                _full_labels(refs["labels"], refs["classes"]),
                                cases))
    return networks


# ---- the TorchScript engine's networks (torch_*.py) -------------------------

_TORCH_TASKS = {"torch_classifier": "classify", "torch_segmenter": "segment",
                "torch_detector": "detect"}


def _hex_image(record):
    pixels = np.frombuffer(bytes.fromhex(record["pixels"]), np.uint8)
    return pixels.reshape(record["height"], record["width"], record["channels"])


def _torch_expectations(task, case, refs):
    if task == "classify":
        return {"scores": case["scores"], "best": int(np.argmax(case["scores"]))}
    if task == "segment":
        return {"mask": case["mask"], "probability": case["probability"],
                "pixel_counts": case["pixel_counts"]}
    return {"boxes": {(refs["score_threshold"], refs["nms_threshold"]):
                      case["boxes"]}}


def torch_networks(folder, tool):
    Path(folder).mkdir(parents=True, exist_ok=True)
    networks = []
    for name, task in _TORCH_TASKS.items():
        run_generator(name + ".py", tool, folder)
        refs = json.loads((Path(folder) / (name + ".json")).read_text())
        cases = [Case(_hex_image(c), "RGB", _torch_expectations(task, c, refs))
                 for c in refs["cases"]]
        networks.append(Network(name, task, Path(folder) / (name + ".pt"),
                                list(refs["labels"]), cases))
    return networks
