// Writing the files and the standard output the programs produce.  An
// output path is outside input too: whatever it names must come to no
// harm beyond what the user asked for, and a write that did not arrive is
// a failure, never a success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace facescan::io {

// Why path may not be written, or an empty string when it may: it must be
// absent or an existing regular file with no other hard link.  A symbolic
// link is refused whatever it points to, since writing would follow it.
std::string outputPathProblem(const std::string& path);

// Replaces path with bytes: the bytes go to a new file beside it, which
// takes an existing file's permission bits and is renamed over path only
// once complete, so a failed write leaves whatever path held before.
bool writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);
bool writeOutputFile(const std::string& path, const std::string& text, std::string& error);

// Flushes and closes the standard output (std::cout's too) and tells
// whether everything written to it arrived: a full disk, /dev/full or a
// closed pipe end show up only here for output that was buffered.
bool standardOutputComplete(std::string& error);

// What a program's main returns after its work returned code: code, or 1
// with a message on the error stream when the standard output was lost.
int exitAfterOutput(const char* program, int code);

} // namespace facescan::io
