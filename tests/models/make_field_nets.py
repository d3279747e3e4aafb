"""Detectors and segmenters as they are exported in the field, each as an
ONNX body and a traced TorchScript body, packed with the members that the
engines read beside the record ("detection_layout", "nms", "resize",
"pad_value"), and their expected answers from torch's outputs through a
numpy reading of the documented rules.

  yolo_kK             1 x N x (5 + K): cx, cy, w, h, objectness, K scores
  yolot_kK            1 x (4 + K) x N: cx, cy, w, h, K scores
                      (K = 1, 3, 80); boxes overlap within and across
                      classes, scores lie under and over the thresholds
  foreground_logits   1 x 1 x h x w logits
  foreground_prob     1 x 1 x h x w probabilities (a sigmoid inside)

Each net has variants (stretched, letterboxed, agnostic suppression);
NAME.refs.json lists them, each with its model files (ONXRT and TORCH, one
reference for both: both normalise as x / 255) and the answers for images
of the input's own aspect, portrait and landscape.
"""
import json
import os
import subprocess
import sys

import numpy as np
import torch

import testnets as tn

OPSET = 13
NET_W, NET_H = 64, 48
ANCHORS = 24
MEAN, SCALE = [0.0, 0.0, 0.0], [255.0, 255.0, 255.0]
# (seed, width, height): the input's own aspect, portrait, landscape.
IMAGES = [(41, 64, 48), (42, 40, 80), (43, 100, 30)]
THRESHOLDS = [(0.25, 0.45), (0.001, 0.45), (0.5, 0.3), (0.1, 0.7)]


