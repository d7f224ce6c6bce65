/*
 * Builds the image of the whole file in memory, one variable after another, and hands it to a
 * single write. Integers and doubles are split by shifts, lowest byte first, so the bytes are
 * little-endian whatever the host's order.
 */
#include "model/mat_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace facescan {

namespace {

void appendLittleEndian32(std::vector<unsigned char>& bytes, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(v >> shift));
}

} // namespace

void appendMatVariable(std::vector<unsigned char>& bytes, const MatVariable& variable) {
    appendLittleEndian32(bytes, 0); // full real matrix of little-endian doubles
    appendLittleEndian32(bytes, variable.rows);
    appendLittleEndian32(bytes, variable.cols);
    appendLittleEndian32(bytes, 0);
    // The length counts the zero pushed after the name: "abc" is stored as 4.
    appendLittleEndian32(bytes, static_cast<int32_t>(variable.name.size() + 1));
    bytes.insert(bytes.end(), variable.name.begin(), variable.name.end());
    bytes.push_back(0);
    // The count must equal rows x cols, because a reader finds the next variable from the header's
    // sizes.
    for (double element : variable.elements) {
        uint64_t bits;
        std::memcpy(&bits, &element, sizeof bits);
        for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<unsigned char>(bits >> shift));
    }
}

bool writeMatFile(const std::string& fileName, const std::vector<MatVariable>& variables) {
    std::vector<unsigned char> bytes;
    for (const MatVariable& variable : variables) appendMatVariable(bytes, variable);
    std::FILE* stream = std::fopen(fileName.c_str(), "wb");
    if (stream == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    // Closing flushes buffered bytes and can fail after a complete fwrite, so both results count.
    const bool closed = std::fclose(stream) == 0;
    return written && closed;
}

} // namespace facescan
