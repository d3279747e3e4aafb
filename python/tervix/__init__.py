"""Tervix from Python: model files and inference through libtervix.

    import tervix
    with tervix.Model("model.onx") as model:
        print(model.classify(image).label)   # image: a numpy uint8 array

The library is loaded from, in this order: the path given to
tervix.load_library() before anything else; the path in the environment
variable TERVIX_LIBRARY; the copy installed beside this package. The
back-end modules are found beside the library that was loaded.
"""

from ._errors import Error
from ._model import Box, Classification, InputInfo, Model
from ._native import library_path, load_library
from ._pack import PackWarning, Unpacked, find_tool, info, pack, unpack
from ._params import Params, read_params, write_params

__all__ = [
    "Box", "Classification", "Error", "InputInfo", "Model", "PackWarning",
    "Params", "Unpacked", "find_tool", "info", "library_path",
    "load_library", "pack", "read_params", "unpack", "write_params",
]
__version__ = "1.1.0"

# Shown as tervix.X in tracebacks and reprs.
for _name in __all__:
    _item = globals()[_name]
    if isinstance(_item, type):
        _item.__module__ = __name__
del _name, _item
