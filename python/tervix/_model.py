"""Model: an open model on one of the library's back-ends, numpy images in."""

import collections
import ctypes
import numbers
import os
import threading
import weakref

import numpy as np

from . import _native
from ._errors import (AccessError, DirectoryError, Error, FileMissingError,
                      InvalidTypeError, InvalidValueError)

Classification = collections.namedtuple(
    "Classification", "index label score scores")
Classification.__doc__ = (
    "The best class (index, label, score) and the probabilities of all "
    "classes (scores, a float32 array).")

Box = collections.namedtuple(
    "Box", "class_index label score left top right bottom")
Box.__doc__ = ("One detection in pixels of the image handed in; right and "
               "bottom are exclusive.")

InputInfo = collections.namedtuple(
    "InputInfo", "width height channels batch_size name")
InputInfo.__doc__ = "The input the model takes; 0 x 0 takes any size."

# Room for boxes in the first detection call; a full buffer is asked again.
_FIRST_CAPACITY = 256
_LAST_CAPACITY = 1 << 20

_DEVICES = {"cpu": _native.DEVICE_CPU, "gpu": _native.DEVICE_GPU}
_ORDERS = {"RGB": _native.PIXELS_AS_STORED, "BGR": _native.PIXELS_BGR}

def _device_code(device):
    if isinstance(device, str):
        code = _DEVICES.get(device.lower())
        if code is None:
            raise InvalidValueError(f"device {device!r}: 'cpu', 'gpu' or a "
                                    "device code")
        return code
    if isinstance(device, bool) or not isinstance(device, int):
        raise InvalidTypeError(f"device must be 'cpu', 'gpu' or an int, not "
                               f"{device!r}")
    if not -2**31 <= device < 2**31:
        raise InvalidValueError(f"device {device} does not fit 32 bits")
    return device


