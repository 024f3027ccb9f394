#include "mail/MessageRender.h"

#include "mail/AddressDomain.h"
#include "mail/MessageSink.h"

namespace larkpost {

std::string RenderMessage(TLpMessage& message) {
    std::string bytes;
    // An address with a UTF-8 local part stays UTF-8 (RFC 6532), never "?"; the session then
    // sends it under SMTPUTF8.
    WriteMessageTo(message, !FirstHeaderAddressNeedingSmtpUtf8(message).empty(),
                   [&bytes](const uint8_t* data, std::size_t size) {
                       bytes.append(reinterpret_cast<const char*>(data), size);
                   });
    return bytes;
}

}  // namespace larkpost
