/*
 * Maps an exception from the sendmail entry to a <sysexits.h> exit code, and a code back to its
 * name. SendmailExitCode tests the entry's own and configuration exceptions first. When a workflow
 * is at hand, ClassifyFailure then settles temporary and uncertain outcomes before the socket,
 * host and reply tests run.
 */
#include "sendmail/SysExits.h"

#include "credentials/PasswordCommand.h"
#include "app/SendWorkflow.h"
#include "net/Exceptions.h"
#include "net/Reply.h"
#include "platform/SystemError.h"
#include "queue/Delivery.h"
#include "sendmail/ReadyMessage.h"
#include "sendmail/SendmailOptions.h"
#include "smtp/SASL.h"
#include "smtp/ReplySMTP.h"
#include "smtp/SMTPBase.h"
#include "tls/OpenSSLErrors.h"

namespace larkpost {

namespace {

template <typename T>
bool Is(const std::exception& e) {
    // dynamic_cast matches derived types as well, so the order of the tests below decides the code
    // of an exception that fits more than one.
    return dynamic_cast<const T*>(&e) != nullptr;
}

}  // namespace

int SendmailExitCode(const std::exception& e, const TLpSendWorkflow* workflow,
                     std::size_t recipients) {
    if (Is<ELpSendmailUsage>(e)) return EX_USAGE;
    if (Is<ELpSendmailDataError>(e) || Is<ELpSMTP8BitNotSupported>(e)) return EX_DATAERR;
    if (Is<ELpSendmailInputError>(e)) return EX_IOERR;
    if (Is<ELpSendmailNoSender>(e) || Is<ELpConvertError>(e) || Is<ELpFileError>(e) ||
        Is<ELpPasswordCommandError>(e))
        return EX_CONFIG;
    // With a workflow the send was attempted; only failures classed Permanent go on to the finer
    // tests below.
    if (workflow != nullptr) {
        switch (ClassifyFailure(*workflow, e)) {
            case TLpFailureKind::Transient:
            case TLpFailureKind::Cancelled:
                return EX_TEMPFAIL;
            case TLpFailureKind::Uncertain:
                return EX_UNAVAILABLE;
            case TLpFailureKind::Permanent:
                break;
        }
        // A reply or SASL error while logging in counts as a refused login, EX_NOPERM, not as an
        // unavailable service.
        if (workflow->LpSMTP1.LoggingIn() && (Is<ELpReplyRFCError>(e) || Is<ELpSASLError>(e)))
            return EX_NOPERM;
    } else if (IsTransientFailure(e)) {
        return EX_TEMPFAIL;
    }
    if (Is<ELpSASLError>(e)) return EX_NOPERM;
    if (const auto* socket = dynamic_cast<const ELpSocketError*>(&e)) {
        // 11001 host not found, 11004 a name without an address.
        if (socket->ErrorCode() == 11001 || socket->ErrorCode() == 11004) return EX_NOHOST;
        return EX_UNAVAILABLE;
    }
    if (Is<ELpInvalidHostName>(e)) return EX_NOHOST;
    if (const auto* reply = dynamic_cast<const ELpReplyRFCError*>(&e)) {
        if (reply->ReplyCode() < 200 || reply->ReplyCode() > 599) return EX_PROTOCOL;
        // EX_NOUSER only when the server refused every recipient: 3 of 3 refused gives it, 2 of 3
        // gives EX_UNAVAILABLE. recipients > 0 keeps zero refused out of zero from matching.
        if (workflow != nullptr && recipients > 0 &&
            workflow->LpSMTP1.RefusedRecipients() == recipients)
            return EX_NOUSER;
        return EX_UNAVAILABLE;
    }
    if (Is<ELpReplyError>(e) || Is<ELpSMTPReply>(e)) return EX_PROTOCOL;
    if (Is<ELpReplyCodeInvalid>(e)) return EX_PROTOCOL;
    // Any other larkpost exception gives EX_UNAVAILABLE; an exception of no larkpost type gives
    // EX_SOFTWARE.
    if (Is<ELpException>(e)) return EX_UNAVAILABLE;
    return EX_SOFTWARE;
}

const char* SysExitName(int code) {
    switch (code) {
        case EX_OK: return "EX_OK";
        case EX_USAGE: return "EX_USAGE";
        case EX_DATAERR: return "EX_DATAERR";
        case EX_NOINPUT: return "EX_NOINPUT";
        case EX_NOUSER: return "EX_NOUSER";
        case EX_NOHOST: return "EX_NOHOST";
        case EX_UNAVAILABLE: return "EX_UNAVAILABLE";
        case EX_SOFTWARE: return "EX_SOFTWARE";
        case EX_OSERR: return "EX_OSERR";
        case EX_OSFILE: return "EX_OSFILE";
        case EX_CANTCREAT: return "EX_CANTCREAT";
        case EX_IOERR: return "EX_IOERR";
        case EX_TEMPFAIL: return "EX_TEMPFAIL";
        case EX_PROTOCOL: return "EX_PROTOCOL";
        case EX_NOPERM: return "EX_NOPERM";
        case EX_CONFIG: return "EX_CONFIG";
        // A code not in the list gets an empty name.
        default: return "";
    }
}

}  // namespace larkpost
