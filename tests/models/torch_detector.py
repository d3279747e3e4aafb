"""A scripted detection net at 40 x 30 whose forward returns a tuple: a
feature map first, then N x 6 rows x1, y1, x2, y2, score, class in the
input's pixels, a fixed function of the input. Box corners are whole
numbers, so the expected boxes do not depend on rounding. The reference
holds the boxes that a score threshold and per-class non-maximum
suppression keep, best first, computed here from torch's rows."""
from typing import Tuple

import torch
from torch import nn

import torchnets

WIDTH, HEIGHT = 40, 30
LABELS = ["person", "car"]
SCORE_THRESHOLD, NMS_THRESHOLD = 0.25, 0.45


class Detector(nn.Module):
    def __init__(self):
        super().__init__()
        # Per row: where it starts, its size, its class, and how much of the
        # image's mean brightness its score takes. Row 4 overlaps row 0 in
        # the same class (suppressed), row 5 overlaps row 3 in another class
        # (kept), row 6 scores below the threshold.
        self.register_buffer("origin", torch.tensor(
            [[2., 2.], [21., 2.], [2., 16.], [21., 16.], [4., 3.], [24., 18.], [10., 8.]]))
        self.register_buffer("size", torch.tensor(
            [[15., 11.], [15., 11.], [15., 11.], [15., 11.], [14., 11.], [12., 9.], [10., 8.]]))
        self.register_buffer("cls", torch.tensor([0., 1., 1., 0., 0., 1., 1.]))
        self.register_buffer("gain", torch.tensor([0.9, 0.8, 0.7, 0.95, 0.6, 0.5, 0.2]))

    def forward(self, x: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        cells = torch.nn.functional.adaptive_avg_pool2d(x, (2, 2))[0]  # 3 x 2 x 2
        level = cells.mean(dim=0).reshape(4)
        shift = torch.floor(torch.cat([level, level[:3]]) * 4.0)
        x1 = self.origin[:, 0] + shift
        y1 = self.origin[:, 1] + torch.floor(shift / 2.0)
        x2 = x1 + self.size[:, 0]
        y2 = y1 + self.size[:, 1]
        score = torch.clamp(self.gain * (0.3 + x.mean()), 0.0, 1.0)
        rows = torch.stack([x1, y1, x2, y2, score, self.cls], dim=1)
        return cells, rows


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union


def keep(rows, score_threshold, nms_threshold):
    candidates = sorted((r for r in rows if r[4] >= score_threshold),
                        key=lambda r: -r[4])
    kept = []
    for r in candidates:
        if all(k[5] != r[5] or iou(k, r) <= nms_threshold for k in kept):
            kept.append(r)
    return kept


def main():
    tool, out_dir = torchnets.args()
    scripted = torch.jit.script(Detector().eval())
    images = torchnets.images(2, WIDTH, HEIGHT, seed=37)
    cases = []
    with torch.no_grad():
        for image in images:
            rows = scripted(torchnets.as_input(image))[1].tolist()
            # No score or overlap may sit near a threshold, where float
            # noise could decide.
            for r in rows:
                assert abs(r[4] - SCORE_THRESHOLD) > 1e-3, r
            for a in rows:
                for b in rows:
                    assert a is b or abs(iou(a, b) - NMS_THRESHOLD) > 1e-3
            record = torchnets.image_record(image)
            record["rows"] = [float(v) for r in rows for v in r]
            record["boxes"] = [
                {"class_index": int(r[5]), "score": r[4], "left": int(r[0]),
                 "top": int(r[1]), "right": int(r[2]), "bottom": int(r[3])}
                for r in keep(rows, SCORE_THRESHOLD, NMS_THRESHOLD)]
            cases.append(record)
    torchnets.pack(tool, out_dir, "torch_detector", torchnets.body_bytes(scripted),
                   torchnets.train_params(WIDTH, HEIGHT, 1, LABELS))
    torchnets.write_reference(out_dir, "torch_detector",
                              {"labels": LABELS, "score_threshold": SCORE_THRESHOLD,
                               "nms_threshold": NMS_THRESHOLD, "cases": cases})


if __name__ == "__main__":
    main()
