#include "app/SendWorkflow.h"

#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iostream>
#include <memory>
#include <cstdio>
#include <random>
#include <thread>

#include "app/Conversions.h"
#include "app/PasswordSource.h"
#include "credentials/PasswordCommand.h"
#include "smtp/SASLEntries.h"
#include "smtp/SMTP.h"
#include "app/RunState.h"
#include "app/DryRun.h"
#include "app/ServerInfo.h"
#include "app/Shell.h"
#include "app/Switches.h"
#include "app/VersionInfo.h"
#include "mail/AddressDomain.h"
#include "mail/BodyParts.h"
#include "mail/HeaderList.h"
#include "mail/InlineImages.h"
#include "mail/Message.h"
#include "mail/MessageID.h"
#include "mail/MessageRender.h"
#include "mail/TextCharset.h"
#include "net/Exceptions.h"
#include "net/Reply.h"
#include "platform/Paths.h"
#include "tls/OpenSSLErrors.h"
#include "tls/TlsPolicy.h"

namespace larkpost {

namespace {

// Reply texts arrive with every line followed by CR LF, and OpenSSL ends its cipher description
// with a line feed; the activity log holds one line per event, so a break at the end goes and
// breaks inside become spaces.
std::string OneLogLine(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    std::string out;
    out.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < end && text[i + 1] == '\n') continue;
        out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return out;
}

// Seconds to milliseconds, held within an int so a huge setting means "very long", not a
// wrapped negative number.
int SecondsToMilliseconds(int seconds) {
    const long long ms = static_cast<long long>(seconds) * 1000;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

// Line feeds become spaces and carriage returns full stops, as in the exception lines.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n') c = ' ';
    for (char& c : text)
        if (c == '\r') c = '.';
    return text;
}

std::string SecondsText(int seconds) {
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The text of a failure for a one-line message, without the blanks a reply's line end leaves.
std::string Reason(const std::exception& e) {
    const auto* own = dynamic_cast<const ELpException*>(&e);
    std::string text = OneLine(own ? own->FailureText() : e.what());
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Socket errors that a later try may not meet: the network or the server was unreachable,
// busy or went away. A name that does not exist, a bad address or a local fault stays.
bool IsTransientSocketError(int code) {
    switch (code) {
        case 10050:  // network down
        case 10051:  // network unreachable
        case 10052:  // network reset
        case 10053:  // connection aborted
        case 10054:  // connection reset
        case 10055:  // no buffer space
        case 10058:  // sending side shut down
        case 10060:  // timed out
        case 10061:  // refused
        case 10064:  // host down
        case 10065:  // host unreachable
        case 11002:  // name server busy: try again
            return true;
        default:
            return false;
    }
}

// Ctrl+C in an unattended run cancels the send; a second one ends the program the usual way.
std::atomic<TLpSendWorkflow*> g_interruptTarget{nullptr};

extern "C" void OnInterrupt(int) {
    TLpSendWorkflow* workflow = g_interruptTarget.exchange(nullptr);
    if (!workflow) {
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        return;
    }
    workflow->CancelSend();
}

class TInterruptGuard {
public:
    TInterruptGuard(TLpSendWorkflow& workflow, bool active) {
        if (!active) return;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGINT, &action, &m_previous) != 0) return;
        // A job started with Ctrl+C ignored (in the background of a script) keeps it ignored.
        if (m_previous.sa_handler == SIG_IGN) {
            sigaction(SIGINT, &m_previous, nullptr);
            return;
        }
        g_interruptTarget = &workflow;
        m_active = true;
    }
    ~TInterruptGuard() {
        if (!m_active) return;
        g_interruptTarget = nullptr;
        sigaction(SIGINT, &m_previous, nullptr);
    }
    TInterruptGuard(const TInterruptGuard&) = delete;
    TInterruptGuard& operator=(const TInterruptGuard&) = delete;

private:
    struct sigaction m_previous {};
    bool m_active = false;
};

}  // namespace

