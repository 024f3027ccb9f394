// The settings of one send. The main window's controls are its editors; the settings file and the
// switches fill it; the send workflow reads it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tls/TlsPolicy.h"

namespace larkpost {

// Numbers carried by the entries of the authentication list, in list order.
enum TLpAuthEntry : int {
    kAuthNone = 0,      // "No Authentication"
    kAuthUserPass = 1,  // "Username and Password Authentication"
    kAuthSASL = 2,      // "SASL Authentication"
    kAuthOAuth2 = 3,    // "OAuth 2.0 access token": the password is the token
};
// AuthType() when no entry is selected (a number no entry carries was asked for).
inline constexpr int kAuthNoEntry = -1;
// Captions of the authentication list, indexed by the number each entry carries.
inline constexpr const char* kAuthEntryCaptions[4] = {
    "No Authentication", "Username and Password Authentication", "SASL Authentication",
    "OAuth 2.0 access token"};

// Where the window saves a password (PasswordStore): Password3 in the settings file, as always,
// or the desktop keyring when one answers.
inline constexpr int kPasswordStoreFile = 0;
inline constexpr int kPasswordStoreKeyring = 1;

// Body formats (ContentType).
inline constexpr int kContentTypeNone = -1;
inline constexpr int kContentTypeText = 0;
inline constexpr int kContentTypeHtml = 1;

// Connection security (UseTLS): the numbers of TLpUseTLS, or none chosen. With none chosen a
// send behaves as kUseTLSAuto, except on port 465, which means TLS from the first byte.
inline constexpr int kUseTLSNotChosen = -1;
inline constexpr int kUseTLSNone = 0;      // never TLS
inline constexpr int kUseTLSImplicit = 1;  // TLS from the first byte
inline constexpr int kUseTLSRequired = 2;  // STARTTLS, fail when not offered
inline constexpr int kUseTLSAuto = 3;      // STARTTLS when offered
inline constexpr int kImplicitTlsPort = 465;
// Captions of the connection-security choice, indexed by the mode's number.
inline constexpr const char* kUseTLSCaptions[4] = {
    "None: never encrypt (not recommended)",
    "Implicit TLS: encrypted from the start (port 465)",
    "Required STARTTLS: refuse to send unencrypted",
    "Automatic: STARTTLS when the server offers it"};
// The mode a send uses: the chosen one, else implicit TLS on port 465 and automatic elsewhere
// (before certificate checks are counted; TSendSettings::EffectiveUseTLS counts them).
int EffectiveUseTLS(int chosen, int port);

// Message priority: the numbers of the message model's TLpMessagePriority; NORMAL writes no
// priority lines.
inline constexpr int kPriorityHighest = 0;
inline constexpr int kPriorityNormal = 2;
inline constexpr int kPriorityLowest = 4;
// As /PRIORITY and the Priority key take them, indexed by the number.
inline constexpr const char* kPriorityNames[5] = {"HIGHEST", "HIGH", "NORMAL", "LOW", "LOWEST"};
// Entries of the window's priority list, indexed by the number.
inline constexpr const char* kPriorityCaptions[5] = {"Highest", "High", "Normal", "Low",
                                                     "Lowest"};
// Certificate verification as chosen (VerifyCertificate, /VERIFY, /NOVERIFY, the check box).
// Not chosen, a send verifies where its mode is one the user chose anew (REQUIRED, IMPLICIT,
// port 465) or a CA file is given.
inline constexpr int kVerifyNotChosen = -1;
inline constexpr int kVerifyOff = 0;
inline constexpr int kVerifyOn = 1;
// What happens to a message that could not be handed over for a passing reason (Queue): kept in
// the queue for a later run, or reported as a failure. With none chosen the sendmail entry keeps
// it and every other run reports it.
inline constexpr int kQueueNotChosen = -1;
inline constexpr int kQueueNever = 0;
inline constexpr int kQueueAlways = 1;
// Captions of the queue choice, indexed by its number plus one.
inline constexpr const char* kQueueCaptions[3] = {
    "Default: the sendmail entry queues, other sends report the failure",
    "Never: report the failure (exit code 75 from the sendmail entry)",
    "Always: keep the message in the queue and send it later (unattended sends)"};

class TSendSettings {
public:
    const std::string& Host() const { return m_host; }
    void SetHost(const std::string& v) { Assign(m_host, v); }
    // Text holding a decimal number; converted only when a send uses it.
    const std::string& Port() const { return m_port; }
    void SetPort(const std::string& v) { Assign(m_port, v); }
    // Seconds, as text; converted only when a send uses it.
    const std::string& Timeout() const { return m_timeout; }
    void SetTimeout(const std::string& v) { Assign(m_timeout, v); }

    // The number carried by the selected authentication entry, or kAuthNoEntry.
    int AuthType() const { return m_authType; }
    // Selects the entry carrying `number`; any other number selects no entry.
    void SetAuthType(int number);

    const std::string& UserID() const { return m_userID; }
    void SetUserID(const std::string& v) { Assign(m_userID, v); }
    // The plain password.
    const std::string& Password() const { return m_password; }
    void SetPassword(const std::string& v) { Assign(m_password, v); }

