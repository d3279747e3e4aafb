"""Real architectures from torchvision with seeded random weights, as ONNX
bodies at chosen opsets and as traced TorchScript, with torch's own answers.

  /usr/bin/python3 torchvision_nets.py OUT_DIR [--nets a,b,...]
      [--opsets 13] [--formats onnx,torchscript] [--size N]
      [--tool TOOL [TOOL ARGS...]]

For each net NAME it writes into OUT_DIR:
  NAME.opOPSET.onnx      the ONNX body, one per opset
  NAME.pt                the traced TorchScript archive
  NAME.image.raw         the test image: RGB, the input's own size, rows packed
  NAME.refs.json         kind, size and torch's answer for that image:
                         "probabilities" (classify), or "mask_file" and
                         "probability_file" (segment: the winning class of
                         each pixel as uint8, its softmax probability as
                         little-endian float32, both at the input size)
and, with --tool (the command that runs tervix-model), the model files
NAME.opOPSET.model (ONXRT) and NAME.torch.model (TORCH). Both take the
input as x / 255 per channel, so one reference serves every format.
The output is the same on every run.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
import torch
import torchvision

# name: (task, default input size, constructor)
NETS = {
    "resnet18": ("classify", 224, lambda: torchvision.models.resnet18(weights=None)),
    "mobilenet_v2": ("classify", 224, lambda: torchvision.models.mobilenet_v2(weights=None)),
    "mobilenet_v3_small": ("classify", 224,
                           lambda: torchvision.models.mobilenet_v3_small(weights=None)),
    "shufflenet_v2_x0_5": ("classify", 224,
                           lambda: torchvision.models.shufflenet_v2_x0_5(weights=None)),
    "efficientnet_b0": ("classify", 224,
                        lambda: torchvision.models.efficientnet_b0(weights=None)),
    "convnext_tiny": ("classify", 224, lambda: torchvision.models.convnext_tiny(weights=None)),
    # A ViT takes exactly the size it was built for.
    "vit_b_16": ("classify", 224, lambda: torchvision.models.vit_b_16(weights=None)),
    "lraspp_mobilenet_v3_large": (
        "segment", 512,
        lambda: torchvision.models.segmentation.lraspp_mobilenet_v3_large(
            weights=None, weights_backbone=None)),
    "deeplabv3_mobilenet_v3_large": (
        "segment", 512,
        lambda: torchvision.models.segmentation.deeplabv3_mobilenet_v3_large(
            weights=None, weights_backbone=None, aux_loss=False)),
}
FIXED_SIZE = {"vit_b_16"}
OPSETS = (11, 13, 17)
SCALE = 255.0


class OutTensor(torch.nn.Module):
    """The segmenters return a dict; exports and traces want the "out" map."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return self.net(x)["out"]


def image(seed, size):
    """An RGB image with smooth structure and noise, size x size x 3 uint8."""
    r = np.random.RandomState(seed)
    y, x = np.mgrid[0:size, 0:size]
    planes = []
    for _ in range(3):
        fx, fy, phase = r.uniform(0.01, 0.08, 2).tolist() + [r.uniform(0, 6)]
        wave = 127.5 + 90 * np.sin(fx * x + fy * y + phase)
        planes.append(wave + r.uniform(-30, 30, size=(size, size)))
    return np.clip(np.round(np.stack(planes, -1)), 0, 255).astype(np.uint8)


def as_input(pixels):
    return torch.from_numpy(pixels.transpose(2, 0, 1)[None].astype(np.float32) / SCALE)


def build(name, size=None, seed=0):
    """The network in eval mode, its task and input size. Weights are drawn
    from the seed; constant parameters (zero biases, unit norm scales) are
    redrawn so that no export folds them into degenerate constants; the
    batch-norm statistics come from one pass over a few images."""
    task, default, make = NETS[name]
    size = default if size is None or name in FIXED_SIZE else size
    torch.manual_seed(seed)
    net = make()
    g = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for p in net.parameters():
            if p.numel() > 0 and torch.all(p == p.reshape(-1)[0]):
                base = p.reshape(-1)[0].item()
                p.copy_(base + 0.1 * torch.randn(p.shape, generator=g))
    for m in net.modules():
        if isinstance(m, torch.nn.modules.batchnorm._BatchNorm):
            m.reset_running_stats()
            m.momentum = None  # a cumulative average over the pass
    net.train()
    with torch.no_grad():
        batch = torch.cat([as_input(image(seed + 10 + i, size)) for i in range(4)])
        net(batch)
    net.eval()
    if task == "segment":
        net = OutTensor(net).eval()
    spread_scores(net, batch)
    return net, task, size


