// A message sink for tests: every box the shell would show is kept, in
// order, in the std::vector<Shown> given as the sink's context.
#pragma once

#include <string>
#include <vector>

#include "shell/show_error.h"

namespace facescan::shell {

struct Shown {
    MessageKind kind;
    std::string caption;
    std::string text;
};

inline void record(void* context, MessageKind kind, const char* caption, const char* text) {
    static_cast<std::vector<Shown>*>(context)->push_back(Shown{kind, caption, text});
}

} // namespace facescan::shell
