"""pack and unpack, through the tervix-model tool that ships beside the library.

The header's layout, the canonical parameter text and the time stamp are
the tool's, which is built from the library's own code; the package makes
none of them itself.
"""

import collections
import json
import os
import re
import shutil
import subprocess
import tempfile
import warnings

from . import _files, _native
from ._errors import Error, FileMissingError, InvalidTypeError, InvalidValueError
from ._params import Params

Unpacked = collections.namedtuple("Unpacked", "type params body")
Unpacked.__doc__ = ("A model file's type, its parameters as the members of "
                    "its text (\"Label\" included) and its body; "
                    "pack(out, *unpack(path)) makes the same model again.")


class PackWarning(UserWarning):
    """A parameter that tervix-model pack dropped or stored otherwise."""


def find_tool(tool=None):
    """The tervix-model program: ``tool`` when given, else the one beside
    the library, else one in the bin folder of the library's prefix."""
    if tool is not None:
        tool = os.fspath(tool)
        found = shutil.which(tool) if os.sep not in tool else tool
        if not found or not os.path.isfile(found):
            raise FileMissingError("no tervix-model program there", tool)
        return os.path.abspath(found)
    folder = os.path.dirname(_native.library_path())
    places = [os.path.join(folder, _native.TOOL_NAME),
              os.path.join(os.path.dirname(folder), "bin", _native.TOOL_NAME)]
    for place in places:
        if os.path.isfile(place) and os.access(place, os.X_OK):
            return place
    raise FileMissingError(f"{_native.TOOL_NAME} not found at "
                           + " or ".join(places) + "; pass tool=PATH")


def _run(tool, args):
    result = subprocess.run([tool] + args, stdin=subprocess.DEVNULL,
                            capture_output=True)
    out = result.stdout.decode("utf-8", "replace")
    err = result.stderr.decode("utf-8", "replace")
    return result.returncode, out, err


def _tool_error(err, names, default):
    """The tool's one-sentence failure as an Error on the user's own path.

    ``names`` maps the paths the tool was given to the names the caller
    knows them by (the parameters travel in a temporary file).
    """
    lines = [line for line in err.splitlines() if line.strip()]
    message = lines[-1] if lines else "tervix-model failed without a message"
    message = re.sub(r"^tervix-model( \w+)?: ", "", message).rstrip(".")
    for given, name in names.items():
        if message.startswith(given + ": "):
            return Error(message[len(given) + 2:], name)
    return Error(message, default)


def _params_json(params, labels):
    if isinstance(params, Params):
        members = params.to_json()
    elif isinstance(params, dict):
        members = dict(params)
    else:
        raise InvalidTypeError("params must be a dict of parameter members or "
                               f"a tervix.Params, not {type(params).__name__}")
    if labels is not None:
        labels = list(labels)
        if not all(isinstance(label, str) for label in labels):
            raise InvalidTypeError("labels must be strings")
        members["Label"] = labels
    try:
        return json.dumps(members, ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError) as e:
        raise InvalidValueError(f"params cannot be written as JSON: {e}") from None


def _is_bytes(body):
    return isinstance(body, (bytes, bytearray, memoryview))


def _arg(path):
    return os.fsdecode(_native.fs_path(path))


def pack(out, type, params, body, labels=None, force=False, tool=None,
         prototxt=None):
    """Makes the model file ``out`` of ``type`` (CAFFE, TORCH, NVTRT or
    ONXRT) from ``params`` and ``body``.

    ``params`` is a dict of the header's members (the training parameters
    for TORCH, the InferParam members otherwise, "Label" included) or a
    tervix.Params; ``labels`` sets "Label". ``body`` is the trained model:
    bytes, or the path of its file; for CAFFE with ``prototxt`` (bytes or a
    path) it is the caffemodel, and the tool makes the CAFFE body of the two.
    An existing ``out`` is replaced only with force=True. Members the tool
    drops or stores otherwise come back as PackWarning.
    """
    if not isinstance(type, str) or type.upper() not in _native.MODEL_TYPES:
        raise InvalidValueError(f"type {type!r}: CAFFE, TORCH, NVTRT or ONXRT")
    text = _params_json(params, labels)
    program = find_tool(tool)
    out_arg = _arg(out)
    names = {out_arg: os.fspath(out)}
    with tempfile.TemporaryDirectory(prefix="tervix-pack-") as work:
        params_path = os.path.join(work, "params.json")
        with open(params_path, "w", encoding="utf-8") as f:
            f.write(text)
        names[params_path] = "params"

        def given_file(content, name, what):
            if _is_bytes(content):
                path = os.path.join(work, name)
                with open(path, "wb") as f:
                    f.write(content)
                names[path] = name
                return path
            if not os.path.isfile(content):
                raise FileMissingError(f"no {what} file there", os.fspath(content))
            path = _arg(content)
            names[path] = os.fspath(content)
            return path

        body_path = given_file(body, "body", "body")
        args = ["pack", "--type", type.upper(), "--params", params_path]
        if prototxt is not None:
            args += ["--prototxt", given_file(prototxt, "prototxt", "prototxt")]
        if force:
            args.append("--force")
        status, _, err = _run(program, args + ["--", body_path, out_arg])
        for given, name in names.items():
            err = err.replace(given, name)
    if status != 0:
        raise _tool_error(err, {name: name for name in names.values()},
                          os.fspath(out))
    for line in err.splitlines():
        if "warning: " in line:
            warnings.warn(line.split("warning: ", 1)[1], PackWarning, stacklevel=2)


def info(path, tool=None):
    """What ``tervix-model info --json`` says about the model file ``path``:
    its type, sizes, time stamp, parameters and labels, as a dict."""
    program = find_tool(tool)
    status, out, err = _run(program, ["info", "--json", "--", _arg(path)])
    if status != 0:
        raise (_files.not_a_model_file(path) or
               _tool_error(err, {_arg(path): os.fspath(path)}, os.fspath(path)))
    return json.loads(out)


def unpack(path, out=None, force=False, tool=None):
    """Unpacked(type, params, body) of the model file ``path``.

    ``params`` holds the header's members as the library reads them (the
    training parameters of a TORCH file) with "Label". With ``out`` the body
    is written to that file rather than read into memory (an existing one is
    replaced only with force=True) and ``body`` is that path.
    """
    program = find_tool(tool)
    description = info(path, program)
    members = dict(description.get("train_params") or description["params"])
    members["Label"] = description["labels"]
    source = _arg(path)

    def run(target, name):
        args = ["unpack"] + (["--force"] if force else [])
        status, _, err = _run(program, args + ["--", source, target])
        if status != 0:
            raise _tool_error(err, {source: os.fspath(path), target: name}, name)

    if out is not None:
        run(_arg(out), os.fspath(out))
        return Unpacked(description["type"], members, os.fspath(out))
    with tempfile.TemporaryDirectory(prefix="tervix-unpack-") as work:
        target = os.path.join(work, "body")
        run(target, os.fspath(path))
        with open(target, "rb") as f:
            body = f.read()
    return Unpacked(description["type"], members, body)
