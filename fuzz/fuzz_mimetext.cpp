// The text a message's parts are made of: an HTML body's text rendering (no line break inside a
// line, no blow-up), RFC 2231 file names (every section within 78 columns, and percent-decoding
// gives the name back) and the charset of a text attachment (utf-8 exactly for valid UTF-8 that
// is not ASCII).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "mail/ExtendedParam.h"
#include "mail/HtmlText.h"
#include "mail/TextCharset.h"

#include <sstream>

using namespace larkpost;

namespace {

// Only digits and uppercase A to F count as hex here, so an escape written in lowercase such as
// %2f gives -1 and makes CheckFileName abort.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void CheckFileName(const std::string& name) {
    // Each section's value after '=' is joined in order, the first one without its "utf-8''"
    // prefix, and the joined string is then percent-decoded and compared with the original name.
    const std::vector<std::string> lines = ExtendedParamLines("filename", name);
    std::string encoded;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        // The two added columns count one character on each side of the section, so any section
        // longer than 76 characters breaks the 78-column rule and aborts.
        if (1 + line.size() + 1 > 78 && line.size() > 40) std::abort();
        const size_t equals = line.find('=');
        if (equals == std::string::npos) std::abort();
        std::string value = line.substr(equals + 1);
        if (k == 0) {
            if (value.rfind("utf-8''", 0) != 0) std::abort();
            value = value.substr(7);
        }
        encoded += value;
    }
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c != '%') {
            // A byte left unescaped must be printable ASCII other than the four characters checked
            // here, so a space in the name has to show up as %20.
            if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126 ||
                c == '*' || c == '\'' || c == '"' || c == ';')
                std::abort();
            decoded += c;
            continue;
        }
        // An escape needs two hex digits after the '%': "%41" decodes to 'A', while a "%4" at the
        // end of the string aborts.
        if (i + 2 >= encoded.size() || Hex(encoded[i + 1]) < 0 || Hex(encoded[i + 2]) < 0)
            std::abort();
        decoded += static_cast<char>(Hex(encoded[i + 1]) * 16 + Hex(encoded[i + 2]));
        i += 2;
    }
    if (decoded != name) std::abort();
}

void CheckCharset(const std::string& data) {
    std::istringstream in(data);
    bool ascii = true;
    for (unsigned char c : data) ascii = ascii && c < 0x80;
    // Plain ASCII, including empty input, and invalid UTF-8 both expect an empty answer.
    const std::string want = !ascii && fuzz::IsValidUtf8(data) ? "utf-8" : "";
    if (DetectUtf8Charset(in) != want) std::abort();
}

void CheckHtml(const std::string& html) {
    // Lines split on LF only, so a CR stays inside its line and a trailing newline adds a final
    // empty line; the rendering must have no CR or LF in any line and, counting 2 bytes per line
    // end, stay within 16 times the input plus 64 (e.g. 224 bytes for 10 bytes of HTML).
    std::vector<std::string> lines;
    std::string line;
    for (char c : html) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    lines.push_back(line);
    size_t size = 0;
    for (const std::string& text : HtmlToTextLines(lines)) {
        if (text.find_first_of("\r\n") != std::string::npos) std::abort();
        size += text.size() + 2;
    }
    if (size > 16 * html.size() + 64) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the check (its value modulo 3) and is not part of the text.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            CheckHtml(text);
            break;
        case 1:
            CheckFileName(text);
            break;
        default:
            CheckCharset(text);
            break;
    }
    return 0;
}
