/*
 * Runs a user's shell command and takes the first line of its output as the password. Each outcome
 * other than a clean exit with a usable line throws ELpPasswordCommandError naming the command.
 */
#include "credentials/PasswordCommand.h"

#include <climits>

#include "platform/ShellCommand.h"
#include "platform/SystemError.h"

namespace larkpost {

std::string RunPasswordCommand(const std::string& command, int timeoutSeconds) {
    // Seconds become milliseconds: 30 gives 30000, 0 or less gives 0, and anything above INT_MAX /
    // 1000 is clamped to INT_MAX instead of overflowing.
    const int timeoutMs =
        timeoutSeconds <= 0 ? 0 : timeoutSeconds > INT_MAX / 1000 ? INT_MAX : timeoutSeconds * 1000;
    const TShellCommandResult r = RunShellCommand(command, timeoutMs);
    const std::string suffix = ": " + command;
    // Only coExited leaves the switch; every other outcome throws.
    switch (r.Outcome) {
        case TShellCommandResult::coNotStarted:
            throw ELpPasswordCommandError("Password command could not be started (" +
                                          SysErrorMessage(r.Error) + ")" + suffix);
        case TShellCommandResult::coTimedOut:
            throw ELpPasswordCommandError("Password command still running after " +
                                          std::to_string(timeoutSeconds) +
                                          " seconds, stopped" + suffix);
        case TShellCommandResult::coSignalled:
            throw ELpPasswordCommandError("Password command ended by signal " +
                                          std::to_string(r.Signal) + suffix);
        case TShellCommandResult::coExited:
            break;
    }
    if (r.ExitCode != 0) {
        throw ELpPasswordCommandError("Password command failed with exit code " +
                                      std::to_string(r.ExitCode) + suffix);
    }
    // Output without a newline is taken whole; "secret\r\nmore" yields "secret". An empty first
    // line fails even when later lines hold text.
    std::string line = r.Output.substr(0, r.Output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw ELpPasswordCommandError("Password command printed no password" + suffix);
    // The length is measured after the carriage return is dropped.
    if (line.size() > kMaxPasswordLine)
        throw ELpPasswordCommandError("Password command printed a first line longer than " +
                                      std::to_string(kMaxPasswordLine) + " bytes" + suffix);
    return line;
}

}  // namespace larkpost
