"""The CPU engine benchmark's networks, with random but fixed weights.

  /usr/bin/python3 make_engine_models.py OUT_FOLDER

convnet224  a small classifier of realistic shape: five 3x3 convolutions
            with batch norm and ReLU, strides 2, 32 to 512 channels (about
            240 M multiply-adds, as many as the small mobile networks),
            global average pooling and a 1000-way linear layer;
            3 x 224 x 224 in
tiny64     three convolutions at 3 x 64 x 64, 10 classes: the smallest
            kind of network the engine runs
Each NAME.onnx comes with NAME.json, its parameters for tervix-model pack.
"""
import json
import os
import sys

import torch


def block(cin, cout):
    return [torch.nn.Conv2d(cin, cout, 3, stride=2, padding=1, bias=False),
            torch.nn.BatchNorm2d(cout), torch.nn.ReLU()]


def convnet(widths, classes):
    layers = []
    for cin, cout in zip([3] + widths[:-1], widths):
        layers += block(cin, cout)
    layers += [torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
               torch.nn.Linear(widths[-1], classes)]
    net = torch.nn.Sequential(*layers).eval()
    # Trained-looking normalisation statistics: every folded bias differs
    # (equal ones would be exported through an Identity node).
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.weight.uniform_(0.5, 1.5)
                m.bias.uniform_(-0.2, 0.2)
                m.running_mean.uniform_(-0.1, 0.1)
                m.running_var.uniform_(0.5, 2.0)
    return net


def main(folder):
    os.makedirs(folder, exist_ok=True)
    torch.manual_seed(11)
    for name, widths, classes, size in (
            ("convnet224", [32, 64, 128, 256, 512], 1000, 224),
            ("tiny64", [8, 16, 32], 10, 64)):
        net = convnet(widths, classes)
        torch.onnx.export(net, torch.zeros(1, 3, size, size),
                          os.path.join(folder, name + ".onnx"), opset_version=13,
                          input_names=["data"], output_names=["logits"])
        params = {"batch_size": 1, "channel": 3, "width": size, "height": size,
                  "mean_values": [123.7, 116.3, 103.5],
                  "scale_values": [58.4, 57.1, 57.4],
                  "input_count": 1, "input_name": ["data"],
                  "output_count": 1, "output_name": ["logits"]}
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump(params, f)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
