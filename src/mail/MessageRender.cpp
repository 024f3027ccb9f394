#include "mail/MessageRender.h"

#include "mail/AddressDomain.h"
#include "mail/MessageClient.h"
#include "net/IOHandler.h"
#include "platform/Exception.h"

namespace larkpost {
namespace {

// An I/O handler whose socket is a string. The writer doubles a full stop at the start of a
// line for the wire (RFC 5321 4.5.2); here that full stop is taken out again, which gives back
// the message itself, since no line the writer makes begins with a full stop of its own.
class TCaptureHandler : public TLpIOHandler {
public:
    std::string Bytes;
    bool WaitReadable(int) override { return false; }

protected:
    int ReceiveFromSocket(uint8_t*, int) override { return 0; }
    int SendToSocket(const uint8_t* data, int length) override {
        for (int i = 0; i < length; ++i) {
            const char c = static_cast<char>(data[i]);
            const bool dropped = m_lineStart && c == '.';
            m_lineStart = c == '\n';
            if (!dropped) Bytes += c;
        }
        return length;
    }
    bool SocketAvailable() override { return true; }
    int ErrorCodeOf(int) override { return 0; }
    [[noreturn]] void RaiseSocketFailure(int code) override {
        throw ELpException("Writing the message failed (" + std::to_string(code) + ").");
    }

private:
    bool m_lineStart = true;
};

}  // namespace

std::string RenderMessage(TLpMessage& message) {
    TCaptureHandler handler;
    handler.OpenHandler();
    TLpMessageClient writer;
    writer.SetIOHandler(&handler);
    // An address with a UTF-8 local part stays UTF-8 (RFC 6532), never "?"; the session then
    // sends it under SMTPUTF8.
    writer.SetUtf8Headers(!FirstHeaderAddressNeedingSmtpUtf8(message).empty());
    writer.WriteMessage(message);
    writer.SetIOHandler(nullptr);
    return std::move(handler.Bytes);
}

}  // namespace larkpost
