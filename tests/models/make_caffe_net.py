"""The Caffe test network (a CAFFE body): a prototxt text and a caffemodel
written by the small protocol-buffer writer below, with answers computed in
numpy.

  caffe_classifier  conv 3x3 -> ReLU -> global average pool -> inner
                    product -> softmax, 3 classes, input 1 x 3 x 8 x 10
"""
import os
import struct
import sys

import numpy as np

import testnets as tn

WIDTH, HEIGHT, CLASSES, FILTERS = 10, 8, 3, 4

PROTOTXT = """name: "tiny"
input: "data"
input_shape { dim: 1 dim: 3 dim: %d dim: %d }
layer { name: "conv1" type: "Convolution" bottom: "data" top: "conv1"
  convolution_param { num_output: %d kernel_size: 3 pad: 1 } }
layer { name: "relu1" type: "ReLU" bottom: "conv1" top: "conv1" }
layer { name: "pool1" type: "Pooling" bottom: "conv1" top: "pool1"
  pooling_param { pool: AVE global_pooling: true } }
layer { name: "fc" type: "InnerProduct" bottom: "pool1" top: "fc"
  inner_product_param { num_output: %d } }
layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }
""" % (HEIGHT, WIDTH, FILTERS, CLASSES)


# ---- The protocol-buffer wire format, as much as a caffemodel needs.

def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    """A length-delimited field (wire type 2)."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def text(number, value):
    return field(number, value.encode())


def blob(array):
    """BlobProto: shape (7) as BlobShape { dim (1), packed }, data (5), packed
    floats."""
    dims = b"".join(varint(d) for d in array.shape)
    values = struct.pack("<%df" % array.size, *array.astype(np.float32).ravel())
    return field(7, field(1, dims)) + field(5, values)


def layer(name, kind, blobs):
    """LayerParameter: name (1), type (2), blobs (7)."""
    return field(100, text(1, name) + text(2, kind) +
                 b"".join(field(7, blob(b)) for b in blobs))


def signed(number, value):
    """An int32 field (wire type 0), negative values as ten bytes."""
    return varint(number << 3) + varint(value & 0xFFFFFFFFFFFFFFFF)


def raw_layer(name, kind, blob_bytes):
    return field(100, text(1, name) + text(2, kind) +
                 b"".join(field(7, b) for b in blob_bytes))


VARIED_PROTOTXT = """name: "varied"
input: "data"
input_shape { dim: 1 dim: 3 dim: 6 dim: 6 }
layer { name: "dw" type: "Convolution" bottom: "data" top: "dw"
  convolution_param { num_output: 3 group: 3 kernel_size: 3 pad: 1 } }
layer { name: "bn" type: "BatchNorm" bottom: "dw" top: "dw" }
layer { name: "scale" type: "Scale" bottom: "dw" top: "dw"
  scale_param { bias_term: true } }
layer { name: "relu" type: "ReLU" bottom: "dw" top: "dw" }
layer { name: "a" type: "Convolution" bottom: "dw" top: "a"
  convolution_param { num_output: 2 kernel_size: 1 } }
layer { name: "b" type: "Convolution" bottom: "dw" top: "b"
  convolution_param { num_output: 1 kernel_h: 1 kernel_w: 3 pad_w: 1 bias_term: false } }
layer { name: "cat" type: "Concat" bottom: "a" bottom: "b" top: "cat" }
layer { name: "sum" type: "Eltwise" bottom: "cat" bottom: "dw" top: "sum" }
layer { name: "up" type: "Deconvolution" bottom: "sum" top: "up"
  convolution_param { num_output: 2 kernel_size: 2 stride: 2 } }
layer { name: "pool" type: "Pooling" bottom: "up" top: "pool"
  pooling_param { pool: MAX kernel_size: 2 stride: 2 } }
layer { name: "flat" type: "Flatten" bottom: "pool" top: "flat" }
layer { name: "fc" type: "InnerProduct" bottom: "flat" top: "fc"
  inner_product_param { num_output: 3 } }
