"""read_params and write_params: the InferParam record of a model file."""

import ctypes
import dataclasses
import math
from typing import List

from . import _files, _native
from ._errors import Error, InvalidTypeError, InvalidValueError

_MAX_CHANNELS = 4
_MAX_NAMES = 3
_NAME_BYTES = 63  # a slot of 64 with its terminator

# Names are bytes in whatever encoding the model's maker used; undecodable
# bytes come back as lone surrogates so that a read and write keeps them.
_ENCODING = "utf-8"
_ERRORS = "surrogateescape"


@dataclasses.dataclass
class Params:
    """The InferParam record of a model file, field by field.

    The names and the mean and scale values are lists of the entries in
    use: ``channel`` mean and scale values, ``input_count`` and
    ``output_count`` names (the two counts are the lists' lengths).
    ``label_num`` is the number of label names the file holds; the names
    themselves are the model's (``Model.labels``) or the tool's to change.
    """

    use_model_type: int = 0
    batch_size: int = 0
    channel: int = 0
    width: int = 0
    height: int = 0
    label_num: int = 0
    input_scale: float = 1.0
    model_type: int = 0
    mean_values: List[float] = dataclasses.field(default_factory=list)
    scale_values: List[float] = dataclasses.field(default_factory=list)
    input_name: List[str] = dataclasses.field(default_factory=list)
    output_name: List[str] = dataclasses.field(default_factory=list)
    image_scale: float = 1.0

    @property
    def input_count(self):
        return len(self.input_name)

    @property
    def output_count(self):
        return len(self.output_name)

    def to_json(self):
        """The record as the members of a parameter text, for pack()."""
        out = dataclasses.asdict(self)
        out["input_count"] = self.input_count
        out["output_count"] = self.output_count
        return out


_INT_FIELDS = ("use_model_type", "batch_size", "channel", "width", "height",
               "label_num", "model_type")
_DOUBLE_FIELDS = ("input_scale", "image_scale")


def _names(slots, count):
    count = max(0, min(count, _MAX_NAMES))
    return [slots[i].value.decode(_ENCODING, _ERRORS) for i in range(count)]


def _from_record(record):
    n = max(0, min(record.channel, _MAX_CHANNELS))
    return Params(
        use_model_type=record.use_model_type,
        batch_size=record.batch_size,
        channel=record.channel,
        width=record.width,
        height=record.height,
        label_num=record.label_num,
        input_scale=record.input_scale,
        model_type=record.model_type,
        mean_values=[record.mean_values[i] for i in range(n)],
        scale_values=[record.scale_values[i] for i in range(n)],
        input_name=_names(record.input_name, record.input_count),
        output_name=_names(record.output_name, record.output_count),
        image_scale=record.image_scale,
    )


def _to_record(params):
    """The 472-byte record of a Params; refuses what the record cannot hold."""
    if not isinstance(params, Params):
        raise InvalidTypeError(f"write_params takes a tervix.Params, not "
                               f"{type(params).__name__}")
    record = _native.InferParam()
    for field in _INT_FIELDS:
        value = getattr(params, field)
        if isinstance(value, bool) or not isinstance(value, int):
            raise InvalidTypeError(f"{field} must be an int, not {value!r}")
        if not -2**31 <= value < 2**31:
            raise InvalidValueError(f"{field} {value} does not fit 32 bits")
        setattr(record, field, value)
    for field in _DOUBLE_FIELDS:
        value = getattr(params, field)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise InvalidTypeError(f"{field} must be a number, not {value!r}")
        setattr(record, field, float(value))
    for field in ("mean_values", "scale_values"):
        values = list(getattr(params, field))
        if len(values) > _MAX_CHANNELS:
            raise InvalidValueError(f"{field} holds {len(values)} entries; "
                                    f"the record has room for {_MAX_CHANNELS}")
        for i, value in enumerate(values):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise InvalidTypeError(f"{field}[{i}] must be a number, not {value!r}")
            if math.isfinite(value) and abs(value) > 3.4028234663852886e38:
                raise InvalidValueError(f"{field}[{i}] {value} does not fit a float")
            getattr(record, field)[i] = value
    for field, count_field in (("input_name", "input_count"),
                               ("output_name", "output_count")):
        names = list(getattr(params, field))
        if len(names) > _MAX_NAMES:
            raise InvalidValueError(f"{field} holds {len(names)} names; the "
                                    f"record has room for {_MAX_NAMES}")
        slots = getattr(record, field)
        for i, name in enumerate(names):
            if not isinstance(name, str):
                raise InvalidTypeError(f"{field}[{i}] must be a str, not {name!r}")
            data = name.encode(_ENCODING, _ERRORS)
            if b"\0" in data or len(data) > _NAME_BYTES:
                raise InvalidValueError(
                    f"{field}[{i}] {name!r} must be at most {_NAME_BYTES} "
                    "bytes without a NUL")
            slots[i].value = data
        setattr(record, count_field, len(names))
    return record


def read_params(path):
    """The InferParam record of the model file ``path``, as a Params."""
    lib = _native.library()
    record = _native.InferParam()
    if not lib.Tervix_GetInferParamFormModelFile(_native.fs_path(path),
                                                 ctypes.byref(record)):
        raise (_files.not_a_model_file(path) or
               Error("the library cannot read its header", path))
    return _from_record(record)


def write_params(path, params):
    """Stores ``params`` into the header of the model file ``path``.

    The label names and the body stay as they are. Refused, with the file
    unchanged: another ``channel`` or ``label_num`` than the stored ones
    (CAFFE, NVTRT and ONXRT files), a file without a body, a file that
    cannot be written. A TORCH file stores only use_model_type, batch_size,
    width, height, model_type and image_scale.
    """
    record = _to_record(params)
    lib = _native.library()
    if lib.Tervix_SetInferParamToModelFile(_native.fs_path(path),
                                           ctypes.byref(record)):
        return
    error = _files.not_a_model_file(path) or _files.unwritable(path)
    if error is None and _files.model_type_of(path) != "TORCH":
        error = _changed_count(path, record)
    raise error or Error("the library refused to store the parameters "
                         "(their text may not fit the header)", path)


def _changed_count(path, record):
    stored = _native.InferParam()
    lib = _native.library()
    if not lib.Tervix_GetInferParamFormModelFile(_native.fs_path(path),
                                                 ctypes.byref(stored)):
        return None
    for field, what in (("channel", "channel count"),
                        ("label_num", "label count")):
        if getattr(record, field) != getattr(stored, field):
            return InvalidValueError(
                f"the {what} {getattr(record, field)} differs from the stored "
                f"{getattr(stored, field)}; the library keeps it as the model "
                "was made", path)
    return None
