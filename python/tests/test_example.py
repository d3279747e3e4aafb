"""examples/python/classify.py, run as it stands."""

import re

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