def spread_scores(net, batch, spread=4.0):
    """Scales the layers that give the class scores so that the scores
    spread by about `spread` (random weights give nearly equal ones, and a
    top class that wins by 1e-6 tests nothing)."""
    with torch.no_grad():
        out = net(batch)
        classes = out.shape[1]
        factor = spread / out.std(1).mean().item()
        for m in net.modules():
            if isinstance(m, torch.nn.Linear) and m.out_features == classes or \
               isinstance(m, torch.nn.Conv2d) and m.out_channels == classes:
                m.weight.mul_(factor)
                if m.bias is not None:
                    m.bias.mul_(factor)


def answer(net, task, pixels):
    with torch.no_grad():
        out = net(as_input(pixels)).double()
    if task == "classify":
        return {"probabilities": torch.softmax(out[0], 0).tolist()}
    prob = torch.softmax(out[0], 0)
    best = prob.argmax(0)
    return {"classes": int(out.shape[1]),
            "mask": best.to(torch.uint8).numpy(),
            "probability": prob.max(0).values.to(torch.float32).numpy()}


def export_onnx(net, size, path, opset):
    x = torch.zeros(1, 3, size, size)
    torch.onnx.export(net, x, path, opset_version=opset, input_names=["input"],
                      output_names=["output"], do_constant_folding=True)


def trace(net, size, path):
    with torch.no_grad():
        traced = torch.jit.trace(net, torch.zeros(1, 3, size, size))
    traced.save(path)


def pack(tool, kind, body, params, out):
    params_path = out + ".json"
    with open(params_path, "w") as f:
        json.dump(params, f, separators=(",", ":"))
    subprocess.run(list(tool) + ["pack", "--type", kind, "--params", params_path,
                                 "--force", body, out],
                   check=True, stdout=subprocess.DEVNULL)


def make(out_dir, name, opsets, formats, size, tool):
    net, task, size = build(name, size)
    pixels = image(1000 + sorted(NETS).index(name), size)
    base = os.path.join(out_dir, name)
    with open(base + ".image.raw", "wb") as f:
        f.write(pixels.tobytes())
    refs = {"name": name, "task": task, "width": size, "height": size,
            "channels": 3, "image_file": name + ".image.raw"}
    result = answer(net, task, pixels)
    if task == "classify":
        refs.update(result)
    else:
        refs["classes"] = result["classes"]
        refs["mask_file"] = name + ".mask.raw"
        refs["probability_file"] = name + ".probability.raw"
        with open(base + ".mask.raw", "wb") as f:
            f.write(result["mask"].tobytes())
        with open(base + ".probability.raw", "wb") as f:
            f.write(result["probability"].astype("<f4").tobytes())
    models = {}
    if "onnx" in formats:
        onnx_params = {"batch_size": 1, "channel": 3, "width": size, "height": size,
                       "mean_values": [0, 0, 0], "scale_values": [SCALE] * 3,
                       "input_count": 1, "input_name": ["input"],
                       "output_count": 1, "output_name": ["output"]}
        for opset in opsets:
            body = "%s.op%d.onnx" % (base, opset)
            export_onnx(net, size, body, opset)
            if tool:
                pack(tool, "ONXRT", body, onnx_params, "%s.op%d.model" % (base, opset))
                models["op%d" % opset] = "%s.op%d.model" % (name, opset)
    if "torchscript" in formats:
        trace(net, size, base + ".pt")
        if tool:
            # TORCH files always take x / 255; the stored record is the
            # training one.
            torch_params = {"batch_size": 1, "channel": 3, "width": size,
                            "height": size, "infer_width": size,
                            "infer_height": size, "model_type": 0}
            pack(tool, "TORCH", base + ".pt", torch_params, base + ".torch.model")
            models["torch"] = name + ".torch.model"
    refs["models"] = models
    with open(base + ".refs.json", "w") as f:
        json.dump(refs, f)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="nets: " + ", ".join(NETS))
    parser.add_argument("out_dir")
    parser.add_argument("--nets", default=",".join(NETS))
    parser.add_argument("--opsets", default="13")
    parser.add_argument("--formats", default="onnx,torchscript")
    parser.add_argument("--size", type=int, default=None,
                        help="input size (default: each net's own; vit_b_16 keeps 224)")
    parser.add_argument("--tool", nargs=argparse.REMAINDER, default=[],
                        help="the command that runs tervix-model; takes the rest")
    args = parser.parse_args(argv)
    nets = [n for n in args.nets.split(",") if n]
    unknown = [n for n in nets if n not in NETS]
    if unknown:
        parser.error("unknown nets: %s (there are %s)" % (", ".join(unknown), ", ".join(NETS)))
    opsets = [int(o) for o in args.opsets.split(",") if o]
    formats = set(f for f in args.formats.split(",") if f)
    if formats - {"onnx", "torchscript"}:
        parser.error("formats are onnx and torchscript")
    os.makedirs(args.out_dir, exist_ok=True)
    torch.set_num_threads(min(4, os.cpu_count() or 1))
    for name in nets:
        make(args.out_dir, name, opsets, formats, args.size, args.tool)


if __name__ == "__main__":
    sys.exit(main())
