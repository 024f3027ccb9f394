// The password (or OAuth 2.0 access token) taken from a command's output at send time, so that
// no secret needs to stand in a script or in the settings file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Exception.h"

namespace larkpost {

// The command failed, printed nothing, or ran past the time-out; the message names the command.
class ELpPasswordCommandError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpPasswordCommandError"; }
};

// The longest first line taken as a password or token: access tokens run to a few kilobytes, so
// anything longer is some other output (a file, a web page), never a credential to send.
inline constexpr std::size_t kMaxPasswordLine = 65536;

// Runs the command with /bin/sh -c, standard input from /dev/null, and returns the first line of
// its standard output without its line end. timeoutSeconds 0 (or less) waits as long as it takes, as a read time-out of 0
// does. Raises ELpPasswordCommandError.
std::string RunPasswordCommand(const std::string& command, int timeoutSeconds);

}  // namespace larkpost
