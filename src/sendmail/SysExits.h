// The exit codes of the sendmail entry: those of <sysexits.h>, which sendmail's callers read
// (cron, mail(1) and git send-email tell a passing failure, EX_TEMPFAIL, from the others).
#pragma once

#include <sysexits.h>

#include <cstddef>
#include <exception>

namespace larkpost {

class TLpSendWorkflow;

// The code for the failure e of a send to `recipients` addresses through `workflow`:
//   EX_USAGE        a command line the entry cannot follow
//   EX_DATAERR      a message or an address that cannot be sent as it is (8-bit data and no
//                   8BITMIME, -t finding no recipient)
//   EX_NOUSER       the server refused every recipient
//   EX_NOHOST       the server's name is unknown
//   EX_UNAVAILABLE  the server refused the message or the sender, TLS or its certificate failed
//   EX_SOFTWARE     a fault of the program itself
//   EX_IOERR        standard input could not be read
//   EX_TEMPFAIL     a passing failure (no connection, a time-out, a 4xx) or a cancelled send
//   EX_PROTOCOL     the server's replies broke the protocol
//   EX_NOPERM       the login was refused or could not be made
//   EX_CONFIG       the settings cannot work: no settings file, a value that is no number, no
//                   sender address, a password command that failed
int SendmailExitCode(const std::exception& e, const TLpSendWorkflow* workflow,
                     std::size_t recipients);

// The code's name from <sysexits.h> ("EX_TEMPFAIL"), "EX_OK" for 0, "" for others.
const char* SysExitName(int code);

}  // namespace larkpost
