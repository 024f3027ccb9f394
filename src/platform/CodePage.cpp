/*
 * Converts text between UTF-8, UTF-16, Windows-1252 and Latin-1, and escapes bytes that do not
 * decode. DecodeUtf8At is the shared strict decoder: the validity test, the escaper, the prefix
 * counter and the UTF-16 conversion all step through bytes with it and treat a 0 return as one bad
 * byte. AppendUtf8 is the shared encoder and turns surrogates and values above U+10FFFF into
 * U+FFFD. BytesToText keeps valid UTF-8 as it is and reads anything else as Windows-1252.
 */
#include "platform/CodePage.h"

#include <cstdint>

namespace larkpost {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// 0x80..0x9F of Windows-1252; 0 marks the bytes the code page leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

// Returns the length of the sequence at pos and sets cp, or returns 0 for a bad lead byte, a
// cut-off or broken sequence, an overlong form, a surrogate or a value above U+10FFFF; pos must
// lie inside bytes. Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9 and length 2.
size_t DecodeUtf8At(std::string_view bytes, size_t pos, char32_t& cp) {
    const auto b0 = static_cast<uint8_t>(bytes[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > bytes.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<uint8_t>(bytes[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 builds cp 0, below the two-byte minimum 0x80, so it
    // returns 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendEscapingUndecodable(std::string& out, std::string_view bytes, bool asciiOnly) {
    static const char kHex[] = "0123456789ABCDEF";
    char32_t cp;
    for (size_t pos = 0; pos < bytes.size();) {
        const auto b = static_cast<uint8_t>(bytes[pos]);
        // ASCII bytes are always copied; with asciiOnly every other byte is escaped, otherwise a
        // whole valid UTF-8 sequence is copied as it stands.
        const size_t len = b < 0x80 ? 1 : asciiOnly ? 0 : DecodeUtf8At(bytes, pos, cp);
        if (len > 0) {
            out.append(bytes, pos, len);
            pos += len;
            continue;
        }
        // A byte that starts no valid sequence is escaped alone, and the scan resumes at the next
        // byte; a lone 0xE9 becomes the four characters \xE9.
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
        ++pos;
    }
}

std::string EscapeUndecodable(std::string_view bytes, bool asciiOnly) {
    std::string out;
    out.reserve(bytes.size());
    AppendEscapingUndecodable(out, bytes, asciiOnly);
    return out;
}

// Byte length of the first `characters` characters of text in the form AppendEscapingUndecodable
// writes, counting a \xHH escape, a UTF-8 sequence or a bad byte as one character each; never past
// text.size(). Example: a\xE9b with characters 2 gives 5.
size_t PeerTextPrefixLength(std::string_view text, size_t characters) {
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    char32_t cp;
    size_t pos = 0;
    for (size_t n = 0; n < characters && pos < text.size(); ++n) {
        if (text[pos] == '\\' && pos + 3 < text.size() && text[pos + 1] == 'x' &&
            isHex(text[pos + 2]) && isHex(text[pos + 3])) {
            pos += 4;
            continue;
        }
        const size_t len = DecodeUtf8At(text, pos, cp);
        pos += len == 0 ? 1 : len;
    }
    return pos;
}

bool IsValidUtf8(std::string_view bytes) {
    char32_t cp;
    for (size_t pos = 0; pos < bytes.size();) {
        const size_t len = DecodeUtf8At(bytes, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        char32_t cp = b;
        // Bytes 0x80..0x9F that the table marks 0 keep their own value as C1 control code points.
        if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] != 0) cp = kCp1252High[b - 0x80];
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) AppendUtf8(out, static_cast<uint8_t>(c));
    return out;
}

// Any text that is not entirely valid UTF-8 is read as Windows-1252 as a whole, including its
// valid multibyte parts.
std::string BytesToText(std::string_view bytes) {
    if (IsValidUtf8(bytes)) return std::string(bytes);
    return Windows1252ToUtf8(bytes);
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    char32_t cp;
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = DecodeUtf8At(text, pos, cp);
        // Each undecodable byte becomes one U+FFFD, and decoding resumes at the next byte.
        if (len == 0) {
            out += static_cast<char16_t>(kReplacement);
            ++pos;
            continue;
        }
        pos += len;
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Example: U+1F600 minus 0x10000 is 0xF600, giving high unit 0xD800 + 0x3D = 0xD83D
            // and low unit 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // Only a high surrogate directly followed by a low one is joined; the pair is consumed as
        // one code point.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
            continue;
        }
        AppendUtf8(out, u);  // a lone surrogate turns into U+FFFD there
    }
    return out;
}

}  // namespace larkpost
