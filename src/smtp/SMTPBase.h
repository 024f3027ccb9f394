// The SMTP dialogue without authentication (RFC 5321): greeting, EHLO with HELO as fallback,
// STARTTLS (RFC 3207), the envelope and the data, QUIT; the TLS mode and its port rule.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/MessageClient.h"
#include "platform/Exception.h"
#include "smtp/ReplySMTP.h"

namespace larkpost {

class TLpEMailAddressList;
class TLpMessage;
class TLpSSLIOHandlerSocketBase;

// ---- Errors of the explicit-TLS client ------------------------------------------------------
// A reply on one line for a message: its code, its enhanced code and its text lines, each
// after a blank ("454 4.7.0 TLS not available due to local problem").
std::string ReplyForMessage(const TLpReplySMTP& reply);

class ELpTLSClientError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpTLSClientError"; }
};

class ELpTLSClientCanNotSetWhileConnected : public ELpTLSClientError {
public:
    ELpTLSClientCanNotSetWhileConnected()
        : ELpTLSClientError("This value can not be set while the client is connected.") {}
    const char* ClassName() const noexcept override {
        return "ELpTLSClientCanNotSetWhileConnected";
    }
};

class ELpTLSClientSSLIOHandlerRequred : public ELpTLSClientError {
public:
    ELpTLSClientSSLIOHandlerRequred()
        : ELpTLSClientError("SSL IOHandler is required for this setting") {}
    const char* ClassName() const noexcept override { return "ELpTLSClientSSLIOHandlerRequred"; }
};

class ELpTLSClientTLSNotAvailable : public ELpTLSClientError {
public:
    ELpTLSClientTLSNotAvailable() : ELpTLSClientError("SSL is not available on this server.") {}
    explicit ELpTLSClientTLSNotAvailable(const std::string& message) : ELpTLSClientError(message) {}
    const char* ClassName() const noexcept override { return "ELpTLSClientTLSNotAvailable"; }
};

class ELpTLSClientTLSNegCmdFailed : public ELpTLSClientError {
public:
    ELpTLSClientTLSNegCmdFailed() : ELpTLSClientError("Start SSL negotiation command failed.") {}
    // With the server's reply after it: a 454 says why (RFC 3207, 4).
    ELpTLSClientTLSNegCmdFailed(const std::string& reply, int replyCode)
        : ELpTLSClientError("Start SSL negotiation command failed. The server said: " + reply),
          m_replyCode(replyCode) {}
    const char* ClassName() const noexcept override { return "ELpTLSClientTLSNegCmdFailed"; }
    // The code of the server's refusal; 0 when there was none.
    int ReplyCode() const noexcept { return m_replyCode; }

private:
    int m_replyCode = 0;
};

// Bytes that came with or after the 220 to STARTTLS were sent before any TLS protection: a
// buggy server, or someone injecting replies that would be read as the server's inside TLS.
class ELpTLSClientDataBeforeHandshake : public ELpTLSClientError {
public:
    explicit ELpTLSClientDataBeforeHandshake(const std::string& host)
        : ELpTLSClientError("The server " + host +
                            " sent unencrypted data after accepting STARTTLS; the connection was "
                            "closed, since that data could have been injected.") {}
    const char* ClassName() const noexcept override { return "ELpTLSClientDataBeforeHandshake"; }
};

// The handshake's own exception travels as the inner exception, for a log that wants the detail.
class ELpTLSClientTLSHandShakeFailed : public ELpTLSClientError {
public:
    ELpTLSClientTLSHandShakeFailed(std::exception_ptr inner, std::string innerMessage)
        : ELpTLSClientError("SSL negotiation failed."),
          m_inner(std::move(inner)),
          m_innerMessage(std::move(innerMessage)) {}
    const std::exception_ptr& InnerException() const noexcept { return m_inner; }
    const std::string& InnerMessage() const noexcept { return m_innerMessage; }
    const char* ClassName() const noexcept override { return "ELpTLSClientTLSHandShakeFailed"; }

private:
    std::exception_ptr m_inner;
    std::string m_innerMessage;
};

