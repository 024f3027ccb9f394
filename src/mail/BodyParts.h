// The parts a message body is made of, in the structure readers expect (RFC 2046 5.1): a
// multipart container whose children name it as their ParentPart, and an HTML body as a
// multipart/alternative of a plain-text rendering and the HTML. A caller nests them as needed,
// e.g. multipart/mixed > multipart/related > multipart/alternative > text/plain, text/html.
#pragma once

#include <string>
#include <vector>

#include "mail/MessagePart.h"

namespace larkpost {

// Adds a part of type multipart/<subtype> under the part at index `parent` (-1: the message
// itself) and returns its index, the ParentPart of the parts that go inside it. The writer opens
// it with a boundary of its own. Its children must follow it in the collection.
int AddMultipart(TLpMessageParts& parts, const std::string& subtype, int parent);

// Adds the two forms of an HTML body under `parent` (-1: the message, whose Content-Type the
// caller makes multipart/alternative; otherwise a multipart/alternative part): text/plain
// rendered from the HTML first, the HTML itself last, since readers take the last form they can
// show. Both UTF-8, quoted-printable. Returns the HTML part.
TLpText& AddHtmlAlternatives(TLpMessageParts& parts, const std::vector<std::string>& htmlLines,
                             int parent);

}  // namespace larkpost
