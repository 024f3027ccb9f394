// Message-ID field values (RFC 5322 3.6.4) for messages that go out: "<left@domain>", with a left
// part that no other message carries and a domain the sender stands for on the right. Receivers
// refuse or score mail that has none, and mail programs thread replies by it.
#pragma once

#include <functional>
#include <string>

namespace larkpost {

// "<left@domain>". The left part is the UTC time to the microsecond, the process id and 64 bits
// from the kernel's random source ("20260305140309.123456.4711.89abcdef01234567"), so that
// neither a later run nor one at the same moment on another machine repeats it. `domain` is put
// in as it stands: MessageIDDomain gives a fitting one.
std::string NewMessageID(const std::string& domain);

// The right-hand side for a message sent by `senderAddress`: the domain after its last "@" in
// IDNA A-label form; when the address has no usable domain, the HELO name's A-label form; when
// neither serves, "localhost".
std::string MessageIDDomain(const std::string& senderAddress, const std::string& heloName);

// Tests make ids predictable with a source of their own, handed the domain; an empty function
// restores the generator.
using TLpMessageIDSource = std::function<std::string(const std::string& domain)>;
void SetMessageIDSource(TLpMessageIDSource source);

}  // namespace larkpost
