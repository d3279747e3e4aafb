#!/usr/bin/python3
"""Writes a small ONNX network and what it must answer, computed here with
NumPy: a 3x3 convolution with padding, ReLU, 2x2 max pooling, a fully
connected layer and softmax. The weights are seeded, so the files are the
same on every run.

Usage: make_net.py OUT_DIR   (writes net.onnx, input.bin, expected.bin)
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

N, C, H, W = 1, 3, 8, 8
FILTERS, CLASSES = 4, 5


def reference(x, conv_w, conv_b, fc_w, fc_b):
    padded = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    conv = np.zeros((N, FILTERS, H, W), np.float64)
    for f in range(FILTERS):
        for i in range(H):
            for j in range(W):
                conv[0, f, i, j] = np.sum(padded[0, :, i:i + 3, j:j + 3] * conv_w[f]) + conv_b[f]
    relu = np.maximum(conv, 0)
    pooled = relu.reshape(N, FILTERS, H // 2, 2, W // 2, 2).max(axis=(3, 5))
    logits = pooled.reshape(N, -1) @ fc_w.T + fc_b
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(13)
    x = rng.standard_normal((N, C, H, W)).astype(np.float32)
    conv_w = (rng.standard_normal((FILTERS, C, 3, 3)) * 0.5).astype(np.float32)
    conv_b = (rng.standard_normal(FILTERS) * 0.1).astype(np.float32)
    fc_w = (rng.standard_normal((CLASSES, FILTERS * (H // 2) * (W // 2))) * 0.1).astype(np.float32)
    fc_b = (rng.standard_normal(CLASSES) * 0.1).astype(np.float32)

    nodes = [
        helper.make_node("Conv", ["input", "conv_w", "conv_b"], ["conv"],
                         kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv"], ["relu"]),
        helper.make_node("MaxPool", ["relu"], ["pool"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Flatten", ["pool"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["logits"], transB=1),
        helper.make_node("Softmax", ["logits"], ["prob"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "opencv_build_check",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [N, C, H, W])],
        [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [N, CLASSES])],
        [numpy_helper.from_array(a, name) for a, name in
         ((conv_w, "conv_w"), (conv_b, "conv_b"), (fc_w, "fc_w"), (fc_b, "fc_b"))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "net.onnx"))

    x.tofile(os.path.join(out, "input.bin"))
    expected = reference(x.astype(np.float64), conv_w, conv_b, fc_w, fc_b)
    expected.astype(np.float32).tofile(os.path.join(out, "expected.bin"))


if __name__ == "__main__":
    main()