// The message holds bytes above 127 and the server offers no 8BITMIME (RFC 6152): sent as it
// is, it could arrive damaged, so it is not sent at all.
class ELpSMTP8BitNotSupported : public ELpException {
public:
    explicit ELpSMTP8BitNotSupported(const std::string& host)
        : ELpException("The message holds 8-bit data and the server " + host +
                       " does not offer 8BITMIME; it was not sent.") {}
    const char* ClassName() const noexcept override { return "ELpSMTP8BitNotSupported"; }
};

// The message is larger than the server's SIZE limit (RFC 1870): it is not offered at all,
// rather than refused after the whole upload.
class ELpMessageTooLarge : public ELpException {
public:
    // exact false: size is an upper estimate ("up to").
    ELpMessageTooLarge(int64_t size, bool exact, int64_t limit, const std::string& host);
    const char* ClassName() const noexcept override { return "ELpMessageTooLarge"; }
};

// An address whose local part is not ASCII travels only under SMTPUTF8 (RFC 6531), and the
// server does not offer it: sent anyway, the address would arrive as another one.
class ELpSMTPUTF8NotOffered : public ELpException {
public:
    ELpSMTPUTF8NotOffered(const std::string& address, const std::string& host)
        : ELpException("The address " + address +
                       " has a local part outside ASCII, which needs the SMTPUTF8 extension, "
                       "and the server " + host + " does not offer it; nothing was sent.") {}
    const char* ClassName() const noexcept override { return "ELpSMTPUTF8NotOffered"; }
};

// One refused recipient of a transaction: the address and the reply on one line
// ("550 5.1.1 no such user").
struct TLpRecipientRefusal {
    std::string Address;
    std::string Reply;
    int Code = 0;
    TLpSMTPEnhancedCode EnhancedCode;
};

// Every recipient had to take the message and some refused it (AllRecipientsRequired): nothing
// was sent. The reply code is the first permanent refusal's, else the first one's, so a
// transaction refused only for a passing reason may be tried again.
class ELpRecipientsRefused : public ELpSMTPReplyError {
public:
    ELpRecipientsRefused(const std::vector<TLpRecipientRefusal>& refusals, std::size_t recipients);
    const char* ClassName() const noexcept override { return "ELpRecipientsRefused"; }
    // Each refusal's reply code already stands in the text beside its address.
    std::string FailureText() const override { return Message(); }
};

// Called for each refused recipient; leaving VContinue true sends to the others. ACode is the
// reply's code text, AText its text lines each followed by CR LF.
using TLpSMTPFailedRecipient =
    std::function<void(TLpBaseComponent* Sender, const std::string& AAddress,
                       const std::string& ACode, const std::string& AText, bool& VContinue)>;

class TLpSMTPBase : public TLpMessageClient {
public:
    static constexpr uint16_t PlainPort = 25;
    static constexpr uint16_t ImplicitTlsPort = 465;

    TLpSMTPBase();
    ~TLpSMTPBase() override;

    // ---- Properties ---------------------------------------------------------------------------
    // Empty: the local host name.
    const std::string& HeloName() const noexcept { return m_heloName; }
    void SetHeloName(const std::string& v) { m_heloName = v; }
    // The X-Mailer value; empty removes the header.
    const std::string& MailAgent() const noexcept { return m_mailAgent; }
    void SetMailAgent(const std::string& v) { m_mailAgent = v; }
    bool UseEhlo() const noexcept { return m_useEhlo; }
    virtual void SetUseEhlo(bool v) { m_useEhlo = v; }
    // On (the default) and offered by the server (PIPELINING, RFC 2920): MAIL FROM, every RCPT TO
    // and DATA leave in one write and their replies are read in order afterwards, each taken as
    // the step-by-step dialogue takes it. Off, or not offered: every command waits for its reply.
    bool PipeLine() const noexcept { return m_pipeLine; }
    void SetPipeLine(bool v) { m_pipeLine = v; }
    // Stays off: MAIL FROM carries no VERP parameter.
    bool UseVerp() const noexcept { return m_useVerp; }
    void SetUseVerp(bool v) { m_useVerp = v; }

