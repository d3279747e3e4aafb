"""read_params and write_params on files made by tervix-model, and what
they refuse."""

import dataclasses
import os
import stat
import subprocess
import sys

import pytest

import tervix
from conftest import BODY, INFER_PARAMS, LABELS, REPO, TRAIN_PARAMS

STAMPED = ["CAFFE", "NVTRT", "ONXRT"]


def expected_infer_params():
    given = dict(INFER_PARAMS)
    del given["input_count"], given["output_count"]
    return tervix.Params(label_num=len(LABELS), **given)


@pytest.mark.parametrize("type", STAMPED)
def test_read_gives_the_packed_record(make_model, type):
    params = tervix.read_params(make_model(type))
    assert params == expected_infer_params()
    assert (params.input_count, params.output_count) == (2, 1)


def test_read_of_a_torch_file_maps_the_training_parameters(make_model):
    params = tervix.read_params(make_model("TORCH"))
    assert params == tervix.Params(
        use_model_type=2, batch_size=1, channel=3, width=320, height=256,
        label_num=3, input_scale=0.5, model_type=1, image_scale=2.0,
        mean_values=[0.0, 0.0, 0.0], scale_values=[0.0, 0.0, 0.0])


@pytest.mark.parametrize("type", STAMPED)
def test_write_then_read_gives_the_record_back(make_model, type):
    path = make_model(type)
    changed = dataclasses.replace(
        tervix.read_params(path), width=320, height=240, batch_size=4,
        use_model_type=9, model_type=2, input_scale=0.25, image_scale=4.0,
        mean_values=[0.0, 127.5, 255.0], scale_values=[1.0, 0.5, 0.25],
        input_name=["image"], output_name=["scores", "boxes", "extra"])
    tervix.write_params(path, changed)
    assert tervix.read_params(path) == changed
    unpacked = tervix.unpack(path)
    assert unpacked.body == BODY
    assert unpacked.params["Label"] == LABELS


def test_write_to_a_torch_file_stores_its_six_fields_only(make_model):
    path = make_model("TORCH")
    before = tervix.read_params(path)
    tervix.write_params(path, dataclasses.replace(
        before, width=64, height=48, use_model_type=7, model_type=3,
        image_scale=0.5, batch_size=8, channel=1, input_scale=3.0,
        mean_values=[9.0], input_name=["x"]))
    after = tervix.read_params(path)
    assert after == dataclasses.replace(before, width=64, height=48,
                                        use_model_type=7, model_type=3,
                                        image_scale=0.5)
    stored = tervix.unpack(path).params
    assert (stored["batch_size"], stored["channel"], stored["height"],
            stored["width"], stored["learn_rate"]) == (8, 3, 512, 640,
                                                       pytest.approx(0.01))
    assert stored["Label"] == LABELS


def test_names_that_are_not_utf8_come_back_byte_for_byte(make_model):
    path = make_model("ONXRT")
    name = b"\xc9\xab\xb2\xca".decode("utf-8", "surrogateescape")  # GBK
    tervix.write_params(path, dataclasses.replace(tervix.read_params(path),
                                                  input_name=[name]))
    assert tervix.read_params(path).input_name == [name]


def write_changed(**fields):
    def change(path):
        tervix.write_params(path, dataclasses.replace(tervix.read_params(path),
                                                      **fields))
    return change


def header_only(path):
    path.write_bytes(path.read_bytes()[:4096])


REFUSALS = [
    # name, how the file is spoilt, the call, exception, words of the message
    ("missing_read", lambda p: p.unlink(), tervix.read_params,
     FileNotFoundError, "no such file"),
    ("missing_write", lambda p: p.unlink(), write_changed(width=1),
     FileNotFoundError, "no such file"),
    ("folder", lambda p: (p.unlink(), p.mkdir()), tervix.read_params,
     IsADirectoryError, "a folder"),
    ("too_short", lambda p: p.write_bytes(b"ONX"), tervix.read_params,
     tervix.Error, "3 bytes, fewer than the five"),
    ("lower_case_magic", lambda p: p.write_bytes(b"onxrt" + bytes(5000)),
     tervix.read_params, tervix.Error, "starts with b'onxrt'"),
    ("unknown_magic_write", lambda p: p.write_bytes(b"MODEL" + bytes(5000)),
     write_changed(width=1), tervix.Error, "not a model file"),
    ("changed_channel", None, write_changed(channel=1, mean_values=[0.0],
                                            scale_values=[1.0]),
     ValueError, "channel count 1 differs from the stored 3"),
    ("changed_label_count", None, write_changed(label_num=4),
     ValueError, "label count 4 differs from the stored 3"),
    ("no_body", header_only, write_changed(width=1),
     tervix.Error, "no model body after its 4096-byte header"),
]


