"""A scripted segmentation net of three classes at 20 x 16, with an
upsampling step, whose forward returns a dict: "out" (the class maps,
1 x 3 x 16 x 20) first, then "aux". The reference holds each pixel's class,
its softmax probability and the pixel count of each class."""
from typing import Dict

import torch
import torch.nn.functional as F
from torch import nn

import torchnets

WIDTH, HEIGHT = 20, 16
LABELS = ["background", "road", "sky"]


class Segmenter(nn.Module):
    def __init__(self):
        super().__init__()
        self.down = nn.Conv2d(3, 8, 3, stride=2, padding=1)
        self.classes = nn.Conv2d(8, len(LABELS), 1)
        self.skip = nn.Conv2d(3, len(LABELS), 1)

    def forward(self, x: torch.Tensor) -> Dict[str, torch.Tensor]:
        y = self.classes(torch.relu(self.down(x)))
        y = F.interpolate(y, scale_factor=2.0, mode="bilinear", align_corners=False)
        out = (y + self.skip(x)) * 3.0
        return {"out": out, "aux": out.mean(dim=1, keepdim=True)}


def main():
    tool, out_dir = torchnets.args()
    scripted = torch.jit.script(Segmenter().eval())
    images = torchnets.images(2, WIDTH, HEIGHT, seed=23)
    cases = []
    with torch.no_grad():
        for image in images:
            maps = scripted(torchnets.as_input(image))["out"][0]
            probability, mask = torch.softmax(maps, 0).max(0)
            record = torchnets.image_record(image)
            record["mask"] = [int(v) for v in mask.reshape(-1).tolist()]
            record["probability"] = torchnets.floats(probability)
            record["pixel_counts"] = [int((mask == k).sum()) for k in range(len(LABELS))]
            cases.append(record)
    torchnets.pack(tool, out_dir, "torch_segmenter", torchnets.body_bytes(scripted),
                   torchnets.train_params(WIDTH, HEIGHT, 2, LABELS))
    torchnets.write_reference(out_dir, "torch_segmenter",
                              {"labels": LABELS, "cases": cases})


if __name__ == "__main__":
    main()
