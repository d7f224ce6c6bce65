"""Prints the benchmark results as one table: median ms per step and frame
size with the widest kernels, the scalar path and any narrower vector tables
beside them, each step's floor from the measured peaks and work, and the peer
as a ratio.  Arguments: the widest kernels' results, the scalar ones, then
any narrower tables' (each named by its own run's context)."""
import json
import sys

NAME_WIDTH = 38


def medians(path):
    with open(path) as f:
        data = json.load(f)
    result = {}
    for b in data["benchmarks"]:
        # A peak measured once is its own result; repeated, its median is,
        # never its spread.
        aggregate = b.get("aggregate_name")
        if b["run_name"].startswith("peak/"):
            if aggregate in (None, "median"):
                result[b["run_name"]] = b
            continue
        if aggregate != "median":
            continue
        name, width, height = b["run_name"].split("/")[:3]
        result[(name, f"{width}x{height}")] = b
    return result, data["context"]


best, context = medians(sys.argv[1])
scalar, _ = medians(sys.argv[2]) if len(sys.argv) > 2 else ({}, None)
# Further files: the same steps with the processor's narrower vector tables.
narrower = []
for path in sys.argv[3:]:
    results, their_context = medians(path)
    narrower.append((their_context.get("facescan_kernels", path), results))
sizes = ["160x120", "320x240", "640x480"]
peaks = {key[len("peak/"):]: b["rate"] for key, b in best.items() if isinstance(key, str)}
# The peaks are those of the widest kernel table the processor runs.
peak_tables = sorted({b.get("label", "") for key, b in best.items() if isinstance(key, str)} - {""})
best = {key: b for key, b in best.items() if not isinstance(key, str)}
names = sorted({name for name, _ in best}, key=lambda n: (n.startswith("opencv"), n == "process_frame", n))
print(f"facescan benchmarks, median ms per frame ({context.get('num_cpus')} cpus, {context.get('mhz_per_cpu')} MHz)")
print(f"{'step':{NAME_WIDTH}}" + "".join(f"{s:>12}" for s in sizes))
for name in names:
    row = f"{name:{NAME_WIDTH}}"
    for size in sizes:
        b = best.get((name, size))
        row += f"{b['real_time']:12.3f}" if b else f"{'-':>12}"
    print(row)
    works = {size: {k[len("work_"):]: v for k, v in best[(name, size)].items() if k.startswith("work_")}
             for size in sizes if (name, size) in best}
    for kind in sorted({kind for work in works.values() for kind in work}):
        print(f"{'  work, M ' + kind.replace('_', ' '):{NAME_WIDTH}}" + "".join(
            f"{works[s][kind] / 1e6:12.2f}" if kind in works.get(s, {}) else f"{'-':>12}" for s in sizes))
    if peaks and any(works.values()):
        floors = {size: sum(amount / peaks[kind] / 1e6 for kind, amount in work.items() if kind in peaks)
                  for size, work in works.items()}
        print(f"{'  floor':{NAME_WIDTH}}" + "".join(f"{floors[s]:12.3f}" if s in floors else f"{'-':>12}" for s in sizes))
        print(f"{'  measured / floor':{NAME_WIDTH}}" + "".join(
            f"{best[(name, s)]['real_time'] / floors[s]:11.1f}x" if floors.get(s) else f"{'-':>12}" for s in sizes))
    for table, results in narrower:
        if (name, sizes[0]) not in results:
            continue
        row = f"{'  ' + name + ' (' + table + ')':{NAME_WIDTH}}"
        for size in sizes:
            b = results.get((name, size))
            row += f"{b['real_time']:12.3f}" if b else f"{'-':>12}"
        print(row)
        if peaks and any(works.values()):
            print(f"{'  measured / floor (' + table + ')':{NAME_WIDTH}}" + "".join(
                f"{results[(name, s)]['real_time'] / floors[s]:11.1f}x" if floors.get(s) and (name, s) in results
                else f"{'-':>12}" for s in sizes))
    if (name, sizes[0]) in scalar:
        row = f"{'  ' + name + ' (scalar)':{NAME_WIDTH}}"
        for size in sizes:
            b = scalar.get((name, size))
            row += f"{b['real_time']:12.3f}" if b else f"{'-':>12}"
        print(row)
print(f"{'pixels per ns, whole frame':{NAME_WIDTH}}" + "".join(
    f"{best[('process_frame', s)]['px/ns']:12.4f}" if ('process_frame', s) in best else f"{'-':>12}" for s in sizes))
for peer in [n for n in names if n.startswith("opencv")]:
    row = f"{'ours / ' + peer:{NAME_WIDTH}}"
    # Changing frames against changing frames, a repeated one against the same.
    own = "process_frame_changing" if peer.endswith("_changing") else "process_frame"
    for size in sizes:
        ours, theirs = best.get((own, size)), best.get((peer, size))
        row += f"{ours['real_time'] / theirs['real_time']:11.2f}x" if ours and theirs else f"{'-':>12}"
    print(row)
if ("gst_element", sizes[0]) in best:
    row = f"{'gst_element overhead':{NAME_WIDTH}}"
    for size in sizes:
        ours, element = best.get(("process_frame", size)), best.get(("gst_element", size))
        row += f"{element['real_time'] - ours['real_time']:12.3f}" if ours and element else f"{'-':>12}"
    print(row)
if peaks:
    print(f"peaks measured here with the {'/'.join(peak_tables) or 'vector'} kernels' instructions, per ns: " + ", ".join(f"{kind.replace('_', ' ')} {rate:.1f}"
                                                    for kind, rate in sorted(peaks.items())))
    print("(work: per frame, in millions of each kind; floor: that work at those peaks; measured: the kernels"
          " the processor chose, " + context.get("facescan_kernels", "its widest") + ";")
    print(" network stages 1 and 2 timed as the frame runs them, on each run of candidates just written, in cache)")
frame = {s: best.get(("process_frame", s)) for s in sizes}
print("live candidates per stage (whole frame):")
for size in sizes:
    b = frame[size]
    if b:
        counts = ", ".join(f"{k}={int(b[k])}" for k in ["first", "s1", "s2", "s3", "s4", "s5", "s6", "faces"] if k in b)
        print(f"  {size}: {counts}")
