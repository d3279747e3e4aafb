"""The ONNX test networks (ONXRT bodies), made with torch.onnx.export at
opset 13, and their expected answers computed with torch and numpy.

  classifier       3-channel convnet, 5 classes, logits out
  classifier_gray  1-channel convnet whose output already is a softmax
  segmenter        class maps through an upsampling layer, 4 classes
  segmenter_pair   the same with the argmax0_out / softmax0_out pair
  segmenter_misdeclared
                   the segmenter with its maps declared of another size
                   than they are
  detector         8 rows x1, y1, x2, y2, score, class: a fixed table
                   moved slightly by the input
"""
import os
import sys

import numpy as np
import torch

import testnets as tn

OPSET = 13


def set_weights(module, seed):
    r = tn.rng(seed)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.from_numpy(r.uniform(-0.5, 0.5, size=tuple(p.shape))
                                     .astype(np.float32)))


def export(module, shape, path, outputs):
    module.eval()
    torch.onnx.export(module, torch.zeros(*shape), path, opset_version=OPSET,
                      input_names=["data"], output_names=outputs)


def run(module, x):
    with torch.no_grad():
        out = module(torch.from_numpy(x))
    if isinstance(out, tuple):
        return [o.double().numpy() for o in out]
    return out.double().numpy()


class Classifier(torch.nn.Module):
    def __init__(self, channels, classes, softmax):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(channels, 6, 3, stride=2, padding=1), torch.nn.ReLU(),
            torch.nn.Conv2d(6, 8, 3, padding=1), torch.nn.ReLU(),
            torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten())
        self.head = torch.nn.Linear(8, classes)
        self.softmax = softmax

    def forward(self, x):
        y = self.head(self.features(x)) * 4
        return torch.softmax(y, 1) if self.softmax else y


class Segmenter(torch.nn.Module):
    def __init__(self, pair):
        super().__init__()
        self.body = torch.nn.Sequential(
            torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(),
            torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(8, 4, 3, padding=1),
            torch.nn.Upsample(scale_factor=2, mode="nearest"))
        self.pair = pair

    def forward(self, x):
        maps = self.body(x) * 3
        if not self.pair:
            return maps
        return (torch.argmax(maps, 1, keepdim=True).float(),
                torch.softmax(maps, 1))


# The detector's table without the input's influence: boxes in the pixels of
# its 32 x 32 input. Rows 0/1 (class 0) and 4/5 (class 2) overlap enough for
# the default NMS to drop the second; row 2 repeats row 1 in another class;
# rows 6 and 7 score below the default threshold.
DETECTOR_TABLE = np.array([
    [2, 2, 14, 14, 0.90, 0],
    [3, 3, 15, 15, 0.80, 0],
    [3, 3, 15, 15, 0.70, 1],
    [16, 16, 30, 30, 0.60, 1],
    [20, 4, 30, 12, 0.50, 2],
    [22, 5, 31, 13, 0.40, 2],
    [5, 18, 12, 28, 0.20, 0],
    [8, 20, 14, 30, 0.10, 3],
], np.float64)


class Detector(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.Tanh(),
            torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten())
        self.rows = torch.nn.Linear(4, DETECTOR_TABLE.size)
        r = tn.rng(33)
        with torch.no_grad():
            # Coordinates move by under half a pixel, scores by under 0.01,
            # classes not at all.
            reach = np.tile([0.4, 0.4, 0.4, 0.4, 0.01, 0.0], len(DETECTOR_TABLE))
            weights = r.uniform(-1, 1, size=(DETECTOR_TABLE.size, 4)) / 4
            self.rows.weight.copy_(torch.from_numpy(
                (weights * reach[:, None]).astype(np.float32)))
            self.rows.bias.copy_(torch.from_numpy(
                DETECTOR_TABLE.reshape(-1).astype(np.float32)))

    def forward(self, x):
        return self.rows(self.features(x)).reshape(1, len(DETECTOR_TABLE), 6)


def iou(a, b):
    iw = min(a[2], b[2]) - max(a[0], b[0])
    ih = min(a[3], b[3]) - max(a[1], b[1])
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union