namespace {

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

bool IsTransientFailure(const std::exception& e) {
    if (const auto* reply = dynamic_cast<const ELpReplyRFCError*>(&e))
        return reply->ReplyCode() >= 400 && reply->ReplyCode() <= 499;
    // STARTTLS refused for now (454, RFC 3207, 4).
    if (const auto* refused = dynamic_cast<const ELpTLSClientTLSNegCmdFailed*>(&e))
        return refused->ReplyCode() >= 400 && refused->ReplyCode() <= 499;
    // A handshake after STARTTLS fails as its cause does: a reset, a close or a time-out on the
    // way is the network's, as it is at any other step.
    if (const auto* handshake = dynamic_cast<const ELpTLSClientTLSHandShakeFailed*>(&e)) {
        try {
            if (handshake->InnerException()) std::rethrow_exception(handshake->InnerException());
        } catch (const std::exception& inner) {
            return IsTransientFailure(inner);
        } catch (...) {
        }
        return false;
    }
    if (IsTransientTlsFailure(e)) return true;
    if (const auto* socket = dynamic_cast<const ELpSocketError*>(&e))
        return IsTransientSocketError(socket->ErrorCode());
    // The OAuth 2.0 provider was down or unreachable while the access token was refreshed.
    if (dynamic_cast<const ELpOAuthProviderUnreachable*>(&e)) return true;
    return dynamic_cast<const ELpReadTimeout*>(&e) || dynamic_cast<const ELpConnectTimeout*>(&e) ||
           dynamic_cast<const ELpConnClosedGracefully*>(&e) ||
           dynamic_cast<const ELpClosedSocket*>(&e);
}

bool IsConnectionFailure(const std::exception& e) {
    if (dynamic_cast<const ELpReplyRFCError*>(&e) != nullptr) return false;
    return IsTransientFailure(e) || dynamic_cast<const ELpSocketError*>(&e) != nullptr ||
           dynamic_cast<const ELpNotConnected*>(&e) != nullptr ||
           dynamic_cast<const ELpOpenSSLError*>(&e) != nullptr;
}

int RetryWaitSeconds(int firstWait, int retry) {
    constexpr int kMaxWait = 3600;
    long long wait = std::max(firstWait, 0);
    for (int i = 1; i < retry && wait < kMaxWait; ++i) wait *= 2;
    return static_cast<int>(std::min<long long>(wait, kMaxWait));
}

std::string NewEnvelopeId() {
    // Unique enough to tell one run's notices from another's: the time, the process and 64
    // random bits.
    static std::random_device device;
    const uint64_t random = (static_cast<uint64_t>(device()) << 32) | device();
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    char text[80];
    std::snprintf(text, sizeof text, "%llx.%x.%016llx", static_cast<unsigned long long>(now),
                  static_cast<unsigned>(getpid()), static_cast<unsigned long long>(random));
    return text;
}

std::string MessageIDFor(const TSendSettings& s, const std::string& heloName) {
    if (!s.MessageID()) return {};
    return NewMessageID(MessageIDDomain(s.FromAddr(), heloName));
}

std::string MailAgentFor(const std::string& field) {
    return field.empty() ? "Larkpost " + GetVersionText() : field;
}

std::string HeloNameFor(const std::string& field) {
    return field.empty() ? "Larkpostv" + GetVersionNumber() : field;
}

TLpSendWorkflow::TLpSendWorkflow(TLpShell& shell)
    : m_shell(shell),
      m_meter([this](const TLpSendProgress& p) { m_shell.Windows().ShowProgress(p); }) {
    TLpSSLIOHandlerSocketOpenSSL& tls = LpSSLIOHandlerSocketOpenSSL1;
    tls.SetDestination(":25");
    tls.SetPort(25);
    tls.SetDefaultPort(0);
    tls.SetMaxLineAction(maException);
    tls.SetIntercept(&m_shell.LpLogFile1);
    tls.SSLOptions().SetMode(sslmUnassigned);
    tls.SSLOptions().SetVerifyMode({});
    tls.SSLOptions().SetVerifyDepth(0);
    tls.OnStatus = [this](TLpComponent* s, TLpStatus st, const std::string& text) {
        LpSSLIOHandlerSocketOpenSSL1Status(s, st, text);
    };
    tls.OnStatusInfo = [this](const std::string& msg) { LpSSLIOHandlerSocketOpenSSL1StatusInfo(msg); };

    for (TLpSASLUserPass* m : std::initializer_list<TLpSASLUserPass*>{
             &LpSASLPlain1, &LpSASLLogin1, &LpSASLOTP1, &LpSASLSKey1, &LpSASLCRAMMD51,
             &LpSASLCRAMSHA11, &LpSASLDigest1, &LpSASLXOAuth21, &LpSASLOAuthBearer1})
        m->SetUserPassProvider(&LpUserPassProvider1);

    // As the window definition loads it: the TLS mode is taken as it stands and checked against
    // the handler once everything is in place.
    TLpSMTP& smtp = LpSMTP1;
    smtp.BeginLoading();
    smtp.SetUseTLS(utUseExplicitTLS);
    smtp.SetIntercept(&m_shell.LpLogFile1);
    smtp.SetIOHandler(&tls);
    for (TLpSASL* m : std::initializer_list<TLpSASL*>{
             &LpSASLAnonymous1, &LpSASLPlain1, &LpSASLLogin1, &LpSASLOTP1, &LpSASLSKey1,
             &LpSASLCRAMMD51, &LpSASLCRAMSHA11, &LpSASLDigest1})
        smtp.SASLMechanisms().Add(m);
    smtp.OAuthMechanisms().Add(&LpSASLXOAuth21);
    smtp.OAuthMechanisms().Add(&LpSASLOAuthBearer1);
    smtp.Loaded();
    smtp.OnStatus = [this](TLpComponent* s, TLpStatus st, const std::string& text) {
        LpSMTP1Status(s, st, text);
    };
    smtp.OnConnected = [this](TLpBaseComponent* s) { LpSMTP1Connected(s); };
    smtp.OnDisconnected = [this](TLpBaseComponent* s) { LpSMTP1Disconnected(s); };
    smtp.OnDSNNotOffered = [this](TLpBaseComponent*) {
        const std::string text = "The server " + LpSMTP1.Host() +
                                 " does not offer delivery status notices (DSN); the message "
                                 "goes without them.";
        m_shell.ActivityLog.Add(" " + text);
        WarnOnStderr(text);
    };
    smtp.OnLoginNotOffered = [this](TLpBaseComponent*) {
        // A wrong port (25 for 587) looks like this; a server that relays anyway takes the
        // message, and the user should know it went without the login they asked for.
        const std::string text = LpSMTP1.Host() +
                                 " does not offer AUTH LOGIN: the message goes without a login "
                                 "(/AUTH 2 tries the mechanisms it offers)";
        m_shell.ActivityLog.Add(" Warning: " + text + ".");
        WarnOnStderr("warning: " + text);
    };
    smtp.OnFailedRecipient = [this](TLpBaseComponent* s, const std::string& address,
                                    const std::string& code, const std::string& text,
                                    bool& goOn) { LpSMTP1FailedRecipient(s, address, code, text, goOn); };

    // Progress of the message after DATA, from the handler's write progress; the cancel takes
    // effect at the next chunk even when the socket still accepts data.
    smtp.OnWorkBegin = [this](TLpComponent*, TLpWorkMode mode, int64_t) {
        if (mode != wmWrite) return;
        m_meter.SetInterval(ProgressInterval);
        m_meter.Begin(m_expectedSize);
    };
    smtp.OnWork = [this](TLpComponent*, TLpWorkMode mode, int64_t count) {
        if (mode != wmWrite) return;
        ThrowIfCancelled();
        m_meter.Update(count);
    };
    smtp.OnWorkEnd = [this](TLpComponent*, TLpWorkMode mode) {
        if (mode != wmWrite) return;
        m_dataEnded = LpSMTP1.DataTerminated();
        m_meter.End(m_dataEnded);
    };
    smtp.OnSocketAllocated = [this](TLpBaseComponent*) { RememberSocket(); };
    // Only reached under AUTO (RFC 3207 leaves the choice to the client): the send goes on in
    // plain text as it always did, but not without a word when a login is at stake.
    smtp.OnTLSNotAvailable = [this](TLpBaseComponent*, bool&) { WarnLoginInClear(); };

    m_shell.SendMsgClick = [this] { SendMsgClick(); };
    m_shell.ServerInfo = [this] { ServerInfoClick(); };
    m_shell.DryRun = [this](const std::string& target) { DryRunClick(target); };
    m_shell.CancelSend = [this] { CancelSend(); };
}

TLpSendWorkflow::~TLpSendWorkflow() {
    m_shell.SendMsgClick = nullptr;
    m_shell.ServerInfo = nullptr;
    m_shell.DryRun = nullptr;
    m_shell.CancelSend = nullptr;
    // The process is ending: no handler may reach a shell that is going away, and a peer left
    // over from a failed send gets no QUIT.
    LpSMTP1.OnStatus = nullptr;
    LpSMTP1.OnConnected = nullptr;
    LpSMTP1.OnDisconnected = nullptr;
    LpSSLIOHandlerSocketOpenSSL1.OnStatus = nullptr;
    LpSSLIOHandlerSocketOpenSSL1.OnStatusInfo = nullptr;
    try {
        LpSMTP1.CloseConnection(false);
    } catch (...) {
    }
}

void TLpSendWorkflow::SendMsgClick() {
    m_shell.ActivityLog.AddLine("");
    // Outside the error handling below: a failure here is not a failed send.
    if (LpSMTP1.IsConnected()) LpSMTP1.CloseConnection(true);

    m_ready = nullptr;
    m_unsent = TReadyMessage{};
    m_cancelled = false;
    m_sending = true;
    TInterruptGuard interrupt(*this, !RunState.Interactive);
    try {
        RunAttempts();
    } catch (const std::exception& e) {
        EndProgress();
        if (m_cancelled) {
            EndCancelled();
        } else if (KeepUnsent && !RunState.Interactive && IsTransientFailure(e) &&
                   !DeliveryUncertain(e) && KeepUnsent(e)) {
            // Kept for a later run: the run did what was asked of it.
            m_shell.Windows().SetBusyCursor(false);
            RunState.ReturnCode = 0;
        } else {
            m_shell.Windows().SetBusyCursor(false);
            RunState.ReturnCode = 1;
            m_shell.FailureContext = FailureContext(e);
            m_shell.AppException(e);
            m_shell.FailureContext.clear();
        }
    } catch (...) {
        EndProgress();
        m_shell.Windows().SetBusyCursor(false);
        RunState.ReturnCode = 1;
        m_shell.AppException(ELpException("Unknown exception"));
    }
    m_socket = -1;
    m_sending = false;
}

void TLpSendWorkflow::ServerInfoClick() {
    const TSendSettings& s = m_shell.SendSettings;
    m_shell.ActivityLog.AddLine("");
    if (LpSMTP1.IsConnected()) LpSMTP1.CloseConnection(true);
    TLpServerReport report;
    report.Host = s.Host();
    int code = 1;
    try {
        m_stage = stConfigure;
        LpSMTP1.SetHeloName(HeloNameFor(s.HeloName()));
        LpSMTP1.SetHost(s.Host());
        // A port that is no number, or none from 1 to 65535, fails here.
        PortNumber(s.Port());
        LpSMTP1.SetPort(ConfigureConnectionSecurity());
        LpSMTP1.SetReadTimeout(SecondsToMilliseconds(StrToInt(s.Timeout())));
        // The certificate is checked as /VERIFY would, against the CA file when one is given,
        // but a failure is reported instead of ending the handshake: the report shows what a
        // send would refuse.
        TLpSSLOptions& options = LpSSLIOHandlerSocketOpenSSL1.SSLOptions();
        options.SetVerifyServerCertificate(true);
        options.SetVerifyReportOnly(true);
        report.VerifiedAgainst =
            !options.CertificateFingerprint().empty() ? "against the pinned fingerprint"
            : !options.CAFile().empty() ? "against the authorities in " + options.CAFile() + ", for " + s.Host()
                                        : "against the system's authorities, for " + s.Host();
        report.Port = LpSMTP1.Port();
        const TLpUseTLS mode = LpSMTP1.UseTLS();
        report.Security = mode == utUseImplicitTLS   ? "TLS from the first byte"
                          : mode == utUseRequireTLS  ? "STARTTLS required"
                          : mode == utUseExplicitTLS ? "STARTTLS when offered"
                                                     : "no TLS";
        const auto takeTls = [&] {
            const TLpSSLSocket* session = LpSSLIOHandlerSocketOpenSSL1.TlsSession();
            if (session == nullptr || session->SSL() == nullptr) return;
            auto& tls = const_cast<TLpSSLSocket&>(*session);
            report.Tls = true;
            report.Protocol = NegotiatedProtocol(*session);
            report.Cipher = tls.Cipher().Name();
            report.CipherBits = tls.Cipher().Bits();
            report.Chain = PeerCertificateChain(*session);
            report.Verification = VerificationResult(*session);
        };

        m_stage = stConnect;
        try {
            LpSMTP1.EstablishConnection();
        } catch (...) {
            for (const std::string& line : LpSMTP1.Greeting()) report.Greeting.push_back("220 " + line);
            takeTls();
            throw;
        }
        for (const std::string& line : LpSMTP1.Greeting()) report.Greeting.push_back("220 " + line);
        report.Extensions = LpSMTP1.ServerExtensions();
        if (mode == utUseImplicitTLS) {
            report.ImplicitTls = true;
            takeTls();
        } else if (mode == utNoTLSSupport) {
            report.StartTls = LpSMTP1.SupportsTLS() ? "offered, not taken (no TLS chosen)"
                                                    : "not offered";
        } else if (!LpSMTP1.SupportsTLS()) {
            report.StartTls = mode == utUseRequireTLS
                                  ? "not offered: a send with STARTTLS required would stop here"
                                  : "not offered: a send would go on in plain text";
        } else {
            m_stage = stSession;
            try {
                LpSMTP1.UpgradeToTls();
            } catch (...) {
                // Offered, but the switch failed: the failure line says how.
                report.StartTls = "offered, the switch to TLS failed";
                takeTls();
                throw;
            }
            report.StartTls = "taken";
            takeTls();
            report.ExtensionsAfterTls = LpSMTP1.ServerExtensions();
        }
        LpSMTP1.CloseConnection(true);
        code = 0;
    } catch (const std::exception& e) {
        const std::string context = FailureContext(e);
        report.Failure = (context.empty() ? "" : context + ": ") + Reason(e);
        if (const auto* tls = dynamic_cast<const ELpTLSClientTLSHandShakeFailed*>(&e);
            tls != nullptr && !tls->InnerMessage().empty())
            report.Failure += " (" + OneLine(tls->InnerMessage()) + ")";
        m_shell.LogException(e);
        try {
            LpSMTP1.CloseConnection(false);
        } catch (...) {
        }
    }
    std::cout << FormatServerReport(report) << std::flush;
    if (!report.Failure.empty()) WarnOnStderr(report.Failure);
    m_shell.Windows().SetBusyCursor(false);
    RunState.ReturnCode = code;
}

void TLpSendWorkflow::DryRunClick(const std::string& target) {
    m_shell.ActivityLog.AddLine("");
    try {
        m_stage = stConfigure;
        // What would end a send before connecting ends the dry run too.
        CheckAddresses();
        ConfigureClient();
        // Made as a send makes it, so the dry run shows the kind of id the message would carry.
        m_messageID = MessageIDFor(m_shell.SendSettings, LpSMTP1.HeloName());
        auto message = std::make_unique<TLpMessage>();
        FillMessage(*message);
        LpSMTP1.PrepareMessage(*message);
        std::string reversePath;
        TLpEMailAddressList recipients;
        TLpSMTPBase::EnvelopeOf(*message, reversePath, recipients);
        WriteDryRun(*message, target);
        // The envelope goes beside the message, as the server would have heard it.
        std::string envelope = "MAIL FROM:<" + reversePath + ">\n";
        for (std::size_t i = 0; i < recipients.Count(); ++i)
            envelope += "RCPT TO:<" + recipients.Items(i).Address() + ">\n";
        std::cerr << envelope << std::flush;
        m_shell.ActivityLog.Add(" Dry run: the message was written to " +
                                std::string(target == "-" ? "standard output" : target) +
                                "; nothing was sent.");
        RunState.ReturnCode = 0;
    } catch (const std::exception& e) {
        m_shell.Windows().SetBusyCursor(false);
        RunState.ReturnCode = 1;
        m_shell.AppException(e);
    }
}

void TLpSendWorkflow::SendReadyMessage(const std::string& reversePath,
                                       const std::vector<std::string>& recipients,
                                       std::string_view data) {
    m_shell.ActivityLog.AddLine("");
    if (LpSMTP1.IsConnected()) LpSMTP1.CloseConnection(true);

    TReadyMessage ready{reversePath, {}, std::string(data)};
    for (const std::string& address : recipients) ready.Recipients.Add().SetAddress(address);
    m_ready = &ready;
    m_cancelled = false;
    m_sending = true;
    TInterruptGuard interrupt(*this, !RunState.Interactive);
    try {
        RunAttempts();
    } catch (...) {
        EndProgress();
        m_shell.Windows().SetBusyCursor(false);
        m_socket = -1;
        m_sending = false;
        m_ready = nullptr;
        if (m_cancelled) {
            try {
                LpSMTP1.CloseConnection(false);
            } catch (...) {
            }
        }
        throw;
    }
    m_socket = -1;
    m_sending = false;
    m_ready = nullptr;
}

void TLpSendWorkflow::RunAttempts() {
    m_stage = stConfigure;
    m_shell.Windows().SetBusyCursor(true);
    if (m_ready == nullptr) CheckAddresses();
    ConfigureClient();
    // One id for the message, however many attempts it takes: a receiver that got it from an
    // attempt whose reply was lost can tell the second copy for what it is.
    m_messageID = MessageIDFor(m_shell.SendSettings, LpSMTP1.HeloName());
    if (m_ready == nullptr && KeepUnsent) {
        // A message that may be kept for later goes out as the very bytes that would be kept,
        // made once, before the first attempt, for all of them.
        auto message = std::make_unique<TLpMessage>();
        FillMessage(*message);
        LpSMTP1.PrepareMessage(*message);
        std::string reversePath;
        TLpSMTPBase::EnvelopeOf(*message, reversePath, m_unsent.Recipients);
        m_unsent.ReversePath = reversePath;
        m_unsent.Data = RenderMessage(*message);
    }
    const int attempts = m_retries + 1;
    for (int attempt = 1;; ++attempt) {
        if (m_retries > 0)
            m_shell.ActivityLog.Add(" Attempt " + std::to_string(attempt) + " of " +
                                    std::to_string(attempts) + ".");
        try {
            Attempt();
            return;
        } catch (const std::exception& e) {
            EndProgress();
            if (m_cancelled) throw;
            // A message the server may have is never sent again, and the error says why: with
            // or without retries, a script (or a queue) must not take it for a plain failure.
            ThrowIfDeliveryUncertain(e);
            if (attempt >= attempts || !IsTransientFailure(e)) throw;
            RunState.ReturnCode = 1;
            m_shell.LogException(e);
            CloseAfterFailure(e);
            const int wait = RetryWaitSeconds(m_retryWait, attempt);
            const std::string next = "attempt " + std::to_string(attempt + 1) + " of " +
                                     std::to_string(attempts);
            const std::string waiting = " Waiting " + SecondsText(wait) + " before " + next + ".";
            m_shell.ActivityLog.Add(waiting);
            m_shell.Windows().SetStatusText(waiting.substr(1));
            if (!RunState.Interactive)
                WarnOnStderr(Reason(e) + " (attempt " + std::to_string(attempt) + " of " +
                             std::to_string(attempts) + "; next attempt in " +
                             SecondsText(wait) + ")");
            WaitBeforeRetry(wait);
            m_shell.Windows().SetBusyCursor(true);
        }
    }
}

void TLpSendWorkflow::CancelSend() noexcept {
    if (!m_sending) return;
    m_cancelled = true;
    // Blocked reads and writes return at once; the server sees the connection end, never an
    // end-of-data line that was not yet written.
    ShutDownSocket();
}

void TLpSendWorkflow::ShutDownSocket() const noexcept {
    // The connection may have closed its socket meanwhile and the number gone to another file:
    // only the socket noted is shut down (fstat is safe in a signal handler).
    const int socket = m_socket.load();
    struct stat info {};
    if (socket < 0 || ::fstat(socket, &info) != 0 || !S_ISSOCK(info.st_mode) ||
        info.st_ino != m_socketInode.load())
        return;
    ::shutdown(socket, SHUT_RDWR);
}

void TLpSendWorkflow::Attempt() {
    m_dataEnded = false;
    ThrowIfCancelled();
    for (bool refusedBefore = false;; refusedBefore = true) {
        m_stage = stConfigure;
        TakePassword(refusedBefore);
        try {
            ConnectAndSend();
            return;
        } catch (const ELpSASLOAuthTokenRefused& e) {
            if (!m_tokenFromSignIn) throw;
            if (refusedBefore)
                throw ELpSASLOAuthTokenRefused(e.Message() + "; even a freshly refreshed token was refused: " +
                                                   "sign in again with larkpost /SIGNIN (or Sign in\u2026 in the window).",
                                               e.ReplyCode(), e.EnhancedCode());
            // A token the cache held may have been revoked or cut short by the provider: one
            // refresh, one more try.
            m_shell.ActivityLog.Add(" The server refused the OAuth 2.0 access token; refreshing it and trying "
                                    "once more.");
            CloseAfterFailure(e);
        }
    }
}

void TLpSendWorkflow::ConnectAndSend() {
    m_stage = stConnect;
    LpSMTP1.EstablishConnection();
    // A server that hangs up right after its hello has taken no message: that is a failed
    // send, not a quiet one that a script would count as delivered.
    if (!LpSMTP1.IsConnected()) throw ELpConnClosedGracefully("Connection Closed Gracefully.");
    m_stage = stSession;
    ThrowIfCancelled();
    try {
        SendOneMessage();
    } catch (const ELpTLSClientTLSNotAvailable&) {
        if (!m_checksNeedTls) throw;
        throw ELpTLSClientTLSNotAvailable(
            "The server " + LpSMTP1.Host() +
            " does not offer STARTTLS, and the certificate check asked for (/VERIFY, /CAFILE or "
            "/FINGERPRINT) needs an encrypted connection: nothing was sent.");
    }
}

void TLpSendWorkflow::UsePassword(const std::string& password) {
    // Given to this attempt only: the settings keep what they hold, so saving them never writes
    // a secret from elsewhere into the settings file.
    LpUserPassProvider1.SetPassword(password);
    LpSMTP1.SetPassword(password);
}

void TLpSendWorkflow::TakePassword(bool refusedBefore) {
    const TSendSettings& s = m_shell.SendSettings;
    m_tokenFromSignIn = false;
    if (UsesPasswordCommand(s, m_shell.SwitchValues)) {
        // Run afresh for every attempt: a token it printed may expire while a retry waits.
        UsePassword(RunPasswordCommand(s.PasswordCommand(), StrToInt(s.Timeout())));
        m_shell.ActivityLog.Add(" Password taken from the password command.");
        return;
    }
    if (UsesOAuthSignIn(s, m_shell.SwitchValues)) {
        UsePassword(AccessTokenFor(OAuthAccountOf(s), CredentialContextOf(m_shell), refusedBefore));
        m_tokenFromSignIn = true;
        return;
    }
    if (!UsesKeyringPassword(s, m_shell.SwitchValues)) return;
    const TLpSecretKey key = PasswordKeyOf(s);
    const TLpKeyringResult r = KeyringLookup(key, RunState.Interactive);
    const std::string who = key.User + " at " + key.Host + " port " + std::to_string(key.Port);
    switch (r.Status) {
        case TLpKeyringResult::ksFound:
            UsePassword(r.Secret);
            m_shell.ActivityLog.Add(" Password taken from the keyring.");
            return;
        case TLpKeyringResult::ksNotFound:
            m_shell.ActivityLog.Add(" No password for " + who +
                                    " in the keyring; the password from the settings is used.");
            return;
        default:
            // Nothing is lost: the settings' password (Password3, perhaps empty) still serves.
            m_shell.ActivityLog.Add(" The keyring could not be asked for the password of " + who + " (" +
                                    (r.Status == TLpKeyringResult::ksLocked ? "it is locked" : r.Reason) +
                                    "); the password from the settings is used.");
            return;
    }
}

bool TLpSendWorkflow::DeliveryUncertain(const std::exception& e) const {
    // The server had the whole message when the failure came; a refusal is an answer.
    return m_dataEnded && dynamic_cast<const ELpReplyRFCError*>(&e) == nullptr;
}

void TLpSendWorkflow::ThrowIfDeliveryUncertain(const std::exception& e) {
    if (!DeliveryUncertain(e)) return;
    const std::string tail = " (" + Reason(e) +
                             "); the message may have been delivered, so it is not sent again.";
    if (IsConnectionFailure(e))
        throw ELpDeliveryUncertain("The connection to " + LpSMTP1.Host() +
                                   " failed after the end of the message was sent and before "
                                   "the server's reply" + tail);
    // A reply that is no reply (a code outside 2xx to 5xx, a line past every limit): the server
    // may have queued the message all the same.
    throw ELpDeliveryUncertain("The server " + LpSMTP1.Host() +
                               " gave no valid reply to the end of the message" + tail);
}

void TLpSendWorkflow::CloseAfterFailure(const std::exception& e) {
    m_socket = -1;
    // A server that answered gets its QUIT; one that is gone or silent is not waited for.
    const bool answered = dynamic_cast<const ELpReplyRFCError*>(&e) != nullptr;
    try {
        LpSMTP1.CloseConnection(answered);
    } catch (...) {
        // The next attempt starts from a new connection whatever this one did.
    }
}

void TLpSendWorkflow::WaitBeforeRetry(int seconds) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + seconds * RetryWaitUnit;
    for (;;) {
        ThrowIfCancelled();
        const auto now = steady_clock::now();
        if (now >= end) return;
        // Short slices, so a cancel (also from a signal handler) ends the wait at once.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(50)));
    }
}

