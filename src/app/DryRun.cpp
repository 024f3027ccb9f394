#include "app/DryRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mail/AddressDomain.h"
#include "mail/Message.h"
#include "mail/MessageClient.h"
#include "net/IOHandler.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"

namespace larkpost {

namespace {

// An I/O handler whose peer is a file: what the writer sends goes to the file with the
// dot-stuffing taken off again. Every line on the wire that begins with "." got that "." from
// the stuffing (RFC 5321, 4.5.2), so dropping the first one restores the line exactly, also in
// data streamed from an attachment.
class TDryRunHandler : public TLpIOHandler {
public:
    TDryRunHandler(int fd, std::string name) : m_fd(fd), m_name(std::move(name)) {}
    bool WaitReadable(int) override { return false; }

protected:
    int ReceiveFromSocket(uint8_t*, int) override { return 0; }
    int SendToSocket(const uint8_t* data, int length) override {
        const uint8_t* start = data;
        const uint8_t* end = data + length;
        for (const uint8_t* p = data; p < end; ++p) {
            if (m_atLineStart && *p == '.') {
                Write(start, p - start);
                start = p + 1;
            }
            m_atLineStart = *p == '\n';
        }
        Write(start, end - start);
        return length;
    }
    bool SocketAvailable() override { return true; }
    int ErrorCodeOf(int) override { return 0; }
    [[noreturn]] void RaiseSocketFailure(int code) override { RaiseFileCreateError(m_name, code); }

private:
    void Write(const uint8_t* data, ptrdiff_t count) {
        while (count > 0) {
            const ssize_t n = ::write(m_fd, data, static_cast<size_t>(count));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) RaiseFileCreateError(m_name, errno);
            data += n;
            count -= n;
        }
    }

    int m_fd;
    std::string m_name;
    bool m_atLineStart = true;
};

}  // namespace

void WriteDryRun(TLpMessage& message, const std::string& target) {
    const bool standardOutput = target == "-";
    const std::string name = standardOutput ? "standard output" : target;
    const int fd = standardOutput
                       ? ::dup(STDOUT_FILENO)
                       : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) RaiseFileCreateError(name, errno);
    try {
        TDryRunHandler handler(fd, name);
        handler.OpenHandler();
        TLpMessageClient writer;
        writer.SetIOHandler(&handler);
        // As a send under SMTPUTF8 writes it: a UTF-8 local part stays itself, never "?".
        writer.SetUtf8Headers(!FirstHeaderAddressNeedingSmtpUtf8(message).empty());
        writer.WriteMessage(message);
        writer.SetIOHandler(nullptr);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0 && !standardOutput) RaiseFileCreateError(name, errno);
}

}  // namespace larkpost
