"""A traced convnet of realistic shape for the benchmarks: 224 x 224 RGB,
four strided 3 x 3 convolutions (16 to 64 channels), pooling and ten
classes, about 41 million multiply-adds per image."""
import torch
from torch import nn

import torchnets

WIDTH = HEIGHT = 224
LABELS = ["class %d" % i for i in range(10)]


def main():
    tool, out_dir = torchnets.args()
    layers = []
    channels = 3
    for width in (16, 32, 64, 64):
        layers += [nn.Conv2d(channels, width, 3, stride=2, padding=1), nn.ReLU()]
        channels = width
    net = nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                        nn.Linear(channels, len(LABELS))).eval()
    with torch.no_grad():
        traced = torch.jit.trace(net, torch.zeros(1, 3, HEIGHT, WIDTH))
    torchnets.pack(tool, out_dir, "torch_convnet", torchnets.body_bytes(traced),
                   torchnets.train_params(WIDTH, HEIGHT, 0, LABELS))


if __name__ == "__main__":
    main()