void TLpSendWorkflow::ThrowIfCancelled() const {
    if (m_cancelled) throw ELpSendCancelled();
}

void TLpSendWorkflow::EndCancelled() {
    m_socket = -1;
    try {
        LpSMTP1.CloseConnection(false);
    } catch (...) {
    }
    m_shell.Windows().SetBusyCursor(false);
    RunState.ReturnCode = 1;
    const ELpSendCancelled cancelled;
    m_shell.ActivityLog.Add(std::string(" ") + cancelled.what());
    m_shell.Windows().SetStatusText(cancelled.what());
    if (!RunState.Interactive) std::cerr << "larkpost: " << cancelled.what() << std::endl;
}

std::string TLpSendWorkflow::FailureContext(const std::exception& e) const {
    // A reason that names the server already says with whom.
    const auto* own = dynamic_cast<const ELpException*>(&e);
    const std::string reason = own ? own->Message() : e.what();
    if (!LpSMTP1.Host().empty() && reason.find(LpSMTP1.Host()) != std::string::npos) return {};
    const std::string peer = LpSMTP1.Host() + " port " + std::to_string(LpSMTP1.Port());
    // A CA file that became unreadable after the check names itself too.
    if (dynamic_cast<const ELpOSSLLoadingRootCertError*>(&e) != nullptr) return {};
    switch (m_stage) {
        case stConfigure:
            return {};  // a setting that cannot be used names itself
        case stConnect:
            return "cannot connect to " + peer;
        case stGreeting:
            return "greeting from " + peer + " failed";
        case stSession:
            break;
    }
    if (LpSMTP1.LoggingIn()) return "login as " + LpUserPassProvider1.Username() + " failed";
    if (dynamic_cast<const ELpTLSClientError*>(&e) != nullptr) return "TLS with " + peer + " failed";
    return "sending through " + peer + " failed";
}

