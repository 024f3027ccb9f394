// The command line of the sendmail entry, as the sendmail interface defines it and its callers
// use it (cron, mail(1), git send-email, ...): recipients as arguments, -t, -f/-r, -F, -i/-oi,
// options that make no sense for a relay client accepted and ignored, anything else refused.
// larkpost's own switches stand among them written with "/" ("/S file", "/NOQUEUE").
#pragma once

#include <string>
#include <vector>

#include "platform/Exception.h"

namespace larkpost {

// A command line the entry cannot follow; the message names the argument.
class ELpSendmailUsage : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpSendmailUsage"; }
};

struct TLpSendmailOptions {
    enum TMode {
        smSend,       // read a message and send it (-bm, the default)
        smQueueRun,   // -q: send what waits in the queue
        smQueueList,  // -bp: show what waits
    };
    TMode Mode = smSend;
    // -t: recipients from To, Cc and Bcc as well.
    bool RecipientsFromHeaders = false;
    // -i, -oi: a line with a single "." is text, not the end of the message.
    bool IgnoreDots = false;
    // -f or -r: the envelope sender ("" with SenderGiven: the null sender <>).
    bool SenderGiven = false;
    std::string Sender;
    // -F: the full name of a From line the entry writes.
    bool FullNameGiven = false;
    std::string FullName;
    // The recipient arguments, as written.
    std::vector<std::string> Recipients;
    // larkpost's own switches, one argument each ("/S", "relay.ini").
    std::vector<std::string> Switches;
    // Options accepted and ignored, as written, for the activity log.
    std::vector<std::string> Ignored;
};

// Reads the arguments after the program's path (argument 0, and "--sendmail" when it stands
// first, are not part of `args`). Raises ELpSendmailUsage.
TLpSendmailOptions ParseSendmailOptions(const std::vector<std::string>& args);

// True when the program was started as the sendmail entry: through a link named "sendmail", or
// with "--sendmail" as its first argument.
bool IsSendmailEntry(int argc, char** argv);

}  // namespace larkpost
