// Parameter values outside ASCII (RFC 2231): charset, an empty language and percent-encoded
// octets ("filename*=utf-8''M%C3%BCller.csv"), split into numbered sections when one line would
// be too long.
#pragma once

#include <string>
#include <vector>

namespace larkpost {

// The parameter `name` holding UTF-8 `value`, as the lines of a header that each stand after a
// tab: one "name*=utf-8''…" when it fits in 78 columns with its tab and ";", otherwise
// "name*0*=utf-8''…", "name*1*=…" and so on. A character's octets stay in one section, so a
// reader that decodes sections one by one still gets whole characters.
std::vector<std::string> ExtendedParamLines(const std::string& name, const std::string& value);

}  // namespace larkpost