    bool SaveLog() const { return m_saveLog; }
    void SetSaveLog(bool v);
    // Changing it runs OnSaveSMTPLogClick, as a click on its check box would.
    bool SaveSMTPLog() const { return m_saveSMTPLog; }
    void SetSaveSMTPLog(bool v);

    const std::string& FromName() const { return m_fromName; }
    void SetFromName(const std::string& v) { Assign(m_fromName, v); }
    const std::string& FromAddr() const { return m_fromAddr; }
    void SetFromAddr(const std::string& v) { Assign(m_fromAddr, v); }
    // Comma-separated address lists.
    const std::string& To() const { return m_to; }
    void SetTo(const std::string& v) { Assign(m_to, v); }
    const std::string& ReplyTo() const { return m_replyTo; }
    void SetReplyTo(const std::string& v) { Assign(m_replyTo, v); }
    const std::string& Cc() const { return m_cc; }
    void SetCc(const std::string& v) { Assign(m_cc, v); }
    const std::string& Bcc() const { return m_bcc; }
    void SetBcc(const std::string& v) { Assign(m_bcc, v); }
    const std::string& Subject() const { return m_subject; }
    void SetSubject(const std::string& v) { Assign(m_subject, v); }

    // -1 none, 0 text, 1 html; values outside are clamped into -1..1.
    int ContentType() const { return m_contentType; }
    void SetContentType(int v);

    // The body document's plain-text lines (what a send transmits and the body file holds).
    const std::vector<std::string>& Body() const { return m_body; }
    void SetBody(const std::vector<std::string>& lines);
    void ClearBody();
    void AddBodyLine(const std::string& line);

    // Attachment paths, kept in ascending order ignoring case; duplicates are kept.
    const std::vector<std::string>& Files() const { return m_files; }
    void AddFile(const std::string& path);  // inserts at its sorted position
    void RemoveFile(std::size_t index);     // no-op for an index out of range
    void ClearFiles();

    // Empty means the built-in default.
    const std::string& MailAgent() const { return m_mailAgent; }
    void SetMailAgent(const std::string& v) { Assign(m_mailAgent, v); }
    const std::string& HeloName() const { return m_heloName; }
    void SetHeloName(const std::string& v) { Assign(m_heloName, v); }

    // A shell command whose first output line is the password (the token under OAuth 2.0);
    // empty: none. The send runs it unless a password switch was given.
    const std::string& PasswordCommand() const { return m_passwordCommand; }
    void SetPasswordCommand(const std::string& v) { Assign(m_passwordCommand, v); }
    // A TLpUseTLS number, or kUseTLSNotChosen; any other number means none chosen.
    int UseTLS() const { return m_useTLS; }
    void SetUseTLS(int mode);
    // The mode a send with these settings uses (the port text read as the send reads it, a
    // certificate check counted); NONE with a check stays NONE here and fails the send.
    int EffectiveUseTLS() const;
    // The server's certificate must chain to a trusted root (CAFile's only, when given), be
    // valid today and name the host; a fingerprint pins one certificate and suffices alone.
    // VerifyCertificate: chosen on. SetVerifyCertificate(false) leaves it to the mode's default.
    bool VerifyCertificate() const { return m_verifyCertificate == kVerifyOn; }
    void SetVerifyCertificate(bool v) { SetVerifyChoice(v ? kVerifyOn : kVerifyNotChosen); }
    // kVerifyNotChosen, kVerifyOff or kVerifyOn; any other number means not chosen.
    int VerifyChoice() const { return m_verifyCertificate; }
    void SetVerifyChoice(int choice);
    // Whether a send with these settings verifies the certificate (a fingerprint aside).
    bool EffectiveVerify() const;
    // The protection a send with these settings gets; raises ELpConvertError for a
    // fingerprint that is none and ELpTlsSettingError for a check under mode NONE.
    TLpTlsPolicy TlsPolicy() const;
    const std::string& CAFile() const { return m_caFile; }
    void SetCAFile(const std::string& v) { Assign(m_caFile, v); }
    // As typed; checked when a send uses it.
    const std::string& CertificateFingerprint() const { return m_certificateFingerprint; }
    void SetCertificateFingerprint(const std::string& v) { Assign(m_certificateFingerprint, v); }
    // How many more times a send that failed transiently is tried (0: once only), and the
    // seconds before the first retry (doubled before each further one); decimal text, converted
    // only when a send uses them.
    const std::string& Retries() const { return m_retries; }
    void SetRetries(const std::string& v) { Assign(m_retries, v); }
    const std::string& RetryWait() const { return m_retryWait; }
    void SetRetryWait(const std::string& v) { Assign(m_retryWait, v); }

