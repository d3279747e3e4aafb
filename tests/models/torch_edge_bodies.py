"""Bodies of TORCH files that the engine must refuse at open, whose forward
fails when run, or that show how the engine runs them, each packed with the classifier's parameters:

  torch_arity2.pt       forward(x, y)
  torch_arity0.pt       forward() with no input
  torch_list_input.pt   forward(xs: List[Tensor])
  torch_onnx_body.pt    an ONNX model where the TorchScript archive belongs
  torch_plain_zip.pt    a zip archive that holds no TorchScript module
  torch_no_tensor.pt    forward returns a number, not a tensor
  torch_empty_list.pt   opens; forward returns an empty list of tensors
  torch_wrong_channels.pt  opens; forward wants one channel, gets three
  torch_nested_output.pt  opens; forward returns (Tensor, [Tensor, Tensor])
  torch_mode_probe.pt   opens; forward returns [gradients on, training
                        mode] as 1 x 2, saved in training mode
  torch_scores_and_table.pt  opens; forward returns 10 class scores and a
                        2 x 6 table, whose count the 4 labels stand in for

Truncated, random and empty bodies are cut from torch_classifier.pt by the
test itself."""
import io
import zipfile
from typing import List, Tuple

import torch
from torch import nn

import torch_classifier
import torchnets


class TwoInputs(nn.Module):
    def forward(self, x: torch.Tensor, y: torch.Tensor) -> torch.Tensor:
        return x + y


class NoInput(nn.Module):
    def forward(self) -> torch.Tensor:
        return torch.zeros(1, 4)


class ListInput(nn.Module):
    def forward(self, xs: List[torch.Tensor]) -> torch.Tensor:
        return xs[0]


class NoTensor(nn.Module):
    def forward(self, x: torch.Tensor) -> int:
        return int(x.dim())


class EmptyList(nn.Module):
    def forward(self, x: torch.Tensor) -> List[torch.Tensor]:
        out: List[torch.Tensor] = []
        return out


class OneChannel(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 4, 3)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.conv(x).mean(dim=(2, 3))


class NestedOutput(nn.Module):
    def forward(self, x: torch.Tensor) -> Tuple[torch.Tensor, List[torch.Tensor]]:
        return x.mean(dim=(2, 3)), [x * 2.0, x.sum(dim=1)]


class ScoresAndTable(nn.Module):
    def forward(self, x: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        return x.flatten(1)[:, :10], torch.zeros(2, 6)


class ModeProbe(nn.Module):
    def forward(self, x: torch.Tensor) -> torch.Tensor:
        grad = 1.0 if torch.is_grad_enabled() else 0.0
        training = 1.0 if self.training else 0.0
        return torch.tensor([[grad, training]]) + x.sum() * 0.0


def onnx_body():
    net = torch_classifier.Classifier().eval()
    buffer = io.BytesIO()
    example = torch.zeros(1, 3, torch_classifier.HEIGHT, torch_classifier.WIDTH)
    torch.onnx.export(net, example, buffer, opset_version=13)
    return buffer.getvalue()


def plain_zip():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("notes/readme.txt", "not a module")
    return buffer.getvalue()


def main():
    tool, out_dir = torchnets.args()
    params = torchnets.train_params(torch_classifier.WIDTH, torch_classifier.HEIGHT,
                                    0, torch_classifier.LABELS)
    bodies = {
        "torch_arity2": torchnets.body_bytes(torch.jit.script(TwoInputs())),
        "torch_arity0": torchnets.body_bytes(torch.jit.script(NoInput())),
        "torch_list_input": torchnets.body_bytes(torch.jit.script(ListInput())),
        "torch_onnx_body": onnx_body(),
        "torch_plain_zip": plain_zip(),
        "torch_no_tensor": torchnets.body_bytes(torch.jit.script(NoTensor())),
        "torch_empty_list": torchnets.body_bytes(torch.jit.script(EmptyList())),
        "torch_wrong_channels": torchnets.body_bytes(torch.jit.script(OneChannel())),
        "torch_nested_output": torchnets.body_bytes(torch.jit.script(NestedOutput())),
        "torch_mode_probe": torchnets.body_bytes(torch.jit.script(ModeProbe().train())),
        "torch_scores_and_table": torchnets.body_bytes(torch.jit.script(ScoresAndTable())),
    }
    for name, body in bodies.items():
        torchnets.pack(tool, out_dir, name, body, params)


if __name__ == "__main__":
    main()
