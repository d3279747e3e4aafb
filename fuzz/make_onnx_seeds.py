"""Seeds of the ONNX body target: the small test networks of tests/models,
with seeded weights, exported at opsets 11, 13 and 17 (a few KiB each).

  /usr/bin/python3 make_onnx_seeds.py OUT_FOLDER
"""
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "models"))
import make_onnx_nets as nets  # noqa: E402

NETWORKS = {
    "classifier": (lambda: nets.Classifier(3, 5, False), (1, 3, 16, 16), ["prob"]),
    "classifier_gray": (lambda: nets.Classifier(1, 4, True), (1, 1, 12, 12), ["prob"]),
    "segmenter": (lambda: nets.Segmenter(False), (1, 3, 16, 16), ["out"]),
    "segmenter_pair": (lambda: nets.Segmenter(True), (1, 3, 16, 16),
                       ["argmax0_out", "softmax0_out"]),
    "detector": (lambda: nets.Detector(), (1, 3, 32, 32), ["boxes"]),
}


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for seed, (name, (make, shape, outputs)) in enumerate(sorted(NETWORKS.items())):
        torch.manual_seed(seed)
        module = make().eval()
        for opset in (11, 13, 17):
            torch.onnx.export(module, torch.zeros(*shape),
                              os.path.join(folder, "%s.op%d.onnx" % (name, opset)),
                              opset_version=opset, input_names=["data"],
                              output_names=outputs)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
