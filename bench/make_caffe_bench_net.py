"""A Caffe network of resnet18's layout (convolutions, poolings, residual
sums, 1000 classes at 224 x 224; batch norm folded away), random weights,
packed as a CAFFE model file: for timing the CPU engine's Caffe road.

  make_caffe_bench_net.py OUT_DIR TOOL...

writes OUT_DIR/caffe_resnet18.model (and its prototxt and caffemodel).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "models"))
import make_caffe_net as wire  # noqa: E402
import testnets as tn  # noqa: E402


class Net:
    def __init__(self):
        self.text = ['name: "resnet18"', 'input: "data"',
                     "input_shape { dim: 1 dim: 3 dim: 224 dim: 224 }"]
        self.weights = [wire.text(1, "resnet18")]
        self.r = np.random.RandomState(7)

    def conv(self, name, bottom, cin, cout, k, stride, pad, relu=True):
        self.text.append(
            'layer { name: "%s" type: "Convolution" bottom: "%s" top: "%s" '
            "convolution_param { num_output: %d kernel_size: %d stride: %d pad: %d } }"
            % (name, bottom, name, cout, k, stride, pad))
        w = self.r.normal(0, np.sqrt(2.0 / (cin * k * k)), size=(cout, cin, k, k))
        b = self.r.uniform(-0.05, 0.05, size=(cout,))
        self.weights.append(wire.layer(name, "Convolution", [w, b]))
        if relu:
            self.text.append('layer { name: "%s_relu" type: "ReLU" bottom: "%s" top: "%s" }'
                             % (name, name, name))
        return name

    def block(self, name, bottom, cin, cout, stride):
        a = self.conv(name + "_a", bottom, cin, cout, 3, stride, 1)
        b = self.conv(name + "_b", a, cout, cout, 3, 1, 1, relu=False)
        short = bottom
        if stride != 1 or cin != cout:
            short = self.conv(name + "_down", bottom, cin, cout, 1, stride, 0, relu=False)
        self.text.append(
            'layer { name: "%s" type: "Eltwise" bottom: "%s" bottom: "%s" top: "%s" }'
            % (name, b, short, name))
        self.text.append('layer { name: "%s_relu" type: "ReLU" bottom: "%s" top: "%s" }'
                         % (name, name, name))
        return name


def main(folder, tool):
    os.makedirs(folder, exist_ok=True)
    net = Net()
    x = net.conv("conv1", "data", 3, 64, 7, 2, 3)
    net.text.append('layer { name: "pool1" type: "Pooling" bottom: "%s" top: "pool1" '
                    "pooling_param { pool: MAX kernel_size: 3 stride: 2 pad: 1 } }" % x)
    x, cin = "pool1", 64
    for stage, cout in enumerate([64, 128, 256, 512]):
        for i in range(2):
            stride = 2 if stage > 0 and i == 0 else 1
            x = net.block("s%d_%d" % (stage, i), x, cin, cout, stride)
            cin = cout
    net.text.append('layer { name: "pool5" type: "Pooling" bottom: "%s" top: "pool5" '
                    "pooling_param { pool: AVE global_pooling: true } }" % x)
    net.text.append('layer { name: "fc" type: "InnerProduct" bottom: "pool5" top: "fc" '
                    "inner_product_param { num_output: 1000 } }")
    fc_w = net.r.normal(0, 0.05, size=(1000, 512))
    net.weights.append(wire.layer("fc", "InnerProduct", [fc_w, np.zeros(1000)]))
    net.text.append('layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }')
    prototxt = os.path.join(folder, "caffe_resnet18.prototxt")
    with open(prototxt, "w") as f:
        f.write("\n".join(net.text) + "\n")
    caffemodel = os.path.join(folder, "caffe_resnet18.caffemodel")
    with open(caffemodel, "wb") as f:
        f.write(b"".join(net.weights))
    tn.pack(folder, "caffe_resnet18", "CAFFE", caffemodel,
            tn.params_text(3, 224, 224, [0, 0, 0], [255, 255, 255], ["data"], ["prob"]),
            tool, prototxt=prototxt)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