def require_margin(rows, score_t, nms_t):
    """A reference must not hang on the last bits of a float: every score
    and overlap keeps its distance from the thresholds."""
    assert np.all(np.abs(rows[:, 4] - score_t) > 1e-3), "score near threshold"
    for i in range(len(rows)):
        for j in range(i):
            a, b = rows[i], rows[j]
            iw = min(a[2], b[2]) - max(a[0], b[0])
            ih = min(a[3], b[3]) - max(a[1], b[1])
            assert abs(iw) > 1e-3 and abs(ih) > 1e-3, "boxes that barely touch"
            if iw > 0 and ih > 0:
                assert abs(iou(a, b) - nms_t) > 1e-3, "overlap near threshold"


def expected_boxes(rows, net_w, net_h, width, height, score_t, nms_t):
    require_margin(rows, score_t, nms_t)
    order = [i for i in np.argsort(-rows[:, 4], kind="stable")
             if rows[i, 4] >= score_t]
    kept = []
    for i in order:
        if all(rows[j, 5] != rows[i, 5] or iou(rows[j], rows[i]) <= nms_t
               for j in kept):
            kept.append(i)

    def scaled(v, f, limit):
        return int(min(max(np.floor(v * f + 0.5), 0), limit))

    fx, fy = width / net_w, height / net_h
    return [[int(round(rows[i, 5])), float(rows[i, 4]),
             scaled(rows[i, 0], fx, width), scaled(rows[i, 1], fy, height),
             scaled(rows[i, 2], fx, width), scaled(rows[i, 3], fy, height)]
            for i in kept]


# (seed, width, height, channels, row padding, BGR)
IMAGES = {
    "classifier": [(1, 16, 12, 3, 0, False), (2, 23, 17, 3, 3, True),
                   (3, 9, 7, 4, 0, False), (4, 20, 15, 1, 2, False)],
    "classifier_gray": [(5, 10, 10, 3, 0, False), (6, 14, 11, 4, 1, True),
                        (7, 10, 10, 1, 0, False)],
    "segmenter": [(8, 16, 16, 3, 0, False), (9, 21, 13, 3, 5, True)],
    "segmenter_pair": [(10, 16, 16, 3, 0, False), (11, 12, 19, 4, 0, False)],
    "segmenter_misdeclared": [(15, 16, 16, 3, 0, False), (16, 24, 10, 3, 0, True)],
    "detector": [(12, 32, 32, 3, 0, False), (13, 48, 40, 3, 0, True),
                 (14, 20, 24, 3, 4, False)],
}

# Score and NMS thresholds of the detection references: the defaults first.
DETECTION_THRESHOLDS = [(0.25, 0.45), (0.0, 0.45), (0.55, 1.0), (0.0, 0.0),
                        (0.15, 0.6), (0.95, 0.45)]


def images(folder, name, form):
    """(record, network input) for each test image of the model."""
    channels, width, height, mean, scale = form
    for k, (seed, w, h, c, pad, bgr) in enumerate(IMAGES[name]):
        pixels, raw, stride = tn.make_image(seed, w, h, c, pad)
        file = "%s_%d.raw" % (name, k)
        tn.write_image(folder, file, raw)
        yield (tn.image_record(file, pixels, stride, bgr),
               tn.network_input(pixels, bgr, channels, width, height, mean, scale))


def make_classifiers(folder, tool):
    specs = [
        # name, channels, size, softmax, mean, scale, labels
        ("classifier", 3, (16, 12), False, [10, 20, 30], [50, 60, 70],
         ["cat", "dog", "bird"]),
        ("classifier_gray", 1, (10, 10), True, [100], [40],
         ["dark", "light", "striped"]),
    ]
    for seed, (name, channels, (w, h), softmax, mean, scale, labels) in enumerate(specs):
        net = Classifier(channels, 5 if channels == 3 else 3, softmax)
        set_weights(net, 100 + seed)
        body = os.path.join(folder, name + ".onnx")
        export(net, (1, channels, h, w), body, ["scores"])
        cases = []
        for record, x in images(folder, name, (channels, w, h, mean, scale)):
            scores = tn.probabilities(run(net, x)[0])
            record.update(scores=scores.tolist(), best=int(np.argmax(scores)))
            cases.append(record)
        tn.pack(folder, name, "ONXRT", body,
                tn.params_text(channels, w, h, mean, scale, ["data"], ["scores"],
                               labels), tool)
        tn.write_json(folder, name + ".refs.json",
                      {"model": name + ".model", "classes": len(scores),
                       "labels": labels, "cases": cases})


