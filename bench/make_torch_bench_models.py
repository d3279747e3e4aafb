"""The TorchScript benchmark's networks, as TORCH model files.

  /usr/bin/python3 make_torch_bench_models.py TERVIX_MODEL OUT_FOLDER

convnet224.pt  the CPU engine benchmark's convnet224 (make_engine_models.py:
               five strided 3x3 convolutions with batch norm, 32 to 512
               channels, about 240 M multiply-adds, 1000 classes), with the
               same weights, traced
tiny64.pt      its tiny64, three convolutions at 3 x 64 x 64, 10 classes
The smaller convnet of the tests (tests/models/torch_convnet.py, about 41 M
multiply-adds) and the 32 x 24 test classifier come from tests/models/.
"""
import os
import subprocess
import sys
import tempfile

import torch

import make_engine_models


def main(tool, folder):
    os.makedirs(folder, exist_ok=True)
    # The CPU engine benchmark's seed and order, hence its weights.
    torch.manual_seed(11)
    for name, widths, classes, size in (
            ("convnet224", [32, 64, 128, 256, 512], 1000, 224),
            ("tiny64", [8, 16, 32], 10, 64)):
        net = make_engine_models.convnet(widths, classes)
        with torch.no_grad():
            traced = torch.jit.trace(net, torch.zeros(1, 3, size, size))
        with tempfile.TemporaryDirectory() as scratch:
            body = os.path.join(scratch, "body")
            params = os.path.join(scratch, "params.json")
            torch.jit.save(traced, body)
            with open(params, "w") as f:
                f.write('{"channel": 3, "infer_width": %d, "infer_height": %d, '
                        '"data_file_root": "", "val_data_file_root": "", '
                        '"harddata_file_root": "", "pretrained_model_path": "", '
                        '"save_model_path": ""}' % (size, size))
            subprocess.run([tool, "pack", "--type", "TORCH", "--params", params,
                            "--force", body, os.path.join(folder, name + ".pt")],
                           check=True, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
