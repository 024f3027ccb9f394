// One message of the queue as its file holds it: the envelope, the settings it goes out with,
// how its attempts went, and the message itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace larkpost {

// A queue file that this program did not write, or that was cut short.
class ELpQueueFileError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpQueueFileError"; }
};

struct TLpQueuedMessage {
    // The file's name without its ".msg"; given by the queue when it stores the message.
    std::string Id;
    // When it was queued, in nanoseconds since 1970 (UTC); the queue sends the oldest first.
    int64_t QueuedAt = 0;
    // The envelope: the reverse path (empty for the null sender <>) and every recipient.
    std::string Sender;
    std::vector<std::string> Recipients;
    // The settings file of the run that queued it (empty with NoSettings: that run read none),
    // and the switches it was given that choose the server and the login, one argument each.
    std::string SettingsPath;
    bool NoSettings = false;
    std::vector<std::string> Switches;
    // Attempts made from the queue, the earliest time (seconds since 1970) for the next one, and
    // why the last one failed.
    int Attempts = 0;
    int64_t NextAttempt = 0;
    std::string LastError;
    // Why a message was moved aside, never to be sent again by a queue run.
    std::string HeldReason;
    // The message as it goes after DATA, before dot-stuffing, with CR LF line ends (left empty
    // when only the envelope was read), and its size.
    std::string Data;
    uint64_t DataSize = 0;
};

// The file's bytes: a block of "Name: value" lines (values with "%", CR, LF and other control
// characters written as %XX), an empty line, then the message.
std::string FormatQueuedMessage(const TLpQueuedMessage& message);
// Reads what FormatQueuedMessage wrote; raises ELpQueueFileError for anything else.
TLpQueuedMessage ParseQueuedMessage(std::string_view bytes);
// The envelope block alone, from the start of a file of `fileSize` bytes (the message is left
// out, but its size is checked against the file's); raises ELpQueueFileError.
TLpQueuedMessage ParseQueuedEnvelope(std::string_view start, uint64_t fileSize);

}  // namespace larkpost
