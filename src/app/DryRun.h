// /DRYRUN: the message a send would make, written to a file or standard output instead of a
// server.
#pragma once

#include <string>

namespace larkpost {

class TLpMessage;

// Writes the message through the writer a send uses, as the bytes a server receives after DATA:
// CR LF line ends, the dot-stuffing undone, no end-of-data line. target "-" is standard output;
// a file is created or replaced. Raises ELpFileError naming the file when it cannot be written.
void WriteDryRun(TLpMessage& message, const std::string& target);

}  // namespace larkpost