@pytest.mark.parametrize("name, spoil, call, kind, words", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refusals_name_the_file_and_the_reason(make_model, name, spoil, call,
                                               kind, words):
    path = make_model("ONXRT")
    if spoil is not None:
        spoil(path)
    before = path.read_bytes() if path.is_file() else None
    with pytest.raises(tervix.Error) as caught:
        call(path)
    assert isinstance(caught.value, kind)
    assert str(caught.value).startswith(f"{path}: ")
    assert words in str(caught.value)
    assert caught.value.path == str(path)
    assert (path.read_bytes() if path.is_file() else None) == before


def test_a_path_holding_a_nul_reaches_no_file(make_model):
    # The library would take the path up to the NUL: another file.
    path = make_model("ONXRT")
    before = path.read_bytes()
    record = tervix.read_params(path)
    record.width = 1
    for call in (lambda p: tervix.write_params(p, record), tervix.read_params):
        with pytest.raises(tervix.Error) as caught:
            call(str(path) + "\0.old")
        assert isinstance(caught.value, ValueError)
        assert "holds a NUL" in str(caught.value)
    assert path.read_bytes() == before


def without_file_rights(code):
    """Runs code in a fresh interpreter that file modes bind, as root too
    (root gives up the rights that override them)."""
    prefix = []
    if os.geteuid() == 0:
        prefix = ["setpriv",
                  "--bounding-set=-dac_override,-dac_read_search,-fowner"]
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    return subprocess.run(prefix + [sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("mode, call, words", [
    (0, "tervix.read_params(path)", "cannot be read"),
    (0o444, "tervix.write_params(path, tervix.read_params(path))",
     "cannot be written"),
], ids=["unreadable", "read_only"])
def test_files_without_rights_are_refused_with_the_reason(library, make_model,
                                                          mode, call, words):
    path = make_model("ONXRT")
    before = path.read_bytes()
    path.chmod(mode)
    try:
        result = without_file_rights(
            "import tervix\n"
            f"tervix.load_library({library._name!r})\n"
            f"path = {str(path)!r}\n"
            f"try:\n    {call}\n"
            "except PermissionError as e:\n"
            "    print(isinstance(e, tervix.Error), e)\n")
    finally:
        path.chmod(stat.S_IRUSR | stat.S_IWUSR)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"True {path}: {words}"), result.stdout
    assert path.read_bytes() == before


BAD_RECORDS = [
    ("name_too_long", dict(input_name=["x" * 64]), ValueError, "at most 63 bytes"),
    ("name_with_nul", dict(output_name=["a\0b"]), ValueError, "without a NUL"),
    ("four_names", dict(input_name=["a", "b", "c", "d"]), ValueError, "room for 3"),
    ("five_means", dict(mean_values=[0.0] * 5), ValueError, "room for 4"),
    ("width_past_32_bits", dict(width=2**31), ValueError, "does not fit 32 bits"),
    ("width_as_text", dict(width="224"), TypeError, "width must be an int"),
    ("scale_as_text", dict(scale_values=["1"]), TypeError, "scale_values[0]"),
    ("mean_past_float", dict(mean_values=[1e39]), ValueError, "does not fit a float"),
    ("name_not_text", dict(input_name=[b"data"]), TypeError, "must be a str"),
]


@pytest.mark.parametrize("fields, kind, words", [r[1:] for r in BAD_RECORDS],
                         ids=[r[0] for r in BAD_RECORDS])
def test_records_the_header_cannot_hold_are_refused(make_model, fields, kind,
                                                    words):
    path = make_model("ONXRT")
    before = path.read_bytes()
    with pytest.raises(tervix.Error) as caught:
        write_changed(**fields)(path)
    assert isinstance(caught.value, kind)
    assert words in str(caught.value)
    assert path.read_bytes() == before


def test_write_takes_only_params():
    with pytest.raises(TypeError, match="takes a tervix.Params, not dict"):
        tervix.write_params("x.onx", {"width": 1})
