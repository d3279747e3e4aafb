"""The library: where it is found, its exports, and the records they take.

Every record below mirrors include/tervix.h or include/tervix_vision.h; the
sizes are checked here on import and the field offsets by the tests, which
compile a C program against the headers.
"""

import ctypes
import os
import threading

from ._errors import Error, FileMissingError, InvalidTypeError, InvalidValueError

LIBRARY_NAME = "tervix.dll" if os.name == "nt" else "libtervix.so"
TOOL_NAME = "tervix-model.exe" if os.name == "nt" else "tervix-model"
LIBRARY_ENV = "TERVIX_LIBRARY"

# tervix.h
DEVICE_CPU = 0
DEVICE_GPU = 1
MODEL_TYPES = ("CAFFE", "TORCH", "NVTRT", "ONXRT")
HEADER_SIZE = 4096

# tervix_vision.h
PIXELS_AS_STORED = 0
PIXELS_BGR = 1
OPEN_CHECKED = 1
DET_SCORE_THRESHOLD = 0.25
DET_NMS_THRESHOLD = 0.45
NAME_SIZE = 64
LABEL_SIZE = 256
DEVICE_INFO_SIZE = 256

Handle = ctypes.c_uint64


class InferParam(ctypes.Structure):
    _fields_ = [
        ("use_model_type", ctypes.c_int32),
        ("batch_size", ctypes.c_int32),
        ("channel", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("label_num", ctypes.c_int32),
        ("input_scale", ctypes.c_double),
        ("model_type", ctypes.c_int32),
        ("mean_values", ctypes.c_float * 4),
        ("scale_values", ctypes.c_float * 4),
        ("input_count", ctypes.c_int32),
        ("input_name", (ctypes.c_char * 64) * 3),
        ("output_count", ctypes.c_int32),
        ("output_name", (ctypes.c_char * 64) * 3),
        ("reserved", ctypes.c_uint8 * 4),
        ("image_scale", ctypes.c_double),
    ]


class TervixImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("channels", ctypes.c_int32),
        ("stride", ctypes.c_int32),
        ("pixel_order", ctypes.c_int32),
        ("reserved", ctypes.c_uint8 * 4),
        ("pixels", ctypes.c_void_p),
    ]


class TervixClass(ctypes.Structure):
    _fields_ = [("index", ctypes.c_int32), ("score", ctypes.c_float)]


class TervixBox(ctypes.Structure):
    _fields_ = [
        ("class_index", ctypes.c_int32),
        ("score", ctypes.c_float),
        ("left", ctypes.c_int32),
        ("top", ctypes.c_int32),
        ("right", ctypes.c_int32),
        ("bottom", ctypes.c_int32),
    ]


# The sizes the headers assert; a record that disagrees would hand the
# library a block of the wrong shape.
RECORD_SIZES = {InferParam: 472, TervixImage: 32, TervixClass: 8, TervixBox: 24}
for _record, _size in RECORD_SIZES.items():
    if ctypes.sizeof(_record) != _size:
        raise ImportError(
            f"tervix: {_record.__name__} takes {ctypes.sizeof(_record)} bytes "
            f"on this Python, the C header gives {_size}")

