#!/usr/bin/env python3
"""The whole frame through the Python module: median ms per frame of
Detector(search="video").detect on the frames the C++ benchmarks measure
(written by facescan_bench with FACESCAN_BENCH_FRAMES=DIR: bottom-up BGR,
as a camera gives them), so that the row compares with the C++ library's.
Usage: python_bench.py BUILD_DIR FRAMES_DIR"""
import os
import statistics
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(sys.argv[1], "python"))
import numpy as np  # noqa: E402

import facescan  # noqa: E402

detector = facescan.Detector(model=os.path.join(root, "models", "korva.dat"), search="video")
row = f"{'python_video_search':32}"
for width, height in ((160, 120), (320, 240), (640, 480)):
    raw = np.fromfile(os.path.join(sys.argv[2], f"frame-{width}x{height}.bgr"), np.uint8)
    frame = raw.reshape(height, width, 3)[::-1]  # upright, a view: the module reads it as it lies
    runs = []
    for _ in range(5):
        count, start = 0, time.perf_counter()
        while count < 3 or time.perf_counter() - start < 0.3:
            detector.detect(frame, order="bgr")
            count += 1
        runs.append((time.perf_counter() - start) * 1000 / count)
    row += f"{statistics.median(runs):12.3f}"
print(row)
