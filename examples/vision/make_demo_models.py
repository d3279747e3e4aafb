"""The demo's two real networks and the images they look at.

  /usr/bin/python3 make_demo_models.py OUT_FOLDER

stripes.onnx    a small convnet trained here, in a few seconds, to tell
                horizontal stripes, vertical stripes and checks apart
                (3 x 32 x 32 input, pixels scaled to 0..1)
colours.onnx    a segmentation network with set weights: red, blue and
                everything else, per pixel, at half resolution and upsampled
                again (3 x 32 x 64 input)
stripes.json, colours.json   their parameters for tervix-model pack
stripes.ppm     a new image for the classifier: vertical stripes, in a size
                the network was not trained on
colours.ppm     a red disc and a blue square on grey

The same files come out of every run.
"""
import json
import os
import sys

import numpy as np
import torch

LABELS = ["horizontal stripes", "vertical stripes", "checks"]


def pattern(kind, width, height, r):
    """One training or demo image, H x W x 3 in 0..1."""
    period = r.uniform(4, 10)
    phase = r.uniform(0, period)
    y, x = np.mgrid[0:height, 0:width]
    wave_x = np.sin(2 * np.pi * (x + phase) / period) > 0
    wave_y = np.sin(2 * np.pi * (y + phase) / period) > 0
    on = {0: wave_y, 1: wave_x, 2: wave_x ^ wave_y}[kind]
    fore, back = r.uniform(0, 1, 3), r.uniform(0, 1, 3)
    while np.abs(fore - back).sum() < 0.8:
        back = r.uniform(0, 1, 3)
    img = np.where(on[..., None], fore, back)
    return np.clip(img + r.normal(0, 0.05, img.shape), 0, 1)


class Stripes(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.net = torch.nn.Sequential(
            torch.nn.Conv2d(3, 12, 5, stride=2, padding=2), torch.nn.ReLU(),
            torch.nn.Conv2d(12, 24, 3, stride=2, padding=1), torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
            torch.nn.Linear(24, len(LABELS)))

    def forward(self, x):
        return self.net(x)


def train_stripes():
    torch.manual_seed(7)
    torch.set_num_threads(1)
    r = np.random.RandomState(7)
    net = Stripes()
    opt = torch.optim.Adam(net.parameters(), lr=0.01)
    for _ in range(500):
        kinds = r.randint(0, len(LABELS), 48)
        batch = np.stack([pattern(k, 32, 32, r) for k in kinds]).transpose(0, 3, 1, 2)
        loss = torch.nn.functional.cross_entropy(
            net(torch.tensor(batch, dtype=torch.float32)), torch.tensor(kinds))
        opt.zero_grad()
        loss.backward()
        opt.step()
    return net.eval()


class Colours(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.score = torch.nn.Conv2d(3, 3, 1)
        with torch.no_grad():
            # other, red, blue
            self.score.weight.copy_(torch.tensor(
                [[0, 0, 0], [8, -4, -4], [-4, -4, 8]],
                dtype=torch.float32).reshape(3, 3, 1, 1))
            self.score.bias.copy_(torch.tensor([0.5, -1.0, -1.0]))
        self.down = torch.nn.AvgPool2d(2)
        self.up = torch.nn.Upsample(scale_factor=2, mode="nearest")

    def forward(self, x):
        return self.up(self.down(self.score(x)))


def write_ppm(path, img):
    h, w = img.shape[:2]
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(np.round(img * 255).astype(np.uint8).tobytes())


def params(width, height, labels, output):
    return {"batch_size": 1, "channel": 3, "width": width, "height": height,
            "model_type": 0, "Label": labels, "mean_values": [0, 0, 0],
            "scale_values": [255, 255, 255], "input_count": 1,
            "input_name": ["data"], "output_count": 1, "output_name": [output]}


def main(folder):
    os.makedirs(folder, exist_ok=True)
    export = dict(opset_version=13, input_names=["data"])
    stripes = train_stripes()
    torch.onnx.export(stripes, torch.zeros(1, 3, 32, 32),
                      os.path.join(folder, "stripes.onnx"),
                      output_names=["scores"], **export)
    torch.onnx.export(Colours().eval(), torch.zeros(1, 3, 32, 64),
                      os.path.join(folder, "colours.onnx"),
                      output_names=["maps"], **export)
    for name, p in (("stripes", params(32, 32, LABELS, "scores")),
                    ("colours", params(64, 32, ["other", "red", "blue"], "maps"))):
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump(p, f, indent=1)

    r = np.random.RandomState(2024)
    write_ppm(os.path.join(folder, "stripes.ppm"), pattern(1, 57, 43, r))
    y, x = np.mgrid[0:48, 0:96]
    img = np.full((48, 96, 3), 0.45)
    img[(x - 26) ** 2 + (y - 24) ** 2 < 15 ** 2] = [0.9, 0.1, 0.15]
    img[10:38, 56:84] = [0.1, 0.2, 0.85]
    write_ppm(os.path.join(folder, "colours.ppm"), img)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
