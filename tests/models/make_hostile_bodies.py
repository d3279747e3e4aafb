"""Small mutations of generated network bodies, each with the refusal the
structural checks must give (a part of its reason), or "" for a body they
must let through:

  /usr/bin/python3 make_hostile_bodies.py OUT_FOLDER

writes OUT_FOLDER/NAME.onnx and NAME.pt and OUT_FOLDER/cases.json, a list
of {"file", "kind" ("onnx" or "torch"), "expect"}. The output is the same
on every run.
"""
import io
import json
import os
import pickletools
import sys
import zipfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
import torch
from torch import nn


# ---- ONNX: a small graph built by hand, then changed one field at a time.

def onnx_model(change=None):
    rng = np.random.default_rng(7)
    w = numpy_helper.from_array(rng.uniform(-1, 1, (4, 3, 3, 3)).astype(np.float32), "W")
    b = helper.make_tensor("B", TensorProto.FLOAT, [4], [0.1, 0.2, 0.3, 0.4])
    shape = numpy_helper.from_array(np.array([1, -1], dtype=np.int64), "shape")
    nodes = [
        helper.make_node("Conv", ["data", "W", "B"], ["conv"], name="conv1",
                         kernel_shape=[3, 3], strides=[1, 1], dilations=[1, 1],
                         pads=[1, 1, 1, 1], group=1),
        helper.make_node("Relu", ["conv"], ["relu"], name="relu1"),
        helper.make_node("Constant", [], ["two"], name="two",
                         value=helper.make_tensor("two_value", TensorProto.FLOAT, [], [2.0])),
        helper.make_node("Mul", ["relu", "two"], ["scaled"], name="mul1"),
        helper.make_node("Reshape", ["scaled", "shape"], ["out"], name="flatten"),
    ]
    graph = helper.make_graph(
        nodes, "hostile",
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 8, 8])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 256])],
        initializer=[w, b, shape])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    if change is not None:
        change(model)
    return model.SerializeToString()


def node(model, name):
    return next(n for n in model.graph.node if n.name == name)


def initializer(model, name):
    return next(t for t in model.graph.initializer if t.name == name)


def attribute(model, node_name, attr):
    return next(a for a in node(model, node_name).attribute if a.name == attr)


def set_ints(node_name, attr, values):
    def change(m):
        a = attribute(m, node_name, attr)
        del a.ints[:]
        a.ints.extend(values)
    return change


def set_int(node_name, attr, value):
    def change(m):
        attribute(m, node_name, attr).i = value
    return change


def cut_raw(m):
    t = initializer(m, "W")
    t.raw_data = t.raw_data[:400]


def grow_dims(m):
    initializer(m, "W").dims[0] = 40


def short_floats(m):
    t = initializer(m, "B")
    del t.float_data[3:]


def unknown_type(m):
    initializer(m, "B").data_type = 99


def negative_dim(m):
    initializer(m, "W").dims[0] = -4


def huge_dims(m):
    t = initializer(m, "B")
    del t.float_data[:]
    del t.dims[:]
    t.dims.extend([1 << 20, 1 << 20])


def external(m):
    t = initializer(m, "W")
    t.data_location = TensorProto.EXTERNAL
    e = t.external_data.add()
    e.key, e.value = "location", "../../etc/passwd"


def constant_turned_relu(m):
    n = node(m, "two")
    n.op_type = "Relu"


def undefined_input(m):
    node(m, "relu1").input[0] = "nothing"


def huge_reshape(m):
    t = initializer(m, "shape")
    t.raw_data = np.array([1 << 16, 1 << 16, 4], dtype=np.int64).tobytes()
    t.dims[0] = 3


def huge_constant_of_shape(m):
    size = numpy_helper.from_array(np.array([100000, 100000], dtype=np.int64), "big")
    m.graph.initializer.append(size)
    m.graph.node.append(helper.make_node("ConstantOfShape", ["big"], ["filled"], name="fill"))


def negative_input_dim(m):
    m.graph.input[0].type.tensor_type.shape.dim[2].dim_value = -8


def lost_output(m):
    m.graph.output[0].name = "nowhere"


def constant_value_cut(m):
    t = attribute(m, "two", "value").t
    del t.float_data[:]


