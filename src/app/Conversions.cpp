/*
 * Turns switch and settings texts into numbers: StrToInt parses decimal or hexadecimal text by
 * hand and raises ELpConvertError on anything it cannot take, and PortNumber builds on it to
 * accept only ports 1 to 65535.
 */
#include "app/Conversions.h"

#include <cctype>
#include <climits>

namespace larkpost {

int StrToInt(const std::string& text) {
    const auto fail = [&]() -> int {
        throw ELpConvertError("'" + text + "' is not a valid integer value");
    };
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    bool negative = false;
    // The sign comes before any base prefix, so "-$10" gives -16.
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int base = 10;
    if (i < n && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing left after the sign or prefix fails: "", "-", "0x" and "$" all raise.
    if (i >= n) return fail();
    long long value = 0;
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(c))
            digit = std::tolower(c) - 'a' + 10;
        else
            return fail();
        value = value * base + digit;
        // Stopping just past INT_MAX + 1 still lets "-2147483648" through to the negation, and
        // keeps a long digit string from overflowing long long.
        if (value > static_cast<long long>(INT_MAX) + 1) return fail();
    }
    if (negative) value = -value;
    // "2147483648" passes the loop but fails here because it is not negated.
    if (value > INT_MAX || value < INT_MIN) return fail();
    return static_cast<int>(value);
}

uint16_t PortNumber(const std::string& text) {
    const int port = StrToInt(text);
    if (port < 1 || port > 65535)
        throw ELpConvertError("The port " + std::to_string(port) +
                              " is out of range: ports are 1 to 65535.");
    return static_cast<uint16_t>(port);
}

}  // namespace larkpost