void TLpSendWorkflow::CheckAddresses() const {
    const TSendSettings& s = m_shell.SendSettings;
    TLpEMailAddressList lists[4];
    lists[0].ParseAddressList(s.To());
    lists[1].ParseAddressList(s.Cc());
    lists[2].ParseAddressList(s.Bcc());
    lists[3].ParseAddressList(s.ReplyTo());
    bool recipient = false;
    for (int k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < lists[k].Count(); ++i)
            recipient = recipient || !lists[k].Items(i).Address().empty();
    // The server would only refuse the DATA that follows no RCPT ("need RCPT command").
    if (!recipient)
        throw ELpNoRecipient("No recipient: the message has no address in To, Cc or Bcc "
                             "(/TO, /CC, /BCC); nothing was sent.");
    // A domain with no A-label form reaches no one: said before any server is asked.
    AddressWithAsciiDomain(s.FromAddr());
    for (const TLpEMailAddressList& list : lists)
        for (std::size_t i = 0; i < list.Count(); ++i) AddressWithAsciiDomain(list.Items(i).Address());
}

void TLpSendWorkflow::ConfigureClient() {
    const TSendSettings& s = m_shell.SendSettings;
    LpSMTP1.SetMailAgent(MailAgentFor(s.MailAgent()));
    LpSMTP1.SetHeloName(HeloNameFor(s.HeloName()));
    LpSMTP1.SetHost(s.Host());
    const int auth = s.AuthType();
    LpSMTP1.SetAuthType(auth == kAuthUserPass ? satDefault
                        : auth == kAuthSASL   ? satSASL
                        : auth == kAuthOAuth2 ? satOAuth2
                                              : satNone);
    LpUserPassProvider1.SetUsername(s.UserID());
    LpUserPassProvider1.SetPassword(s.Password());
    LpSMTP1.SetUsername(s.UserID());
    LpSMTP1.SetPassword(s.Password());
    // A port that is no number, or none from 1 to 65535, fails here, before the connection
    // security is worked out.
    PortNumber(s.Port());
    LpSMTP1.SetPort(ConfigureConnectionSecurity());
    LpSMTP1.SetReadTimeout(SecondsToMilliseconds(StrToInt(s.Timeout())));
    m_retries = std::max(StrToInt(s.Retries()), 0);
    m_retryWait = std::max(StrToInt(s.RetryWait()), 0);
    LpSMTP1.SetAllRecipientsRequired(s.AllOrNothing());
    ConfigureMessageOptions();
}