def place(width, height, resize):
    """(x, y, w, h) of the image in the input, as the engines place it."""
    if resize != "letterbox":
        return 0, 0, NET_W, NET_H
    if width * NET_H >= height * NET_W:
        pw, ph = NET_W, min(max((2 * height * NET_W + width) // (2 * width), 1), NET_H)
    else:
        pw, ph = min(max((2 * width * NET_H + height) // (2 * height), 1), NET_W), NET_H
    return (NET_W - pw) // 2, (NET_H - ph) // 2, pw, ph


def net_input(pixels, resize, pad):
    """The NCHW tensor for an RGB image: resized into its place, padded."""
    h, w = pixels.shape[:2]
    x0, y0, pw, ph = place(w, h, resize)
    canvas = np.full((NET_H, NET_W, 3), float(pad))
    canvas[y0:y0 + ph, x0:x0 + pw] = tn.bilinear(pixels.astype(np.float64), pw, ph)
    x = (canvas - np.asarray(MEAN)) / np.asarray(SCALE)
    return x.transpose(2, 0, 1)[None].astype(np.float32)


class Head(torch.nn.Module):
    """A fixed table moved slightly by the input's mean colour."""

    def __init__(self, table, reach, transposed):
        super().__init__()
        self.shape = table.shape
        self.transposed = transposed
        self.rows = torch.nn.Linear(3, table.size)
        r = tn.rng(7)
        with torch.no_grad():
            weights = r.uniform(-1, 1, size=(table.size, 3)) * reach.reshape(-1, 1)
            self.rows.weight.copy_(torch.from_numpy(weights.astype(np.float32)))
            self.rows.bias.copy_(torch.from_numpy(table.reshape(-1).astype(np.float32)))

    def forward(self, x):
        colour = x.mean(dim=(2, 3))
        out = self.rows(colour).reshape(1, self.shape[0], self.shape[1])
        return out.transpose(1, 2) if self.transposed else out


def make_table(k, seed):
    """N rows cx, cy, w, h, objectness, K scores in the input's pixels:
    anchors in four clusters, so boxes overlap, with classes mixed."""
    r = tn.rng(seed)
    centres = np.array([[16, 14], [44, 16], [24, 34], [50, 36]], np.float64)
    table = np.zeros((ANCHORS, 5 + k))
    classes = min(k, 4)
    for i in range(ANCHORS):
        cx, cy = centres[i % 4] + r.uniform(-5, 5, 2)
        table[i, :4] = [cx, cy, r.uniform(10, 22), r.uniform(8, 18)]
        table[i, 4] = r.uniform(0.05, 1.0)
        scores = r.uniform(0.0, 0.2, k)
        best = r.randint(classes) if k <= 4 else r.randint(k)
        scores[best] = r.uniform(0.2, 1.0)
        table[i, 5:] = scores
    return table


def candidates(out, layout):
    """(x1, y1, x2, y2, score, class) in float32, as the engines form them."""
    out = out.astype(np.float32)
    if layout == "yolo":
        rows = out[0]
        cls = np.argmax(rows[:, 5:], axis=1)
        score = rows[:, 4] * rows[np.arange(len(rows)), 5 + cls]
        centre = rows[:, :4]
    else:
        planes = out[0]
        cls = np.argmax(planes[4:], axis=0)
        score = planes[4 + cls, np.arange(planes.shape[1])]
        centre = planes[:4].T
    half = np.float32(0.5)
    cx, cy, w, h = (centre[:, i] for i in range(4))
    return [(float(cx[i] - w[i] * half), float(cy[i] - h[i] * half),
             float(cx[i] + w[i] * half), float(cy[i] + h[i] * half),
             float(np.float32(score[i])), int(cls[i])) for i in range(len(cls))]


def iou(a, b):
    iw = min(a[2], b[2]) - max(a[0], b[0])
    ih = min(a[3], b[3]) - max(a[1], b[1])
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def decode(cands, score_t, nms_t, agnostic, image_w, image_h, placement):
    """The documented decoding; None when a value lies too near a boundary
    for the engines' float noise not to decide."""
    passing = [c for c in cands if c[4] >= score_t]
    for c in cands:
        if abs(c[4] - score_t) < 2e-3:
            return None
    order = sorted(range(len(passing)), key=lambda i: -passing[i][4])
    scores = sorted(c[4] for c in passing)
    if any(b - a < 1e-4 for a, b in zip(scores, scores[1:])):
        return None
    kept = []
    for i in order:
        c = passing[i]
        for j in kept:
            if agnostic or j[5] == c[5]:
                o = iou(j, c)
                if o > 0 and abs(o - nms_t) < 2e-3:
                    return None
        if all((not agnostic and j[5] != c[5]) or iou(j, c) <= nms_t for j in kept):
            kept.append(c)
    x0, y0, pw, ph = placement
    boxes = []
    for c in kept:
        mapped = [(c[0] - x0) * image_w / pw, (c[1] - y0) * image_h / ph,
                  (c[2] - x0) * image_w / pw, (c[3] - y0) * image_h / ph]
        if any(abs(v - np.floor(v) - 0.5) < 2e-3 for v in mapped):
            return None
        limits = [image_w, image_h, image_w, image_h]
        boxes.append({"class_index": c[5], "score": c[4],
                      **{name: int(min(max(np.floor(v + 0.5), 0), lim))
                         for name, v, lim in zip(("left", "top", "right", "bottom"),
                                                 mapped, limits)}})
    return boxes


def export_both(module, folder, name, outputs):
    """NAME.onnx and NAME.pt (traced)."""
    module.eval()
    example = torch.zeros(1, 3, NET_H, NET_W)
    onnx_path = os.path.join(folder, name + ".onnx")
    torch.onnx.export(module, example, onnx_path, opset_version=OPSET,
                      input_names=["data"], output_names=outputs)
    with torch.no_grad():
        traced = torch.jit.trace(module, example)
    pt_path = os.path.join(folder, name + ".pt")
    traced.save(pt_path)
    return onnx_path, pt_path


def pack_both(folder, file_name, bodies, outputs, labels, members, tool):
    """FILE.onnx.model (ONXRT) and FILE.torch.model (TORCH)."""
    onnx_params = tn.params_text(3, NET_W, NET_H, MEAN, SCALE, ["data"], outputs,
                                 labels)
    torch_params = {"batch_size": 1, "channel": 3, "width": NET_W, "height": NET_H,
                    "infer_width": NET_W, "infer_height": NET_H, "model_type": 1,
                    "Label": labels}
    files = []
    for kind, body, params, suffix in (("ONXRT", bodies[0], onnx_params, "onnx"),
                                       ("TORCH", bodies[1], torch_params, "torch")):
        params = dict(params, **members)
        params_file = os.path.join(folder, "%s.%s.json" % (file_name, suffix))
        with open(params_file, "w") as f:
            json.dump(params, f)
        model = "%s.%s.model" % (file_name, suffix)
        subprocess.run(list(tool) + ["pack", "--type", kind, "--params", params_file,
                                     "--force", body, os.path.join(folder, model)],
                       check=True, stdout=subprocess.DEVNULL)
        files.append({"file": model, "format": suffix})
    return files


def test_images(folder, prefix):
    out = []
    for seed, w, h in IMAGES:
        pixels, raw, stride = tn.make_image(seed, w, h, 3)
        file = "%s_%dx%d.raw" % (prefix, w, h)
        tn.write_image(folder, file, raw)
        out.append((tn.image_record(file, pixels, stride, False), pixels))
    return out


DETECTOR_VARIANTS = [
    # name suffix, members, pad
    ("", {}, 114),
    ("letterbox", {"resize": "letterbox", "pad_value": 114}, 114),
    ("agnostic", {"nms": "agnostic", "resize": "letterbox", "pad_value": 0}, 0),
]


def make_detector(folder, tool, layout, k):
    name = "%s_k%d" % ("yolo" if layout == "yolo" else "yolot", k)
    images = test_images(folder, "field_det")
    for seed in range(1000 + k, 1200 + k):
        table = make_table(k, seed)
        reach = np.zeros_like(table)
        reach[:, :4] = 0.3
        reach[:, 4:] = 0.004
        if layout == "yolo-transposed":
            table = np.delete(table, 4, axis=1)
            reach = np.delete(reach, 4, axis=1)
        net = Head(table, reach, layout == "yolo-transposed")
        variants = []
        for suffix, members, pad in DETECTOR_VARIANTS:
            resize = members.get("resize", "stretch")
            cases = []
            for record, pixels in images:
                x = net_input(pixels, resize, pad)
                with torch.no_grad():
                    out = net(torch.from_numpy(x)).double().numpy()
                cands = candidates(out, layout)
                placement = place(record["width"], record["height"], resize)
                answers = []
                for s, n in THRESHOLDS:
                    boxes = decode(cands, s, n, members.get("nms") == "agnostic",
                                   record["width"], record["height"], placement)
                    if boxes is None:
                        break
                    answers.append({"score_threshold": s, "nms_threshold": n,
                                    "boxes": boxes})
                if len(answers) < len(THRESHOLDS):
                    break
                cases.append(dict(record, answers=answers))
            if len(cases) < len(images):
                break
            variants.append((suffix, members, cases))
        if len(variants) == len(DETECTOR_VARIANTS):
            break
    else:
        raise SystemExit("%s: no table keeps its margins" % name)
    # Some boxes kept and some suppressed at the default thresholds.
    bodies = export_both(net, folder, name, ["head"])
    labels = ["class %d" % i for i in range(k)]
    out = []
    for suffix, members, cases in variants:
        file_name = name + ("." + suffix if suffix else "")
        members = dict(members, detection_layout=layout)
        out.append({"members": members,
                    "files": pack_both(folder, file_name, bodies, ["head"], labels,
                                       members, tool),
                    "cases": cases})
    tn.write_json(folder, name + ".refs.json",
                  {"layout": layout, "classes": k, "variants": out})


class Foreground(torch.nn.Module):
    def __init__(self, probability):
        super().__init__()
        self.body = torch.nn.Sequential(
            torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.Tanh(),
            torch.nn.MaxPool2d(2), torch.nn.Conv2d(4, 1, 3, padding=1))
        self.probability = probability

    def forward(self, x):
        # Centred, so both classes win somewhere in every image.
        maps = self.body(x)
        logits = (maps - maps.mean()) * 6
        return torch.sigmoid(logits) if self.probability else logits


def cells(image_size, offset, size, net_size, map_size):
    x = np.arange(image_size, dtype=np.int64)
    at = (2 * offset * image_size + (2 * x + 1) * size) * map_size // (2 * image_size * net_size)
    return np.clip(at, 0, map_size - 1)


def foreground_cases(net, images, resize, pad, probability):
    """The answers for each image; None when a cell lies near 0.5 or an
    image is all one class."""
    cases = []
    for record, pixels in images:
        with torch.no_grad():
            out = net(torch.from_numpy(net_input(pixels, resize, pad))).double().numpy()
        values = out[0, 0]
        p = values if probability else 1 / (1 + np.exp(-values))
        fore = values >= 0.5 if probability else values >= 0
        if not np.all(np.abs(p - 0.5) > 1e-3):
            return None
        win = np.where(fore, p, 1 - p)
        w, h = record["width"], record["height"]
        x0, y0, pw, ph = place(w, h, resize)
        ys = cells(h, y0, ph, NET_H, values.shape[0])
        xs = cells(w, x0, pw, NET_W, values.shape[1])
        mask = fore[ys][:, xs].astype(int)
        if not 0 < mask.sum() < mask.size:
            return None
        cases.append(dict(record, mask=mask.reshape(-1).tolist(),
                          probability=win[ys][:, xs].reshape(-1).tolist(),
                          counts=[int((mask == 0).sum()), int(mask.sum())]))
    return cases


FOREGROUND_VARIANTS = [("", {}, 114), ("letterbox", {"resize": "letterbox"}, 114)]


def make_foreground(folder, tool, probability):
    name = "foreground_" + ("prob" if probability else "logits")
    net = Foreground(probability)
    images = test_images(folder, "field_seg")
    for seed in range(500, 700):
        r = tn.rng(seed + 1000 * probability)
        with torch.no_grad():
            for p in net.parameters():
                p.copy_(torch.from_numpy(
                    r.uniform(-1, 1, size=tuple(p.shape)).astype(np.float32)))
        found = [foreground_cases(net, images, members.get("resize", "stretch"),
                                  pad, probability)
                 for _, members, pad in FOREGROUND_VARIANTS]
        if all(cases is not None for cases in found):
            break
    else:
        raise SystemExit("%s: no weights keep their margins" % name)
    bodies = export_both(net, folder, name, ["maps"])
    variants = []
    for (suffix, members, _), cases in zip(FOREGROUND_VARIANTS, found):
        file_name = name + ("." + suffix if suffix else "")
        variants.append({"members": members,
                         "files": pack_both(folder, file_name, bodies, ["maps"],
                                            ["background", "defect"], members, tool),
                         "cases": cases})
    tn.write_json(folder, name + ".refs.json", {"classes": 2, "variants": variants})


NETS = ["yolo_k1", "yolo_k3", "yolo_k80", "yolot_k1", "yolot_k3", "yolot_k80",
        "foreground_logits", "foreground_prob"]


def main(folder, tool):
    torch.manual_seed(0)
    for layout in ("yolo", "yolo-transposed"):
        for k in (1, 3, 80):
            make_detector(folder, tool, layout, k)
    make_foreground(folder, tool, False)
    make_foreground(folder, tool, True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
