// The message a sendmail caller hands over, made ready to go: read from standard input, its line
// ends made CR LF, the envelope taken from the options and (with -t) from To, Cc and Bcc, the
// Bcc field removed, and Date, Message-ID and From added when it has none (RFC 5322 3.6).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"
#include "sendmail/SendmailOptions.h"

namespace larkpost {

// The message or its envelope cannot be used as it is; the message names what and why.
class ELpSendmailDataError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpSendmailDataError"; }
};

// No sender address anywhere: not given, not in the settings, not in the message.
class ELpSendmailNoSender : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpSendmailNoSender"; }
};

// Standard input could not be read.
class ELpSendmailInputError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpSendmailInputError"; }
};

// Reads the file to its end; without ignoreDots a line holding a single "." ends the message
// there, as the sendmail interface defines it (what follows is not read). Raises
// ELpSendmailInputError.
std::string ReadMessageInput(int fd, bool ignoreDots);

// The text with every line end (CR LF, a bare LF, a bare CR) as CR LF and the last line ended.
std::string WithCrLf(std::string_view text);

// What the message is sent with besides the options.
struct TLpReadyContext {
    // The settings' sender address (FromAddr); empty when they have none.
    std::string SettingsSender;
    std::chrono::system_clock::time_point Now;
    // A new Message-ID field value ("<left@domain>") for a message from this sender address.
    std::function<std::string(const std::string& senderAddress)> NewMessageId;
};

struct TLpReadyMessage {
    std::string Sender;                   // the reverse path; empty: <>
    std::vector<std::string> Recipients;  // each once, in the order met
    std::string Data;                     // the message, CR LF line ends
    std::vector<std::string> Added;       // names of the header fields added
};

// Makes the input ready. Raises ELpSendmailUsage (no recipient named), ELpSendmailDataError (a
// recipient or a sender that is no address, -t finding none) and ELpSendmailNoSender.
TLpReadyMessage PrepareReadyMessage(std::string_view input, const TLpSendmailOptions& options,
                                    const TLpReadyContext& context);

}  // namespace larkpost
