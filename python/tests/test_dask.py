"""python3 -m facescan.dask on a local cluster of two worker processes: the
development set's records exactly as `facescan detect --json-lines` writes
them, in the files' order, with progress on standard error."""
import os
import subprocess
import sys

import pytest

distributed = pytest.importorskip("distributed")

MODEL = os.environ["FACESCAN_TEST_MODEL"]
FACESCAN = os.environ["FACESCAN_EXE"]
DEVSET = os.environ.get("FACESCAN_TEST_DEVSET", "")


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as local:
        yield local.scheduler_address


def photos():
    if not os.path.isdir(DEVSET):
        pytest.skip("no development set beside the checkout")
    return sorted(os.path.join(DEVSET, name) for name in os.listdir(DEVSET) if name.endswith(".jpg"))


def test_records_equal_the_command_line_tools(cluster, tmp_path):
    files = photos() + [str(tmp_path / "missing.jpg")]
    expected = subprocess.run([FACESCAN, "detect", "--json-lines", "--model", MODEL, "--", *files],
                              capture_output=True, text=True)
    run = subprocess.run([sys.executable, "-m", "facescan.dask", *files, "--scheduler", cluster, "--model", MODEL,
                          "--program", FACESCAN, "--chunk", "5"], capture_output=True, text=True)
    assert run.stdout == expected.stdout
    assert len(run.stdout.splitlines()) == len(files)
    assert run.returncode == expected.returncode == 1, "a missing file is an error, as in facescan detect"
    assert "missing.jpg" in run.stderr
    assert f"{len(files)} of {len(files)} files" in run.stderr


def test_a_file_name_is_never_an_option(cluster, tmp_path):
    odd = tmp_path / "--version"
    odd.write_bytes(b"not an image")
    run = subprocess.run([sys.executable, "-m", "facescan.dask", "--scheduler", cluster, "--program", FACESCAN,
                          "--model", MODEL, "--", "--version"], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 1
    assert '"error"' in run.stdout and "--version" in run.stdout
