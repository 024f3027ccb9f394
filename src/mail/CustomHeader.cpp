/*
 * Checks a header line a user gives as "Name: value" and writes it out. ParseCustomHeader splits
 * at the first colon, checks the bytes of the name, refuses any CR or LF, trims blanks around the
 * value and only then refuses names the program writes itself; each refusal raises
 * ELpCustomHeaderError, whose text starts with the line as Shown gives it. CustomHeaderLines
 * encodes the value with EncodeHeaderText, passing no specials, and folds the resulting line.
 */
#include "mail/CustomHeader.h"

#include <strings.h>

#include "mail/Encoders.h"
#include "mail/HeaderList.h"

namespace larkpost {

namespace {

// Names the message model writes, and the switch that sets each where there is one: a second
// line of the same name would contradict it, and readers take either.
struct TReserved {
    const char* Name;
    const char* Switch;  // empty: the program alone writes it
};
// Names are matched without regard to case, and a refused name is reported with its switch, so
// "x-priority: 1" points the user to /PRIORITY.
const TReserved kReserved[] = {
    {"From", "/FROM"},
    {"To", "/TO"},
    {"Cc", "/CC"},
    {"Bcc", "/BCC"},
    {"Reply-To", "/REPLYTO"},
    {"Subject", "/SUBJECT"},
    {"Date", ""},
    {"Message-ID", ""},
    {"MIME-Version", ""},
    {"X-Mailer", "/MAILAGENT"},
    {"Priority", "/PRIORITY"},
    {"X-Priority", "/PRIORITY"},
    {"Importance", "/PRIORITY"},
    {"Disposition-Notification-To", "/RECEIPT"},
    {"Return-Receipt-To", "/RECEIPT"},
};

// The line as the user wrote it, with line breaks made visible.
std::string Shown(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    // Every refusal message starts with this prefix and goes on with its reason.
    return "Header \"" + out + "\" refused: ";
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

TLpCustomHeader ParseCustomHeader(const std::string& line) {
    // The first colon ends the name, so a value may hold colons: "In-Reply-To: <a:b>" gives the
    // name "In-Reply-To".
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        throw ELpCustomHeaderError(Shown(line) + "write it as \"Name: value\".");
    TLpCustomHeader header;
    header.Name = line.substr(0, colon);
    bool nameOk = !header.Name.empty();
    for (char c : header.Name) {
        const auto code = static_cast<unsigned char>(c);
        // Only bytes 33 to 126 pass; a colon cannot occur, since the name ends before the first
        // one.
        if (code < 33 || code > 126) nameOk = false;
    }
    if (!nameOk)
        throw ELpCustomHeaderError(Shown(line) +
                                   "a name may hold only printable ASCII characters, no blanks "
                                   "and no colon.");
    // Checked on the whole line; a CR or LF in the value would let it begin a header line of its
    // own.
    if (line.find_first_of("\r\n") != std::string::npos)
        throw ELpCustomHeaderError(Shown(line) + "its value holds a line break (CR or LF).");
    size_t start = colon + 1;
    while (start < line.size() && IsBlank(line[start])) ++start;
    size_t end = line.size();
    while (end > start && IsBlank(line[end - 1])) --end;
    header.Value = line.substr(start, end - start);
    if (header.Value.empty()) throw ELpCustomHeaderError(Shown(line) + "it has no value.");

    const auto refuse = [&](const std::string& name, const char* use) {
        std::string text = Shown(line) + "Larkpost writes " + name + " itself";
        // An empty switch ends the sentence right after "itself".
        text += *use ? std::string(" (use ") + use + ")." : ".";
        throw ELpCustomHeaderError(text);
    };
    // Any name starting with "Content-", in any case, is refused, and with no switch to name.
    if (strncasecmp(header.Name.c_str(), "Content-", 8) == 0) refuse(header.Name, "");
    for (const TReserved& r : kReserved)
        if (strcasecmp(header.Name.c_str(), r.Name) == 0) refuse(r.Name, r.Switch);
    return header;
}

std::vector<std::string> CustomHeaderLines(const TLpCustomHeader& header, char letter,
                                           const std::string& charset) {
    const std::string value = EncodeHeaderText(header.Value, "", letter, charset);
    return FoldHeaderLine(header.Name + ": " + value);
}

}  // namespace larkpost
