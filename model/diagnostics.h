// Where the model reader's and loader's messages go.  They are written to
// the error stream, one flushed line each, unless a DiagnosticCapture is
// active on the calling thread: then the capture keeps them, so that a
// program can put its own name and the file's in front of each line and
// decide from them whether the model is fit to use.
#pragma once

#include <string>
#include <vector>

namespace facescan {

enum class DiagnosticKind {
    damage, // a variable missing, of the wrong type or cut short, or the file unreadable
    notice, // the file was read as it is but something in it was not used
};

struct Diagnostic {
    DiagnosticKind kind;
    std::string text; // one line, without its line end
};

// Writes one message, printf style, without a line end.
#if defined(__GNUC__) && !defined(_WIN32)
void reportDiagnostic(DiagnosticKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
#else
void reportDiagnostic(DiagnosticKind kind, const char* format, ...);
#endif

// Collects the messages of this thread while it lives.  Captures nest; the
// innermost one gets the lines.
class DiagnosticCapture {
public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    DiagnosticCapture(const DiagnosticCapture&) = delete;
    DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

    const std::vector<Diagnostic>& lines() const { return lines_; }
    int damageCount() const;

private:
    friend void reportDiagnostic(DiagnosticKind, const char*, ...);
    std::vector<Diagnostic> lines_;
    DiagnosticCapture* outer_;
};

// text with its control characters written as escapes (\n, \t, \r,
// \xHH), so that a file name with a line break in it cannot split, or
// fake, a line of output.  Everything else is kept byte for byte.
std::string printableText(const std::string& text);

} // namespace facescan
