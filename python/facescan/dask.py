"""Face detection over many files on a Dask cluster.

    python3 -m facescan.dask FILES... --scheduler tcp://HOST:8786 [--model FILE] [--bias N]

The files are split into chunks; each chunk is one task, which runs
`facescan detect --json-lines` on the worker that takes it.  The records,
one JSON line per image (and per video frame), are written to standard
output in the order of the files given, exactly as `facescan detect
--json-lines` writes them; progress goes to standard error.  The workers
read the files by the names given, so they must see the same files under
the same names (shared storage, the same working directory), and each
needs the `facescan` program.  The exit status is the highest of the
tasks' (0 when every file was searched).
"""
import argparse
import os
import shutil
import subprocess
import sys


def detect_chunk(files, program, model, bias, cwd):
    """Runs on a worker: `facescan detect --json-lines` over one chunk."""
    command = [program, "detect", "--json-lines", "--threads", "1", "--bias", str(bias)]
    if model:
        command += ["--model", model]
    # No shell, and every name after "--": a file name is never an option.
    command += ["--", *files]
    run = subprocess.run(command, capture_output=True, text=True,
                         cwd=cwd if cwd and os.path.isdir(cwd) else None)
    return run.stdout, run.stderr, run.returncode


def chunks(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


class Progress:
    """"N of M files" on standard error: rewritten in place on a terminal,
    a line every tenth of the way otherwise."""

    def __init__(self, total, stream=sys.stderr):
        self.total, self.done, self.stream = total, 0, stream
        self.terminal = stream.isatty()
        self.reported = -1

    def add(self, count):
        self.done += count
        if self.terminal:
            self.stream.write(f"\rfacescan.dask: {self.done} of {self.total} files")
            if self.done == self.total:
                self.stream.write("\n")
        elif self.done * 10 // self.total > self.reported:
            self.reported = self.done * 10 // self.total
            self.stream.write(f"facescan.dask: {self.done} of {self.total} files\n")
        self.stream.flush()


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="python3 -m facescan.dask",
                                     description="Search many images and videos for faces on a Dask cluster.")
    parser.add_argument("files", nargs="+", metavar="FILE", help="images and videos")
    parser.add_argument("--scheduler", required=True, metavar="ADDRESS",
                        help="the Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--model", help="model file, as the workers see it (default: their installed model)")
    parser.add_argument("--bias", type=int, default=0, help="user bias, as facescan detect --bias")
    parser.add_argument("--chunk", type=int, default=8, metavar="N", help="files per task (default 8)")
    parser.add_argument("--program", default="facescan",
                        help="the facescan program on the workers (default: facescan on their PATH)")
    arguments = parser.parse_args(argv)
    if arguments.chunk < 1:
        parser.error("--chunk must be at least 1")
    return arguments


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        from distributed import Client, as_completed
    except ImportError:
        sys.stderr.write("facescan.dask: Dask distributed is not installed (Debian: python3-distributed)\n")
        return 2
    program = arguments.program
    if os.sep not in program and shutil.which(program) is None:
        sys.stderr.write(f"facescan.dask: note: no {program} on this host's PATH; the workers need one\n")
    pieces = chunks(arguments.files, arguments.chunk)
    with Client(arguments.scheduler) as client:
        futures = [client.submit(detect_chunk, piece, program, arguments.model, arguments.bias, os.getcwd(),
                                 pure=False) for piece in pieces]
        index = {future.key: i for i, future in enumerate(futures)}
        results = [None] * len(futures)
        progress = Progress(len(arguments.files))
        for future in as_completed(futures):
            i = index[future.key]
            results[i] = future.result()
            progress.add(len(pieces[i]))
    status = 0
    for out, err, code in results:
        sys.stdout.write(out)
        sys.stderr.write(err)
        status = max(status, code)
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