_p = ctypes.c_void_p
_u8 = ctypes.c_uint8
_i32 = ctypes.c_int32
_float = ctypes.c_float
# name: (result, argument types)
PROTOTYPES = {
    "Tervix_InitGlobalLog": (None, []),
    "Tervix_UnInitGlobalLog": (None, []),
    "Tervix_Close": (None, [Handle]),
    "Tervix_Init": (Handle, [ctypes.c_char_p, _i32, _i32, _i32]),
    "Tervix_GetInitErrorString": (ctypes.c_char_p, []),
    "Tervix_GetDeviceInfo": (_u8, [_p]),
    "Tervix_GetInputInfo": (_u8, [Handle, _p, _p, _p, _p, _p]),
    "Tervix_GetModelType": (_u8, [Handle]),
    "Tervix_GetErrorString": (ctypes.c_char_p, [Handle]),
    "Tervix_Cls_Infer": (_u8, [Handle, _p, _p, _p]),
    "Tervix_Det_Infer": (_u8, [Handle, _p, _p, _i32, _p]),
    "Tervix_Det_InferV2": (_u8, [Handle, _p, _p, _i32, _p, _float, _float]),
    "Tervix_Seg_Infer": (_u8, [Handle, _p, _p]),
    "Tervix_Seg_InferV2": (_u8, [Handle, _p, _p, _p]),
    "Tervix_Seg_InferV3": (_u8, [Handle, _p, _p]),
    "Tervix_GetLabelName": (_u8, [Handle, _p, _i32]),
    "Tervix_GetClassNum": (_i32, [Handle]),
    "Tervix_GetInferParamFormModelFile": (_u8, [ctypes.c_char_p, ctypes.POINTER(InferParam)]),
    "Tervix_SetInferParamToModelFile": (_u8, [ctypes.c_char_p, ctypes.POINTER(InferParam)]),
}

_lock = threading.Lock()
_library = None       # the ctypes.CDLL, once loaded
_library_path = None  # the file it was loaded from

# The library makes a back-end's sub-directory the process's current
# directory while it loads and sets up the back-ends, which any Tervix_Init
# may do. Relative paths are made absolute, and the calls that may set up
# the back-ends are made, under this lock, so that no path of the package's
# own is resolved against a back-end's sub-directory.
cwd_lock = threading.Lock()


def fs_path(path):
    """A path as the library takes it: absolute, in the file-system encoding.

    A NUL would end the path there for the library, which would open, or
    write to, another file than the one named: it is refused."""
    try:
        path = os.fspath(path)
    except TypeError:
        raise InvalidTypeError(f"a path is a str, bytes or os.PathLike, not "
                               f"{type(path).__name__}") from None
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise InvalidValueError(f"the path {path!r} holds a NUL")
    with cwd_lock:
        return os.fsencode(os.path.abspath(path))


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


def _open(path):
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise Error(f"cannot load the library: {e}", path) from None
    missing = [name for name in PROTOTYPES if not hasattr(lib, name)]
    if missing:
        raise Error("not the Tervix library: it lacks " + ", ".join(missing), path)
    for name, (result, args) in PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


def load_library(path):
    """Loads the library from ``path``; call it before anything else.

    The back-end modules are found beside that file. One library serves the
    process: loading another once one is loaded is refused, loading the same
    file again returns it.
    """
    global _library, _library_path
    path = os.path.abspath(os.fspath(path))
    with _lock:
        if _library is not None:
            if os.path.exists(path) and os.path.samefile(path, _library_path):
                return _library
            raise Error(f"another library is loaded already, {_library_path}; "
                        "load_library must come before anything else", path)
        if not os.path.isfile(path):
            raise FileMissingError("no library file there", path)
        _library = _open(path)
        _library_path = path
        return _library


def library_path():
    """The file the library is (or would be) loaded from; Error when none."""
    with _lock:
        if _library_path is not None:
            return _library_path
    env = os.environ.get(LIBRARY_ENV)
    if env:
        # A setting that names nothing is an error, not a reason to look on.
        if not os.path.isfile(env):
            raise FileMissingError(f"{LIBRARY_ENV} names no library file", env)
        return os.path.abspath(env)
    beside = os.path.join(_package_dir(), LIBRARY_NAME)
    if os.path.isfile(beside):
        return beside
    raise FileMissingError(
        f"{LIBRARY_NAME} not found (looked at beside the package: {beside}); "
        f"call tervix.load_library(PATH) first or set {LIBRARY_ENV}")


def library():
    """The loaded library, loading it from the first place that has it."""
    with _lock:
        if _library is not None:
            return _library
    return load_library(library_path())