def segmentation_answer(prob, best, width, height):
    mask = tn.to_image_size(best, width, height)
    return {"mask": mask.reshape(-1).astype(int).tolist(),
            "probability": tn.to_image_size(prob, width, height).reshape(-1).tolist(),
            "counts": np.bincount(mask.reshape(-1), minlength=4).astype(int).tolist()}


def misdeclare(body):
    """Declares the first output twice as wide as the network makes it.
    The runtime trusts a declared shape only where it cannot infer one, so
    the maps pass through a Reshape to a shape computed from the input's
    values (always their own)."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    model = onnx.load(body)
    graph = model.graph
    out = graph.output[0]
    dims = [d.dim_value for d in out.type.tensor_type.shape.dim]
    for n in graph.node:
        n.output[:] = [o + "_made" if o == out.name else o for o in n.output]
    graph.initializer.append(numpy_helper.from_array(np.array(dims, np.int64), "made_dims"))
    graph.node.extend([
        helper.make_node("ReduceMin", ["data"], ["least"], keepdims=0),
        helper.make_node("Cast", ["least"], ["least_int"], to=TensorProto.INT64),
        helper.make_node("Max", ["made_dims", "least_int"], ["made_shape"]),
        helper.make_node("Reshape", [out.name + "_made", "made_shape"], [out.name]),
    ])
    out.type.tensor_type.shape.dim[-1].dim_value = dims[-1] * 2
    onnx.checker.check_model(model)
    onnx.save(model, body)


def make_segmenters(folder, tool):
    mean, scale = [127.5, 127.5, 127.5], [127.5, 127.5, 127.5]
    for name, pair in (("segmenter", False), ("segmenter_pair", True),
                       ("segmenter_misdeclared", False)):
        net = Segmenter(pair)
        set_weights(net, 200)
        body = os.path.join(folder, name + ".onnx")
        outputs = ["argmax0_out", "softmax0_out"] if pair else ["maps"]
        export(net, (1, 3, 16, 16), body, outputs)
        if name == "segmenter_misdeclared":
            misdeclare(body)
        cases = []
        for record, x in images(folder, name, (3, 16, 16, mean, scale)):
            out = run(net, x)
            if pair:
                best = out[0][0, 0].astype(int)
                prob = np.take_along_axis(out[1][0], best[None], 0)[0]
            else:
                probs = tn.probabilities(out[0], axis=0)
                best = np.argmax(probs, 0)
                prob = probs.max(0)
            record.update(segmentation_answer(prob, best, record["width"],
                                              record["height"]))
            cases.append(record)
        tn.pack(folder, name, "ONXRT", body,
                tn.params_text(3, 16, 16, mean, scale, ["data"], outputs,
                               ["background", "red"], 2 if pair else 0), tool)
        tn.write_json(folder, name + ".refs.json",
                      {"model": name + ".model", "classes": 4,
                       "labels": ["background", "red"], "cases": cases})


def make_detector(folder, tool):
    mean, scale = [127.5, 127.5, 127.5], [127.5, 127.5, 127.5]
    net = Detector()
    torch.manual_seed(0)
    with torch.no_grad():
        conv = net.features[0]
        r = tn.rng(300)
        conv.weight.copy_(torch.from_numpy(r.uniform(-1, 1, size=tuple(conv.weight.shape)).astype(np.float32)))
        conv.bias.zero_()
    body = os.path.join(folder, "detector.onnx")
    export(net, (1, 3, 32, 32), body, ["detections"])
    cases = []
    for record, x in images(folder, "detector", (3, 32, 32, mean, scale)):
        rows = run(net, x)[0]
        record["boxes"] = [
            {"score_threshold": s, "nms_threshold": n,
             "boxes": expected_boxes(rows, 32, 32, record["width"],
                                     record["height"], s, n)}
            for s, n in DETECTION_THRESHOLDS]
        cases.append(record)
    labels = ["person", "car", "tree"]
    tn.pack(folder, "detector", "ONXRT", body,
            tn.params_text(3, 32, 32, mean, scale, ["data"], ["detections"],
                           labels), tool)
    tn.write_json(folder, "detector.refs.json",
                  {"model": "detector.model", "classes": len(labels),
                   "labels": labels, "cases": cases})


def main(folder, tool):
    torch.manual_seed(0)
    make_classifiers(folder, tool)
    make_segmenters(folder, tool)
    make_detector(folder, tool)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
