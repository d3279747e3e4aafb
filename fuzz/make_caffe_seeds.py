"""Seeds of the CAFFE body fuzz target: the generated Caffe test network as
a body (uint32 length, prototxt, caffemodel), and the same prototxt with
each caffemodel the structural checks refuse.

  make_caffe_seeds.py OUT_DIR
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "models"))
import make_caffe_net as net  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
conv_w, conv_b, fc_w, fc_b = net.weights()
prototxt = net.PROTOTXT.encode()
good = (net.text(1, "tiny") + net.layer("conv1", "Convolution", [conv_w, conv_b]) +
        net.layer("fc", "InnerProduct", [fc_w, fc_b]))
bodies = {"classifier": good}
net.bad_caffemodels(out, conv_w, conv_b, fc_w, fc_b)
for name in sorted(os.listdir(out)):
    if name.endswith(".caffemodel"):
        with open(os.path.join(out, name), "rb") as f:
            bodies[name[:-len(".caffemodel")]] = f.read()
        os.remove(os.path.join(out, name))
for name, weights in bodies.items():
    with open(os.path.join(out, name + ".body"), "wb") as f:
        f.write(struct.pack("<I", len(prototxt)) + prototxt + weights)