void TLpSendWorkflow::ConfigureMessageOptions() {
    const TSendSettings& s = m_shell.SendSettings;
    // Checked before connecting, so a header refused fails the run before the server hears of it.
    m_customHeaders.clear();
    for (const std::string& line : s.Headers()) m_customHeaders.push_back(ParseCustomHeader(line));

    m_receipt = TLpEMailAddressItem();
    if (s.Receipt()) {
        if (!s.ReceiptTo().empty()) {
            m_receipt.SetText(s.ReceiptTo());
            if (m_receipt.Address().find('@') == std::string::npos)
                throw ELpException("The read-receipt address \"" + s.ReceiptTo() +
                                   "\" is no e-mail address.");
        } else {
            if (s.FromAddr().empty())
                throw ELpException("A read receipt needs an address: give one after /RECEIPT, "
                                   "or a sender.");
            m_receipt.SetName(s.FromName() == s.FromAddr() ? std::string() : s.FromName());
            m_receipt.SetAddress(s.FromAddr());
        }
    }

    LpSMTP1.SetDSNNotify(s.DSNNotify());
    LpSMTP1.SetDSNReturn(s.DSNReturn());
    LpSMTP1.SetDSNEnvelopeId(s.DSNNotify().empty() && s.DSNReturn().empty() ? std::string()
                                                                              : NewEnvelopeId());
}