    // Raises ELpTLSClientCanNotSetWhileConnected while connected and
    // ELpTLSClientSSLIOHandlerRequred for a TLS mode without a TLS-capable handler (neither
    // while loading). Moving to or from implicit TLS swaps the ports 25 and 465; a STARTTLS
    // mode turns UseEhlo on.
    void SetUseTLS(TLpUseTLS value) override;
    // A handler that cannot do TLS resets UseTLS to utNoTLSSupport (not while loading).
    void SetIOHandler(TLpIOHandler* handler) override;
    // While loading, UseTLS is only stored; Loaded() ends loading and applies the handler rule.
    void BeginLoading() noexcept { m_loading = true; }
    void Loaded();

    // ---- The dialogue ---------------------------------------------------------------------------
    // Connect, greeting 220, hello. A failed greeting or hello closes without QUIT.
    void EstablishConnection() override;
    // QUIT first (its failures swallowed) when notifyPeer and connected.
    void CloseConnection(bool notifyPeer = true) override;
    void NotifyPeerOfClose() override;
    // EHLO (unless UseEhlo is off); any reply but 250 falls back to HELO, which must get 250.
    virtual void SendHello();
    // A whole line "STARTTLS" among the extensions, ignoring case.
    virtual bool SupportsTLS() const;
    // The handler can switch to TLS.
    bool UsingTLSCapableHandler() const;
    // STARTTLS when the mode asks for it and the server offers it, then EHLO again.
    virtual void UpgradeToTls();
    // Recipients (To, Cc, Bcc copies), reverse path, TransmitEnvelope.
    virtual void SubmitMessage(TLpMessage& message);
    // The reverse path (Sender's address, else From's) and the recipients (a copy of every To,
    // Cc and Bcc entry) SubmitMessage sends a message to.
    static void EnvelopeOf(TLpMessage& message, std::string& reversePath,
                           TLpEMailAddressList& recipients);
    // MAIL FROM, RCPT TO for each recipient, DATA, the message, ".". A reply error from the
    // recipients on is followed by RSET before it propagates.
    virtual void TransmitEnvelope(const std::string& reversePath,
                                  const TLpEMailAddressList& recipients, TLpMessage& message);

    // A ready message (the sendmail entry's, a queued one) to these envelope addresses, its bytes
    // unchanged but for line ends and dot-stuffing (WriteReadyMessage). Bytes above 127 are
    // declared with BODY=8BITMIME, and with SMTPUTF8 as well when the header block holds them and
    // the server offers it; without 8BITMIME, ELpSMTP8BitNotSupported before MAIL.
    virtual void TransmitReadyMessage(const std::string& reversePath,
                                      const TLpEMailAddressList& recipients,
                                      std::string_view data);

    TLpReplySMTP& SMTPReply();
    // The text lines of the server's 220 greeting on the current connection.
    const std::vector<std::string>& Greeting() const noexcept { return m_greeting; }
    // A whole line of ServerExtensions equal to name, ignoring case.
    bool HasExtension(const std::string& name) const;

    TLpSMTPFailedRecipient OnFailedRecipient;
    // Runs right before the end-of-data line is written: from then on the server may take the
    // message, so whoever must never send it twice records that first.
    std::function<void()> OnEndOfData;