ONNX_CASES = [
    ("onnx_valid", None, ""),
    ("onnx_raw_cut", cut_raw, "the ONNX initializer 'W' of shape [4, 3, 3, 3] needs 432 bytes of raw data, it holds 400"),
    ("onnx_dims_past_data", grow_dims, "'W' of shape [40, 3, 3, 3] needs 4320 bytes"),
    ("onnx_typed_short", short_floats, "'B' of shape [4] needs 4 values, it holds 3"),
    ("onnx_unknown_type", unknown_type, "'B' has the unknown data type 99"),
    ("onnx_negative_dim", negative_dim, "'W' has a negative dimension in its shape [-4, 3, 3, 3]"),
    ("onnx_huge_dims", huge_dims, "'B' has the shape [1048576, 1048576], more than 1073741824 elements"),
    ("onnx_external_data", external, "'W' keeps its data in a file outside the body"),
    ("onnx_group_zero", set_int("conv1", "group", 0), "node 'conv1' (Conv) has group 0; it must be at least 1"),
    ("onnx_group_negative", set_int("conv1", "group", -2), "has group -2"),
    ("onnx_stride_zero", set_ints("conv1", "strides", [1, 0]), "'conv1' (Conv) has strides [1, 0]"),
    ("onnx_kernel_negative", set_ints("conv1", "kernel_shape", [3, -3]), "has kernel_shape [3, -3]"),
    ("onnx_dilation_zero", set_ints("conv1", "dilations", [0, 1]), "has dilations [0, 1]"),
    ("onnx_pads_negative", set_ints("conv1", "pads", [1, 1, -1, 1]), "has pads [1, 1, -1, 1]"),
    ("onnx_constant_turned_relu", constant_turned_relu, "node 'two' (Relu) has 0 inputs; Relu takes at least 1"),
    ("onnx_undefined_input", undefined_input, "'relu1' (Relu) reads 'nothing', which nothing before it gives"),
    ("onnx_huge_reshape", huge_reshape, "'flatten' (Reshape) is given the shape [65536, 65536, 4], more than"),
    ("onnx_huge_constant_of_shape", huge_constant_of_shape, "'fill' (ConstantOfShape) is given the shape [100000, 100000]"),
    ("onnx_negative_input_dim", negative_input_dim, "the ONNX graph's input 'data' has a negative dimension in its shape [1, 3, -8, 8]"),
    ("onnx_lost_output", lost_output, "the ONNX graph's output 'nowhere' is given by no node"),
    ("onnx_constant_value_cut", constant_value_cut, "node 'two' (Constant)'s attribute 'value' of shape [] needs 1 values, it holds 0"),
]


# ---- TorchScript: a traced network, its archive changed one record or
# pickle byte at a time.

class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.fc = nn.Linear(4, 5)

    def forward(self, x):
        y = torch.relu(self.conv(x)).mean((2, 3))
        return torch.softmax(self.fc(y) * torch.tensor([2.0]), 1)


def torch_archive():
    torch.manual_seed(3)
    net = Net().eval()
    traced = torch.jit.trace(net, torch.zeros(1, 3, 8, 8))
    buffer = io.BytesIO()
    torch.jit.save(traced, buffer)
    return buffer.getvalue()


def records(archive):
    with zipfile.ZipFile(io.BytesIO(archive)) as z:
        return [(i, z.read(i.filename)) for i in z.infolist()]


