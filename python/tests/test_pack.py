"""pack and unpack through the tervix-model tool beside the library."""

import warnings

import pytest

import tervix
from conftest import BODY, INFER_PARAMS, LABELS, TRAIN_PARAMS


def stored_form(path):
    """The tool's view of a file, less what a new pack renews."""
    description = tervix.info(path)
    for key in ("file", "timestamp", "time"):
        description.pop(key, None)
    return description


@pytest.mark.parametrize("type", ["CAFFE", "TORCH", "NVTRT", "ONXRT"])
def test_unpack_gives_what_pack_stored_and_packs_the_same_model_again(
        tmp_path, make_model, type):
    path = make_model(type)
    unpacked = tervix.unpack(path)
    assert unpacked.type == type and unpacked.body == BODY
    given = TRAIN_PARAMS if type == "TORCH" else INFER_PARAMS
    assert {k: unpacked.params[k] for k in given} == pytest.approx(given)
    assert unpacked.params["Label"] == LABELS

    again = tmp_path / "again"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tervix.pack(again, *unpacked)
    assert stored_form(again) == stored_form(path)
    assert tervix.unpack(again).body == BODY


def test_bodies_come_from_files_and_go_to_files(tmp_path):
    body = tmp_path / "net.bin"
    body.write_bytes(BODY)
    model = tmp_path / "net.onx"
    tervix.pack(model, "onxrt", {"channel": 3}, body, labels=["a", "b"])
    out = tmp_path / "body.out"
    assert tervix.unpack(model, out=out) == ("ONXRT", pytest.approx(
        tervix.unpack(model).params), str(out))
    assert out.read_bytes() == BODY


def test_params_objects_pack_as_their_record(tmp_path, make_model):
    params = tervix.read_params(make_model("ONXRT"))
    copy = tmp_path / "copy.onx"
    tervix.pack(copy, "ONXRT", params, b"x", labels=LABELS)
    assert tervix.read_params(copy) == params


def test_members_stored_otherwise_come_back_as_warnings(tmp_path):
    with pytest.warns(tervix.PackWarning) as caught:
        tervix.pack(tmp_path / "m.onx", "ONXRT",
                    {"width": "224", "height": 8, "colour": "red", "channel": 3,
                     "Label": ["a"]}, b"x")
    messages = sorted(str(w.message) for w in caught)
    assert messages == [
        'params: "colour" is no ONXRT parameter and is dropped.',
        'params: "width" is stored as 0, not as given, because it is a string, not a number.',
        "params: width ends up 0, because it is missing or not a number."]


def test_an_existing_file_is_replaced_only_when_forced(tmp_path):
    out = tmp_path / "m.onx"
    out.write_bytes(b"keep")
    with pytest.raises(tervix.Error) as caught:
        tervix.pack(out, "ONXRT", {}, b"x")
    assert str(caught.value) == f"{out}: it exists already; use --force to replace it"
    assert out.read_bytes() == b"keep"
    tervix.pack(out, "ONXRT", {}, b"x", force=True)
    assert tervix.unpack(out).body == b"x"
    body = tmp_path / "body"
    body.write_bytes(b"keep")
    with pytest.raises(tervix.Error) as caught:
        tervix.unpack(out, out=body)
    assert str(caught.value) == f"{body}: it exists already; use --force to replace it"
    assert body.read_bytes() == b"keep"
    tervix.unpack(out, out=body, force=True)
    assert body.read_bytes() == b"x"


PACK_REFUSALS = [
    ("empty_body", dict(body=b""), tervix.Error, "body: the model body is empty"),
    ("missing_body", dict(body="/no/such/net.onnx"), FileNotFoundError,
     "/no/such/net.onnx: no body file there"),
    ("unknown_type", dict(type="PYTORCH"), ValueError,
     "type 'PYTORCH': CAFFE, TORCH, NVTRT or ONXRT"),
    ("params_no_object", dict(params=[1, 2]), TypeError,
     "params must be a dict of parameter members or a tervix.Params, not list"),
    ("params_no_json", dict(params={"width": {1, 2}}), ValueError,
     "params cannot be written as JSON"),
    ("params_too_long", dict(labels=["x" * 100] * 50), tervix.Error,
     "params: its stored form takes"),
    ("labels_no_text", dict(labels=["a", 2]), TypeError, "labels must be strings"),
    ("missing_prototxt", dict(type="CAFFE", prototxt="/no/such/net.prototxt"),
     FileNotFoundError, "/no/such/net.prototxt: no prototxt file there"),
    ("prototxt_not_caffe", dict(prototxt=b"name: 'net'"), tervix.Error,
     "--prototxt is for CAFFE files"),
]


@pytest.mark.parametrize("change, kind, words", [r[1:] for r in PACK_REFUSALS],
                         ids=[r[0] for r in PACK_REFUSALS])
def test_pack_refusals_name_the_file_and_the_reason(tmp_path, change, kind, words):
    args = dict(out=tmp_path / "m.onx", type="ONXRT", params={"channel": 3},
                body=b"x")
    args.update(change)
    with pytest.raises(tervix.Error) as caught:
        tervix.pack(**args)
    assert isinstance(caught.value, kind)
    assert words in str(caught.value)
    assert not (tmp_path / "m.onx").exists()


@pytest.mark.parametrize("content, words", [
    (None, "no such file"),
    (b"ONXRT" + bytes(100), "it has no body after its 4096-byte header"),
    (b"plain text", "not a model file"),
])
def test_unpack_refusals_name_the_file_and_the_reason(tmp_path, content, words):
    path = tmp_path / "m.onx"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(tervix.Error) as caught:
        tervix.unpack(path)
    assert str(caught.value).startswith(f"{path}: ")
    assert words in str(caught.value)


def test_the_tool_is_the_one_beside_the_library_or_the_one_given(app_dir, tmp_path,
                                                               monkeypatch):
    assert tervix.find_tool() == str(app_dir / "tervix-model")
    assert tervix.find_tool(app_dir / "tervix-model") == str(app_dir / "tervix-model")
    with pytest.raises(FileNotFoundError) as caught:
        tervix.pack(tmp_path / "m.onx", "ONXRT", {}, b"x", tool=tmp_path / "none")
    assert str(caught.value) == f"{tmp_path / 'none'}: no tervix-model program there"
    assert isinstance(caught.value, tervix.Error)
    # A relative path is taken from where the caller is.
    monkeypatch.chdir(tmp_path)
    tervix.pack("rel.onx", "ONXRT", {}, b"x")
    assert (tmp_path / "rel.onx").is_file()