uint16_t TLpSendWorkflow::ConfigureConnectionSecurity() {
    const TLpTlsPolicy policy = m_shell.SendSettings.TlsPolicy();
    // Port 465 has meant TLS from the first byte since RFC 8314; a plain greeting would only
    // time out there. Said in the log, so that nobody wonders where the encryption came from.
    if (policy.ModeFromPort)
        m_shell.ActivityLog.Add(" Port 465 and no connection security chosen: using implicit TLS "
                                "(encrypted from the first byte, RFC 8314).");
    if (policy.PortFromMode)
        m_shell.ActivityLog.Add(" Implicit TLS chosen and port 25: using port 465 (RFC 8314).");
    if (policy.ModeFromChecks)
        m_shell.ActivityLog.Add(" A certificate check was asked for: STARTTLS is required, so "
                                "nothing goes to " + m_shell.SendSettings.Host() +
                                " unencrypted.");
    if (policy.VerifyByDefault)
        m_shell.ActivityLog.Add(std::string(" Connection security ") + TlsModeName(policy.Mode) +
                                ": the server's certificate is verified (VerifyCertificate=0 or "
                                "/NOVERIFY turns that off).");
    // A CA file that cannot be read is a setting to mend, found before any connection.
    if (!policy.CAFile.empty()) CheckCAFile(policy.CAFile);
    m_checksNeedTls = policy.ModeFromChecks;
    // Setting the mode may move the port between 25 and 465; the caller sets the port after it.
    LpSMTP1.SetUseTLS(policy.Mode);

    TLpSSLOptions& options = LpSSLIOHandlerSocketOpenSSL1.SSLOptions();
    options.SetVerifyServerCertificate(policy.Verify);
    options.SetCAFile(policy.CAFile);
    options.SetCertificateFingerprint(policy.Fingerprint);
    return static_cast<uint16_t>(policy.Port);
}

