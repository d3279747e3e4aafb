"""examples/python/classify.py and the README's Python road, run as they stand."""

import re

import tervix

from conftest import REPO, run_python


def test_the_example_packs_a_network_and_classifies_with_it(app_dir, tmp_path):
    script = REPO / "examples" / "python" / "classify.py"
    result = run_python(script=script, args=[tmp_path],
                        env={"TERVIX_LIBRARY": str(app_dir / "libtervix.so")})
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "colours.onx: 32 x 32, 4 labels, input 'image'" in lines
    assert "labels: red, green, blue, grey" in lines
    answers = dict(re.findall(r"^(a \w+ image): (\w+ \(0\.\d{3}\))$", result.stdout, re.M))
    assert set(answers) == {"a red image", "a grey image"}
    assert answers["a red image"].startswith("red (")
    assert answers["a grey image"].startswith("grey (")
    assert (tmp_path / "colours.onx").is_file()


def test_the_readme_python_road_runs_as_it_stands(app_dir, networks, tmp_path):
    readme = (REPO / "README.md").read_text()
    after = readme.index("From Python, the package in `python/`")
    start = readme.index("```python\n", after) + len("```python\n")
    code = readme[start:readme.index("```", start)]
    net = networks["classifier"]
    (tmp_path / "model.bin").write_bytes(net.path.read_bytes())
    result = run_python(code, cwd=tmp_path,
                        env={"TERVIX_LIBRARY": str(app_dir / "libtervix.so")})
    assert result.returncode == 0, result.stderr
    params = tervix.read_params(net.path)
    lines = result.stdout.splitlines()
    assert f"{params.width} {params.height} {params.label_num}" in lines
    assert lines[-1] in net.labels
