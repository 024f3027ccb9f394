/*
 * Writes the message a send would build to a file or to standard output, feeding WriteMessageTo's
 * chunks straight to one descriptor and closing it on every path.
 */
#include "app/DryRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mail/AddressDomain.h"
#include "mail/Message.h"
#include "mail/MessageSink.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"

namespace larkpost {

void WriteDryRun(TLpMessage& message, const std::string& target) {
    const bool standardOutput = target == "-";
    const std::string name = standardOutput ? "standard output" : target;
    // Standard output is duplicated, so the close at the end leaves the process's own descriptor
    // open; O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = standardOutput
                       ? ::dup(STDOUT_FILENO)
                       : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) RaiseFileCreateError(name, errno);
    try {
        // As a send under SMTPUTF8 writes it: a UTF-8 local part stays itself, never "?".
        WriteMessageTo(message, !FirstHeaderAddressNeedingSmtpUtf8(message).empty(),
                       [&](const uint8_t* data, std::size_t count) {
                           // Partial writes and EINTR are retried until every byte is out; any
                           // other error raises, naming the target.
                           while (count > 0) {
                               const ssize_t n = ::write(fd, data, count);
                               if (n < 0 && errno == EINTR) continue;
                               if (n < 0) RaiseFileCreateError(name, errno);
                               data += n;
                               count -= static_cast<std::size_t>(n);
                           }
                       });
    } catch (...) {
        ::close(fd);
        // The descriptor is closed before any exception leaves, the write errors raised above
        // included.
        throw;
    }
    // A failed close is raised for a file but ignored for the duplicate of standard output.
    if (::close(fd) != 0 && !standardOutput) RaiseFileCreateError(name, errno);
}

}  // namespace larkpost
