"""Inference through the package: the engines' test networks against the
references their generators computed, in every image layout numpy gives."""

import ctypes
import json
import threading
import warnings

import numpy as np
import pytest

import tervix
from tervix import _model
from conftest import run_python

TOLERANCE = 1e-4
CLASSIFIERS = ["classifier", "classifier_gray", "caffe_classifier",
               "torch_classifier"]
SEGMENTERS = ["segmenter", "segmenter_pair", "torch_segmenter"]
DETECTORS = ["detector", "torch_detector"]
DEFAULTS = (0.25, 0.45)


@pytest.fixture(scope="session")
def models(networks):
    """One open model per network for the whole session."""
    opened = {name: tervix.Model(net.path) for name, net in networks.items()}
    yield opened
    for model in opened.values():
        model.close()


def label_of(net, index):
    return net.labels[index] if index < len(net.labels) else f"class {index}"


def check_answer(model, net, image, order, expect, thresholds=DEFAULTS):
    """Asks the model as the network's task asks and compares the answer
    with the reference."""
    if net.task == "classify":
        best = model.classify(image, order=order)
        assert best.scores.dtype == np.float32
        assert best.scores.shape == (len(net.labels),)
        np.testing.assert_allclose(best.scores, expect["scores"], atol=TOLERANCE)
        assert best.index == expect["best"]
        assert best.label == net.labels[expect["best"]]
        assert best.score == pytest.approx(expect["scores"][expect["best"]],
                                           abs=TOLERANCE)
    elif net.task == "segment":
        h, w = image.shape[:2]
        reference = np.array(expect["mask"], np.uint8).reshape(h, w)
        mask = model.segment(image, order=order)
        assert mask.dtype == np.uint8 and mask.shape == (h, w)
        np.testing.assert_array_equal(mask, reference)
        mask, probability = model.segment(image, probabilities=True, order=order)
        np.testing.assert_array_equal(mask, reference)
        assert probability.dtype == np.float32 and probability.shape == (h, w)
        np.testing.assert_allclose(probability.reshape(-1), expect["probability"],
                                   atol=TOLERANCE)
        counts = model.pixel_counts(image, order=order)
        assert counts.tolist() == expect["pixel_counts"]
    else:
        boxes = (model.detect(image, order=order) if thresholds is None
                 else model.detect(image, *thresholds, order=order))
        reference = expect["boxes"][DEFAULTS if thresholds is None else thresholds]
        assert [b.label for b in boxes] == [label_of(net, r["class_index"])
                                            for r in reference]
        for box, ref in zip(boxes, reference):
            assert box._replace(score=0, label=None) == tervix.Box(
                label=None, **dict(ref, score=0))
            assert box.score == pytest.approx(ref["score"], abs=TOLERANCE)


def networks_of(task_names):
    return pytest.mark.parametrize("name", task_names)


@networks_of(CLASSIFIERS + SEGMENTERS + DETECTORS)
def test_answers_match_the_references(networks, models, name):
    net = networks[name]
    for case in net.cases:
        check_answer(models[name], net, case.image, case.order, case.expect)


@networks_of(CLASSIFIERS + DETECTORS)
def test_a_checked_open_answers_as_an_unchecked_one(networks, name):
    net = networks[name]
    with tervix.Model(net.path, checked=True) as model:
        for case in net.cases:
            check_answer(model, net, case.image, case.order, case.expect)