    // Delivery status notices (RFC 3461), asked for only when the server lists DSN: NOTIFY= on
    // every RCPT ("SUCCESS,FAILURE,DELAY" or "NEVER"), RET= ("FULL" or "HDRS") and ENVID= on MAIL.
    // All empty: none asked for.
    const std::string& DSNNotify() const noexcept { return m_dsnNotify; }
    void SetDSNNotify(const std::string& v) { m_dsnNotify = v; }
    const std::string& DSNReturn() const noexcept { return m_dsnReturn; }
    void SetDSNReturn(const std::string& v) { m_dsnReturn = v; }
    // The envelope id the notices quote back (any text; sent as xtext).
    const std::string& DSNEnvelopeId() const noexcept { return m_dsnEnvelopeId; }
    void SetDSNEnvelopeId(const std::string& v) { m_dsnEnvelopeId = v; }
    // Notices were asked for and the server does not list DSN: the message goes without them.
    std::function<void(TLpBaseComponent* Sender)> OnDSNNotOffered;

    // The end-of-data line of the transaction TransmitEnvelope last began has been written: from
    // then on the server may have accepted the message, whatever happens to the connection.
    bool DataTerminated() const noexcept { return m_dataTerminated; }
    // How many recipients of the transaction TransmitEnvelope last began were refused at RCPT.
    std::size_t RefusedRecipients() const noexcept { return m_refusedRecipients; }
    // Those refusals, in the order of the recipients.
    const std::vector<TLpRecipientRefusal>& RecipientRefusals() const noexcept {
        return m_refusals;
    }

    // Any refused recipient ends the transaction before DATA (RSET, then QUIT), so that either
    // every recipient gets the message or none does.
    bool AllRecipientsRequired() const noexcept { return m_allRecipientsRequired; }
    void SetAllRecipientsRequired(bool v) noexcept { m_allRecipientsRequired = v; }
    // The size of the message TransmitEnvelope sends, on the wire after DATA (exact or an upper
    // estimate); 0: not known. Larger than the server's SIZE limit, the message is not offered.
    int64_t MessageSize() const noexcept { return m_messageSize; }
    void SetMessageSize(int64_t v) noexcept { m_messageSize = v; }
    // The largest message the server takes, from its SIZE line (RFC 1870); 0: no limit named.
    int64_t SizeLimit() const;

protected:
    std::unique_ptr<TLpReply> NewReply() const override;
    TLpSSLIOHandlerSocketBase* TlsHandler() const;
    // The HELO/EHLO name: HeloName, else the local host name, else the computer name.
    std::string HelloName() const;
    // The last reply's code, text and the VContinue rule; false stops the recipient loop.
    bool ReportFailedRecipient(const std::string& address);
    // The payload of one write of the message data: the largest TLS record's plaintext (RFC 8446,
    // 5.1), so over TLS every block is one full record and one system call.
    static constexpr int kDataBlockSize = 16384;
    // writeMessage's bytes, OnEndOfData, then the end-of-data line, all through the handler's
    // write buffer in blocks of kDataBlockSize; on a failure the unsent rest is dropped.
    void WriteData(const std::function<void()>& writeMessage);
    // The envelope commands with the parameters the server accepts for this transaction; every
    // road that sends MAIL or RCPT builds them here.
    std::string MailFromCommand(const std::string& reversePath) const;
    std::string RcptToCommand(const std::string& address) const;
    // Decides, once per transaction, whether the DSN parameters go out (and says so when asked
    // for and not offered).
    void ChooseEnvelopeParameters();
    // What a transaction knows of its message before MAIL.
    struct TTransaction {
        std::string MailParameters;  // each after a blank
        int64_t Size = 0;            // on the wire; 0: not known
        bool SizeExact = false;      // false: an upper estimate
        // Counts the message as it would go (utf8: with SMTPUTF8 header addresses), for an
        // estimate over the server's limit; empty when Size is exact.
        std::function<int64_t(bool utf8)> MeasureSize;
        // A header address whose local part is not ASCII (the message needs SMTPUTF8 even when
        // the envelope does not); empty: none.
        std::string HeaderUtf8Address;
    };
    // Before MAIL, ends the run when the server could not take the message (its SIZE limit, an
    // address outside ASCII without SMTPUTF8), with QUIT. Then MAIL FROM (the domains in A-label
    // form, SMTPUTF8 when needed), the RCPTs, DATA, whatever writeData writes, the end-of-data
    // line and its reply; RSET after a refusal from the recipients on.
    void TransmitTransaction(const std::string& reversePath, const TTransaction& transaction,
                             const TLpEMailAddressList& recipients,
                             const std::function<void()>& writeData);

