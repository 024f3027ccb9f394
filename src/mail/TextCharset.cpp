/*
 * Decides whether a stream or file holds well-formed UTF-8 with at least one byte outside ASCII.
 * It reads in 64 KiB blocks and keeps the state of an unfinished multi-byte sequence across block
 * boundaries. DetectUtf8CharsetOfFile opens the file in binary mode and hands the stream to
 * DetectUtf8Charset.
 */
#include "mail/TextCharset.h"

#include <fstream>
#include <vector>

namespace larkpost {

std::string DetectUtf8Charset(std::istream& data) {
    std::vector<char> block(65536);
    bool beyondAscii = false;
    int pending = 0;            // continuation bytes still expected
    // These bounds are narrowed only for the first continuation byte after lead bytes E0, ED, F0
    // and F4, and are reset to 80..BF once that byte passes. For example, E0 sets lower to A0, so
    // a following 9F is rejected as overlong.
    unsigned char lower = 0x80, upper = 0xBF;  // range of the next continuation byte
    while (data) {
        data.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = data.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            const auto c = static_cast<unsigned char>(block[static_cast<size_t>(i)]);
            if (pending > 0) {
                if (c < lower || c > upper) return {};
                lower = 0x80;
                upper = 0xBF;
                --pending;
                continue;
            }
            if (c < 0x80) continue;
            beyondAscii = true;
            // C0, C1 and F5..FF fall through to the else branch and are rejected, as is any
            // continuation byte with no lead byte before it.
            if (c >= 0xC2 && c <= 0xDF) {
                pending = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                pending = 2;
                if (c == 0xE0) lower = 0xA0;  // overlong
                if (c == 0xED) upper = 0x9F;  // surrogates
            } else if (c >= 0xF0 && c <= 0xF4) {
                pending = 3;
                if (c == 0xF0) lower = 0x90;  // overlong
                if (c == 0xF4) upper = 0x8F;  // above U+10FFFF
            } else {
                return {};
            }
        }
    }
    // A sequence cut off at the end of the stream leaves pending above zero, so the result is
    // empty.
    return beyondAscii && pending == 0 ? "utf-8" : "";
}

std::string DetectUtf8CharsetOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return DetectUtf8Charset(in);
}

}  // namespace larkpost
