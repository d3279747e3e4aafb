"""The package's records against the C headers, as a C compiler lays them out."""

import ctypes
import shutil
import subprocess

import pytest

from conftest import BUILD, REPO
from tervix import _native

# record: the header that declares it
RECORDS = {
    _native.InferParam: "tervix.h",
    _native.TervixImage: "tervix_vision.h",
    _native.TervixClass: "tervix_vision.h",
    _native.TervixBox: "tervix_vision.h",
}


def c_layout(tmp_path):
    """{record name: (size, {field: (offset, size)})} from a C program."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler, "no C compiler to check the layout with"
    lines = ["#include <stdio.h>", "#include <stddef.h>",
             '#include "tervix.h"', '#include "tervix_vision.h"',
             "int main(void) {"]
    for record in RECORDS:
        name = record.__name__
        lines.append(f'  printf("{name} - %zu %zu\\n", (size_t)0, sizeof({name}));')
        for field, _ in record._fields_:
            lines.append(f'  printf("{name} {field} %zu %zu\\n", '
                         f'offsetof({name}, {field}), sizeof((({name}*)0)->{field}));')
    lines += ["  return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / "layout"
    subprocess.run([compiler, "-std=c99", "-Wall", "-Werror", "-I", str(REPO / "include"),
                    "-I", str(BUILD / "include"),
                    str(source), "-o", str(program)], check=True)
    layout = {}
    for line in subprocess.run([str(program)], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        name, field, offset, size = line.split()
        entry = layout.setdefault(name, [None, {}])
        if field == "-":
            entry[0] = int(size)
        else:
            entry[1][field] = (int(offset), int(size))
    return layout


@pytest.fixture(scope="module")
def layout(tmp_path_factory):
    return c_layout(tmp_path_factory.mktemp("layout"))


@pytest.mark.parametrize("record", list(RECORDS), ids=lambda r: r.__name__)
def test_record_matches_the_header(layout, record):
    size, fields = layout[record.__name__]
    assert ctypes.sizeof(record) == size == _native.RECORD_SIZES[record]
    ours = {name: (getattr(record, name).offset, getattr(record, name).size)
            for name, _ in record._fields_}
    assert ours == fields


def test_constants_match_the_headers(tmp_path):
    names = ["DEVICE_CPU", "DEVICE_GPU", "CAFFE", "TORCH", "NVTRT", "ONXRT",
             "TERVIX_PIXELS_AS_STORED", "TERVIX_PIXELS_BGR", "TERVIX_NAME_SIZE",
             "TERVIX_LABEL_SIZE", "TERVIX_DEVICE_INFO_SIZE"]
    source = tmp_path / "constants.c"
    source.write_text(
        '#include <stdio.h>\n#include "tervix.h"\n#include "tervix_vision.h"\n'
        "int main(void) {\n" +
        "".join(f'  printf("%d\\n", (int)({n}));\n' for n in names) +
        '  printf("%.9g\\n%.9g\\n", TERVIX_DET_SCORE_THRESHOLD, TERVIX_DET_NMS_THRESHOLD);\n'
        "  return 0;\n}\n")
    program = tmp_path / "constants"
    subprocess.run([shutil.which("cc") or "gcc", "-I", str(REPO / "include"),
                    "-I", str(BUILD / "include"),
                    str(source), "-o", str(program)], check=True)
    values = subprocess.run([str(program)], check=True, capture_output=True,
                            text=True).stdout.split()
    ours = [_native.DEVICE_CPU, _native.DEVICE_GPU,
            *range(len(_native.MODEL_TYPES)),
            _native.PIXELS_AS_STORED, _native.PIXELS_BGR, _native.NAME_SIZE,
            _native.LABEL_SIZE, _native.DEVICE_INFO_SIZE]
    assert [int(v) for v in values[:-2]] == ours
    assert [float(v) for v in values[-2:]] == pytest.approx(
        [_native.DET_SCORE_THRESHOLD, _native.DET_NMS_THRESHOLD], abs=1e-7)
    assert _native.MODEL_TYPES == ("CAFFE", "TORCH", "NVTRT", "ONXRT")
