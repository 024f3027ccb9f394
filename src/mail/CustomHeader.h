// Header lines a user adds to a message ("X-Ticket: 42", "Auto-Submitted: auto-generated",
// "In-Reply-To: <...>"), RFC 5322 section 2.2: checked so that they can neither replace a line the
// program writes itself nor start a line of their own, and written with encoded words and folding.
#pragma once

#include <string>
#include <vector>

#include "platform/Exception.h"

namespace larkpost {

// A header line the program will not write, with the reason.
class ELpCustomHeaderError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpCustomHeaderError"; }
};

struct TLpCustomHeader {
    std::string Name;
    std::string Value;  // without the blanks that follow the colon
};

// Takes "Name: value" apart. Raises ELpCustomHeaderError when the text has no colon, the name is
// empty or holds anything but printable ASCII other than the colon (RFC 5322 ftext), the value is
// empty or holds CR or LF, or the name is one the program writes itself (From, To, Cc, Bcc,
// Reply-To, Subject, Date, Message-ID, MIME-Version, Content-*, X-Mailer, the priority and
// read-receipt lines).
TLpCustomHeader ParseCustomHeader(const std::string& line);

// The folded lines of the header (width 78), the value as encoded words of charset wherever it is
// not plain ASCII.
std::vector<std::string> CustomHeaderLines(const TLpCustomHeader& header, char letter,
                                           const std::string& charset);

}  // namespace larkpost