def test_a_checked_open_refuses_what_the_checking_process_refuses(tmp_path, networks):
    source = networks["classifier"].path
    with open(source, "rb") as f:
        data = bytearray(f.read())
    # A body cut short: the structural checks refuse it before any engine.
    path = tmp_path / "cut.onx"
    path.write_bytes(bytes(data[:4096 + (len(data) - 4096) // 2]))
    with pytest.raises(tervix.Error):
        tervix.Model(path, checked=True)


@networks_of(DETECTORS)
def test_detection_thresholds_match_the_references(networks, models, name,
                                                   monkeypatch):
    net = networks[name]
    model = models[name]
    for case in net.cases:
        check_answer(model, net, case.image, case.order, case.expect, None)
        for thresholds in case.expect["boxes"]:
            check_answer(model, net, case.image, case.order, case.expect,
                         thresholds)
        everything = model.detect(case.image, 0.0, 0.45, order=case.order)
        assert len(everything) > 1
        assert model.detect(case.image, 0.0, 0.45, order=case.order,
                            max_boxes=1) == everything[:1]
        # The largest cap the call takes needs no buffer of its size.
        assert model.detect(case.image, 0.0, 0.45, order=case.order,
                            max_boxes=2**31 - 1) == everything
        # A buffer that the boxes fill is asked again with more room.
        monkeypatch.setattr(_model, "_FIRST_CAPACITY", 1)
        assert model.detect(case.image, 0.0, 0.45, order=case.order) == everything
        monkeypatch.undo()


@pytest.mark.parametrize("args, kind, words", [
    (dict(score_threshold="0.5"), TypeError,
     "score_threshold must be a real number, not '0.5'"),
    (dict(nms_threshold=[1]), TypeError, "nms_threshold must be a real number"),
    (dict(score_threshold=True), TypeError, "score_threshold must be a real number"),
    (dict(score_threshold=10**400), ValueError, "does not fit a float"),
    (dict(max_boxes=2**31), ValueError, "max_boxes must be an int from 0 to"),
    (dict(max_boxes=-1), ValueError, "max_boxes must be an int from 0 to"),
    (dict(score_threshold=float("nan")), tervix.Error, "a threshold is NaN"),
    (dict(nms_threshold=float("nan")), tervix.Error, "a threshold is NaN"),
], ids=["text", "list", "bool", "past_float", "cap_past_int32", "negative_cap",
        "nan_score", "nan_overlap"])
def test_detection_arguments_out_of_range_are_refused(networks, models, args,
                                                      kind, words):
    image = networks["detector"].cases[0].image
    with pytest.raises(tervix.Error) as caught:
        models["detector"].detect(image, **args)
    assert isinstance(caught.value, kind)
    assert words in str(caught.value)


def test_paths_that_name_no_file_as_given_are_refused(networks):
    path = str(networks["classifier"].path)
    for bad, kind, words in [(path + "\0junk", ValueError, "holds a NUL"),
                             (path.encode() + b"\0", ValueError, "holds a NUL"),
                             (5, TypeError, "a path is a str, bytes or os.PathLike"),
                             (None, TypeError, "not NoneType")]:
        with pytest.raises(tervix.Error) as caught:
            tervix.Model(bad)
        assert isinstance(caught.value, kind), bad
        assert words in str(caught.value)


def layouts(image, order):
    """The same picture as other arrays: (what, array, order)."""
    out = [("packed copy", np.ascontiguousarray(image), order)]
    if image.ndim == 3:
        other = "RGB" if order == "BGR" else "BGR"
        swap = [2, 1, 0] + ([3] if image.shape[2] == 4 else [])
        out.append(("channels swapped, order told", image[..., swap], other))
        if image.shape[2] == 3:
            out.append(("channels reversed view, copied", image[..., ::-1], other))
    h, w = image.shape[:2]
    canvas = np.full((h * 2 + 3, w + 7) + image.shape[2:], 0x5A, np.uint8)
    canvas[3::2][:h, 5:5 + w] = image
    out.append(("every other row of a wider canvas", canvas[3::2][:h, 5:5 + w], order))
    frozen = np.array(image)
    frozen.setflags(write=False)
    out.append(("read-only", frozen, order))
    out.append(("column-major, copied", np.asfortranarray(image), order))
    return out


@networks_of(CLASSIFIERS + SEGMENTERS + DETECTORS)
def test_every_layout_of_an_image_gets_the_same_answer(networks, models, name):
    net = networks[name]
    for case in net.cases:
        for what, image, order in layouts(case.image, case.order):
            try:
                check_answer(models[name], net, image, order, case.expect)
            except AssertionError as e:
                raise AssertionError(f"{name}, {what}: {e}") from None


@networks_of(CLASSIFIERS + SEGMENTERS + DETECTORS)
def test_the_model_describes_itself(networks, models, name):
    net = networks[name]
    model = models[name]
    assert model.class_count == len(net.labels)
    assert model.labels == net.labels
    params = tervix.read_params(net.path)
    # A TORCH file names no tensors: the input is the network's own, the
    # argument of the generators' forward(self, x).
    name = params.input_name[0] if params.input_name else "x"
    assert model.input_info == tervix.InputInfo(
        params.width, params.height, params.channel, params.batch_size, name)


def test_threads_classify_at_once(networks):
    # Two threads on one ONNX model, a third on a TorchScript one.
    onnx, torch = networks["classifier"], networks["torch_classifier"]
    failures = []
    start = threading.Barrier(3)

    def classify(model, net, cases, rounds=40):
        try:
            start.wait()
            for _ in range(rounds):
                for case in cases:
                    check_answer(model, net, case.image, case.order, case.expect)
        except Exception as e:  # reported below
            failures.append(e)

    with tervix.Model(onnx.path) as first, \
            tervix.Model(torch.path, threads=1) as second:
        threads = [
            threading.Thread(target=classify, args=(first, onnx, onnx.cases[:2])),
            threading.Thread(target=classify, args=(first, onnx, onnx.cases[2:])),
            threading.Thread(target=classify, args=(second, torch, torch.cases))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert failures == []


def test_calls_into_the_library_let_other_threads_run(library):
    # ctypes gives up the interpreter lock for a CDLL's functions, not for
    # a PyDLL's.
    assert type(library) is ctypes.CDLL


def test_a_closed_model_refuses_every_call(networks):
    net = networks["classifier"]
    with tervix.Model(net.path) as model:
        assert not model.closed
    assert model.closed
    model.close()  # a second close does nothing
    image = net.cases[0].image
    for call in (lambda: model.classify(image), lambda: model.detect(image),
                 lambda: model.segment(image), lambda: model.pixel_counts(image),
                 lambda: model.class_count, lambda: model.input_info):
        with pytest.raises(tervix.Error) as caught:
            call()
        assert str(caught.value) == f"{net.path}: the model is closed"


def test_a_call_the_engine_refuses_raises_its_reason(networks, models):
    net = networks["classifier"]
    with pytest.raises(tervix.Error) as caught:
        models["classifier"].segment(net.cases[0].image)
    message = str(caught.value)
    assert message.startswith(f"{net.path}: segmentation failed: ")
    assert len(message) > len(f"{net.path}: segmentation failed: ") + 10
    # The model still works after a refusal.
    check_answer(models["classifier"], net, net.cases[0].image,
                 net.cases[0].order, net.cases[0].expect)


def open_refusals(tmp_path, networks):
    onnx = networks["classifier"].path.with_suffix(".onnx").read_bytes()
    bad = tmp_path / "bad.onx"
    tervix.pack(bad, "ONXRT", {"channel": 3}, b"no network here")
    nvtrt = tmp_path / "engine.trt"
    tervix.pack(nvtrt, "NVTRT", {"channel": 3}, onnx)
    gpu = tmp_path / "gpu.onx"
    tervix.pack(gpu, "ONXRT", {"channel": 3}, onnx)
    onnx_path = networks["classifier"].path.with_suffix(".onnx")
    return [
        (tmp_path / "missing.onx", "cpu", FileNotFoundError,
         f"{tmp_path / 'missing.onx'}: no such file"),
        (tmp_path, "cpu", IsADirectoryError,
         f"{tmp_path}: not a regular file (a folder)"),
        (onnx_path, "cpu", tervix.Error,
         f"{onnx_path}: not a model file: it begins with 08 "),
        # The engine's own reason, as the library passes it on.
        (bad, "cpu", tervix.Error, f"OpenVINO back-end: {bad}: "),
        (nvtrt, "cpu", tervix.Error, f"{nvtrt}: an NVTRT file, which device "
         "code 0 does not serve: NVTRT files open on DEVICE_GPU (1) only"),
        (gpu, "gpu", tervix.Error, f"{gpu}: the TensorRT back-end module "),
    ]


def test_refused_opens_raise_the_librarys_reason(tmp_path, networks):
    for path, device, kind, words in open_refusals(tmp_path, networks):
        with pytest.raises(tervix.Error) as caught:
            tervix.Model(path, device=device)
        assert isinstance(caught.value, kind), caught.value
        assert str(caught.value).startswith(words), caught.value
        assert caught.value.path == str(path)
    # The library's own words, not a guess from the file: a body the engine
    # cannot read says why.
    with pytest.raises(tervix.Error) as caught:
        tervix.Model(tmp_path / "bad.onx")
    assert len(str(caught.value)) > len(f"OpenVINO back-end: {tmp_path}/bad.onx: ") + 5


@pytest.mark.parametrize("args, kind, words", [
    (dict(device="tpu"), ValueError, "device 'tpu'"),
    (dict(device=1.0), TypeError, "device must be"),
    (dict(threads=-1), ValueError, "threads must be an int from 0"),
    (dict(threads=2**31), ValueError, "threads must be an int from 0"),
    (dict(device=2**40), ValueError, "device 1099511627776 does not fit 32 bits"),
    (dict(checked=1), TypeError, "checked must be True or False"),
])
def test_bad_arguments_are_refused_before_the_open(networks, args, kind, words):
    with pytest.raises(tervix.Error) as caught:
        tervix.Model(networks["classifier"].path, **args)
    assert isinstance(caught.value, kind)
    assert words in str(caught.value)


# Every open after the last close sets the back-ends up again, and the
# library makes a back-end's sub-directory the current directory while it
# does; a relative path resolved then would name another file.
RACE = """
import os, sys, threading, tervix
tervix.load_library(sys.argv[1])
failures, done = [], threading.Event()
def read():
    while not done.is_set():
        try:
            tervix.read_params("model.onx")
        except tervix.Error as e:
            failures.append(str(e))
reader = threading.Thread(target=read)
reader.start()
for _ in range(100):
    with tervix.Model("model.onx"):
        pass
done.set()
reader.join()
print(len(failures), failures[:1])
"""


def test_relative_paths_hold_while_the_back_ends_are_set_up(app_dir, networks,
                                                            tmp_path):
    (tmp_path / "model.onx").write_bytes(networks["classifier"].path.read_bytes())
    result = run_python(RACE, cwd=tmp_path, args=[app_dir / "libtervix.so"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "0 []"


def generator_inputs(net):
    """(type, params, body, prototxt) the generator packed the network from."""
    folder, name = net.path.parent, net.path.stem
    if net.path.suffix == ".pt":
        params = json.loads((folder / (name + ".params.json")).read_text())
        return "TORCH", params, folder / (name + ".body"), None
    params = json.loads((folder / (name + ".json")).read_text())
    if (folder / (name + ".prototxt")).is_file():
        return ("CAFFE", params, folder / (name + ".caffemodel"),
                (folder / (name + ".prototxt")).read_bytes())
    return "ONXRT", params, (folder / (name + ".onnx")).read_bytes(), None


@networks_of(["classifier", "caffe_classifier", "torch_classifier",
              "segmenter", "torch_detector"])
def test_files_packed_from_python_run_as_the_tools_do(networks, tmp_path, name):
    net = networks[name]
    type, params, body, prototxt = generator_inputs(net)
    labels = params.pop("Label", None)
    path = tmp_path / ("again" + net.path.suffix)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if not labels:
            # A network without names is packed so on purpose.
            warnings.filterwarnings("ignore", message=".*label_num ends up 0",
                                    category=tervix.PackWarning)
        tervix.pack(path, type, params, body, labels=labels, prototxt=prototxt)
    assert tervix.unpack(path) == tervix.unpack(net.path)
    with tervix.Model(path) as model:
        assert model.labels == net.labels
        for case in net.cases:
            check_answer(model, net, case.image, case.order, case.expect)


def test_a_detector_without_labels_names_its_boxes_by_class(tmp_path, networks):
    net = networks["detector"]
    unpacked = tervix.unpack(net.path)
    params = dict(unpacked.params, Label=[])
    bare = tmp_path / "bare.onx"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tervix.PackWarning)
        tervix.pack(bare, unpacked.type, params, unpacked.body)
    case = net.cases[0]
    with tervix.Model(bare) as model, tervix.Model(net.path) as labelled:
        boxes = model.detect(case.image, 0.0, 0.45, order=case.order)
        expected = labelled.detect(case.image, 0.0, 0.45, order=case.order)
    assert boxes, "the detector finds nothing to name"
    assert [b.label for b in boxes] == [f"class {b.class_index}" for b in boxes]
    assert [b[:1] + b[2:] for b in boxes] == [b[:1] + b[2:] for b in expected]
