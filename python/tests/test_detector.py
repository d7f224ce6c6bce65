"""The Python module: the faces of `facescan detect` for the same pixels,
whatever gives the array, zero-copy where the rows allow, the interpreter
free while it searches, and clear errors."""
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

import facescan

MODEL = os.environ["FACESCAN_TEST_MODEL"]
PHOTO = os.environ["FACESCAN_TEST_PHOTO"]
FACESCAN = os.environ["FACESCAN_EXE"]


@pytest.fixture(scope="module")
def detector():
    return facescan.Detector(model=MODEL)


@pytest.fixture(scope="module")
def rgb():
    return np.asarray(Image.open(PHOTO).convert("RGB"))


@pytest.fixture(scope="module")
def expected():
    run = subprocess.run([FACESCAN, "detect", "--json", "--model", MODEL, PHOTO],
                         capture_output=True, text=True, check=True)
    return json.loads(run.stdout)["images"][0]["detections"]


def boxes(faces):
    return [(f.left, f.top, f.width, f.height, f.score, f.confidence) for f in faces]


def test_finds_the_faces_of_the_command_line_tool(detector, rgb, expected):
    faces = detector.detect(rgb)
    assert faces, "the bundled photo shows a face"
    assert boxes(faces) == [(d["box"]["left"], d["box"]["top"], d["box"]["width"], d["box"]["height"],
                             pytest.approx(d["score"], rel=1e-7), pytest.approx(d["confidence"], rel=1e-7))
                            for d in expected]
    face = faces[0]
    assert face.centre_x == face.left + face.width / 2
    assert face.centre_y == face.top + face.height / 2
    assert "Face(left=" in repr(face)


@pytest.mark.parametrize("make, order", [
    (lambda rgb: rgb[:, :, ::-1], "bgr"),                                  # cv2.imread's order, a view
    (lambda rgb: np.ascontiguousarray(rgb[:, :, ::-1]), "bgr"),            # the same, packed
    (lambda rgb: np.dstack([rgb, np.full(rgb.shape[:2], 9, np.uint8)]), "rgb"),  # RGBA from PIL or imageio
    (lambda rgb: np.pad(rgb, ((0, 0), (0, 5), (0, 0)))[:, :-5], "rgb"),    # rows with a gap between them
    (lambda rgb: np.asfortranarray(rgb), "rgb"),                           # column-major: copied
    (lambda rgb: np.ascontiguousarray(rgb[::-1])[::-1], "rgb"),            # rows walked upwards, in place
])
def test_every_layout_gives_the_same_faces(detector, rgb, make, order):
    assert boxes(detector.detect(make(rgb), order=order)) == boxes(detector.detect(rgb))


def test_what_imageio_and_pil_give(detector, rgb):
    import imageio
    assert boxes(detector.detect(imageio.imread(PHOTO))) == boxes(detector.detect(rgb))
    grey = np.asarray(Image.open(PHOTO).convert("L"))
    assert boxes(detector.detect(grey)) == boxes(detector.detect(grey[:, :, None]))


def test_opencv_arrays_when_opencv_is_there(detector, rgb):
    cv2 = pytest.importorskip("cv2")
    assert boxes(detector.detect(cv2.imread(PHOTO), order="bgr")) == boxes(detector.detect(rgb))


def test_the_interpreter_runs_while_a_picture_is_searched(detector, rgb):
    # A thread that counts, giving the interpreter lock away at every step;
    # with switching otherwise off, it can count during the search only if
    # the search runs without the lock.
    large = np.ascontiguousarray(np.kron(rgb, np.ones((2, 2, 1), np.uint8)))
    steps, running = [0], [True]

    def count():
        while running[0]:
            steps[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = steps[0]
        detector.detect(large)
        during = steps[0] - before
    finally:
        running[0] = False
        counter.join()
        sys.setswitchinterval(interval)
    assert during > 10


def test_options(rgb):
    d = facescan.Detector(model=MODEL, bias=-200, threads=2, search="video")
    assert (d.bias, d.threads, d.model) == (-200, 2, MODEL)
    assert d.detect(rgb) == []
    d.bias = 0
    assert d.detect(rgb)


@pytest.mark.parametrize("call, error, text", [
    (lambda d: d.detect([[1, 2], [3, 4]]), TypeError, "NumPy array"),
    (lambda d: d.detect(np.zeros((20, 20), np.float32)), TypeError, "uint8"),
    (lambda d: d.detect(np.zeros((20, 20, 2), np.uint8)), ValueError, "1, 3 or 4 channels"),
    (lambda d: d.detect(np.zeros((20,), np.uint8)), ValueError, "no pixels"),
    (lambda d: d.detect(np.zeros((0, 20), np.uint8)), ValueError, "no pixels"),
    (lambda d: d.detect(np.zeros((2, 2, 2, 2), np.uint8)), ValueError, r"2 \(grey\) or 3"),
    (lambda d: d.detect(np.zeros((20, 20, 3), np.uint8), order="yuv"), ValueError, "order must be"),
    (lambda d: setattr(d, "threads", 0), facescan.Error, "threads asked for"),
])
def test_misuse_is_a_clear_error(detector, call, error, text):
    with pytest.raises(error, match=text):
        call(detector)


def test_a_bad_model_is_a_clear_error(tmp_path):
    with pytest.raises(facescan.Error, match="cannot use the model"):
        facescan.Detector(model=str(tmp_path / "none.dat"))
    with pytest.raises(ValueError, match="search must be"):
        facescan.Detector(model=MODEL, search="fast")
