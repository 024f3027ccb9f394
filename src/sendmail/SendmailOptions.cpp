/*
 * Reads a sendmail-style command line into TLpSendmailOptions in one pass from left to right. Bare
 * words become recipients. Words starting with "/" are looked up, ignoring case, in three name
 * tables and are either kept for larkpost's own switch reading or refused. Words starting with "-"
 * are read as getopt-style bundles of letters. Any option it cannot follow raises ELpSendmailUsage
 * naming the argument; IsSendmailEntry decides from argv whether this reader applies at all.
 */
#include "sendmail/SendmailOptions.h"

#include <strings.h>

#include <cstring>

namespace larkpost {
namespace {

// larkpost's switches that make sense beside a ready message: where it goes and how. The first
// group stands alone, the second takes the argument after it.
const char* const kFlagSwitches[] = {"NOS", "LOG", "LOGSMTP", "VERIFY", "QUEUE", "NOQUEUE"};
const char* const kValueSwitches[] = {"S",        "HOST",     "PORT",   "AUTH",   "USERID",
                                      "PASS",     "PASS3",    "PASSX",  "PASSCMD", "HELONAME",
                                      "TLS",      "CAFILE",   "FINGERPRINT", "RETRY", "RETRYWAIT"};
// Switches that describe a message of larkpost's own making.
const char* const kMessageSwitches[] = {"FROM", "TO",       "REPLYTO", "CC",      "BCC",
                                        "SUBJECT", "BODY", "BODYFILE", "FILES", "TYPE",
                                        "MAILAGENT", "HEADER", "PRIORITY", "RECEIPT"};

bool Listed(const char* name, const char* const* begin, const char* const* end) {
    // strcasecmp makes "/nos" and "/NOS" the same switch.
    for (auto* n = begin; n != end; ++n)
        if (strcasecmp(name, *n) == 0) return true;
    return false;
}

// Options whose value follows in the same argument or as the next one.
bool TakesValue(char option) {
    // Case matters: -b and -B both take a value but are handled differently below.
    return std::strchr("BbCdeFfhLMNOopRrVXA", option) != nullptr;
}

// Being [[noreturn]], it can end a switch case such as 'b' below without a break.
[[noreturn]] void Refuse(const std::string& text) {
    throw ELpSendmailUsage(text);
}

}  // namespace

TLpSendmailOptions ParseSendmailOptions(const std::vector<std::string>& args) {
    TLpSendmailOptions o;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" every argument is a recipient, even "-x"; an empty argument is dropped rather
        // than taken as an address.
        if (optionsEnded || arg.empty() || (arg[0] != '-' && arg[0] != '/')) {
            if (!arg.empty()) o.Recipients.push_back(arg);
            continue;
        }
        if (arg[0] == '/') {
            const char* name = arg.c_str() + 1;
            if (Listed(name, std::begin(kFlagSwitches), std::end(kFlagSwitches))) {
                o.Switches.push_back(arg);
                continue;
            }
            if (Listed(name, std::begin(kValueSwitches), std::end(kValueSwitches))) {
                // A value switch with nothing after it is refused; otherwise it and its value go
                // into Switches as two neighbouring entries.
                if (i + 1 >= args.size()) Refuse(arg + " needs a value after it.");
                o.Switches.push_back(arg);
                o.Switches.push_back(args[++i]);
                continue;
            }
            if (Listed(name, std::begin(kMessageSwitches), std::end(kMessageSwitches)))
                Refuse(arg + " describes a message of larkpost's own; the sendmail entry sends the "
                             "message on its standard input as it is.");
            Refuse("unknown switch " + arg + " (the sendmail entry takes sendmail's options and "
                   "larkpost's connection switches)");
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Long options such as "--help" are refused; only "--" itself ends the options.
        if (arg.size() > 1 && arg[1] == '-') Refuse("unknown option " + arg);
        if (arg.size() == 1) Refuse("unknown option - (a lone dash)");

        // One or more single-letter options, as getopt reads them: "-ti" is -t -i, and a letter
        // that takes a value takes the rest of the argument, or the next argument.
        for (size_t k = 1; k < arg.size(); ++k) {
            const char option = arg[k];
            std::string value;
            // -q ends the bundle: the rest of the argument ("30m", "f") is dropped, while later
            // arguments are still read.
            if (option == 'q') {
                // -q, -q30m, -qf: the queue, now; an interval means nothing without a daemon.
                o.Mode = TLpSendmailOptions::smQueueRun;
                break;
            }
            if (TakesValue(option)) {
                if (k + 1 < arg.size()) {
                    // "-fa@b" takes "a@b" from the same argument; "-f a@b" takes the next
                    // argument, which the outer loop then skips.
                    value = arg.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    Refuse(std::string("option -") + option + " needs a value after it.");
                }
            }
            switch (option) {
                case 't':
                    o.RecipientsFromHeaders = true;
                    break;
                case 'i':
                    o.IgnoreDots = true;
                    break;
                case 'f':
                case 'r':
                    o.SenderGiven = true;
                    o.Sender = value;
                    break;
                case 'F':
                    o.FullNameGiven = true;
                    o.FullName = value;
                    break;
                case 'C':
                    // -C becomes larkpost's /S, so SendmailSettingsPath treats a file named with
                    // -C like one named with /S.
                    o.Switches.push_back("/S");
                    o.Switches.push_back(value);
                    break;
                case 'o':
                    // "-oi" means -i; any other -o option, such as "-oem", is kept as written in
                    // Ignored.
                    if (value == "i")
                        o.IgnoreDots = true;
                    else
                        o.Ignored.push_back("-o" + value);
                    break;
                case 'b':
                    // -bm is the default send mode and changes nothing.
                    if (value == "m") break;
                    if (value == "p") {
                        o.Mode = TLpSendmailOptions::smQueueList;
                        break;
                    }
                    Refuse("option -b" + value + " is not supported: larkpost hands messages to a "
                           "relay (-bm) and shows its queue (-bp), nothing else.");
                case 'B': case 'd': case 'e': case 'h': case 'L': case 'M': case 'N': case 'O':
                case 'p': case 'R': case 'V': case 'X': case 'A':
                    o.Ignored.push_back(std::string("-") + option + value);
                    break;
                case 'v': case 'm': case 'n': case 'G': case 'U': case 's': case 'c': case 'x':
                    o.Ignored.push_back(std::string("-") + option);
                    break;
                default:
                    Refuse(std::string("unknown option -") + option);
            }
            // A letter that took a value used up the rest of the argument, so the bundle ends: in
            // "-fti" the sender is "ti", not -t and -i.
            if (TakesValue(option)) break;
        }
    }
    return o;
}

bool IsSendmailEntry(int argc, char** argv) {
    // "--sendmail" counts whatever the program's name is; otherwise only the last path part of
    // argv[0] counts and must be exactly "sendmail", so "/usr/sbin/sendmail" matches and
    // "sendmail.bin" does not.
    if (argc >= 2 && std::strcmp(argv[1], "--sendmail") == 0) return true;
    if (argc < 1 || argv[0] == nullptr) return false;
    const char* slash = std::strrchr(argv[0], '/');
    return std::strcmp(slash != nullptr ? slash + 1 : argv[0], "sendmail") == 0;
}

}  // namespace larkpost