layer { name: "prob" type: "Softmax" bottom: "fc" top: "prob" }
"""


def varied_net(folder):
    """A network of the other layers the structural checks follow
    (grouped and one-sided convolutions, batch norm, scale, concat, sums,
    deconvolution, max pooling, flatten): caffe_varied.prototxt and
    .caffemodel, which must pass them."""
    r = tn.rng(401)
    u = lambda *shape: r.uniform(-0.5, 0.5, size=shape)
    layers = [
        layer("dw", "Convolution", [u(3, 1, 3, 3), u(3)]),
        layer("bn", "BatchNorm", [u(3), r.uniform(0.5, 1.5, size=3), np.ones(1)]),
        layer("scale", "Scale", [u(3), u(3)]),
        layer("a", "Convolution", [u(2, 3, 1, 1), u(2)]),
        layer("b", "Convolution", [u(1, 3, 1, 3)]),
        layer("up", "Deconvolution", [u(3, 2, 2, 2), u(2)]),
        layer("fc", "InnerProduct", [u(3, 2 * 6 * 6), u(3)]),
    ]
    with open(os.path.join(folder, "caffe_varied.prototxt"), "w") as f:
        f.write(VARIED_PROTOTXT)
    with open(os.path.join(folder, "caffe_varied.caffemodel"), "wb") as f:
        f.write(text(1, "varied") + b"".join(layers))


def bad_caffemodels(folder, conv_w, conv_b, fc_w, fc_b):
    """caffemodels a structural check must refuse, each one change from the
    good one: caffe_bad_NAME.caffemodel."""
    values = lambda a: field(5, struct.pack("<%df" % a.size,
                                            *a.astype(np.float32).ravel()))
    shape = lambda dims: field(7, field(1, b"".join(varint(d) for d in dims)))
    good_fc = layer("fc", "InnerProduct", [fc_w, fc_b])
    good_conv = layer("conv1", "Convolution", [conv_w, conv_b])
    bodies = {
        # A blob whose shape claims more values than it holds.
        "short_blob": raw_layer("conv1", "Convolution",
                                [shape((FILTERS, 3, 3, 3)) + values(conv_w[:, :, :, :2]),
                                 blob(conv_b)]) + good_fc,
        # The classifier's entry turned into a convolution.
        "altered_type": good_conv + layer("fc", "Convolution", [fc_w, fc_b]),
        "short_bias": layer("conv1", "Convolution", [conv_w, conv_b[:3]]) + good_fc,
        "negative_dim": raw_layer("conv1", "Convolution",
                                  [shape((FILTERS, 3, 3, 3)) + values(conv_w),
                                   signed(1, -1) + values(conv_b)]) + good_fc,
        "wide_fc": good_conv + layer("fc", "InnerProduct",
                                     [np.zeros((CLASSES, FILTERS + 1)), fc_b]),
        "no_conv_weights": raw_layer("conv1", "Convolution", []) + good_fc,
        # Raw bytes without their kind (which then is double): OpenCV 4.6
        # refuses it and leaks the blob it took out of the message.
        "untyped_raw": raw_layer("conv1", "Convolution",
                                 [shape((FILTERS, 3, 3, 3)) + values(conv_w),
                                  shape((FILTERS,)) + field(12, conv_b.astype(np.float32)
                                                            .tobytes())]) + good_fc,
        "transposed_conv": layer("conv1", "Convolution",
                                 [conv_w.transpose(1, 0, 2, 3), conv_b]) + good_fc,
    }
    for name, body in bodies.items():
        with open(os.path.join(folder, "caffe_bad_%s.caffemodel" % name), "wb") as f:
            f.write(text(1, "tiny") + body)


def weights():
    r = tn.rng(400)
    conv_w = r.uniform(-0.5, 0.5, size=(FILTERS, 3, 3, 3))
    conv_b = r.uniform(-0.2, 0.2, size=(FILTERS,))
    fc_w = r.uniform(-2, 2, size=(CLASSES, FILTERS))
    fc_b = r.uniform(-0.5, 0.5, size=(CLASSES,))
    return [a.astype(np.float32).astype(np.float64)
            for a in (conv_w, conv_b, fc_w, fc_b)]


def forward(x, conv_w, conv_b, fc_w, fc_b):
    """The network in numpy, on one 3 x H x W input."""
    c, h, w = x.shape
    padded = np.pad(x, ((0, 0), (1, 1), (1, 1)))
    conv = np.zeros((FILTERS, h, w))
    for f in range(FILTERS):
        for dy in range(3):
            for dx in range(3):
                conv[f] += np.tensordot(conv_w[f, :, dy, dx],
                                        padded[:, dy:dy + h, dx:dx + w], 1)
        conv[f] += conv_b[f]
    pooled = np.maximum(conv, 0).mean(axis=(1, 2))
    return tn.probabilities(fc_w @ pooled + fc_b)


IMAGES = [(20, 10, 8, 3, 0, False), (21, 15, 12, 3, 2, True),
          (22, 7, 9, 4, 0, True)]


def main(folder, tool):
    conv_w, conv_b, fc_w, fc_b = weights()
    prototxt = os.path.join(folder, "caffe_classifier.prototxt")
    with open(prototxt, "w") as f:
        f.write(PROTOTXT)
    caffemodel = os.path.join(folder, "caffe_classifier.caffemodel")
    with open(caffemodel, "wb") as f:
        f.write(text(1, "tiny") +
                layer("conv1", "Convolution", [conv_w, conv_b]) +
                layer("fc", "InnerProduct", [fc_w, fc_b]))
    bad_caffemodels(folder, conv_w, conv_b, fc_w, fc_b)
    varied_net(folder)
    mean, scale = [0, 0, 0], [255, 255, 255]
    cases = []
    for k, (seed, w, h, c, pad, bgr) in enumerate(IMAGES):
        pixels, raw, stride = tn.make_image(seed, w, h, c, pad)
        name = "caffe_classifier_%d.raw" % k
        tn.write_image(folder, name, raw)
        x = tn.network_input(pixels, bgr, 3, WIDTH, HEIGHT, mean, scale)
        scores = forward(x[0].astype(np.float64), conv_w, conv_b, fc_w, fc_b)
        record = tn.image_record(name, pixels, stride, bgr)
        record.update(scores=scores.tolist(), best=int(np.argmax(scores)))
        cases.append(record)
    # No labels: every class is called by its number.
    tn.pack(folder, "caffe_classifier", "CAFFE", caffemodel,
            tn.params_text(3, WIDTH, HEIGHT, mean, scale, ["data"], ["prob"]),
            tool, prototxt=prototxt)
    tn.write_json(folder, "caffe_classifier.refs.json",
                  {"model": "caffe_classifier.model", "classes": CLASSES,
                   "labels": [], "cases": cases})


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