def _threshold(name, value, default):
    """A detection threshold as the call's float; None is the default."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise InvalidTypeError(f"{name} must be a real number, not {value!r}")
    try:
        return float(value)
    except OverflowError:
        raise InvalidValueError(f"{name} {value} does not fit a float") from None


class _Image:
    """A numpy image as the data contract's TervixImage.

    Rows may lie anywhere (the record carries their step); only an array
    whose pixels within a row are not packed, or whose rows do not step
    forward by at least a row's bytes, is copied.
    """

    def __init__(self, image, order):
        pixel_order = _ORDERS.get(order) if isinstance(order, str) else None
        if pixel_order is None:
            raise InvalidValueError(f"order {order!r}: 'RGB' or 'BGR'")
        try:
            array = image if isinstance(image, np.ndarray) else np.asarray(image)
        except (TypeError, ValueError) as e:  # ragged nested lists
            raise InvalidValueError(f"no array can be made of the image: {e}") from None
        if array.dtype != np.uint8:
            raise InvalidTypeError(f"images are uint8 arrays, not {array.dtype}")
        if array.ndim == 2:
            channels = 1
        elif array.ndim == 3 and array.shape[2] in (1, 3, 4):
            channels = array.shape[2]
        else:
            raise InvalidValueError(
                f"an image is H x W, or H x W x 3 or 4, not {array.shape}")
        height, width = array.shape[:2]
        if width == 0 or height == 0:
            raise InvalidValueError(f"the image is empty ({array.shape})")
        row_bytes = width * channels
        if row_bytes >= 2**31 or height >= 2**31:
            raise InvalidValueError(f"the image is too large ({array.shape})")
        if not self._rows_packed(array, channels, row_bytes):
            array = np.ascontiguousarray(array)
        self.array = array  # kept alive while the record points into it
        self.height = height
        self.width = width
        self.record = _native.TervixImage(
            width=width, height=height, channels=channels,
            stride=array.strides[0] if height > 1 else row_bytes,
            pixel_order=pixel_order if channels > 1 else _native.PIXELS_AS_STORED,
            pixels=array.ctypes.data)

    @staticmethod
    def _rows_packed(array, channels, row_bytes):
        strides = array.strides
        pixel_step = strides[1]
        if array.ndim == 3 and channels > 1 and strides[2] != 1:
            return False
        if array.shape[1] > 1 and pixel_step != channels:
            return False
        if array.shape[0] > 1 and not row_bytes <= strides[0] < 2**31:
            return False
        return True

    def pointer(self):
        return ctypes.byref(self.record)


class Model:
    """A model file opened on the back-end its type and the device select.

    ``threads`` is the number of threads the engine may use, 0 for its own
    choice. ``checked=True`` opens with TERVIX_OPEN_CHECKED: the shipped
    engines first load and run the body once in a checking process of their
    own, and refuse it when that process crashed or ran out of memory or
    time (for files from outside the application's control; it costs a
    process start and a second load). Use it as a context manager, or call
    close(). Calls from several threads are safe; the library runs one
    back-end call at a time and releases the interpreter while it runs.
    """

    def __init__(self, path, device="cpu", threads=0, checked=False):
        path_arg = _native.fs_path(path)
        self.path = os.fspath(path)
        self.device = _device_code(device)
        if (isinstance(threads, bool) or not isinstance(threads, int) or
                not 0 <= threads < 2**31):
            raise InvalidValueError(f"threads must be an int from 0 to 2**31 - 1, "
                                    f"not {threads!r}")
        if not isinstance(checked, bool):
            raise InvalidTypeError(f"checked must be True or False, not {checked!r}")
        flags = _native.OPEN_CHECKED if checked else 0
        self._lib = _native.library()
        self._lock = threading.Lock()
        self._labels = None
        # The open may set up the back-ends, which changes the current
        # directory for a while.
        with _native.cwd_lock:
            handle = self._lib.Tervix_Init(path_arg, threads, self.device, flags)
            # The same thread's reason, read before any other open of it.
            reason = b"" if handle else self._lib.Tervix_GetInitErrorString()
        if not handle:
            raise self._open_error(reason)
        self._handle = handle
        self._finalizer = weakref.finalize(self, self._lib.Tervix_Close, handle)

    def _open_error(self, reason):
        """The library's reason for the refused open, which names the file,
        as the Error of the matching built-in kind."""
        text = (reason or b"").decode("utf-8", "surrogateescape")
        if not text:
            text = f"{self.path}: the library gave no reason"
        kind = Error
        if text.endswith(": no such file"):
            kind = FileMissingError
        elif text.endswith(": not a regular file (a folder)"):
            kind = DirectoryError
        elif ": cannot be read: " in text and "ermission" in text:
            kind = AccessError
        error = kind(text, self.path)
        error._names_the_file = True
        return error

    # ---- lifetime -----------------------------------------------------------

    def close(self):
        """Closes the model; later calls raise tervix.Error."""
        with self._lock:
            self._handle = 0
            self._finalizer()

    @property
    def closed(self):
        return not self._handle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<tervix.Model {self.path!r} ({state})>"

    def _call(self, what, function, *args):
        """One back-end call on the open handle; its failure as an Error."""
        with self._lock:
            if not self._handle:
                raise Error("the model is closed", self.path)
            if function(self._handle, *args):
                return
            reason = self._lib.Tervix_GetErrorString(self._handle)
        reason = reason.decode("utf-8", "replace") if reason else ""
        raise Error(f"{what} failed: {reason or 'the back-end gave no reason'}",
                    self.path)

    # ---- what the model is --------------------------------------------------

    @property
    def class_count(self):
        """The network's number of classes."""
        with self._lock:
            if not self._handle:
                raise Error("the model is closed", self.path)
            count = self._lib.Tervix_GetClassNum(self._handle)
        if count <= 0:
            raise Error("the back-end reports no classes", self.path)
        return count

    @property
    def labels(self):
        """The class names, one per class."""
        if self._labels is None:
            names = []
            buffer = ctypes.create_string_buffer(_native.LABEL_SIZE)
            for i in range(self.class_count):
                self._call(f"the name of class {i}", self._lib.Tervix_GetLabelName,
                           buffer, i)
                names.append(buffer.value.decode("utf-8", "replace"))
            self._labels = names
        return list(self._labels)

    @property
    def input_info(self):
        """InputInfo(width, height, channels, batch_size, name)."""
        values = [ctypes.c_int32() for _ in range(4)]
        name = ctypes.create_string_buffer(_native.NAME_SIZE)
        self._call("the input description", self._lib.Tervix_GetInputInfo,
                   *(ctypes.byref(v) for v in values), name)
        return InputInfo(*(v.value for v in values),
                         name.value.decode("utf-8", "surrogateescape"))

    # ---- inference ----------------------------------------------------------

    def classify(self, image, order="RGB"):
        """Classification(index, label, score, scores) of one image."""
        picture = _Image(image, order)
        scores = np.zeros(self.class_count, np.float32)
        best = _native.TervixClass()
        self._call("classification", self._lib.Tervix_Cls_Infer,
                   picture.pointer(), ctypes.byref(best),
                   scores.ctypes.data)
        return Classification(best.index, self._label(best.index), best.score,
                              scores)

    def detect(self, image, score_threshold=None, nms_threshold=None,
               order="RGB", max_boxes=None):
        """The boxes found, best score first.

        With both thresholds None the engine's defaults apply
        (Tervix_Det_Infer); a threshold left None when the other is given
        takes its default (0.25 for the score, 0.45 for the overlap).
        ``max_boxes`` caps the number returned; without it every box the
        engine keeps is returned.
        """
        picture = _Image(image, order)
        # The capacity is an int32 of the call.
        if max_boxes is not None and (isinstance(max_boxes, bool) or
                                      not isinstance(max_boxes, int) or
                                      not 0 <= max_boxes < 2**31):
            raise InvalidValueError(f"max_boxes must be an int from 0 to "
                                    f"2**31 - 1, not {max_boxes!r}")
        plain = score_threshold is None and nms_threshold is None
        score = _threshold("score_threshold", score_threshold,
                           _native.DET_SCORE_THRESHOLD)
        nms = _threshold("nms_threshold", nms_threshold, _native.DET_NMS_THRESHOLD)
        # Room grows as boxes come, up to the cap: a large max_boxes is no
        # buffer of that size at once.
        limit = max_boxes if max_boxes is not None else _LAST_CAPACITY
        capacity = min(limit, _FIRST_CAPACITY)
        while True:
            boxes = (_native.TervixBox * max(capacity, 1))()
            found = ctypes.c_int32(0)
            if plain:
                self._call("detection", self._lib.Tervix_Det_Infer,
                           picture.pointer(), boxes, capacity, ctypes.byref(found))
            else:
                self._call("detection", self._lib.Tervix_Det_InferV2,
                           picture.pointer(), boxes, capacity,
                           ctypes.byref(found), score, nms)
            # A full buffer may have left boxes out: ask again with room.
            if found.value < capacity or capacity >= limit:
                break
            capacity = min(capacity * 4, limit)
        count = max(0, min(found.value, capacity))
        return [Box(b.class_index, self._label(b.class_index), b.score,
                    b.left, b.top, b.right, b.bottom) for b in boxes[:count]]

    def segment(self, image, probabilities=False, order="RGB"):
        """The H x W uint8 class mask of the image; with probabilities=True
        (mask, H x W float32 winning probabilities)."""
        picture = _Image(image, order)
        mask = np.zeros((picture.height, picture.width), np.uint8)
        if not probabilities:
            self._call("segmentation", self._lib.Tervix_Seg_Infer,
                       picture.pointer(), mask.ctypes.data)
            return mask
        probability = np.zeros((picture.height, picture.width), np.float32)
        self._call("segmentation", self._lib.Tervix_Seg_InferV2,
                   picture.pointer(), mask.ctypes.data, probability.ctypes.data)
        return mask, probability

    def pixel_counts(self, image, order="RGB"):
        """How many pixels of the image each class wins (int32, one per class)."""
        picture = _Image(image, order)
        counts = np.zeros(self.class_count, np.int32)
        self._call("segmentation", self._lib.Tervix_Seg_InferV3,
                   picture.pointer(), counts.ctypes.data)
        return counts

    def _label(self, index):
        # A class past the engine's count (a detector's row may name any)
        # is called as the engines call a class without a name. A detector
        # without labels may report no class count at all: its boxes are
        # named one by one, as the engine names them.
        with self._lock:
            if not self._handle:
                raise Error("the model is closed", self.path)
            count = self._lib.Tervix_GetClassNum(self._handle)
        if count > 0:
            labels = self.labels
            return labels[index] if 0 <= index < len(labels) else f"class {index}"
        buffer = ctypes.create_string_buffer(_native.LABEL_SIZE)
        with self._lock:
            named = (self._handle and index >= 0 and
                     self._lib.Tervix_GetLabelName(self._handle, buffer, index))
        if named:
            return buffer.value.decode("utf-8", "replace")
        return f"class {index}"

