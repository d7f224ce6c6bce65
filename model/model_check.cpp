/*
 * Decides whether a model file is fit to use and words the reason when it is not. The path is
 * checked first, then the loader runs under a capture that turns its messages into a damage count
 * and a list of lines. One damage message is enough to refuse the model, while notices alone do
 * not. Callers can take the single verdict of loadWholeModel, or load quietly and print the
 * collected lines themselves.
 */
#include "model/model_check.h"

#include <cerrno>
#include <cstring>

#include "model/model_loader.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace facescan {

namespace {

constexpr size_t kShownLines = 8;

#ifndef _WIN32
const char* fileTypeName(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}
#endif

} // namespace

std::string regularFileProblem(const std::string& path) {
#ifdef _WIN32
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) return std::strerror(errno);
    std::fclose(probe);
    return {};
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat status {};
    std::string problem;
    // The text is taken before close, which may change errno.
    if (::fstat(fd, &status) != 0) problem = std::strerror(errno);
    else if (!S_ISREG(status.st_mode)) problem = std::string("it is ") + fileTypeName(status.st_mode) + ", not a regular file";
    ::close(fd);
    return problem;
#endif
}

std::string modelFileProblem(const std::string& path) {
    return regularFileProblem(path);
}

ModelLoad loadModelQuietly(DetectorState& state, const std::string& path, int32_t capacityWidth,
                           int32_t capacityHeight) {
    ModelLoad load;
    // Must be alive before loadModel runs, or the messages go to stderr; its lines are copied out
    // before it ends.
    DiagnosticCapture capture;
    load.allocated = loadModel(state, path.c_str(), capacityWidth, capacityHeight);
    load.lines = capture.lines();
    load.damage = capture.damageCount();
    return load;
}

void printModelDiagnostics(std::FILE* out, const char* program, const std::string& path,
                           const std::vector<Diagnostic>& lines) {
    const std::string name = printableText(path);
    // Prints at most kShownLines messages and then a count of the rest: 11 lines give 8 and "3
    // more messages like these".
    for (size_t i = 0; i < lines.size() && i < kShownLines; ++i)
        std::fprintf(out, "%s: %s: %s\n", program, name.c_str(), printableText(lines[i].text).c_str());
    if (lines.size() > kShownLines)
        std::fprintf(out, "%s: %s: %s more messages like these\n", program, name.c_str(),
                     std::to_string(lines.size() - kShownLines).c_str());
    std::fflush(out);
}

std::string damagedModelText(const ModelLoad& load) {
    return "damaged or not a model file: variables are missing or cut short (" +
           std::to_string(load.damage) + (load.damage == 1 ? " problem" : " problems") + "); it is not used";
}

// Returns an empty string on success, with state left allocated for the caller; on damage the
// state is released before returning.
std::string loadWholeModel(DetectorState& state, const std::string& path, int32_t capacityWidth,
                           int32_t capacityHeight) {
    const std::string problem = modelFileProblem(path);
    if (!problem.empty()) return "cannot use the model " + path + ": " + problem;
    const ModelLoad load = loadModelQuietly(state, path, capacityWidth, capacityHeight);
    // Tested before the allocation result, so a load with both problems is reported as damage, not
    // as lack of memory.
    if (load.damage > 0) {
        if (load.allocated) releaseModel(state);
        std::string first;
        // Quotes the first damage line, passing over notices that came before it.
        for (const Diagnostic& line : load.lines) {
            if (line.kind == DiagnosticKind::damage) {
                first = " (" + printableText(line.text) + ")";
                break;
            }
        }
        return "cannot use the model " + path + ": " + damagedModelText(load) + first;
    }
    if (!load.allocated) {
        return "no memory for a detector of " + std::to_string(capacityWidth) + " x " +
               std::to_string(capacityHeight) + " pixels";
    }
    return "";
}

} // namespace facescan
