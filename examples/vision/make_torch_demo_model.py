"""The demo's stripes classifier as TorchScript, for the TorchScript engine.

  /usr/bin/python3 make_torch_demo_model.py OUT_FOLDER

stripes.torchscript   the network that make_demo_models.py trains (the same
                      seed gives the same weights), traced and saved with
                      torch.jit.save
stripes_torch.json    its training parameters for tervix-model pack --type
                      TORCH: inference size 32 x 32 and the labels. A TORCH
                      file gives no normalisation; the engine's default,
                      (x - 0) / 255, is the one the network was trained with.
"""
import json
import os
import sys

import torch

import make_demo_models


def main(folder):
    os.makedirs(folder, exist_ok=True)
    net = make_demo_models.train_stripes()
    with torch.no_grad():
        traced = torch.jit.trace(net, torch.zeros(1, 3, 32, 32))
    torch.jit.save(traced, os.path.join(folder, "stripes.torchscript"))
    params = {"batch_size": 48, "channel": 3, "width": 32, "height": 32,
              "infer_width": 32, "infer_height": 32, "model_type": 0,
              "learn_rate": 0.01, "train_iter": 500,
              "data_file_root": "", "val_data_file_root": "",
              "harddata_file_root": "", "pretrained_model_path": "",
              "save_model_path": "", "Label": make_demo_models.LABELS}
    with open(os.path.join(folder, "stripes_torch.json"), "w") as f:
        json.dump(params, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
