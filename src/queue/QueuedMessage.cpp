/*
 * Converts a queued message to its file form and reads it back. FormatQueuedMessage writes the
 * magic line, one "Name: value" line per field with control bytes and '%' escaped, an empty line,
 * then the raw data. ParseEnvelope reads those lines back through Unescaped and Number and returns
 * where the data begins. ParseQueuedMessage takes the whole file and keeps the data, while
 * ParseQueuedEnvelope takes a leading part plus the file's total size. Both check the stored Size
 * against the bytes after the envelope, so a cut-short file raises ELpQueueFileError.
 */
#include "queue/QueuedMessage.h"

#include <charconv>

namespace larkpost {
namespace {

// The first line of every queue file: a file of another kind, or of a later layout, is never
// taken for a message.
constexpr std::string_view kMagic = "Larkpost-Queue: 1";

std::string Escaped(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes, DEL and '%' become %XX in upper-case hex: LF gives "%0A" and '%' gives
        // "%25", so no value can hold a line break. Bytes from 0x80 up pass unchanged.
        if (byte < 0x20 || byte == 0x7F || c == '%') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // A '%' without two characters after it, or followed by a non-hex character, throws.
        // Lower-case digits are accepted, though Escaped writes only upper case.
        const int high = i + 2 < value.size() ? HexDigit(value[i + 1]) : -1;
        const int low = i + 2 < value.size() ? HexDigit(value[i + 2]) : -1;
        if (high < 0 || low < 0) throw ELpQueueFileError("Damaged queue file: a bad %-escape.");
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

int64_t Number(std::string_view text, const char* name) {
    int64_t value = 0;
    // from_chars reads an optional minus and decimal digits. Trailing text such as "12x", or an
    // empty value, fails the end check.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw ELpQueueFileError(std::string("Damaged queue file: ") + name + " is no number.");
    return value;
}

}  // namespace

std::string FormatQueuedMessage(const TLpQueuedMessage& m) {
    std::string out(kMagic);
    out += '\n';
    const auto line = [&out](const char* name, std::string_view value) {
        out += name;
        out += ": ";
        out += Escaped(value);
        out += '\n';
    };
    line("Id", m.Id);
    line("Queued", std::to_string(m.QueuedAt));
    line("Sender", m.Sender);
    for (const std::string& r : m.Recipients) line("Recipient", r);
    if (m.NoSettings)
        line("No-Settings", "1");
    else
        line("Settings", m.SettingsPath);
    for (const std::string& s : m.Switches) line("Switch", s);
    line("Attempts", std::to_string(m.Attempts));
    line("Next-Attempt", std::to_string(m.NextAttempt));
    // Empty LastError and HeldReason are left out; reading the file back leaves them empty, the
    // same value.
    if (!m.LastError.empty()) line("Last-Error", m.LastError);
    if (!m.HeldReason.empty()) line("Held", m.HeldReason);
    // Size is the data's length, which the reader checks against the bytes actually present.
    line("Size", std::to_string(m.Data.size()));
    // The empty line ends the envelope. The data follows unescaped, since its length is known from
    // Size.
    out += '\n';
    out += m.Data;
    return out;
}

namespace {

// The envelope block of `bytes` into m; the offset where the message begins.
size_t ParseEnvelope(std::string_view bytes, TLpQueuedMessage& m, int64_t& size) {
    size_t at = 0;
    const auto nextLine = [&](std::string_view& line) {
        const size_t end = bytes.find('\n', at);
        // A file without the empty line that ends the envelope runs out of lines here.
        if (end == std::string_view::npos) throw ELpQueueFileError("Damaged queue file: it ends too early.");
        line = bytes.substr(at, end - at);
        at = end + 1;
    };
    std::string_view line;
    nextLine(line);
    if (line != kMagic) throw ELpQueueFileError("Not a queue file of this program.");
    for (;;) {
        nextLine(line);
        if (line.empty()) break;
        // The split is at the first ": ", so a value may itself contain ": ".
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos) throw ELpQueueFileError("Damaged queue file: a line without a name.");
        const std::string_view name = line.substr(0, colon);
        const std::string value = Unescaped(line.substr(colon + 2));
        if (name == "Id") m.Id = value;
        else if (name == "Queued") m.QueuedAt = Number(value, "Queued");
        else if (name == "Sender") m.Sender = value;
        else if (name == "Recipient") m.Recipients.push_back(value);
        else if (name == "Settings") m.SettingsPath = value;
        else if (name == "No-Settings") m.NoSettings = value == "1";
        else if (name == "Switch") m.Switches.push_back(value);
        else if (name == "Attempts") m.Attempts = static_cast<int>(Number(value, "Attempts"));
        else if (name == "Next-Attempt") m.NextAttempt = Number(value, "Next-Attempt");
        else if (name == "Last-Error") m.LastError = value;
        else if (name == "Held") m.HeldReason = value;
        else if (name == "Size") size = Number(value, "Size");
        // Names of a later version are passed over: its files stay readable here.
    }
    // The offset just past the empty line, the first byte of the data.
    return at;
}

// A message cut short (a full disk, a copy gone wrong) is never sent as if it were whole.
void CheckWhole(int64_t size, uint64_t actual) {
    // A file without a Size line leaves size at -1 and fails here as well.
    if (size < 0 || static_cast<uint64_t>(size) != actual)
        throw ELpQueueFileError("Damaged queue file: the message is not whole.");
}

}  // namespace

TLpQueuedMessage ParseQueuedMessage(std::string_view bytes) {
    TLpQueuedMessage m;
    int64_t size = -1;
    const size_t at = ParseEnvelope(bytes, m, size);
    CheckWhole(size, bytes.size() - at);
    m.Data.assign(bytes.substr(at));
    m.DataSize = m.Data.size();
    return m;
}

TLpQueuedMessage ParseQueuedEnvelope(std::string_view start, uint64_t fileSize) {
    TLpQueuedMessage m;
    int64_t size = -1;
    const size_t at = ParseEnvelope(start, m, size);
    // Only the envelope needs to lie in start: for a 500-byte file whose envelope takes 120 bytes,
    // Size must be 380.
    CheckWhole(size, fileSize - at);
    m.DataSize = fileSize - at;
    return m;
}

}  // namespace larkpost
