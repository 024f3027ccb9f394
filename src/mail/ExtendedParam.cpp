/*
 * Writes a UTF-8 parameter value as RFC 2231 lines. The value is split into characters, and each
 * octet is percent-encoded unless it is an attribute-char. The result is one "name*=utf-8''…" line
 * when it fits, or numbered sections otherwise, cut only between characters.
 */
#include "mail/ExtendedParam.h"

#include <cstring>

namespace larkpost {
namespace {

// Every line is "\t" + section + ";" and keeps within the folding width.
constexpr size_t kMaxLine = 78;

// RFC 2231 attribute-char: a token character other than "*", "'" and "%".
bool IsAttributeChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // The c != 0 test is needed because strchr also finds the terminating NUL, which would let a
    // zero byte through unencoded.
    return c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// The percent-encoded form of each character of a UTF-8 text (a stray byte counts alone).
std::vector<std::string> EncodedCharacters(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<std::string> characters;
    for (size_t i = 0; i < value.size();) {
        const auto lead = static_cast<unsigned char>(value[i]);
        // The length comes from the lead byte and falls back to 1 when a continuation byte is
        // missing or is not 10xxxxxx; "ü" (C3 BC) gives the single entry "%C3%BC".
        size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        for (size_t k = 1; k < length; ++k)
            if (i + k >= value.size() || (static_cast<unsigned char>(value[i + k]) & 0xC0) != 0x80)
                length = 1;
        std::string encoded;
        for (size_t k = 0; k < length; ++k) {
            const auto c = static_cast<unsigned char>(value[i + k]);
            if (IsAttributeChar(c)) {
                encoded += static_cast<char>(c);
            } else {
                encoded += '%';
                encoded += kHex[c >> 4];
                encoded += kHex[c & 15];
            }
        }
        characters.push_back(encoded);
        i += length;
    }
    return characters;
}

}  // namespace

std::vector<std::string> ExtendedParamLines(const std::string& name, const std::string& value) {
    const std::string charset = "utf-8''";
    std::string whole;
    const std::vector<std::string> characters = EncodedCharacters(value);
    for (const std::string& c : characters) whole += c;
    const std::string single = name + "*=" + charset + whole;
    // The tab and the ";" take two columns, so the single form fits at up to 76 characters; for
    // "filename" that leaves 59 for the encoded value.
    if (1 + single.size() + 1 <= kMaxLine) return {single};

    std::vector<std::string> lines;
    std::string line;
    for (const std::string& c : characters) {
        if (line.empty()) {
            // Only section 0 carries the charset and the empty language. A freshly started section
            // takes its first character without a width check, so no section is empty.
            line = name + "*" + std::to_string(lines.size()) + "*=" + (lines.empty() ? charset : "");
        } else if (1 + line.size() + c.size() + 1 > kMaxLine) {
            lines.push_back(line);
            line = name + "*" + std::to_string(lines.size()) + "*=";
        }
        line += c;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace larkpost
