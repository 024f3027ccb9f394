// The sendmail entry: larkpost started through a link named "sendmail" (or with --sendmail
// first) reads a ready message from standard input and hands it, unchanged but for the fields a
// message must have, to the server of its settings; a passing failure keeps it in the queue.
#pragma once

#include <string>
#include <vector>

namespace larkpost {

// Runs the entry with the arguments after the program's path (without "--sendmail") and
// returns the exit code (<sysexits.h>).
int RunSendmailEntry(const std::vector<std::string>& args);

// The settings file the entry reads, with RunState's folders located: the one /S (or -C) names,
// else Larkpost.ini in the settings folder, else the system's file; "" after /NOS. Raises
// ELpFileError when it names none that exists.
std::string SendmailSettingsPath(const std::vector<std::string>& switches,
                                 const std::string& systemFile);

// The system's settings file, for root and for daemons that have no settings of their own.
std::string SystemSettingsFile();

}  // namespace larkpost