void TLpSendWorkflow::WarnLoginInClear() {
    const TSendSettings& s = m_shell.SendSettings;
    // AUTH LOGIN without a user name sends nothing.
    if (s.AuthType() == kAuthNone || s.AuthType() == kAuthNoEntry ||
        (s.AuthType() == kAuthUserPass && s.UserID().empty()))
        return;
    // Nor when AUTH LOGIN is not offered: no login goes out then, and that has its own warning.
    if (s.AuthType() == kAuthUserPass && LpSMTP1.ValidateAuthLoginCapability()) {
        const std::vector<std::string> mechanisms =
            TLpSASLEntries::ReadAuthMechanisms(LpSMTP1.ServerExtensions(), "AUTH");
        if (std::find(mechanisms.begin(), mechanisms.end(), "LOGIN") == mechanisms.end()) return;
    }
    const std::string text = LpSMTP1.Host() +
                             " does not offer STARTTLS: the login goes out unencrypted "
                             "(/TLS REQUIRED refuses to send without encryption)";
    m_shell.ActivityLog.Add(" Warning: " + text + ".");
    WarnOnStderr("warning: " + text);
}

void TLpSendWorkflow::FillMessage(TLpMessage& message) {
    const TSendSettings& s = m_shell.SendSettings;
    message.ClearMessage();
    message.SetConvertPreamble(false);
    message.SetEncoding(meMIME);
    message.SetCharSet("utf-8");
    message.SetContentTransferEncoding("8bit");
    message.SetContentType("multipart/mixed");
    message.SetSubject(s.Subject());
    message.SetDate(Clock());
    message.SetMsgId(m_messageID);
    message.From().SetName(s.FromName());
    message.From().SetAddress(s.FromAddr());
    message.Recipients().ParseAddressList(s.To());
    message.CCList().ParseAddressList(s.Cc());
    message.BccList().ParseAddressList(s.Bcc());
    message.ReplyTo().ParseAddressList(s.ReplyTo());
    // "/FROM a@b" gives the address as its own name: it stands alone, also once its domain
    // is in A-label form and no longer equals the name.
    if (SameTextIgnoringCase(s.FromName(), s.FromAddr())) message.From().SetName("");
    message.SetPriority(static_cast<TLpMessagePriority>(s.Priority()));
    message.SetReceiptRecipient(m_receipt);
    message.CustomHeaders() = m_customHeaders;
    // International domains go out as their A-labels, in the envelope and the headers alike.
    UseAsciiDomains(message);

    std::vector<std::string> attachments;
    for (const std::string& path : s.Files()) {
        if (FileExists(path)) {
            attachments.push_back(path);
        } else {
            // Still skipped, but a user who named the file hears that it did not go.
            const std::string warning = "attachment " + path + " not found (skipped)";
            m_shell.ActivityLog.Add(" Attachment " + path + " not found (skipped)");
            WarnOnStderr(warning);
        }
    }

    TLpMessageParts& parts = message.MessageParts();
    const bool html = s.ContentType() == kContentTypeHtml;
    const bool alternative = html && s.TextAlternative();
    // Pictures the HTML takes from local files go along, related to it (RFC 2387): mixed >
    // related > the HTML (or its alternatives), then the pictures; the attachments follow at
    // the top.
    std::vector<std::string> bodyLines = s.Body();
    std::vector<TLpInlineImage> images;
    if (html && s.InlineImages())
        images = InlineLocalImages(bodyLines, MessageIDDomain(s.FromAddr(), LpSMTP1.HeloName()));
    int related = -1;
    if (!images.empty()) {
        related = AddMultipart(parts, "related", -1);
        // The type of the root part, the one the pictures belong to.
        parts[related].SetContentType(std::string("multipart/related; type=\"") +
                                      (alternative ? "multipart/alternative" : "text/html") +
                                      "\"");
    }
    if (alternative) {
        // A reader that shows no HTML, and every spam filter, wants the text beside it.
        int parent = related;
        if (images.empty() && attachments.empty())
            message.SetContentType("multipart/alternative");
        else
            parent = AddMultipart(parts, "alternative", related);
        AddHtmlAlternatives(parts, bodyLines, parent);
    } else {
        // No format selected (a run with /NOS and no /TYPE): the body the user gave is sent
        // as text rather than dropped, as the settings file and /TYPE fall back to text too.
        TLpText& body = parts.Add<TLpText>(bodyLines);
        body.SetContentType(html ? "text/html; charset=UTF-8" : "text/plain; charset=UTF-8");
        body.SetParentPart(related);
    }
    AddInlineImages(parts, images, related);
    for (const std::string& path : attachments) {
        TLpAttachmentFile& file = parts.Add<TLpAttachmentFile>(path);
        // The media type stays; a UTF-8 text file says so, or readers take it for ASCII.
        if (HasMediaType(file.ContentType(), "text"))
            file.SetCharSet(DetectUtf8CharsetOfFile(path));
    }
}

