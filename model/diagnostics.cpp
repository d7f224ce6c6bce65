/*
 * Formats each message into one line and routes it by a thread-local pointer: to the live capture
 * it names, or to stderr when it is null. Creating a capture saves the previous pointer and
 * destroying it restores that pointer, so nested captures must end in reverse order, on the thread
 * that made them.
 */
#include "model/diagnostics.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace facescan {

namespace {

thread_local DiagnosticCapture* activeCapture = nullptr;

} // namespace

void reportDiagnostic(DiagnosticKind kind, const char* format, ...) {
    // Longer messages are cut to 511 bytes and the terminating zero.
    char buffer[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (activeCapture != nullptr) {
        activeCapture->lines_.push_back(Diagnostic{kind, buffer});
        return;
    }
    std::fputs(buffer, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

DiagnosticCapture::DiagnosticCapture() : outer_(activeCapture) {
    activeCapture = this;
}

DiagnosticCapture::~DiagnosticCapture() {
    activeCapture = outer_;
}

std::string printableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up pass as they are.
    for (const unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += char(c);
            continue;
        }
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

int DiagnosticCapture::damageCount() const {
    return int(std::count_if(lines_.begin(), lines_.end(),
                             [](const Diagnostic& line) { return line.kind == DiagnosticKind::damage; }));
}

} // namespace facescan
