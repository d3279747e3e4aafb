"""Shared by the TorchScript test-network generators: deterministic images,
saving and packing a network, and the reference file the tests read.

Each generator is run as
    /usr/bin/python3 tests/models/<net>.py TERVIX_MODEL OUT_DIR
and writes OUT_DIR/<net>.pt (a TORCH model file) and OUT_DIR/<net>.json
(the images handed to the network and torch's own answers for them).
"""
import io
import json
import os
import subprocess
import sys

import torch

# The engine's TORCH default: channel c is (x - 0) / 255.
MEAN = 0.0
SCALE = 255.0


def args():
    if len(sys.argv) != 3:
        sys.exit("usage: %s TERVIX_MODEL OUT_DIR" % sys.argv[0])
    torch.manual_seed(0)
    torch.use_deterministic_algorithms(True)
    os.makedirs(sys.argv[2], exist_ok=True)
    return sys.argv[1], sys.argv[2]


def images(count, width, height, seed):
    """count RGB images, height x width x 3 uint8, smooth enough that a
    convnet's answers differ between them."""
    g = torch.Generator().manual_seed(seed)
    out = []
    for _ in range(count):
        base = torch.randint(0, 256, (3,), generator=g, dtype=torch.int64)
        noise = torch.randint(-60, 61, (height, width, 3), generator=g, dtype=torch.int64)
        ramp = torch.arange(width, dtype=torch.int64).view(1, width, 1) * 3
        out.append((base.view(1, 1, 3) + noise + ramp).clamp(0, 255).to(torch.uint8))
    return out


def as_input(image):
    """The tensor the engine hands the network for an image of the
    network's own size: NCHW float32, normalised."""
    x = image.permute(2, 0, 1).unsqueeze(0).to(torch.float32)
    return (x - MEAN) / SCALE


def body_bytes(module):
    buffer = io.BytesIO()
    torch.jit.save(module, buffer)
    return buffer.getvalue()


def train_params(width, height, model_type, labels):
    # Training geometry differs from the inference size on purpose: the
    # engine must take infer_width and infer_height.
    return {
        "batch_size": 8, "channel": 3, "height": height * 2, "width": width * 2,
        "infer_height": height, "infer_width": width,
        "model_type": model_type, "use_model_type": 0,
        "data_file_root": "", "val_data_file_root": "", "harddata_file_root": "",
        "pretrained_model_path": "", "save_model_path": "",
        "learn_rate": 0.001, "train_iter": 100, "Label": labels,
    }


def pack(tool, out_dir, name, body, params):
    body_path = os.path.join(out_dir, name + ".body")
    params_path = os.path.join(out_dir, name + ".params.json")
    with open(body_path, "wb") as f:
        f.write(body)
    with open(params_path, "w") as f:
        json.dump(params, f)
    model = os.path.join(out_dir, name + ".pt")
    subprocess.run([tool, "pack", "--type", "TORCH", "--params", params_path,
                    "--force", body_path, model],
                   check=True, stdout=subprocess.DEVNULL)
    return model


def write_reference(out_dir, name, reference):
    with open(os.path.join(out_dir, name + ".json"), "w") as f:
        json.dump(reference, f)


def image_record(image):
    height, width, channels = image.shape
    return {"width": width, "height": height, "channels": channels,
            "pixels": bytes(image.contiguous().view(-1).tolist()).hex()}


def floats(t):
    return [float(v) for v in t.reshape(-1).tolist()]
