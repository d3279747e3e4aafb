"""How numpy images become the data contract's image record."""

import numpy as np
import pytest

import tervix
from tervix import _model, _native

BASE = np.arange(6 * 8 * 3, dtype=np.uint8).reshape(6, 8, 3)


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


# name, array, channels, row step the record carries, copied?
CASES = [
    ("packed_rgb", BASE, 3, 24, False),
    ("every_other_row", BASE[::2], 3, 48, False),
    ("window", BASE[1:5, 2:6], 3, 24, False),
    ("read_only", read_only(BASE), 3, 24, False),
    ("gray", BASE[..., 0].copy(), 1, 8, False),
    ("gray_window_of_rows", BASE[..., 0].copy()[::3], 1, 24, False),
    ("rgba", np.zeros((4, 5, 4), np.uint8), 4, 20, False),
    ("one_channel_of_three", BASE[..., 1], 1, 8, True),
    ("every_other_column", BASE[:, ::2], 3, 12, True),
    ("rows_upside_down", BASE[::-1], 3, 24, True),
    ("channels_reversed", BASE[..., ::-1], 3, 24, True),
    ("fortran_order", np.asfortranarray(BASE), 3, 24, True),
    ("one_row_broadcast", np.broadcast_to(BASE[:1], BASE.shape), 3, 24, True),
]


@pytest.mark.parametrize("array, channels, stride, copied",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rows_are_passed_in_place_unless_their_pixels_are_not_packed(
        array, channels, stride, copied):
    image = _model._Image(array, "RGB")
    record = image.record
    assert (record.width, record.height, record.channels, record.stride) == (
        array.shape[1], array.shape[0], channels, stride)
    assert (record.pixels != array.ctypes.data) == copied
    assert bytes(record.reserved) == bytes(4)
    # What the record points at is the image, row by row.
    rows = np.ctypeslib.as_array(
        (np.ctypeslib.ctypes.c_uint8 * (stride * (record.height - 1) +
                                       record.width * channels)).from_address(
            record.pixels))
    for y in range(record.height):
        row = rows[y * stride: y * stride + record.width * channels]
        assert np.array_equal(row, array[y].reshape(-1))


@pytest.mark.parametrize("array, order, expected", [
    (BASE, "RGB", _native.PIXELS_AS_STORED),
    (BASE, "BGR", _native.PIXELS_BGR),
    (np.zeros((2, 2, 4), np.uint8), "BGR", _native.PIXELS_BGR),
    (BASE[..., 0].copy(), "BGR", _native.PIXELS_AS_STORED),
])
def test_order_sets_the_pixel_order_of_colour_images(array, order, expected):
    assert _model._Image(array, order).record.pixel_order == expected


@pytest.mark.parametrize("array, order, kind, words", [
    (BASE.astype(np.float32), "RGB", TypeError, "uint8 arrays, not float32"),
    (np.zeros((2, 2, 2), np.uint8), "RGB", ValueError, "not (2, 2, 2)"),
    (np.zeros((2, 2, 3, 1), np.uint8), "RGB", ValueError, "H x W"),
    (np.zeros(5, np.uint8), "RGB", ValueError, "H x W"),
    (np.zeros((0, 4, 3), np.uint8), "RGB", ValueError, "the image is empty"),
    ([[1, 2], [3]], "RGB", ValueError, "no array can be made of the image"),
    (BASE, "rgb", ValueError, "order 'rgb': 'RGB' or 'BGR'"),
    (BASE, None, ValueError, "order None"),
])
def test_what_is_no_image_is_refused(array, order, kind, words):
    with pytest.raises(tervix.Error) as caught:
        _model._Image(array, order)
    assert isinstance(caught.value, kind)
    assert words in str(caught.value)

