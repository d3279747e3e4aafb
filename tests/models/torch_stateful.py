"""A frame-difference network that keeps its input between calls
(self.prev = x), as a motion detector does, at two sizes:

  torch_frame_difference.pt        16 x 12
  torch_frame_difference_large.pt  1024 x 1024, whose blank forward input
                                   (the one Tervix_GetClassNum runs) is too
                                   large for the allocator to keep

Its two scores are m and 1 - m, m the mean absolute difference between this
input and the previous one (zeros before the first call). The reference
holds, for the calls blank, image 0, image 1, image 0, what torch answers
for that sequence."""
import io

import torch
from torch import nn

import torchnets

LABELS = ["moved", "still"]


class FrameDifference(nn.Module):
    prev: torch.Tensor

    def __init__(self):
        super().__init__()
        # Broadcast to the first input; a full-size tensor would be saved
        # with the body.
        self.prev = torch.zeros(1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        m = (x - self.prev).abs().mean()
        self.prev = x
        return torch.stack([m, 1.0 - m]).unsqueeze(0)


def make(tool, out_dir, name, width, height):
    net = torch.jit.script(FrameDifference().eval())
    body = torchnets.body_bytes(net)
    images = torchnets.images(2, width, height, seed=23)
    run = torch.jit.load(io.BytesIO(body))
    sequence = [torch.zeros(1, 3, height, width)] + \
        [torchnets.as_input(images[i]) for i in (0, 1, 0)]
    with torch.no_grad():
        scores = [torchnets.floats(run(x)[0]) for x in sequence]
    cases = []
    for i, image in enumerate(images):
        record = torchnets.image_record(image)
        record["scores"] = scores[1 + i]
        cases.append(record)
    torchnets.pack(tool, out_dir, name, body,
                   torchnets.train_params(width, height, 0, LABELS))
    torchnets.write_reference(out_dir, name, {
        "labels": LABELS, "cases": cases,
        # The whole sequence: blank, image 0, image 1, image 0 again.
        "sequence": scores})


def main():
    tool, out_dir = torchnets.args()
    make(tool, out_dir, "torch_frame_difference", 16, 12)
    make(tool, out_dir, "torch_frame_difference_large", 1024, 1024)


if __name__ == "__main__":
    main()
