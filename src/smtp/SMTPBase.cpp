// The SMTP dialogue of one send (RFC 5321), with STARTTLS (RFC 3207).
#include "smtp/SMTPBase.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

#include "mail/AddressDomain.h"
#include "mail/EMailAddress.h"
#include "mail/Message.h"
#include "mail/MessageSink.h"
#include "tls/SSLIOHandlerSocketOpenSSL.h"

namespace larkpost {
namespace {

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string Trimmed(const std::string& text) {
    const auto isBlank = [](unsigned char c) { return c <= ' '; };
    auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

std::string LocalHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
    utsname system{};
    if (uname(&system) == 0) return system.nodename;
    return std::string();
}

}  // namespace

std::string EncodeXText(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 33 && b <= 126 && b != '+' && b != '=') {
            out += c;
            continue;
        }
        out += '+';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

namespace {

std::string Mebibytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

ELpMessageTooLarge::ELpMessageTooLarge(int64_t size, bool exact, int64_t limit,
                                       const std::string& host)
    : ELpException("The message (" + std::string(exact ? "" : "up to ") + std::to_string(size) +
                   " bytes, " + Mebibytes(size) +
                   ") is larger than the " + std::to_string(limit) + " bytes (" +
                   Mebibytes(limit) + ") that the server " + host +
                   " accepts; nothing was sent.") {}

namespace {

const TLpRecipientRefusal& DecidingRefusal(const std::vector<TLpRecipientRefusal>& refusals) {
    for (const TLpRecipientRefusal& r : refusals)
        if (r.Code >= 500) return r;
    return refusals.front();
}

std::string RefusalsText(const std::vector<TLpRecipientRefusal>& refusals,
                         std::size_t recipients) {
    const std::string tail = "; nothing was sent, as every recipient must take the message.";
    if (refusals.size() == 1)
        return "The recipient " + refusals.front().Address + " was refused (" +
               refusals.front().Reply + ")" + tail;
    std::string text = std::to_string(refusals.size()) + " of " + std::to_string(recipients) +
                       " recipients were refused: ";
    for (std::size_t i = 0; i < refusals.size(); ++i)
        text += (i ? ", " : "") + refusals[i].Address + " (" + refusals[i].Reply + ")";
    return text + tail;
}

}  // namespace

ELpRecipientsRefused::ELpRecipientsRefused(const std::vector<TLpRecipientRefusal>& refusals,
                                           std::size_t recipients)
    : ELpSMTPReplyError(RefusalsText(refusals, recipients), DecidingRefusal(refusals).Code,
                        DecidingRefusal(refusals).EnhancedCode) {}

std::string ReplyForMessage(const TLpReplySMTP& reply) {
    std::string text = reply.Code();
    if (reply.EnhancedCode().Available()) text += " " + reply.EnhancedCode().ReplyAsStr();
    for (const std::string& line : reply.Text()) text += " " + line;
    return text;
}

TLpSMTPBase::TLpSMTPBase() {
    SetPort(PlainPort);
    // Every step of the dialogue leaves in one write (a command, a pipelined group, the message
    // in blocks), so nothing is gained by holding back a small segment until the previous one
    // is acknowledged; with Nagle's algorithm the last block of the message would wait for the
    // peer's delayed acknowledgement (about 40 ms) before the server saw the end of the data.
    SetUseNagle(false);
}

TLpSMTPBase::~TLpSMTPBase() = default;

std::unique_ptr<TLpReply> TLpSMTPBase::NewReply() const {
    return std::make_unique<TLpReplySMTP>();
}

TLpReplySMTP& TLpSMTPBase::SMTPReply() {
    return static_cast<TLpReplySMTP&>(LastReply());
}

TLpSSLIOHandlerSocketBase* TLpSMTPBase::TlsHandler() const {
    return dynamic_cast<TLpSSLIOHandlerSocketBase*>(m_ioHandler);
}

bool TLpSMTPBase::UsingTLSCapableHandler() const {
    return TlsHandler() != nullptr;
}

void TLpSMTPBase::SetUseTLS(TLpUseTLS value) {
    if (m_loading) {
        m_useTLS = value;
        return;
    }
    if (IsConnected()) throw ELpTLSClientCanNotSetWhileConnected();
    if (value != utNoTLSSupport && !UsingTLSCapableHandler())
        throw ELpTLSClientSSLIOHandlerRequred();
    if (value != m_useTLS) {
        // The port follows the mode only when it still holds the other mode's well-known port.
        if (value == utUseImplicitTLS && Port() == PlainPort) SetPort(ImplicitTlsPort);
        if (value != utUseImplicitTLS && Port() == ImplicitTlsPort) SetPort(PlainPort);
    }
    m_useTLS = value;
    if (value == utUseRequireTLS || value == utUseExplicitTLS) SetUseEhlo(true);
}

void TLpSMTPBase::SetIOHandler(TLpIOHandler* handler) {
    TLpExplicitTLSClient::SetIOHandler(handler);
    if (!m_loading && !UsingTLSCapableHandler()) m_useTLS = utNoTLSSupport;
}

void TLpSMTPBase::Loaded() {
    m_loading = false;
    if (!UsingTLSCapableHandler()) m_useTLS = utNoTLSSupport;
}

std::string TLpSMTPBase::HelloName() const {
    if (!m_heloName.empty()) return m_heloName;
    return LocalHostName();
}

bool TLpSMTPBase::HasExtension(const std::string& name) const {
    return std::any_of(m_serverExtensions.begin(), m_serverExtensions.end(),
                       [&](const std::string& line) { return EqualsIgnoringCase(line, name); });
}

int64_t TLpSMTPBase::SizeLimit() const {
    // "SIZE 10240000"; "SIZE" alone or "SIZE 0" names no limit.
    for (const std::string& line : m_serverExtensions) {
        if (line.size() < 4 || !EqualsIgnoringCase(line.substr(0, 4), "SIZE")) continue;
        if (line.size() > 4 && line[4] != ' ') continue;
        const std::string number = Trimmed(line.substr(4));
        if (number.empty() || number.size() > 18 ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return 0;
        return std::stoll(number);
    }
    return 0;
}

bool TLpSMTPBase::SupportsTLS() const {
    return HasExtension("STARTTLS");
}

// C: <connect>              S: 220 <greeting>
// C: EHLO <name>            S: 250-<domain> / 250 <extension> ...
void TLpSMTPBase::EstablishConnection() {
    TLpSSLIOHandlerSocketBase* tls = TlsHandler();
    if (m_useTLS == utUseRequireTLS || m_useTLS == utUseExplicitTLS) {
        if (!tls) throw ELpTLSClientSSLIOHandlerRequred();
        tls->SetTlsActive(false);
    } else if (tls) {
        tls->SetTlsActive(m_useTLS == utUseImplicitTLS);
    }
    m_greeting.clear();
    TLpExplicitTLSClient::EstablishConnection();
    try {
        AwaitReply(220);
        m_greeting = LastReply().Text();
        SendHello();
    } catch (...) {
        // Whoever failed to greet us properly gets no QUIT.
        try {
            CloseConnection(false);
        } catch (...) {
        }
        throw;
    }
}

void TLpSMTPBase::SendHello() {
    m_serverExtensions.clear();
    const std::string name = HelloName();
    if (m_useEhlo && IssueCommand("EHLO " + name, -1) == 250) {
        // The first line is the server's greeting, not an extension.
        m_serverExtensions = LastReply().Text();
        if (!m_serverExtensions.empty()) m_serverExtensions.erase(m_serverExtensions.begin());
        return;
    }
    // Servers that predate ESMTP answer EHLO with 500 or 502; any other refusal gets the same
    // second chance.
    IssueCommand("HELO " + name, 250);
}

// C: QUIT                   S: 221 <bye>
void TLpSMTPBase::NotifyPeerOfClose() {
    IssueCommand("QUIT", 221);
}

void TLpSMTPBase::CloseConnection(bool notifyPeer) {
    TLpExplicitTLSClient::CloseConnection(notifyPeer);
}

// C: STARTTLS              S: 220 Ready to start TLS
//    <handshake>           C: EHLO <name>
void TLpSMTPBase::UpgradeToTls() {
    TLpSSLIOHandlerSocketBase* tls = TlsHandler();
    if (!tls || m_useTLS == utNoTLSSupport || tls->TlsActive()) return;

    bool switching = false;  // the server said 220: no more plain-text commands from here
    const auto closeAfterFailure = [&]() {
        try {
            CloseConnection(!switching);
        } catch (...) {
        }
    };
    try {
        if (!SupportsTLS()) {
            bool goOn = m_useTLS != utUseRequireTLS;
            if (goOn && m_useTLS == utUseExplicitTLS && OnTLSNotAvailable)
                OnTLSNotAvailable(this, goOn);
            if (goOn) return;
            closeAfterFailure();
            throw ELpTLSClientTLSNotAvailable();
        }
        WriteCommand("STARTTLS");
        // OpenSSL is loaded and the context made while the answer travels; a failure here
        // comes again, and is reported, when the switch itself needs the context.
        try {
            tls->PrepareTls();
        } catch (...) {
        }
        if (AwaitReply(-1) != 220) {
            const std::string reply = ReplyForMessage(SMTPReply());
            const int code = SMTPReply().CodeValue();  // before QUIT's reply takes its place
            closeAfterFailure();
            throw ELpTLSClientTLSNegCmdFailed(reply, code);
        }
        switching = true;
        // RFC 3207, 5: nothing received before the handshake may be taken for the server's
        // word inside TLS, nor may any command follow it in plain text.
        if (!m_ioHandler->InputBufferEmpty()) {
            closeAfterFailure();
            throw ELpTLSClientDataBeforeHandshake(Host());
        }
        try {
            tls->SetTlsActive(true);
        } catch (const ELpCertificateVerifyError&) {
            // Its own words name the host and the reason; the close follows below, without QUIT.
            throw;
        } catch (const std::exception& e) {
            closeAfterFailure();
            throw ELpTLSClientTLSHandShakeFailed(std::current_exception(), e.what());
        }
        // What the server listed before TLS no longer counts (RFC 3207, 4.2): ask again.
        SendHello();
    } catch (const ELpTLSClientError&) {
        throw;
    } catch (...) {
        closeAfterFailure();
        throw;
    }
}

void TLpSMTPBase::EnvelopeOf(TLpMessage& message, std::string& reversePath,
                             TLpEMailAddressList& recipients) {
    // Every copy gets its own RCPT, duplicates included: the server decides about those.
    recipients.AppendCopies(message.Recipients());
    recipients.AppendCopies(message.CCList());
    recipients.AppendCopies(message.BccList());

    reversePath = Trimmed(message.Sender().Address());
    if (reversePath.empty()) reversePath = Trimmed(message.From().Address());
}

void TLpSMTPBase::SubmitMessage(TLpMessage& message) {
    TLpEMailAddressList recipients;
    std::string reversePath;
    EnvelopeOf(message, reversePath, recipients);
    TransmitEnvelope(reversePath, recipients, message);
}

bool TLpSMTPBase::ReportFailedRecipient(const std::string& address) {
    bool goOn = static_cast<bool>(OnFailedRecipient);
    if (OnFailedRecipient) {
        OnFailedRecipient(this, address, LastReply().Code(), LastReply().TextAsString(), goOn);
    }
    return goOn;
}

void TLpSMTPBase::ChooseEnvelopeParameters() {
    const bool wanted = !m_dsnNotify.empty() || !m_dsnReturn.empty();
    m_useDSN = wanted && HasExtension("DSN");
    if (wanted && !m_useDSN && OnDSNNotOffered) OnDSNNotOffered(this);
}

// MAIL FROM:<path> [RET=FULL|HDRS] [ENVID=xtext]
std::string TLpSMTPBase::MailFromCommand(const std::string& reversePath) const {
    std::string command = "MAIL FROM:<" + reversePath + ">";
    if (!m_useDSN) return command;
    if (!m_dsnReturn.empty()) command += " RET=" + m_dsnReturn;
    if (!m_dsnEnvelopeId.empty()) command += " ENVID=" + EncodeXText(m_dsnEnvelopeId);
    return command;
}

// RCPT TO:<address> [NOTIFY=SUCCESS,FAILURE,DELAY|NEVER]
std::string TLpSMTPBase::RcptToCommand(const std::string& address) const {
    std::string command = "RCPT TO:<" + address + ">";
    if (m_useDSN && !m_dsnNotify.empty()) command += " NOTIFY=" + m_dsnNotify;
    return command;
}

void TLpSMTPBase::WriteData(const std::function<void()>& writeMessage) {
    TLpIOHandler& handler = *IOHandler();
    // The header block, each part's headers and the small lines of a body would otherwise
    // leave one write (and over TLS one record) each; buffered, they go in full blocks, and the
    // end-of-data line leaves with the last one.
    const bool started = !handler.IsWriteBuffering();
    if (started) handler.BeginWriteBuffering(kDataBlockSize);
    try {
        writeMessage();
        if (OnEndOfData) OnEndOfData();
        handler.WriteLine(".");
        if (started) handler.EndWriteBuffering();
    } catch (...) {
        // Nothing buffered may follow a failed or cancelled write onto the wire: the next
        // command (RSET, QUIT) must leave alone and at once.
        if (started) handler.CancelWriteBuffering();
        throw;
    }
}

// C: MAIL FROM:<path>      S: 250
// C: RCPT TO:<address>     S: 250 / 251 (anything else refuses that recipient)
// C: DATA                  S: 354
// C: <message> .           S: 250
void TLpSMTPBase::TransmitEnvelope(const std::string& reversePath,
                                   const TLpEMailAddressList& recipients, TLpMessage& message) {
    TTransaction transaction;
    transaction.Size = m_messageSize;
    transaction.MeasureSize = [&message](bool utf8) { return MeasureMessageSize(message, utf8); };
    transaction.HeaderUtf8Address = FirstHeaderAddressNeedingSmtpUtf8(message);
    TransmitTransaction(reversePath, transaction, recipients, [&] { WriteMessage(message); });
}

void TLpSMTPBase::TransmitReadyMessage(const std::string& reversePath,
                                       const TLpEMailAddressList& recipients,
                                       std::string_view data) {
    const auto isEightBit = [](char c) { return static_cast<unsigned char>(c) > 127; };
    TTransaction transaction;
    transaction.Size = static_cast<int64_t>(data.size());
    transaction.SizeExact = true;
    std::string& parameters = transaction.MailParameters;
    if (std::any_of(data.begin(), data.end(), isEightBit)) {
        if (!HasExtension("8BITMIME")) throw ELpSMTP8BitNotSupported(Host());
        parameters = " BODY=8BITMIME";
        // RFC 6532: UTF-8 in the header fields themselves travels under SMTPUTF8 (RFC 6531).
        size_t headerEnd = data.find("\r\n\r\n");
        if (headerEnd == std::string_view::npos) headerEnd = data.size();
        const std::string_view header = data.substr(0, headerEnd);
        if (std::any_of(header.begin(), header.end(), isEightBit) && HasExtension("SMTPUTF8"))
            parameters += " SMTPUTF8";
    }
    TransmitTransaction(reversePath, transaction, recipients, [&] { WriteReadyMessage(data); });
}

void TLpSMTPBase::TransmitTransaction(const std::string& reversePath,
                                      const TTransaction& transaction,
                                      const TLpEMailAddressList& recipients,
                                      const std::function<void()>& writeData) {
    m_dataTerminated = false;
    m_refusedRecipients = 0;
    m_refusals.clear();
    const auto refuseBeforeMail = [this](const auto& error) {
        // Nothing of the transaction has begun: a plain goodbye.
        try {
            CloseConnection(true);
        } catch (...) {
        }
        throw error;
    };
    // Neither RFC 5321 nor the server knows a U-label: every domain goes in its A-label form.
    const std::string path = AddressWithAsciiDomain(reversePath);
    TLpEMailAddressList wire;
    for (std::size_t i = 0; i < recipients.Count(); ++i)
        wire.Add().SetAddress(AddressWithAsciiDomain(recipients.Items(i).Address()));
    std::string utf8Address = HasNonAsciiLocalPart(path) ? path : std::string();
    for (std::size_t i = 0; i < wire.Count() && utf8Address.empty(); ++i)
        if (HasNonAsciiLocalPart(wire.Items(i).Address())) utf8Address = wire.Items(i).Address();
    if (utf8Address.empty()) utf8Address = transaction.HeaderUtf8Address;
    const bool utf8 = !utf8Address.empty();

    const int64_t limit = SizeLimit();
    int64_t size = transaction.Size;
    bool exact = transaction.SizeExact;
    if (limit > 0 && size > limit && !exact && transaction.MeasureSize) {
        // The estimate runs a little high (about 1.6 KB): a message just under the limit is
        // counted as it would go before it is refused.
        size = transaction.MeasureSize(utf8);
        exact = true;
    }
    if (limit > 0 && size > limit) refuseBeforeMail(ELpMessageTooLarge(size, exact, limit, Host()));
    if (utf8 && !HasExtension("SMTPUTF8"))
        refuseBeforeMail(ELpSMTPUTF8NotOffered(utf8Address, Host()));
    std::string parameters = transaction.MailParameters;
    if (utf8 && parameters.find(" SMTPUTF8") == std::string::npos) parameters += " SMTPUTF8";
    const TLpTextEncodingPtr encoding = utf8 ? UTF8Encoding() : nullptr;

    ChooseEnvelopeParameters();
    const std::string mailFrom = MailFromCommand(path) + parameters;
    const bool pipelined = m_pipeLine && HasExtension("PIPELINING");
    // The pipelined envelope: its commands, how many have been written and how many answered.
    TEnvelopeGroup group;
    if (!pipelined) {
        IssueCommand(mailFrom, 250, encoding);
    } else {
        group.Commands.push_back(mailFrom);
        for (std::size_t i = 0; i < wire.Count(); ++i)
            group.Commands.push_back(RcptToCommand(wire.Items(i).Address()));
        group.WithData = DataJoinsTheGroup();
        if (group.WithData) group.Commands.push_back("DATA");
        if (NextPipelinedReply(group, encoding) != 250) {
            // A refused sender ends the transaction as it does step by step (no RSET), once the
            // commands already written have been answered; no further one is written.
            const std::unique_ptr<TLpReply> refusal = NewReply();
            refusal->Assign(LastReply());
            group.Writing = false;
            try {
                DrainPipelinedReplies(group, encoding);
                if (group.DataAccepted) AbandonAcceptedData(group.RecipientTaken);
            } catch (...) {
                // Replies left unread would be taken for the answers to later commands.
                try {
                    CloseConnection(false);
                } catch (...) {
                }
            }
            LastReply().Assign(*refusal);
            LastReply().RaiseAsError();
        }
    }
    try {
        bool stopped = false;
        if (!pipelined) {
            for (std::size_t i = 0; i < wire.Count() && !stopped; ++i) {
                const std::string& address = wire.Items(i).Address();
                IssueCommand(RcptToCommand(address), -1, encoding);
                stopped = TakeRecipientReply(address) == rvStop;
            }
            EndOfRecipients(wire.Count(), stopped);
            IssueCommand("DATA", 354);
        } else {
            // Each RCPT reply is taken in order as step by step; after a stop the replies to
            // the RCPTs already written are read but not taken. The reply that decides is the
            // last one taken.
            const std::unique_ptr<TLpReply> deciding = NewReply();
            for (std::size_t i = 0; i < wire.Count() && !stopped; ++i) {
                NextPipelinedReply(group, encoding);
                stopped = TakeRecipientReply(wire.Items(i).Address()) == rvStop;
                deciding->Assign(LastReply());
            }
            if (RecipientsEndTheTransaction(wire.Count(), stopped)) {
                // Step by step, neither DATA nor a RCPT after a stop would have been sent: none
                // is written now, and those already written are answered first.
                group.Writing = false;
                DrainPipelinedReplies(group, encoding);
                if (group.DataAccepted) AbandonAcceptedData(group.RecipientTaken);
                LastReply().Assign(*deciding);
                EndOfRecipients(wire.Count(), stopped);
            }
            if (group.WithData) {
                NextPipelinedReply(group, nullptr);
                CheckReplyCode(LastReply().CodeValue(), {354});
            } else {
                IssueCommand("DATA", 354);
            }
        }
        // The message and its end-of-data line are one piece of write work, so a listener
        // sees the bytes of the message alone.
        BeginWork(wmWrite);
        SetUtf8Headers(utf8);
        try {
            WriteData(writeData);
        } catch (...) {
            SetUtf8Headers(false);
            EndWork(wmWrite);
            throw;
        }
        SetUtf8Headers(false);
        m_dataTerminated = true;
        EndWork(wmWrite);
        AwaitReply(250);
    } catch (const ELpSMTPReplyError& e) {
        // The transaction is abandoned so the connection can serve another one. Should RSET
        // itself fail, the server's refusal is still the reason worth reporting. With replies
        // of a pipelined group still unread (a reply that could not be parsed), the answer to
        // RSET could not be told from them: the connection is closed instead.
        try {
            if (group.Answered < group.Written)
                CloseConnection(false);
            else
                IssueCommand("RSET", -1);
        } catch (...) {
        }
        // All or nothing: the refusal ends the session too, as a refusal before MAIL does.
        if (dynamic_cast<const ELpRecipientsRefused*>(&e) != nullptr) {
            try {
                CloseConnection(true);
            } catch (...) {
            }
        }
        throw;
    }
}

TLpSMTPBase::TRecipientVerdict TLpSMTPBase::TakeRecipientReply(const std::string& address) {
    const int code = LastReply().CodeValue();
    if (code == 250 || code == 251) return rvAccepted;
    ++m_refusedRecipients;
    TLpRecipientRefusal refusal;
    refusal.Address = address;
    refusal.Reply = ReplyForMessage(SMTPReply());
    refusal.Code = code;
    refusal.EnhancedCode.Assign(SMTPReply().EnhancedCode());
    m_refusals.push_back(refusal);
    // All or nothing wants every refusal named, so the handler cannot stop the count early.
    const bool goOn = ReportFailedRecipient(address);
    return goOn || m_allRecipientsRequired ? rvRefused : rvStop;
}

void TLpSMTPBase::EndOfRecipients(std::size_t recipients, bool stopped) {
    if (m_allRecipientsRequired && !m_refusals.empty())
        throw ELpRecipientsRefused(m_refusals, recipients);
    if (recipients > 0 && (stopped || m_refusedRecipients == recipients)) LastReply().RaiseAsError();
}

bool TLpSMTPBase::RecipientsEndTheTransaction(std::size_t recipients, bool stopped) const {
    return (m_allRecipientsRequired && !m_refusals.empty()) ||
           (recipients > 0 && (stopped || m_refusedRecipients == recipients));
}

bool TLpSMTPBase::DataJoinsTheGroup() const {
    // Without a handler a refusal stops the send; with all recipients required, any refusal
    // ends it. The handler the workflow sets always goes on, so there DATA joins the group.
    return !m_allRecipientsRequired && static_cast<bool>(OnFailedRecipient);
}

// C: MAIL FROM:<path> RCPT TO:<a> RCPT TO:<b> DATA       (one write)
// S: 250 250 550 354                                      (read in order)
int TLpSMTPBase::NextPipelinedReply(TEnvelopeGroup& group, const TLpTextEncodingPtr& encoding) {
    if (group.Answered == group.Written && group.Writing) WritePipelinedCommands(group, encoding);
    // DATA is the last command and has no encoding of its own.
    const bool data = group.WithData && group.Answered + 1 == group.Commands.size();
    const int code = AwaitReply(-1, data ? nullptr : encoding);
    ++group.Answered;
    if (data) {
        group.DataAccepted = code == 354;
    } else if (group.Answered > 1 && (code == 250 || code == 251)) {
        group.RecipientTaken = true;
    }
    return code;
}

void TLpSMTPBase::DrainPipelinedReplies(TEnvelopeGroup& group, const TLpTextEncodingPtr& encoding) {
    while (group.Answered < group.Written) NextPipelinedReply(group, encoding);
}

void TLpSMTPBase::WritePipelinedCommands(TEnvelopeGroup& group,
                                         const TLpTextEncodingPtr& encoding) {
    // RFC 2920, 3.1: a client that writes while it does not read must keep each group within
    // the peer's window, or both sides may wait on each other's full buffers forever. At least
    // one command goes, however long.
    std::size_t end = group.Written;
    std::size_t bytes = 0;
    while (end < group.Commands.size() &&
           (end == group.Written || bytes + group.Commands[end].size() + 2 <= kPipelineWindow)) {
        bytes += group.Commands[end].size() + 2;
        ++end;
    }
    TLpIOHandler& handler = *IOHandler();
    const bool started = !handler.IsWriteBuffering();
    if (started) handler.BeginWriteBuffering(-1);
    try {
        for (std::size_t i = group.Written; i < end; ++i) {
            const bool data = group.WithData && i + 1 == group.Commands.size();
            WriteCommand(group.Commands[i], data ? nullptr : encoding);
        }
        if (started) handler.EndWriteBuffering();
    } catch (...) {
        // A command refused for a line break leaves nothing of its group on the wire.
        if (started) handler.CancelWriteBuffering();
        throw;
    }
    group.Written = end;
}

void TLpSMTPBase::AbandonAcceptedData(bool recipientTaken) {
    if (recipientTaken) {
        // A server delivers nothing of a transaction whose data never ended.
        CloseConnection(false);
        return;
    }
    IOHandler()->WriteLine(".");
    AwaitReply(-1);
}

}  // namespace larkpost
