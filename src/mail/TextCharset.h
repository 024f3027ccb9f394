// The charset a text attachment is written in, when it can be told for sure: a reader shows a
// text/* part without a charset parameter as US-ASCII (RFC 2045 5.2), so the accents of a UTF-8
// .csv or .txt come out as "??".
#pragma once

#include <istream>
#include <string>

namespace larkpost {

// "utf-8" when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) and at least one of them is outside ASCII; empty otherwise, since ASCII
// needs no charset and any other bytes are no charset that can be named with certainty.
std::string DetectUtf8Charset(std::istream& data);

// The same for a file, read in blocks; empty when it cannot be read.
std::string DetectUtf8CharsetOfFile(const std::string& path);

}  // namespace larkpost