    // The reply to RCPT TO:<address> is LastReply. Returns rvAccepted for 250 and 251; any other
    // code is a refusal: counted, kept (RecipientRefusals) and reported (OnFailedRecipient),
    // rvStop when the handler wants no more recipients. Whoever reads RCPT replies, one by one
    // or pipelined, hands each to this, in the order of the recipients, then calls
    // EndOfRecipients.
    enum TRecipientVerdict { rvAccepted, rvRefused, rvStop };
    TRecipientVerdict TakeRecipientReply(const std::string& address);
    // After the last RCPT reply (or the stop): raises what ends the transaction before DATA:
    // with AllRecipientsRequired any refusal (ELpRecipientsRefused); otherwise a stop, or every
    // recipient refused (the last refusal's reply error).
    void EndOfRecipients(std::size_t recipients, bool stopped);
    // Whether EndOfRecipients would raise.
    bool RecipientsEndTheTransaction(std::size_t recipients, bool stopped) const;

    // ---- The pipelined envelope (RFC 2920) ----
    // MAIL FROM, the RCPTs and, when DataJoinsTheGroup, DATA, written in groups and answered
    // in order.
    struct TEnvelopeGroup {
        std::vector<std::string> Commands;
        bool WithData = false;        // the last command is DATA
        bool Writing = true;          // false: no further command is written, only answers read
        std::size_t Written = 0;      // commands on the wire
        std::size_t Answered = 0;     // replies read
        bool RecipientTaken = false;  // a RCPT was answered 250 or 251
        bool DataAccepted = false;    // DATA was answered 354
    };
    // The most command bytes written before their replies are read: RFC 2920 names 4K octets
    // as the usual TCP window, which a client that does not read while it writes must keep to.
    static constexpr std::size_t kPipelineWindow = 4096;
    // DATA stays out of the group when a refusal may stop the send before the data (no failed
    // recipient handler, or all recipients required), since a DATA the server has answered
    // with 354 can no longer be taken back without closing the connection.
    bool DataJoinsTheGroup() const;
    // Reads the next reply of the group; when every written command is answered and the group
    // is still writing, first writes the next commands that fit in kPipelineWindow, in one
    // write.
    int NextPipelinedReply(TEnvelopeGroup& group, const TLpTextEncodingPtr& encoding);
    void WritePipelinedCommands(TEnvelopeGroup& group, const TLpTextEncodingPtr& encoding);
    // Reads the replies to every command written and not yet answered.
    void DrainPipelinedReplies(TEnvelopeGroup& group, const TLpTextEncodingPtr& encoding);
    // The server answered a pipelined DATA with 354 and the message must not go. With no
    // recipient taken, a lone "." ends the data (RFC 2920, 3.1) and its reply is read: the
    // server has nobody to deliver to. Otherwise ending the data would deliver an empty message,
    // so the connection is closed instead, which abandons the transaction.
    void AbandonAcceptedData(bool recipientTaken);

private:
    std::string m_heloName;
    std::string m_mailAgent;
    bool m_useEhlo = true;
    bool m_pipeLine = true;
    bool m_useVerp = false;
    bool m_loading = false;
    bool m_dataTerminated = false;
    std::vector<std::string> m_greeting;
    std::string m_dsnNotify;
    std::string m_dsnReturn;
    std::string m_dsnEnvelopeId;
    bool m_useDSN = false;
    std::size_t m_refusedRecipients = 0;
    std::vector<TLpRecipientRefusal> m_refusals;
    bool m_allRecipientsRequired = false;
    int64_t m_messageSize = 0;
};

// RFC 3461, 4: printable ASCII but "+" and "=" as itself, every other byte as "+XX".
std::string EncodeXText(const std::string& text);

}  // namespace larkpost