void TLpSendWorkflow::SendOneMessage() {
    if (m_ready != nullptr || !m_unsent.Data.empty()) {
        const TReadyMessage& ready = m_ready != nullptr ? *m_ready : m_unsent;
        m_expectedSize = static_cast<int64_t>(ready.Data.size());
        LpSMTP1.TransmitReadyMessage(ready.ReversePath, ready.Recipients, ready.Data);
    } else {
        const TSendSettings& s = m_shell.SendSettings;
        // Freed with its parts when this block is left, also when building or submitting fails.
        auto message = std::make_unique<TLpMessage>();
        FillMessage(*message);

        std::vector<std::vector<std::string>> texts;
        std::vector<std::string> attachments;
        TLpMessageParts& parts = message->MessageParts();
        for (int i = 0; i < parts.Count(); ++i) {
            if (HasMediaType(parts[i].ContentType(), "multipart")) continue;
            if (parts[i].PartKind() == mptText)
                texts.push_back(static_cast<TLpText&>(parts[i]).Body());
            else if (auto* file = dynamic_cast<TLpAttachmentFile*>(&parts[i]))
                attachments.push_back(file->SourcePath());
        }
        size_t headerText = s.FromName().size() + s.FromAddr().size() + s.To().size() +
                            s.Cc().size() + s.ReplyTo().size() + s.Subject().size() +
                            LpSMTP1.MailAgent().size();
        for (const std::string& line : s.Headers()) headerText += line.size();
        m_expectedSize = ExpectedMessageSize(texts, attachments, static_cast<int64_t>(headerText));
        // Against the server's SIZE limit: an upper estimate refuses at most a message a few
        // hundred bytes short of it, never uploads one that would be refused at its end.
        LpSMTP1.SetMessageSize(m_expectedSize);

        LpSMTP1.SubmitMessage(*message);
    }
    LpSMTP1.CloseConnection(true);
    m_socket = -1;
    m_shell.ActivityLog.Add(" Message sent successfully.");
    SMTPSuccess();
}

void TLpSendWorkflow::SMTPSuccess() {
    if (RunState.Interactive) m_shell.Windows().ShowInformation("Message sent successfully.");
    RunState.ReturnCode = 0;
}

void TLpSendWorkflow::LpSMTP1Connected(TLpBaseComponent*) {
    if (m_stage == stConnect) m_stage = stGreeting;
    m_shell.ActivityLog.Add(" SMTP connection to " + LpSMTP1.Host() + " successful");
}

void TLpSendWorkflow::LpSMTP1Disconnected(TLpBaseComponent*) {
    m_shell.ActivityLog.Add(" SMTP disconnected from " + LpSMTP1.Host());
}

void TLpSendWorkflow::LpSMTP1FailedRecipient(TLpBaseComponent*, const std::string& AAddress,
                                             const std::string&, const std::string&, bool&) {
    // VContinue stays as the client preset it: the other recipients still get the message (or,
    // all or nothing, every refusal is named before the transaction ends). A script's user hears
    // of the refusal as well as the log's reader, since the run may still end with 0.
    const std::string& refusals = LpSMTP1.RecipientRefusals().empty()
                                      ? std::string()
                                      : LpSMTP1.RecipientRefusals().back().Reply;
    const std::string text = "recipient " + AAddress + " refused: " + OneLogLine(refusals);
    m_shell.ActivityLog.Add(" Recipient " + AAddress + " refused: " + OneLogLine(refusals));
    WarnOnStderr(text);
}

void TLpSendWorkflow::RememberSocket() {
    TLpSocketHandle* binding = LpSSLIOHandlerSocketOpenSSL1.Binding();
    const int socket = binding ? binding->Handle() : -1;
    struct stat info {};
    m_socket = -1;
    if (socket < 0 || ::fstat(socket, &info) != 0) return;
    m_socketInode = info.st_ino;
    m_socket = socket;
    // A cancel that came while there was no socket yet.
    if (m_cancelled) ShutDownSocket();
}

void TLpSendWorkflow::LpSMTP1Status(TLpComponent*, TLpStatus AStatus,
                                    const std::string& AStatusText) {
    // The connection's socket, also when it was made without a word before.
    if (AStatus == hsConnected) RememberSocket();
    m_shell.ActivityLog.Add(" " + OneLogLine(AStatusText));
    m_shell.Windows().SetStatusText(AStatusText);
    if (AStatus == hsDisconnected) m_shell.Windows().SetBusyCursor(false);
}

void TLpSendWorkflow::LpSSLIOHandlerSocketOpenSSL1Status(TLpComponent*, TLpStatus,
                                                         const std::string& AStatusText) {
    m_shell.ActivityLog.Add(" " + OneLogLine(AStatusText));
}

void TLpSendWorkflow::LpSSLIOHandlerSocketOpenSSL1StatusInfo(const std::string& AMsg) {
    m_shell.ActivityLog.Add(" " + OneLogLine(AMsg));
}

}  // namespace larkpost
