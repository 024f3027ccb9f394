/*
 * Turns the raw text a sendmail caller pipes in into an envelope and a message ready for a relay.
 * ReadMessageInput gathers the bytes and cuts them at a lone "." line unless told not to. WithCrLf
 * then gives every line a CR LF end, which the header parser below relies on to find each line.
 * PrepareReadyMessage splits the header fields from the body, collects recipients from the
 * arguments and, with -t, from To, Cc and Bcc, picks the envelope sender, drops Bcc and appends
 * From, Date and Message-ID where the message lacks them. Failures leave as the sendmail exception
 * types, which SendmailExitCode turns into exit codes.
 */
#include "sendmail/ReadyMessage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mail/EMailAddress.h"
#include "mail/Encoders.h"
#include "mail/Message.h"
#include "platform/SystemError.h"

namespace larkpost {
namespace {

// One parsed header field. The name keeps the caller's spelling, so every comparison goes through
// SameText, and Lines keeps the folding so the field can be written back as it came.
struct TField {
    std::string Name;                // as written
    std::vector<std::string> Lines;  // the first line and its continuation lines, without CR LF
};

// ASCII-only lowering that does not depend on the locale, so field names and addresses compare the
// same way on every system.
char LowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive ASCII comparison: "message-id" matches "Message-ID", while strings of different
// length never match.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerChar(x) == LowerChar(y);
           });
}

// "Name:" with a name of printable characters other than the colon (RFC 5322 2.2); the name
// on its own, or empty when the line starts no field.
std::string FieldName(std::string_view line) {
    const size_t colon = line.find(':');
    // A colon in the first column would give an empty name, so such a line and a line without a
    // colon both start no field.
    if (colon == 0 || colon == std::string_view::npos) return {};
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // A blank or control character before the colon disqualifies the line: "Subject :x" is no
        // field because of the blank.
        if (c < 33 || c > 126) return {};
    }
    return std::string(line.substr(0, colon));
}

// The field's value unfolded: the continuation lines joined without their line breaks.
std::string Value(const TField& field) {
    // Skips the name and its colon and keeps the leading blank: "To: a@b" gives " a@b".
    // Continuation lines keep their blank too, so "To: a@b," and " c@d" unfold to " a@b, c@d".
    // Lines is never empty, since each field is created with its first line.
    std::string value = field.Lines[0].substr(field.Name.size() + 1);
    for (size_t i = 1; i < field.Lines.size(); ++i) value += field.Lines[i];
    return value;
}

bool Has(const std::vector<TField>& fields, std::string_view name) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const TField& f) { return SameText(f.Name, name); });
}

// An address that can stand between the angle brackets of MAIL FROM or RCPT TO: no blank, no
// control character, no bracket that would end it early.
bool IsUsableAddress(const std::string& address) {
    // An empty address (from "<>" or a list with no mailbox) is unusable here; the callers that
    // accept the null sender test for empty before calling this.
    if (address.empty()) return false;
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= ' ' || b == 0x7F || c == '<' || c == '>' || c == '"' || c == '(' || c == ')';
    });
}

std::string LowerAscii(std::string text) {
    for (char& c : text) c = LowerChar(c);
    return text;
}

}  // namespace

