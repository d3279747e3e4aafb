"""A traced convnet classifier of four classes at 32 x 24 whose forward
returns logits; the reference holds torch's probabilities (softmax)."""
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
    torchnets.write_reference(out_dir, "torch_classifier",
                              {"labels": LABELS, "cases": cases})


if __name__ == "__main__":
    main()
