"""Makes every test network, its model file and its expected answers.

  /usr/bin/python3 generate.py OUT_FOLDER TOOL [TOOL ARGS...]

TOOL is the command that runs tervix-model (with its emulator in front for
a cross build). The output is the same on every run.
"""
import os
import sys

import make_caffe_net
import make_field_nets
import make_onnx_nets


def main():
    folder, tool = sys.argv[1], sys.argv[2:]
    if not tool:
        sys.exit(__doc__)
    os.makedirs(folder, exist_ok=True)
    make_onnx_nets.main(folder, tool)
    make_caffe_net.main(folder, tool)
    make_field_nets.main(folder, tool)


if __name__ == "__main__":
    main()