std::string ReadMessageInput(int fd, bool ignoreDots) {
    std::string data;
    char chunk[65536];
    for (;;) {
        // Reads in 64 KiB chunks until end of file; a read cut short by a signal is retried rather
        // than reported.
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw ELpSendmailInputError("Cannot read the message from standard input: " +
                                        SysErrorMessage(errno));
        if (n == 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    // With -i or -oi the input is kept whole, dot lines included.
    if (ignoreDots) return data;
    // The classic end of input: a line holding a single full stop, whatever its line end.
    for (size_t start = 0; start < data.size();) {
        size_t end = data.find('\n', start);
        const size_t next = end == std::string::npos ? data.size() : end + 1;
        if (end == std::string::npos) end = data.size();
        std::string_view line(data.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == ".") {
            data.resize(start);
            break;
        }
        start = next;
    }
    return data;
}

std::string WithCrLf(std::string_view text) {
    std::string out;
    // Reserves room for added CRs on a guess of one per 32 characters; it only spares
    // reallocations and does not change the result.
    out.reserve(text.size() + text.size() / 32 + 2);
    size_t i = 0;
    // Each pass copies one line, appends CR LF and steps past its end, where CR LF counts as one
    // end and any other CR or LF as one each. "a\rb\r\n\nc" becomes "a\r\nb\r\n\r\nc\r\n"; empty
    // text stays empty, and a final line end is not doubled.
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        out.append(text.data() + i, end - i);
        out += "\r\n";
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
            ++end;
        i = end + 1;
    }
    return out;
}

TLpReadyMessage PrepareReadyMessage(std::string_view input, const TLpSendmailOptions& options,
                                    const TLpReadyContext& context) {
    // Normalising first means every line below, the last included, ends in CR LF, so the searches
    // for "\r\n" cannot return npos while the position lies inside the data.
    std::string data = WithCrLf(input);
    // An mbox postmark ("From alice Tue Mar  5 14:03:09 2024") is the caller's bookkeeping, not a
    // header field; a relay would take it for the start of the body.
    if (data.rfind("From ", 0) == 0) data.erase(0, data.find("\r\n") + 2);

    // The header block: fields and their continuation lines up to the empty line. A line that
    // is neither begins the body; an empty line is put before it.
    std::vector<TField> fields;
    size_t at = 0;
    // Stops at the first empty line, which is consumed, or at the first line that is neither a
    // field nor a continuation, which is left for the body.
    while (at < data.size()) {
        const size_t end = data.find("\r\n", at);
        const std::string_view line(data.data() + at, end - at);
        if (line.empty()) {
            at = end + 2;
            break;
        }
        // A folded line joins the field before it; one that comes before any field goes to
        // FieldName, fails on its leading blank and ends the header.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().Lines.emplace_back(line);
        } else {
            std::string name = FieldName(line);
            // `at` is not advanced, so this line becomes the first body line; the empty separator
            // line is written before it at the end.
            if (name.empty()) break;
            fields.push_back({std::move(name), {std::string(line)}});
        }
        at = end + 2;
    }
    const std::string_view body(data.data() + at, data.size() - at);

    TLpReadyMessage ready;
    const auto addRecipient = [&ready](const std::string& address) {
        const std::string key = LowerAscii(address);
        for (const std::string& r : ready.Recipients)
            if (LowerAscii(r) == key) return;
        ready.Recipients.push_back(address);
    };
    for (const std::string& arg : options.Recipients) {
        TLpEMailAddressList list;
        // An argument may hold a list ("a@x, b@y"); one unusable address in any argument rejects
        // the command line before anything is sent.
        list.ParseAddressList(arg);
        if (list.Empty()) throw ELpSendmailUsage("The recipient \"" + arg + "\" is no address.");
        for (size_t i = 0; i < list.Count(); ++i) {
            const std::string& address = list.Items(i).Address();
            if (!IsUsableAddress(address))
                throw ELpSendmailUsage("The recipient \"" + arg + "\" is no address.");
            addRecipient(address);
        }
    }
    // With -t the header addresses are added to the argument recipients, not put in their place; a
    // bad one is a data error rather than a usage error.
    if (options.RecipientsFromHeaders) {
        for (const TField& field : fields) {
            if (!SameText(field.Name, "To") && !SameText(field.Name, "Cc") && !SameText(field.Name, "Bcc"))
                continue;
            TLpEMailAddressList list;
            list.ParseAddressList(Value(field));
            for (size_t i = 0; i < list.Count(); ++i) {
                const std::string& address = list.Items(i).Address();
                if (!IsUsableAddress(address))
                    throw ELpSendmailDataError("The " + field.Name + " field of the message holds \"" +
                                               list.Items(i).Text() + "\", which is no address.");
                addRecipient(address);
            }
        }
    }
    // The exception type follows where recipients were sought, which later separates EX_DATAERR
    // from EX_USAGE.
    if (ready.Recipients.empty()) {
        if (options.RecipientsFromHeaders)
            throw ELpSendmailDataError("No recipient: the message has no address in To, Cc or Bcc, "
                                       "and none was named.");
        throw ELpSendmailUsage("No recipient named: give the addresses as arguments, or -t to take "
                               "them from the message's To, Cc and Bcc.");
    }

    // The envelope sender: -f/-r, else the settings' sender, else the message's From.
    std::string headerFrom;
    // Only the first From field and its first address are read; a From that yields no address
    // leaves headerFrom empty.
    for (const TField& field : fields) {
        if (!SameText(field.Name, "From")) continue;
        TLpEMailAddressList list;
        list.ParseAddressList(Value(field));
        if (!list.Empty()) headerFrom = list.Items(0).Address();
        break;
    }
    if (options.SenderGiven) {
        std::string sender = options.Sender;
        // "-f <a@b>" is taken as "a@b"; "-f <>" and "-f ''" both give the empty null sender, which
        // skips the address check.
        if (sender.size() >= 2 && sender.front() == '<' && sender.back() == '>')
            sender = sender.substr(1, sender.size() - 2);
        if (!sender.empty() && !IsUsableAddress(sender))
            throw ELpSendmailUsage("The sender \"" + options.Sender + "\" is no address.");
        ready.Sender = sender;
    } else if (!context.SettingsSender.empty()) {
        ready.Sender = context.SettingsSender;
    } else if (IsUsableAddress(headerFrom)) {
        ready.Sender = headerFrom;
    } else {
        throw ELpSendmailNoSender("No sender address: give one with -f, set the sender (FromAddr) "
                                  "in the settings, or write a From field into the message.");
    }
    // Checks a sender taken from the settings or the header, so an unusable settings sender is
    // refused here rather than by the server.
    if (!ready.Sender.empty() && !IsUsableAddress(ready.Sender))
        throw ELpSendmailDataError("The sender \"" + ready.Sender + "\" is no address.");

    std::string header;
    for (const TField& field : fields) {
        // Blind copies stay blind: the field never travels, with -t or without.
        if (SameText(field.Name, "Bcc")) continue;
        // Every other field goes out with its original folding and in its original order.
        for (const std::string& line : field.Lines) header += line + "\r\n";
    }
    if (!Has(fields, "From")) {
        // ready.Sender is empty only after -f "" because the other branches set a usable sender or
        // throw; the settings sender then stands in for the From address.
        const std::string address = !ready.Sender.empty() ? ready.Sender : context.SettingsSender;
        if (address.empty())
            throw ELpSendmailNoSender("No sender address for the From field: the message has none "
                                      "and the sender is empty (-f \"\").");
        TLpEMailAddressItem from(address, options.FullNameGiven ? options.FullName : "");
        // The -F name, when given, goes with the address to EncodeAddressEntry with the 'B'
        // encoding and UTF-8.
        header += "From: " + EncodeAddressEntry(from, 'B', "UTF-8", false) + "\r\n";
        ready.Added.push_back("From");
    }
    if (!Has(fields, "Date")) {
        header += "Date: " + TLpMessage::FormatMailDate(context.Now) + "\r\n";
        ready.Added.push_back("Date");
    }
    if (!Has(fields, "Message-ID")) {
        // The null sender has no address to build on, so the header From stands in for it here.
        header += "Message-ID: " +
                  context.NewMessageId(!ready.Sender.empty() ? ready.Sender : headerFrom) + "\r\n";
        ready.Added.push_back("Message-ID");
    }
    // Header, one empty line, then the body; a message with no header fields at all therefore
    // starts with that empty line.
    ready.Data = header;
    ready.Data += "\r\n";
    ready.Data.append(body);
    return ready;
}

}  // namespace larkpost
