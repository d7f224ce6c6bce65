/*
 * Publishes the running process as a small file holding its pid, under a facescan folder in the
 * directory XDG_RUNTIME_DIR names. The caller's path buffer is the only state: registering fills
 * it, and unregistering uses it to delete the file and then empties it. A registration that fails
 * past its first line leaves the buffer empty.
 */
#include "platform/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace facescan::platform {
namespace {

ResultCode systemFailure(Failure& failure, int error, const char* what, const char* where) {
    setFailure(failure, makeResult(kFacilitySystem, static_cast<uint32_t>(error)), "%s %s: %s", what, where,
               std::strerror(error));
    return failure.code;
}

} // namespace

ResultCode registerGraph(const char* name, char* path, size_t pathSize, Failure& failure) {
    if (pathSize > 0) path[0] = '\0';
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        setFailure(failure, makeResult(kFacilitySystem, ENOENT), "XDG_RUNTIME_DIR is not set to a folder");
        return failure.code;
    }
    char folder[4096];
    // snprintf returns the length it needed, so a result of 4096 or more means the text was cut: a
    // runtime path of 4086 characters still fits, 4087 does not.
    if (std::snprintf(folder, sizeof folder, "%s/facescan", runtime) >= static_cast<int>(sizeof folder))
        return systemFailure(failure, ENAMETOOLONG, "registration folder", runtime);
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) return systemFailure(failure, errno, "mkdir", folder);
    struct stat status;
    // An existing folder passes mkdir, so its type and owner are checked here; lstat does not
    // follow a link, which therefore fails S_ISDIR.
    if (lstat(folder, &status) != 0) return systemFailure(failure, errno, "lstat", folder);
    if (!S_ISDIR(status.st_mode) || status.st_uid != getuid())
        return systemFailure(failure, ENOTDIR, "not a folder of this user:", folder);
    if (std::snprintf(path, pathSize, "%s/%s", folder, name) >= static_cast<int>(pathSize)) {
        path[0] = '\0';
        return systemFailure(failure, ENAMETOOLONG, "registration file in", folder);
    }
    const int file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        const int error = errno;
        path[0] = '\0';
        return systemFailure(failure, error, "open", name);
    }
    char content[64];
    const int length = std::snprintf(content, sizeof content, "pid=%ld\n", static_cast<long>(getpid()));
    const bool written = write(file, content, static_cast<size_t>(length)) == length;
    // Saved before close, which may change errno.
    const int error = errno;
    close(file);
    if (!written) {
        unlink(path);
        path[0] = '\0';
        return systemFailure(failure, error != 0 ? error : EIO, "write", name);
    }
    return kOk;
}

void unregisterGraph(char* path) {
    if (path == nullptr || path[0] == '\0') return;
    unlink(path);
    path[0] = '\0';
}

} // namespace facescan::platform
