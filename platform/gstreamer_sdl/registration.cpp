#include "platform/gstreamer_sdl/registration.h"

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

// A folder of this user's: created with mode 700 when absent, refused when
// it is a link or another user's, and, where others could reach it
// (shared), also when its mode lets them in.
ResultCode ownFolder(const char* folder, bool shared, Failure& failure) {
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) return systemFailure(failure, errno, "mkdir", folder);
    struct stat status;
    if (lstat(folder, &status) != 0) return systemFailure(failure, errno, "lstat", folder);
    if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (shared && (status.st_mode & 077) != 0))
        return systemFailure(failure, ENOTDIR, "not a private folder of this user:", folder);
    return kOk;
}

// The user's runtime directory.  Where XDG_RUNTIME_DIR is unset (su, sudo,
// containers, services) the base directory rules ask for a replacement of
// the same kind, which is, as elsewhere, a private "runtime-UID" folder in
// the temporary directory.  A relative value is no setting at all.
ResultCode runtimeFolder(char (&folder)[4096], Failure& failure) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        if (std::snprintf(folder, sizeof folder, "%s", runtime) >= static_cast<int>(sizeof folder))
            return systemFailure(failure, ENAMETOOLONG, "runtime folder", runtime);
        return kOk;
    }
    const char* temporary = std::getenv("TMPDIR");
    if (temporary == nullptr || temporary[0] != '/') temporary = "/tmp";
    if (std::snprintf(folder, sizeof folder, "%s/runtime-%lu", temporary, static_cast<unsigned long>(getuid())) >=
        static_cast<int>(sizeof folder))
        return systemFailure(failure, ENAMETOOLONG, "runtime folder in", temporary);
    return ownFolder(folder, true, failure);
}

} // namespace

ResultCode registerGraphFile(const char* name, char* path, size_t pathSize, Failure& failure) {
    if (pathSize > 0) path[0] = '\0';
    char runtime[4096];
    if (failed(runtimeFolder(runtime, failure))) return failure.code;
    char folder[4096];
    if (std::snprintf(folder, sizeof folder, "%s/facescan", runtime) >= static_cast<int>(sizeof folder))
        return systemFailure(failure, ENAMETOOLONG, "registration folder", runtime);
    if (failed(ownFolder(folder, false, failure))) return failure.code;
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
    const int error = errno;
    close(file);
    if (!written) {
        unlink(path);
        path[0] = '\0';
        return systemFailure(failure, error != 0 ? error : EIO, "write", name);
    }
    return kOk;
}

void unregisterGraphFile(char* path) {
    if (path == nullptr || path[0] == '\0') return;
    unlink(path);
    path[0] = '\0';
}

} // namespace facescan::platform
