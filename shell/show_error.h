// Reporting of failures: every failure of the platform is shown through
// showError, which formats the text as the shell's texts are written and
// hands it to the program's message sink.
#pragma once

#include <cstddef>

#include "platform/result_code.h"

namespace facescan::shell {

constexpr size_t kMessageCapacity = 1024;

enum class MessageKind { error, information };

// Where messages go: the live programs show a modal box and write the
// error stream; tests record them.
struct Reporter {
    void (*sink)(void* context, MessageKind kind, const char* caption, const char* text);
    void* context;
};

// Formats text into at most 1023 characters (longer texts are cut), adds
// the library's own description when failure is given, and shows it as an
// error with an empty caption.
void showError(const Reporter& reporter, const platform::Failure* failure, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Shows text as information under caption.
void showInformation(const Reporter& reporter, const char* caption, const char* text);

} // namespace facescan::shell
