"""What the test-network generators share: deterministic weights, the
input images, the reference preprocessing and decoding (written here in
numpy, apart from the module's own code), and the files of one model.

Every generator writes, into the output folder, for each model NAME:
  NAME.body / NAME.prototxt + NAME.caffemodel   the trained network
  NAME.json                                     its parameter text
  NAME.model                                    the model file, made by
                                                tervix-model pack
  NAME.refs.json                                images and expected answers
and each image as raw bytes (IMAGE.raw: rows of stride bytes).
"""
import json
import os
import subprocess

import numpy as np

GRAY_WEIGHTS = (0.299, 0.587, 0.114)


def rng(seed):
    return np.random.RandomState(seed)


def make_image(seed, width, height, channels, pad=0):
    """An image with smooth structure and some noise, rows padded by pad."""
    r = rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    planes = []
    for c in range(channels):
        fx, fy, phase = r.uniform(0.05, 0.6), r.uniform(0.05, 0.6), r.uniform(0, 6)
        wave = 127.5 + 100 * np.sin(fx * x + fy * y + phase)
        planes.append(wave + r.uniform(-25, 25, size=(height, width)))
    pixels = np.clip(np.round(np.stack(planes, -1)), 0, 255).astype(np.uint8)
    stride = width * channels + pad
    raw = np.zeros((height, stride), np.uint8)
    raw[:, :width * channels] = pixels.reshape(height, width * channels)
    if pad:
        raw[:, width * channels:] = 0xA5  # bytes the module must not read as pixels
    return pixels, raw, stride


def taps(source, target):
    at = (np.arange(target) + 0.5) * source / target - 0.5
    at = np.clip(at, 0, source - 1)
    lo = np.floor(at).astype(np.int64)
    hi = np.minimum(lo + 1, source - 1)
    return lo, hi, at - lo


def bilinear(pixels, width, height):
    """pixels: H x W x C float64; the half-pixel-centred bilinear resize."""
    h, w = pixels.shape[:2]
    ylo, yhi, fy = taps(h, height)
    xlo, xhi, fx = taps(w, width)
    rows = pixels[ylo] + (pixels[yhi] - pixels[ylo]) * fy[:, None, None]
    return rows[:, xlo] + (rows[:, xhi] - rows[:, xlo]) * fx[None, :, None]


def network_input(pixels, bgr, net_channels, width, height, mean, scale):
    """The NCHW float32 tensor the network must see for this image."""
    img = pixels.astype(np.float64)
    c = img.shape[2]
    if c >= 3 and bgr:
        img = img[:, :, [2, 1, 0] + ([3] if c == 4 else [])]
    if c == 1:
        img = np.repeat(img, 3, axis=2)
    rgb = img[:, :, :3]
    if net_channels == 1:
        wr, wg, wb = GRAY_WEIGHTS
        img = (wr * rgb[:, :, 0] + wg * rgb[:, :, 1] + wb * rgb[:, :, 2])[:, :, None]
    elif net_channels == 3:
        img = rgb
    img = bilinear(img, width, height)
    img = (img - np.asarray(mean[:net_channels])) / np.asarray(scale[:net_channels])
    return img.transpose(2, 0, 1)[None].astype(np.float32)


def probabilities(scores, axis=0):
    """Kept when already a distribution, else the softmax."""
    s = np.asarray(scores, np.float64)
    inside = np.all((s >= 0) & (s <= 1), axis=axis, keepdims=True)
    near_one = np.abs(s.sum(axis=axis, keepdims=True) - 1) <= 1e-3
    e = np.exp(s - s.max(axis=axis, keepdims=True))
    soft = e / e.sum(axis=axis, keepdims=True)
    return np.where(inside & near_one, s, soft)


def nearest_index(m, n):
    return np.minimum((2 * np.arange(m) + 1) * n // (2 * m), n - 1)


def to_image_size(plane, width, height):
    h, w = plane.shape
    return plane[nearest_index(height, h)][:, nearest_index(width, w)]


def write_image(folder, name, raw):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(raw.tobytes())


def image_record(name, pixels, stride, bgr):
    h, w, c = pixels.shape
    return {"file": name, "width": w, "height": h, "channels": c,
            "stride": stride, "pixel_order": 1 if bgr else 0}


def write_json(folder, name, value):
    with open(os.path.join(folder, name), "w") as f:
        json.dump(value, f, indent=1)


def pack(folder, name, kind, body, params, tool, prototxt=None):
    """Writes NAME.json and makes NAME.model with tervix-model pack."""
    params_file = os.path.join(folder, name + ".json")
    with open(params_file, "w") as f:
        json.dump(params, f, separators=(",", ":"))
    command = list(tool) + ["pack", "--type", kind, "--params", params_file,
                            "--force"]
    if prototxt is not None:
        command += ["--prototxt", prototxt]
    command += [body, os.path.join(folder, name + ".model")]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def params_text(channel, width, height, mean, scale, inputs, outputs,
                labels=None, model_type=0):
    params = {"batch_size": 1, "channel": channel, "width": width,
              "height": height, "model_type": model_type,
              "mean_values": list(mean), "scale_values": list(scale),
              "input_count": len(inputs), "input_name": list(inputs),
              "output_count": len(outputs), "output_name": list(outputs)}
    if labels is not None:
        params["Label"] = list(labels)
    return params
