"""The decoding benchmark's networks, with random but fixed weights.

  /usr/bin/python3 make_decode_models.py OUT_FOLDER

yolo640   a detector of the usual export shape: 3 x 640 x 640 in, a
          stride-8/16/32 backbone of 3 x 3 convolutions, one head per
          level, 1 x 84 x 8400 out (cx, cy, w, h on the cells' grid, 80
          class scores standardised and through a sigmoid, biased low as
          trained heads are: a few dozen cells score over 0.25, nearly all
          over 0.001)
seg512    a segmenter of lraspp's output: 3 x 512 x 512 in, 21 class maps
          at 64 x 64 upsampled bilinearly to 1 x 21 x 512 x 512
Each NAME.onnx comes with NAME.json, its parameters for tervix-model pack.
"""
import json
import os
import sys

import torch


def conv(cin, cout, stride=2):
    return torch.nn.Sequential(torch.nn.Conv2d(cin, cout, 3, stride, 1),
                               torch.nn.ReLU())


class Yolo(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.p3 = torch.nn.Sequential(conv(3, 16), conv(16, 32), conv(32, 64),
                                      conv(64, 64, 1))
        self.p4 = torch.nn.Sequential(conv(64, 128), conv(128, 128, 1))
        self.p5 = torch.nn.Sequential(conv(128, 256), conv(256, 256, 1))
        self.heads = torch.nn.ModuleList(
            [torch.nn.Conv2d(c, 84, 1) for c in (64, 128, 256)])

        for stride in (8, 16, 32):
            cells = 640 // stride
            gy, gx = torch.meshgrid(torch.arange(cells), torch.arange(cells),
                                    indexing="ij")
            self.register_buffer("grid%d" % stride,
                                 torch.stack([gx, gy]).float().view(1, 2, cells, cells))
        # Class scores that vary from cell to cell more than from class to
        # class, as a trained head's do.
        with torch.no_grad():
            for head in self.heads:
                head.bias[4:].zero_()
        # Each class's logits' spread on a random image, taken once: the
        # export then carries constants only.
        self.register_buffer("centre", torch.zeros(1, 80, 1))
        self.register_buffer("spread", torch.ones(1, 80, 1))
        with torch.no_grad():
            logits = self.forward(torch.rand(1, 3, 640, 640), raw=True)
            self.centre.copy_(logits.mean(2, keepdim=True))
            self.spread.copy_(logits.std(2, keepdim=True))

    def forward(self, x, raw=False):
        p3 = self.p3(x)
        p4 = self.p4(p3)
        p5 = self.p5(p4)
        outs = []
        for head, level, stride in zip(self.heads, (p3, p4, p5), (8, 16, 32)):
            y = head(level)
            grid = getattr(self, "grid%d" % stride)
            centre = (grid + torch.sigmoid(y[:, :2])) * stride
            wh = torch.sigmoid(y[:, 2:4]) * (stride * 6)
            box = torch.cat([centre, wh], 1).flatten(2)
            logits = y[:, 4:].flatten(2)
            if raw:
                outs.append(logits)
                continue
            # Standardised, then biased low as trained heads are: a few
            # dozen cells over 0.25, nearly every cell over 0.001.
            scores = torch.sigmoid((logits - self.centre) / self.spread - 4.8)
            outs.append(torch.cat([box, scores], 1))
        return torch.cat(outs, 2)


class Seg(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.body = torch.nn.Sequential(conv(3, 16), conv(16, 32), conv(32, 64),
                                        conv(64, 64, 1), torch.nn.Conv2d(64, 21, 1))

    def forward(self, x):
        return torch.nn.functional.interpolate(self.body(x), scale_factor=8,
                                               mode="bilinear", align_corners=False)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    torch.manual_seed(12)
    for name, net, size, members in (
            ("yolo640", Yolo(), 640, {"detection_layout": "yolo-transposed"}),
            ("seg512", Seg(), 512, {})):
        net.eval()
        torch.onnx.export(net, torch.zeros(1, 3, size, size),
                          os.path.join(folder, name + ".onnx"), opset_version=13,
                          input_names=["data"], output_names=["out"])
        params = {"batch_size": 1, "channel": 3, "width": size, "height": size,
                  "mean_values": [0, 0, 0], "scale_values": [255, 255, 255],
                  "input_count": 1, "input_name": ["data"],
                  "output_count": 1, "output_name": ["out"], **members}
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump(params, f)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
