// The send workflow: the long-lived send components of the main window (the SMTP client, its TLS
// handler, the SASL mechanisms and their shared credentials), one send from SendSettings to the
// activity log and the return code, and the handlers that turn progress into log lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/SendProgress.h"
#include "mail/CustomHeader.h"
#include "mail/EMailAddress.h"
#include "app/SendSettings.h"
#include "net/Component.h"
#include "tls/SSLIOHandlerSocketOpenSSL.h"
#include "smtp/SASLMechanisms.h"
#include "smtp/SASLOAuth.h"
#include "smtp/SMTP.h"
#include "smtp/UserPassProvider.h"

namespace larkpost {

class TLpMessage;
class TLpShell;

class TLpSendWorkflow {
public:
    // Creates the components with their fixed configuration, attaches the shell's connection log
    // LpLogFile1 and makes shell.SendMsgClick run this workflow. The shell must outlive it.
    explicit TLpSendWorkflow(TLpShell& shell);
    // Lets go of shell.SendMsgClick; a connection still open is closed without QUIT.
    ~TLpSendWorkflow();
    TLpSendWorkflow(const TLpSendWorkflow&) = delete;
    TLpSendWorkflow& operator=(const TLpSendWorkflow&) = delete;

    // One send. A failure while closing a connection an earlier send left open escapes to the
    // caller (the event loop passes it to AppException); every later failure sets
    // RunState.ReturnCode to 1 and goes to AppException here.
    void SendMsgClick();
    // /INFO: connects as a send would, reads the greeting, EHLO, takes STARTTLS when offered,
    // EHLO again, and prints the report to standard output; QUIT, no login, no mail.
    // RunState.ReturnCode 0 when the server was reached and answered, 1 otherwise.
    void ServerInfoClick();
    // /DRYRUN: builds the message exactly as a send would and writes the bytes a server would
    // receive after DATA (before dot-stuffing) to target ("-": standard output), the envelope to
    // standard error; connects to nothing. A failure before connecting fails it as a send's.
    void DryRunClick(const std::string& target);
    // One ready message (the sendmail entry's, a queued one) to its envelope, through the
    // settings' server with their login, security and retries; its bytes go as they are. Raises
    // what ended it, once the connection is closed and the attempts are in the activity log:
    // ELpDeliveryUncertain when the connection failed after the end of data went out.
    void SendReadyMessage(const std::string& reversePath, const std::vector<std::string>& recipients,
                          std::string_view data);
    // Offered, in an unattended run, a send that failed for a passing reason once its retries
    // are spent; returns true when it kept the message for later (the queue), which ends the run
    // with return code 0 instead of the failure.
    std::function<bool(const std::exception& e)> KeepUnsent;
    // While KeepUnsent is set, the message SendMsgClick tries to send, as the bytes it sends
    // after DATA (before dot-stuffing), and its envelope; empty data before the first attempt.
    const std::string& UnsentData() const { return m_unsent.Data; }
    const std::string& UnsentReversePath() const { return m_unsent.ReversePath; }
    const TLpEMailAddressList& UnsentRecipients() const { return m_unsent.Recipients; }
    // The success ending: the box when interactive, ReturnCode 0.
    void SMTPSuccess();
    // Stops the send under way at once: its connection is shut down (so the server never sees
    // the end-of-data line of a message not yet whole), a wait for a retry ends, and the send
    // ends with " Send cancelled by the user." and ReturnCode 1, without an error box. Safe from
    // any thread and from a signal handler; nothing happens when no send runs.
    void CancelSend() noexcept;

    // What the send was doing and with whom when e ended it ("cannot connect to mail.example.com
    // port 587"), for the reason a script's user reads; empty when the reason says it all.
    std::string FailureContext(const std::exception& e) const;
    // True when e ended the connection after the end-of-data line went out and before the
    // server's reply: the server may have the message.
    bool DeliveryUncertain(const std::exception& e) const;
    // The last send was stopped by CancelSend.
    bool Cancelled() const noexcept { return m_cancelled; }
    // The last failed attempt ended before the server's greeting and hello were through: the
    // server, not the message, is what failed.
    bool FailedBeforeSession() const noexcept {
        return m_stage == stConnect || m_stage == stGreeting;
    }

    // Event handlers; each appends exactly one activity-log line.
    void LpSMTP1Connected(TLpBaseComponent* Sender);
    void LpSMTP1Disconnected(TLpBaseComponent* Sender);
    void LpSMTP1FailedRecipient(TLpBaseComponent* Sender, const std::string& AAddress,
                                const std::string& ACode, const std::string& AText,
                                bool& VContinue);
    void LpSMTP1Status(TLpComponent* ASender, TLpStatus AStatus, const std::string& AStatusText);
    void LpSSLIOHandlerSocketOpenSSL1Status(TLpComponent* ASender, TLpStatus AStatus,
                                            const std::string& AStatusText);
    void LpSSLIOHandlerSocketOpenSSL1StatusInfo(const std::string& AMsg);

    // Declared in destruction order reversed: the client goes first (it may still hold the
    // handler), the mechanisms before the provider they read.
    TLpUserPassProvider LpUserPassProvider1;
    TLpSASLAnonymous LpSASLAnonymous1;
    TLpSASLPlain LpSASLPlain1;
    TLpSASLLogin LpSASLLogin1;
    TLpSASLOTP LpSASLOTP1;
    TLpSASLSKey LpSASLSKey1;
    TLpSASLCRAMMD5 LpSASLCRAMMD51;
    TLpSASLCRAMSHA1 LpSASLCRAMSHA11;
    TLpSASLDigest LpSASLDigest1;
    // The OAuth 2.0 list, OAUTHBEARER tried first.
    TLpSASLXOAuth2 LpSASLXOAuth21;
    TLpSASLOAuthBearer LpSASLOAuthBearer1;
    TLpSSLIOHandlerSocketOpenSSL LpSSLIOHandlerSocketOpenSSL1;
    TLpSMTP LpSMTP1;

