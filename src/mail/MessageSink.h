// A message written as a send writes it, to a sink of our own instead of a server: the bytes
// that follow DATA, with the dot-stuffing taken off again. A dry run keeps them; the size check
// counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace larkpost {

class TLpMessage;

// The sink takes each run of bytes; what it raises ends the writing. utf8Headers as a session
// under SMTPUTF8 writes the header addresses (UTF-8 local parts as themselves).
void WriteMessageTo(TLpMessage& message, bool utf8Headers,
                    const std::function<void(const uint8_t* data, std::size_t size)>& sink);

// The message's size as RFC 1870 counts it: every octet after DATA, CR LF included, neither the
// stuffing dots nor the end-of-data line.
int64_t MeasureMessageSize(TLpMessage& message, bool utf8Headers);

}  // namespace larkpost
