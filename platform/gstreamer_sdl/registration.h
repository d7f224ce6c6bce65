// Registration of the running pipeline where outside tools can find it: a
// file named after the pipeline in the user's runtime directory, present
// while the pipeline exists.
#pragma once

#include <cstddef>

#include "platform/result_code.h"

namespace facescan::platform {

// Creates "$XDG_RUNTIME_DIR/facescan/NAME" (the folder private to the user)
// holding the process id, and writes its path into path.  Without
// XDG_RUNTIME_DIR the runtime folder is "${TMPDIR:-/tmp}/runtime-UID", made
// and kept private to the user.  The file is created new: an existing file
// or link of that name is left alone and the registration fails.
ResultCode registerGraphFile(const char* name, char* path, size_t pathSize, Failure& failure);

// Removes the file; path becomes empty.
void unregisterGraphFile(char* path);

} // namespace facescan::platform
