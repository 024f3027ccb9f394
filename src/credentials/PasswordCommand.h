// The password (or OAuth 2.0 access token) taken from a command's output at send time, so that
// no secret needs to stand in a script or in the settings file.
#pragma once

#include <string>

#include "platform/Exception.h"

namespace larkpost {

// The command failed, printed nothing, or ran past the time-out; the message names the command.
class ELpPasswordCommandError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpPasswordCommandError"; }
};

// Runs the command with /bin/sh -c and returns the first line of its standard output without
// its line end. timeoutSeconds 0 (or less) waits as long as it takes, as a read time-out of 0
// does. Raises ELpPasswordCommandError.
std::string RunPasswordCommand(const std::string& command, int timeoutSeconds);

}  // namespace larkpost
