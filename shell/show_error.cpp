/*
 * Turns failures and notices into calls of the reporter's sink, and drops them when there is none.
 */
#include "shell/show_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace facescan::shell {

void showError(const Reporter& reporter, const platform::Failure* failure, const char* format, ...) {
    char text[kMessageCapacity];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (written < 0) text[0] = '\0';
    if (failure != nullptr && failure->text[0] != '\0') {
        // Measured afresh because written counts the uncut text: for 1500 characters it is 1500
        // but used is 1023, leaving one byte for the terminator.
        const size_t used = std::strlen(text);
        std::snprintf(text + used, sizeof text - used, "\r\n\r\n(%s)", failure->text);
    }
    // text ends with this call, so a sink must copy whatever it keeps.
    if (reporter.sink != nullptr) reporter.sink(reporter.context, MessageKind::error, "", text);
}

void showInformation(const Reporter& reporter, const char* caption, const char* text) {
    if (reporter.sink != nullptr) reporter.sink(reporter.context, MessageKind::information, caption, text);
}

} // namespace facescan::shell
