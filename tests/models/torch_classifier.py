"""A traced convnet classifier of four classes at 32 x 24 whose forward
returns logits; the reference holds torch's probabilities (softmax). The
same network exported to ONNX is torch_classifier_onnx.onx, an ONXRT file
for the CPU engine whose parameters say what the TORCH default is, so both
files give the same answers."""
import io
import json
import os
import subprocess

import torch
from torch import nn

import torchnets

WIDTH, HEIGHT = 32, 24
LABELS = ["cat", "dog", "bird", "fish"]


class Classifier(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(),
            nn.Conv2d(8, 16, 3, stride=2, padding=1), nn.ReLU(),
            nn.AdaptiveAvgPool2d(1), nn.Flatten())
        self.head = nn.Linear(16, len(LABELS))

    def forward(self, x):
        return self.head(self.features(x)) * 4.0


def pack_onnx_twin(tool, out_dir, net, image):
    buffer = io.BytesIO()
    torch.onnx.export(net, torchnets.as_input(image), buffer, opset_version=13,
                      input_names=["image"], output_names=["logits"])
    body = os.path.join(out_dir, "torch_classifier_onnx.body")
    with open(body, "wb") as f:
        f.write(buffer.getvalue())
    params = os.path.join(out_dir, "torch_classifier_onnx.params.json")
    with open(params, "w") as f:
        json.dump({"channel": 3, "width": WIDTH, "height": HEIGHT, "batch_size": 1,
                   "model_type": 0, "Label": LABELS,
                   "input_count": 1, "input_name": ["image"],
                   "output_count": 1, "output_name": ["logits"],
                   "mean_values": [torchnets.MEAN] * 3,
                   "scale_values": [torchnets.SCALE] * 3}, f)
    subprocess.run([tool, "pack", "--type", "ONXRT", "--params", params, "--force",
                    body, os.path.join(out_dir, "torch_classifier_onnx.onx")],
                   check=True, stdout=subprocess.DEVNULL)


def main():
    tool, out_dir = torchnets.args()
    net = Classifier().eval()
    images = torchnets.images(3, WIDTH, HEIGHT, seed=11)
    with torch.no_grad():
        traced = torch.jit.trace(net, torchnets.as_input(images[0]))
        cases = []
        for image in images:
            scores = torch.softmax(traced(torchnets.as_input(image))[0], 0)
            record = torchnets.image_record(image)
            record["scores"] = torchnets.floats(scores)
            cases.append(record)
    torchnets.pack(tool, out_dir, "torch_classifier", torchnets.body_bytes(traced),
                   torchnets.train_params(WIDTH, HEIGHT, 0, LABELS))
    pack_onnx_twin(tool, out_dir, net, images[0])
    torchnets.write_reference(out_dir, "torch_classifier",
                              {"labels": LABELS, "cases": cases})


if __name__ == "__main__":
    main()
