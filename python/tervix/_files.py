"""What the package can tell about a file the library refused."""

import os

from ._errors import AccessError, DirectoryError, Error, FileMissingError
from ._native import HEADER_SIZE, MODEL_TYPES

_MAGIC_SIZE = 5


def model_type_of(path):
    """The file's type from its magic, or None."""
    try:
        with open(path, "rb") as f:
            magic = f.read(_MAGIC_SIZE)
    except OSError:
        return None
    text = magic.decode("ascii", "replace")
    return text if text in MODEL_TYPES else None


def not_a_model_file(path):
    """The Error for a file the library cannot read as a model file."""
    if not os.path.lexists(path):
        return FileMissingError("no such file", path)
    if os.path.isdir(path):
        return DirectoryError("a folder, not a model file", path)
    try:
        with open(path, "rb") as f:
            magic = f.read(_MAGIC_SIZE)
    except FileNotFoundError:
        return FileMissingError("no such file", path)
    except PermissionError as e:
        return AccessError(f"cannot be read ({e.strerror})", path)
    except OSError as e:
        return Error(f"cannot be read ({e.strerror})", path)
    if len(magic) < _MAGIC_SIZE:
        return Error(f"not a model file: {len(magic)} bytes, fewer than the "
                     "five of a model file's magic", path)
    if magic.decode("ascii", "replace") not in MODEL_TYPES:
        return Error(f"not a model file: it starts with {magic!r}, not with "
                     "CAFFE, TORCH, NVTRT or ONXRT", path)
    return None


def unwritable(path):
    """The Error for a model file that cannot be rewritten, or None."""
    try:
        size = os.path.getsize(path)
    except OSError:
        size = None
    if size is not None and size <= HEADER_SIZE:
        return Error(f"it has no model body after its {HEADER_SIZE}-byte "
                     f"header ({size} bytes in all), and the library stores "
                     "parameters only into a file with a body", path)
    try:
        # Opened for update and closed untouched: only the right is tried.
        with open(path, "r+b"):
            pass
    except PermissionError as e:
        return AccessError(f"cannot be written ({e.strerror})", path)
    except OSError as e:
        return Error(f"cannot be written ({e.strerror})", path)
    return None
