#include "io/output_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace facescan::io {

namespace {

const char* fileTypeName(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        written += size_t(n);
    }
    return true;
}

std::atomic<unsigned> temporaryCounter{0};

// A new file beside path, created exclusively (O_EXCL refuses a symbolic
// link planted at the name too), so that nothing else is overwritten.
int createTemporary(const std::string& path, mode_t mode, std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(temporaryCounter++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

} // namespace

std::string outputPathProblem(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return {};
        return std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode))
        return std::string("it is ") + fileTypeName(status.st_mode) + "; only a new or a regular file is written";
    // The copy replaces the file by a rename, which would leave the other
    // names with the old picture; writing through the link in place could
    // leave every name half-written on a failure.  Neither is what the user
    // asked for, so the choice is left to them.
    if (status.st_nlink > 1)
        return "it has " + std::to_string(status.st_nlink) +
               " hard links, which replacing it would split; remove the other names or write elsewhere";
    return {};
}

bool writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    error = outputPathProblem(path);
    if (!error.empty()) return false;
    // A new file's permissions follow the umask; a replaced one keeps its
    // own (a private file stays private).  The set-id and sticky bits are
    // not carried over to a file written by someone else.
    struct stat existing {};
    const bool replacing = ::lstat(path.c_str(), &existing) == 0;
    std::string temporary;
    const int fd = createTemporary(path, replacing ? (existing.st_mode & 0777) : 0666, temporary);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // open() masks the mode with the umask; the old file's bits are set as
    // they were.
    bool complete = !replacing || ::fchmod(fd, existing.st_mode & 0777) == 0;
    complete = complete && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (::close(fd) != 0 || !complete) {
        error = std::strerror(complete ? errno : savedErrno);
        ::unlink(temporary.c_str());
        return false;
    }
    // rename replaces a symbolic link put at path meanwhile instead of
    // following it.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writeOutputFile(const std::string& path, const std::string& text, std::string& error) {
    return writeOutputFile(path, std::vector<uint8_t>(text.begin(), text.end()), error);
}

bool standardOutputComplete(std::string& error) {
    errno = 0;
    std::cout.flush();
    const bool streamFailed = std::cout.fail();
    const int streamErrno = errno;
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed) error = std::strerror(errno);
    else if (streamErrno != 0 && (streamFailed || std::ferror(stdout))) error = std::strerror(streamErrno);
    const bool clean = flushed && !std::ferror(stdout) && !streamFailed;
    // Closing catches what only the last write's completion tells.
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    if (error.empty() && !closed && errno != 0 && errno != EBADF) error = std::strerror(errno);
    if (clean && (closed || errno == EBADF)) return true;
    // The failing write was an earlier flush, whose reason is gone.
    if (error.empty()) error = "some of it could not be written";
    return false;
}

int exitAfterOutput(const char* program, int code) {
    std::string error;
    if (standardOutputComplete(error)) return code;
    std::fprintf(stderr, "%s: writing the standard output failed: %s\n", program, error.c_str());
    return 1;
}

} // namespace facescan::io