    // Extra header lines, "Name: value" each, written after the program's own in this order;
    // checked when a send uses them.
    const std::vector<std::string>& Headers() const { return m_headers; }
    void SetHeaders(const std::vector<std::string>& lines);
    // kPriorityHighest..kPriorityLowest; any other number means normal.
    int Priority() const { return m_priority; }
    void SetPriority(int priority);
    // A read receipt is asked for, to ReceiptTo or, when that is empty, to the sender.
    bool Receipt() const { return m_receipt; }
    void SetReceipt(bool v);
    const std::string& ReceiptTo() const { return m_receiptTo; }
    void SetReceiptTo(const std::string& v) { Assign(m_receiptTo, v); }
    // Delivery status notices (RFC 3461): the NOTIFY list ("SUCCESS,FAILURE,DELAY" or "NEVER")
    // and RET ("FULL" or "HDRS"), in the canonical form ParseDSNNotify and ParseDSNReturn give;
    // empty: not asked for.
    const std::string& DSNNotify() const { return m_dsnNotify; }
    void SetDSNNotify(const std::string& v) { Assign(m_dsnNotify, v); }
    const std::string& DSNReturn() const { return m_dsnReturn; }
    void SetDSNReturn(const std::string& v) { Assign(m_dsnReturn, v); }
    // An HTML body's pictures from local files go along as inline parts (multipart/related) with
    // their references rewritten to cid:; off: the HTML goes as written.
    bool InlineImages() const { return m_inlineImages; }
    void SetInlineImages(bool v);
    // A Message-ID header on every message (RFC 5322 3.6.4); off, the header block is the one
    // of earlier versions, without it.
    bool MessageID() const { return m_messageID; }
    void SetMessageID(bool v);
    // OAuth 2.0 sign-in: the provider ("google", "microsoft" or the issuer's address), the
    // application registered with it, and the scope asked for (empty: the provider's default).
    const std::string& OAuthProvider() const { return m_oauthProvider; }
    void SetOAuthProvider(const std::string& v) { Assign(m_oauthProvider, v); }
    const std::string& OAuthClientID() const { return m_oauthClientID; }
    void SetOAuthClientID(const std::string& v) { Assign(m_oauthClientID, v); }
    const std::string& OAuthClientSecret() const { return m_oauthClientSecret; }
    void SetOAuthClientSecret(const std::string& v) { Assign(m_oauthClientSecret, v); }
    const std::string& OAuthScope() const { return m_oauthScope; }
    void SetOAuthScope(const std::string& v) { Assign(m_oauthScope, v); }
    // kPasswordStoreFile or kPasswordStoreKeyring; any other number means the file.
    int PasswordStore() const { return m_passwordStore; }
    void SetPasswordStore(int v);
    // A kQueue number; any other number means none chosen.
    int Queue() const { return m_queue; }
    void SetQueue(int choice);
    // An HTML body goes out with a plain-text rendering of itself, as multipart/alternative;
    // off, the HTML alone, as earlier versions sent it.
    bool TextAlternative() const { return m_textAlternative; }
    void SetTextAlternative(bool v);
    // Any recipient the server refuses fails the send before the message goes (RSET, QUIT):
    // every recipient gets it or none does.
    bool AllOrNothing() const { return m_allOrNothing; }
    void SetAllOrNothing(bool v);

    // Runs when SaveSMTPLog becomes checked or unchecked (SaveSMTPLogCheckBoxClick).
    std::function<void(bool checked)> OnSaveSMTPLogClick;
    // Runs after any field changed value, so the window can refresh its controls.
    std::function<void()> OnChange;

private:
    // strict: a fingerprint that is none raises ELpConvertError; else it counts as given.
    TLpTlsRequest TlsRequest(bool strict) const;
    void Assign(std::string& field, const std::string& v);
    void Changed();

    std::string m_host = "localhost";
    std::string m_port = "25";
    std::string m_timeout = "30";
    int m_authType = kAuthNone;
    std::string m_userID;
    std::string m_password;
    bool m_saveLog = false;
    bool m_saveSMTPLog = false;
    std::string m_fromName;
    std::string m_fromAddr;
    std::string m_to;
    std::string m_replyTo;
    std::string m_cc;
    std::string m_bcc;
    std::string m_subject;
    int m_contentType = kContentTypeNone;
    std::vector<std::string> m_body;
    std::vector<std::string> m_files;
    std::string m_mailAgent;
    std::string m_heloName;
    std::string m_passwordCommand;
    int m_useTLS = kUseTLSNotChosen;
    int m_verifyCertificate = kVerifyNotChosen;
    std::string m_caFile;
    std::string m_certificateFingerprint;
    std::string m_retries = "0";
    std::string m_retryWait = "30";
    std::vector<std::string> m_headers;
    int m_priority = kPriorityNormal;
    bool m_receipt = false;
    std::string m_receiptTo;
    std::string m_dsnNotify;
    std::string m_dsnReturn;
    bool m_inlineImages = true;
    bool m_messageID = true;
    std::string m_oauthProvider;
    std::string m_oauthClientID;
    std::string m_oauthClientSecret;
    std::string m_oauthScope;
    int m_passwordStore = kPasswordStoreFile;
    int m_queue = kQueueNotChosen;
    bool m_textAlternative = true;
    bool m_allOrNothing = false;
};

}  // namespace larkpost
