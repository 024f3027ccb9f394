// The sendmail entry's exit code for each kind of failure, as <sysexits.h> names them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/SendWorkflow.h"
#include "credentials/PasswordCommand.h"
#include "net/Exceptions.h"
#include "net/Reply.h"
#include "platform/SystemError.h"
#include "sendmail/ReadyMessage.h"
#include "sendmail/SendmailOptions.h"
#include "sendmail/SysExits.h"
#include "smtp/ReplySMTP.h"
#include "smtp/SASL.h"
#include "smtp/SMTPBase.h"
#include "tls/OpenSSLErrors.h"

namespace larkpost {
namespace {

TEST(SysExits, EveryFailureKindHasItsCode) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        int code;
    };
    // Each case throws one exception type, and SendmailExitCode picks the <sysexits.h> code by its
    // class; socket errors are also split by their number, as the case names tell. SMTP reply
    // errors are split by their code: 4xx is temporary, 5xx unavailable, and one out of range a
    // protocol error. A type not known gets EX_SOFTWARE.
    const Case cases[] = {
        {"usage", [] { throw ELpSendmailUsage("x"); }, EX_USAGE},
        {"data", [] { throw ELpSendmailDataError("x"); }, EX_DATAERR},
        {"8-bit", [] { throw ELpSMTP8BitNotSupported("mx"); }, EX_DATAERR},
        {"input", [] { throw ELpSendmailInputError("x"); }, EX_IOERR},
        {"no sender", [] { throw ELpSendmailNoSender("x"); }, EX_CONFIG},
        {"setting no number", [] { throw ELpConvertError("x"); }, EX_CONFIG},
        {"settings file", [] { throw ELpFileError("x"); }, EX_CONFIG},
        {"password command", [] { throw ELpPasswordCommandError("x"); }, EX_CONFIG},
        {"connection refused", [] { throw ELpSocketError(10061, "x"); }, EX_TEMPFAIL},
        {"time-out", [] { throw ELpReadTimeout("x"); }, EX_TEMPFAIL},
        {"4xx", [] { throw ELpSMTPReplyError("x", 451, {}); }, EX_TEMPFAIL},
        {"host not found", [] { throw ELpSocketError(11001, "x"); }, EX_NOHOST},
        {"no address for the name", [] { throw ELpSocketError(11004, "x"); }, EX_NOHOST},
        {"other socket error", [] { throw ELpSocketError(10049, "x"); }, EX_UNAVAILABLE},
        {"5xx", [] { throw ELpSMTPReplyError("x", 554, {}); }, EX_UNAVAILABLE},
        {"reply code outside", [] { throw ELpSMTPReplyError("x", 999, {}); }, EX_PROTOCOL},
        {"no reply code", [] { throw ELpReplyCodeInvalid("Reply Code is not valid: 2x0"); },
         EX_PROTOCOL},
        // Told by its class, not its words.
        {"other fault, same words", [] { throw ELpException("Reply Code is not valid: 2x0"); },
         EX_UNAVAILABLE},
        {"reply no reply", [] { throw ELpSMTPReplyInvalidReplyString("x"); }, EX_PROTOCOL},
        {"SASL", [] { throw ELpSASLNotSupported(); }, EX_NOPERM},
        {"TLS", [] { throw ELpTLSClientTLSNotAvailable(); }, EX_UNAVAILABLE},
        {"uncertain", [] { throw ELpDeliveryUncertain("x"); }, EX_UNAVAILABLE},
        {"not ours", [] { throw std::bad_alloc(); }, EX_SOFTWARE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
        } catch (const std::exception& e) {
            // SysExitName in the failure text turns the expected number into its name.
            EXPECT_EQ(SendmailExitCode(e, nullptr, 1), c.code) << SysExitName(c.code);
        }
    }
}

TEST(SysExits, Names) {
    EXPECT_STREQ(SysExitName(0), "EX_OK");
    EXPECT_STREQ(SysExitName(75), "EX_TEMPFAIL");
    EXPECT_STREQ(SysExitName(78), "EX_CONFIG");
    // A code with no name gives an empty string rather than null, so EXPECT_STREQ can compare it.
    EXPECT_STREQ(SysExitName(1), "");
}

}  // namespace
}  // namespace larkpost
