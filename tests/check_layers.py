#!/usr/bin/env python3
"""Checks the folder graph as the #include lines draw it.

Each folder is a layer that may include only what lies below it:

  detector/  the standard library and itself
  model/     detector/
  io/        detector/, model/ and the libraries it wraps
  api/       detector/, model/, io/: the library behind include/facescan/
  python/    only the library's public header
  platform/  none of detector/, model/, shell/, apps/, tools/
  shell/     detector/, model/, io/, platform/; no library header
  gstreamer/, apps/, tools/, bench/, fuzz/  anything below them, but of
             shell/ only its entry point, shell/application.h

Edges that break the rules today and are being taken apart are listed in
KNOWN, each by file and header; anything else fails, and so does a listed
edge that is gone (so the list only shrinks).  Exit status 1 on a failure.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["detector", "model", "io", "api", "python", "platform", "shell", "gstreamer", "apps", "tools", "bench",
           "fuzz"]
PROJECT = set(FOLDERS) | {"tests"}

STANDARD = set("""
algorithm any array atomic bit bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits clocale cmath
compare complex concepts condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime
cwchar cwctype deque exception filesystem format forward_list fstream functional future initializer_list iomanip
ios iosfwd iostream istream iterator limits list locale map memory memory_resource mutex new numbers numeric
optional ostream queue random ratio regex scoped_allocator set shared_mutex source_location span sstream stack
stdexcept streambuf string string_view system_error thread tuple type_traits typeindex typeinfo unordered_map
unordered_set utility valarray variant vector version
""".split())
# The compiler's own intrinsics and the operating system's interface.
COMPILER = {"immintrin.h", "arm_neon.h"}
SYSTEM = {"unistd.h", "fcntl.h", "signal.h", "poll.h", "errno.h", "sys/stat.h", "sys/types.h", "sys/wait.h",
          "sys/mman.h", "sys/ioctl.h", "sys/select.h", "sys/socket.h", "sys/time.h", "time.h", "pthread.h"}

KNOWN = {
    # The options of both live programs, Linux's and Windows', are parsed in
    # this one place with CLI11, a header-only parser that Debian ships; it
    # stays the shell's one library header so that the options and their
    # help are written once for both.
    ("shell/application.cpp", "CLI/CLI.hpp"),
}

# The platform interface (the headers directly in platform/) names no
# library's type, so that every platform can implement it.
LIBRARY_TYPE = re.compile(r"\b_?Gst[A-Z]\w*|\bSDL_\w+|\bHWND\b|\bHRESULT\b|\bHINSTANCE\b|\bgpointer\b")
KNOWN_LIBRARY_TYPES = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def layer_of(header):
    top = header.split("/", 1)[0]
    return top if "/" in header and top in PROJECT else None


def allowed(folder, path, header):
    """None when the edge is fine, else the reason it is not."""
    target = layer_of(header)
    if folder == "detector":
        if target == "detector" or header in STANDARD or header in COMPILER:
            return None
        return "the core includes only the standard library and itself"
    if target is None:
        if folder == "shell" and header not in STANDARD and header not in SYSTEM:
            return "shell/ includes no library header"
        return None
    below = {
        "model": {"detector", "model"},
        "io": {"detector", "model", "io"},
        "api": {"detector", "model", "io", "api"},
        "python": set(),
        "platform": {"platform", "io"},
        "shell": {"detector", "model", "io", "platform", "shell"},
    }
    if folder in below:
        return None if target in below[folder] else f"{folder}/ may not include {target}/"
    if target == "shell" and header != "shell/application.h":
        return f"{folder}/ uses shell/ only through shell/application.h"
    # The benchmarks and the fuzzers make their inputs with the tests'
    # fixtures; nothing that is shipped does.
    if target == "tests" and folder in {"bench", "fuzz"}:
        return None
    if target in {"apps", "tools", "tests", "bench", "fuzz"} and target != folder:
        return f"{folder}/ may not include {target}/"
    return None


def main():
    failures = []
    seen = set()
    for folder in FOLDERS:
        base = os.path.join(ROOT, folder)
        for directory, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, ROOT)
                with open(path, encoding="utf-8", errors="replace") as source:
                    text = source.read()
                for _, header in INCLUDE.findall(text):
                    reason = allowed(folder, relative, header)
                    if reason is None:
                        continue
                    edge = (relative, header)
                    if edge in KNOWN:
                        seen.add(edge)
                        continue
                    failures.append(f"{relative}: #include {header}: {reason}")
                if directory == os.path.join(ROOT, "platform") and name.endswith(".h"):
                    code = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
                    if LIBRARY_TYPE.search(code):
                        if relative in KNOWN_LIBRARY_TYPES:
                            seen.add((relative, "library type"))
                        else:
                            failures.append(f"{relative}: names a library type in the platform interface")
    known = set(KNOWN) | {(path, "library type") for path in KNOWN_LIBRARY_TYPES}
    for edge in sorted(known - seen):
        failures.append(f"{edge[0]}: #include {edge[1]} is gone: take it off the known list")
    for failure in failures:
        print(failure)
    if failures:
        print(f"layers: {len(failures)} edge(s) break the folder graph")
        return 1
    print("layers: the folder graph holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