    // The least time between two progress reports of a message.
    std::chrono::milliseconds ProgressInterval{100};
    // The retry waits count in these; tests make them short.
    std::chrono::steady_clock::duration RetryWaitUnit = std::chrono::seconds(1);

    // The message's Date; tests fix it to compare whole messages.
    std::function<std::chrono::system_clock::time_point()> Clock = [] {
        return std::chrono::system_clock::now();
    };

private:
    // A ready message and its envelope, for the send under way.
    struct TReadyMessage {
        std::string ReversePath;
        TLpEMailAddressList Recipients;
        std::string Data;
    };

    // Configure, then attempt and retry as the settings say; raises the last failure.
    void RunAttempts();
    // Before connecting: at least one recipient, and every domain with an A-label form.
    void CheckAddresses() const;
    void ConfigureClient();
    // Checks the headers and the read-receipt address and sets the delivery notices.
    void ConfigureMessageOptions();
    void SendOneMessage();
    // The message of one send, from the settings.
    void FillMessage(TLpMessage& message);
    // The client's UseTLS and the certificate checks from the settings (TlsPolicy), with a log
    // line wherever the mode or the check is not the one chosen; the CA file is read once here.
    // Returns the port to connect to.
    uint16_t ConfigureConnectionSecurity();
    // Under AUTO, when the server offers no STARTTLS and a login follows: a line in the log
    // and on standard error.
    void WarnLoginInClear();
    // One attempt: connect, send, close.
    void Attempt();
    // The connection and the message of one attempt.
    void ConnectAndSend();
    // The password or token for this attempt from the source that wins: the password command,
    // the OAuth 2.0 sign-in (refreshed at once when the server refused the last token), or the
    // keyring; else the settings' own password stays.
    void TakePassword(bool refusedBefore);
    void UsePassword(const std::string& password);
    // Raises ELpDeliveryUncertain in place of e when the connection failed, or the server gave
    // no valid reply, after the end-of-data line went out.
    void ThrowIfDeliveryUncertain(const std::exception& e);
    void CloseAfterFailure(const std::exception& e);
    void WaitBeforeRetry(int seconds);
    void ThrowIfCancelled() const;
    // Takes note of the connection's socket for CancelSend.
    void RememberSocket();
    void ShutDownSocket() const noexcept;
    void EndCancelled();
    void EndProgress() { m_meter.End(false); }

    enum TStage { stConfigure, stConnect, stGreeting, stSession };
    TStage m_stage = stConfigure;
    TLpShell& m_shell;
    TLpProgressMeter m_meter;
    int64_t m_expectedSize = 0;
    int m_retries = 0;
    int m_retryWait = 30;
    std::vector<TLpCustomHeader> m_customHeaders;
    TLpEMailAddressItem m_receipt;
    bool m_dataEnded = false;
    // A certificate check made STARTTLS required: its absence gets its own reason.
    bool m_checksNeedTls = false;
    // The Message-ID of the message this send makes; empty when the setting is off.
    std::string m_messageID;
    // The access token of this attempt came from the OAuth 2.0 sign-in (so a refusal may be
    // mended by one refresh).
    bool m_tokenFromSignIn = false;
    const TReadyMessage* m_ready = nullptr;
    TReadyMessage m_unsent;
    std::atomic<bool> m_sending{false};
    std::atomic<bool> m_cancelled{false};
    // The socket of the connection under way, for CancelSend (-1: none).
    std::atomic<int> m_socket{-1};
    std::atomic<uint64_t> m_socketInode{0};
};

// A send without any To, Cc or Bcc address.
class ELpNoRecipient : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpNoRecipient"; }
};

// Raised when the user cancels a send.
class ELpSendCancelled : public ELpException {
public:
    ELpSendCancelled() : ELpException("Send cancelled by the user.") {}
    const char* ClassName() const noexcept override { return "ELpSendCancelled"; }
};

// Raised in place of a connection failure after the end-of-data line went out and before its
// reply came: the server may have taken the message, so it is not sent again.
class ELpDeliveryUncertain : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpDeliveryUncertain"; }
};

// Whether a failure may pass if the send is tried again from a new connection: no connection,
// a time-out, a connection lost (also in the middle of a TLS handshake, after STARTTLS or on
// connect), a 4xx reply (RFC 5321, 4.2.1), STARTTLS refused with 4xx. Anything else is
// permanent: a 5xx, a reply that is no reply, a certificate or a TLS protocol refused, a setting.
bool IsTransientFailure(const std::exception& e);

// Whether the connection itself failed (it broke, timed out, or its TLS layer failed), as
// opposed to a server that answered, well or badly.
bool IsConnectionFailure(const std::exception& e);

// Seconds before retry `retry` (1 for the first): `firstWait` doubled for each further one, at
// most an hour.
int RetryWaitSeconds(int firstWait, int retry);

// A fresh envelope id for delivery status notices.
std::string NewEnvelopeId();

// A new Message-ID for a message with these settings (the sender's domain, else the HELO
// name's); empty when the MessageID setting is off.
std::string MessageIDFor(const TSendSettings& settings, const std::string& heloName);
// "Larkpost " + GetVersionText() unless the field holds anything (a lone space counts).
std::string MailAgentFor(const std::string& field);
// "Larkpostv" + GetVersionNumber() unless the field holds anything.
std::string HeloNameFor(const std::string& field);

}  // namespace larkpost
