// The integer conversion of switch and settings values.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"

namespace larkpost {

// Decimal (optional sign, surrounding blanks allowed) or hexadecimal with "0x" or "$";
// raises ELpConvertError "'<text>' is not a valid integer value".
int StrToInt(const std::string& text);

// The port a text names, 1 to 65535: a text that is no integer raises as StrToInt does, and one
// outside the range raises ELpConvertError "The port <n> is out of range: ports are 1 to 65535."
// (the low 16 bits of 70000 would be another server's port, 4464).
uint16_t PortNumber(const std::string& text);

}  // namespace larkpost
