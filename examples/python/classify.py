"""From a network in a training script to a model file and a classification.

Exports a small PyTorch network to ONNX, packs it with its labels into an
ONXRT model file, reads the file's parameters back, and classifies two
images with it on the CPU engine.

    python3 classify.py [FOLDER]

The model file is written into FOLDER (default: a temporary folder). The
library is the one tervix finds: set TERVIX_LIBRARY to the libtervix.so
that has the CPU engine beside it, or install the package with it.
"""

import io
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch

import tervix

LABELS = ["red", "green", "blue", "grey"]


class Colours(torch.nn.Module):
    """Tells red, green, blue and grey images apart by their mean colour."""

    def __init__(self):
        super().__init__()
        self.pool = torch.nn.AdaptiveAvgPool2d(1)
        self.head = torch.nn.Linear(3, len(LABELS))
        with torch.no_grad():
            self.head.weight.copy_(torch.tensor(
                [[8.0, -4.0, -4.0], [-4.0, 8.0, -4.0], [-4.0, -4.0, 8.0], [0.0, 0.0, 0.0]]))
            self.head.bias.copy_(torch.tensor([0.0, 0.0, 0.0, 1.5]))

    def forward(self, x):
        return torch.softmax(self.head(self.pool(x).flatten(1)), dim=1)


def export_onnx(net, width, height):
    body = io.BytesIO()
    torch.onnx.export(net.eval(), torch.zeros(1, 3, height, width), body,
                      input_names=["image"], output_names=["probabilities"],
                      opset_version=13)
    return body.getvalue()


def main(folder):
    model_path = Path(folder) / "colours.onx"
    width, height = 32, 32
    tervix.pack(model_path, "ONXRT", {
        "width": width, "height": height, "channel": 3, "batch_size": 1,
        # Both counts given: the names, means and scales are kept as written.
        "input_count": 1, "input_name": ["image"],
        "output_count": 1, "output_name": ["probabilities"],
        "mean_values": [0, 0, 0], "scale_values": [255, 255, 255],
    }, export_onnx(Colours(), width, height), labels=LABELS, force=True)

    params = tervix.read_params(model_path)
    print(f"{model_path.name}: {params.width} x {params.height}, "
          f"{params.label_num} labels, input {params.input_name[0]!r}")

    with tervix.Model(model_path) as model:
        print("labels:", ", ".join(model.labels))
        red = np.zeros((48, 64, 3), np.uint8)
        red[..., 0] = 220
        grey = np.full((48, 64, 3), 128, np.uint8)
        for name, image in (("a red image", red), ("a grey image", grey)):
            best = model.classify(image)
            print(f"{name}: {best.label} ({best.score:.3f})")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as folder:
            main(folder)
