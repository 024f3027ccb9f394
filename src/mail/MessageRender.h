// A built message as the bytes its writer sends after DATA, before dot-stuffing: what a queue
// keeps of a message it could not hand over.
#pragma once

#include <string>

namespace larkpost {

class TLpMessage;

// The header block and body of `message` exactly as TLpMessageClient writes them (CR LF line
// ends), without the full stops the writer adds for the wire and without the end-of-data line.
std::string RenderMessage(TLpMessage& message);

}  // namespace larkpost
