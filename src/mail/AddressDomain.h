// The domain of an e-mail address in the form the wire takes: its IDNA A-label form (RFC 5891,
// libidn2) for an international domain, since neither the envelope without SMTPUTF8 (RFC 5321)
// nor a header (RFC 5322) can carry the U-labels; and the test whether a local part needs
// SMTPUTF8 (RFC 6531).
#pragma once

#include <string>

#include "platform/Exception.h"

namespace larkpost {

class TLpMessage;

// An address whose domain has no A-label form (disallowed characters, an empty label, a label
// too long): no server could deliver to it.
class ELpInvalidAddressDomain : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpInvalidAddressDomain"; }
};

// The A-label form of a domain of UTF-8 text; an all-ASCII domain is returned as it stands.
// False when the domain has no such form, or that form is no dot-atom.
bool ToAsciiDomain(const std::string& domain, std::string& ascii);

// True for a domain a header may carry as it stands: a dot-atom of RFC 5322 atext (so an A-label
// form qualifies) or an address literal in brackets ("[192.0.2.1]").
bool IsDotAtomDomain(const std::string& domain);

// The address with the domain after its last "@" in A-label form; the local part is kept as
// typed. An address without "@" or with an ASCII domain comes back unchanged. Raises
// ELpInvalidAddressDomain, naming the address, for a domain with no A-label form.
std::string AddressWithAsciiDomain(const std::string& address);

// True when the part before the last "@" (the whole address when it has none) holds a byte
// outside ASCII: such an address travels only with SMTPUTF8.
bool HasNonAsciiLocalPart(const std::string& address);

// Every address of the message (From, Sender, To, Cc, Bcc, Reply-To, the receipt address) with
// its domain in A-label form; raises ELpInvalidAddressDomain for the first one that has none.
void UseAsciiDomains(TLpMessage& message);

// The first of the message's header addresses (From, Sender, To, Cc, Reply-To, the receipt
// address) whose local part is not ASCII; empty when there is none.
std::string FirstHeaderAddressNeedingSmtpUtf8(TLpMessage& message);

}  // namespace larkpost
