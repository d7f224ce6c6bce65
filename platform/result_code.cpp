/*
 * Stores the code and formats the library's text with vsnprintf, which cuts at 511 characters and
 * keeps the terminator.
 */
#include "platform/result_code.h"

#include <cstdarg>
#include <cstdio>

namespace facescan::platform {

void setFailure(Failure& failure, ResultCode code, const char* format, ...) {
    failure.code = code;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(failure.text, sizeof failure.text, format, arguments);
    va_end(arguments);
}

} // namespace facescan::platform