def rebuild(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for info, data in entries:
            z.writestr(info, data)
    return out.getvalue()


def change_record(archive, suffix, change):
    entries = []
    for info, data in records(archive):
        if info.filename.endswith(suffix):
            info, data = change(info, data)
        entries.append((info, data))
    return rebuild(entries)


def replace_once(old, new):
    def change(info, data):
        assert data.count(old) >= 1, (old, info.filename)
        return info, data.replace(old, new, 1)
    return change


def storage_of_weight(archive):
    """The key of the conv weight's storage (4 x 3 x 3 x 3, 108 floats)."""
    for info, data in records(archive):
        if info.filename.endswith("/data.pkl"):
            texts = []
            for op, arg, _ in pickletools.genops(data):
                if op.name == "BINUNICODE" and arg not in ("storage", "cpu"):
                    texts.append(arg)
                if op.name == "BININT1" and arg == 108:
                    return texts[-1]
    raise AssertionError("no 108-element storage")


def torch_cases():
    archive = torch_archive()
    key = storage_of_weight(archive)
    cut = lambda info, data: (info, data[:100])
    rename = lambda info, data: (zipfile.ZipInfo(info.filename + "9"), data)

    def past_end(body):
        # The central directory's size field of the first entry, inflated.
        at = body.rindex(b"PK\x01\x02", 0, body.rindex(b"PK\x05\x06"))
        first = body.index(b"PK\x01\x02")
        b = bytearray(body)
        b[first + 20:first + 24] = (0x7ffffff0).to_bytes(4, "little")
        b[first + 24:first + 28] = (0x7ffffff0).to_bytes(4, "little")
        assert at >= first
        return bytes(b)

    def prepend_pop(info, data):
        return info, data[:2] + b"0" + data[2:]

    def rename_parameters(body):
        # A mutation of the code text that LibTorch 1.13's compiler
        # dereferences a null pointer on: what only a checked open survives.
        entries = []
        done = False
        for info, data in records(body):
            if not done and info.filename.endswith(".py") and b"__parameters__ = []" in data:
                data = data.replace(b"__parameters__ = []", b"__parame_ = []", 1)
                done = True
            entries.append((info, data))
        assert done
        return rebuild(entries)

    cases = [
        ("torch_valid", archive, ""),
        ("torch_storage_cut", change_record(archive, "/data/" + key, cut),
         "(storage data/" + key + ") declares 108 elements; its record holds 25"),
        ("torch_sizes_inflated",
         change_record(archive, "/data.pkl", replace_once(b"(K\x04K\x03K\x03K\x03t", b"(K\x05K\x03K\x03K\x03t")),
         "of sizes [5, 3, 3, 3], strides [27, 9, 3, 1] and offset 0 reaches past its storage of 108 elements"),
        ("torch_strides_inflated",
         change_record(archive, "/data.pkl", replace_once(b"(K\x1bK\tK\x03K\x01t", b"(K\x1bK\x1bK\x03K\x01t")),
         "strides [27, 27, 3, 1] and offset 0 reaches past its storage"),
        ("torch_numel_inflated",
         change_record(archive, "/data.pkl", replace_once(b"K\x6ct", b"M\x00\x10t")),
         "declares 4096 elements; its record holds 108"),
        ("torch_storage_missing", change_record(archive, "/data/" + key, rename),
         "(storage data/" + key + ") has no record in the archive"),
        ("torch_stack_underflow", change_record(archive, "/data.pkl", prepend_pop),
         "data.pkl is malformed: it takes more from its stack than it put there"),
        ("torch_memo_missing",
         change_record(archive, "/data.pkl", replace_once(b"h\x02", b"h\x7f")),
         "data.pkl is malformed: it recalls memo entry 127, which it never stored"),
        ("torch_pickle_cut", change_record(archive, "/data.pkl", cut),
         "data.pkl is malformed"),
        ("torch_record_past_end", past_end(archive), "runs past the archive's end"),
        # Structurally sound: the checks let it through.
        ("torch_code_crashes_the_compiler", rename_parameters(archive), ""),
    ]
    return cases


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    listed = []
    for name, change, expect in ONNX_CASES:
        body = onnx_model(change)
        with open(os.path.join(folder, name + ".onnx"), "wb") as f:
            f.write(body)
        listed.append({"file": name + ".onnx", "kind": "onnx", "expect": expect})
    body = onnx_model()
    with open(os.path.join(folder, "onnx_truncated.onnx"), "wb") as f:
        f.write(body[:len(body) // 2])
    listed.append({"file": "onnx_truncated.onnx", "kind": "onnx", "expect": "cut short"})
    for name, body, expect in torch_cases():
        with open(os.path.join(folder, name + ".pt"), "wb") as f:
            f.write(body)
        listed.append({"file": name + ".pt", "kind": "torch", "expect": expect})
    with open(os.path.join(folder, "cases.json"), "w") as f:
        json.dump(listed, f, indent=1)


if __name__ == "__main__":
    main()
