#include "mail/MessageSink.h"

#include "mail/Message.h"
#include "mail/MessageClient.h"
#include "net/IOHandler.h"
#include "platform/Exception.h"

namespace larkpost {

namespace {

// An I/O handler whose peer is the sink. Every line on the wire that begins with "." got that
// "." from the stuffing (RFC 5321, 4.5.2), so dropping the first one restores the line exactly,
// also in data streamed from an attachment.
class TSinkHandler : public TLpIOHandler {
public:
    using TSink = std::function<void(const uint8_t*, std::size_t)>;
    explicit TSinkHandler(const TSink& sink) : m_sink(sink) {}
    bool WaitReadable(int) override { return false; }

protected:
    int ReceiveFromSocket(uint8_t*, int) override { return 0; }
    int SendToSocket(const uint8_t* data, int length) override {
        const uint8_t* start = data;
        const uint8_t* end = data + length;
        for (const uint8_t* p = data; p < end; ++p) {
            if (m_atLineStart && *p == '.') {
                if (p > start) m_sink(start, static_cast<std::size_t>(p - start));
                start = p + 1;
            }
            m_atLineStart = *p == '\n';
        }
        if (end > start) m_sink(start, static_cast<std::size_t>(end - start));
        return length;
    }
    bool SocketAvailable() override { return true; }
    int ErrorCodeOf(int) override { return 0; }
    // The sink raises its own errors; a send to it never fails otherwise.
    [[noreturn]] void RaiseSocketFailure(int code) override {
        throw ELpException("Writing the message failed (" + std::to_string(code) + ").");
    }

private:
    const TSink& m_sink;
    bool m_atLineStart = true;
};

}  // namespace

void WriteMessageTo(TLpMessage& message, bool utf8Headers,
                    const std::function<void(const uint8_t*, std::size_t)>& sink) {
    TSinkHandler handler(sink);
    handler.OpenHandler();
    TLpMessageClient writer;
    writer.SetIOHandler(&handler);
    writer.SetUtf8Headers(utf8Headers);
    try {
        writer.WriteMessage(message);
    } catch (...) {
        writer.SetIOHandler(nullptr);
        throw;
    }
    writer.SetIOHandler(nullptr);
}

int64_t MeasureMessageSize(TLpMessage& message, bool utf8Headers) {
    int64_t size = 0;
    WriteMessageTo(message, utf8Headers,
                   [&size](const uint8_t*, std::size_t n) { size += static_cast<int64_t>(n); });
    return size;
}

}  // namespace larkpost
