// The SMTP session against a real Postfix with Cyrus SASL on loopback: STARTTLS with a
// self-signed certificate, AUTH LOGIN and the SASL mechanisms, Postfix's own refusals, and the
// delivered message read back with Python's MIME parser.
//
// Under ctest the instance is started and stopped by fixtures and found through
// LARKPOST_POSTFIX_DIR; run directly, the suite starts an instance of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail/Message.h"
#include "mail/MessagePart.h"
#include "tls/SSLIOHandlerSocketOpenSSL.h"
#include "smtp/SASLMechanisms.h"
#include "smtp/SMTP.h"

namespace larkpost {
namespace {

namespace fs = std::filesystem;

// Both script paths come from compile definitions set at build time.
const std::string kScript = LARKPOST_POSTFIX_SCRIPT;
const std::string kReadback = LARKPOST_READBACK_SCRIPT;

// The running instance's ports.env as a map.
class Postfix {
public:
    // A function-local static: built on first use by any test, destroyed at process exit, which
    // runs the cleanup in ~Postfix.
    static Postfix& Get() {
        static Postfix instance;
        return instance;
    }
    // Ready only when ports.env gave at least one KEY=VALUE entry; a missing, empty or unreadable
    // file counts as not ready.
    bool Ready() const { return !m_values.empty(); }
    const std::string& Error() const { return m_error; }
    // at() throws std::out_of_range for a key ports.env did not define, and stoi throws on a value
    // that is not a number.
    uint16_t Port(const std::string& name) const { return static_cast<uint16_t>(std::stoi(m_values.at(name))); }
    const std::string& Value(const std::string& name) const { return m_values.at(name); }

    // Only an instance this process started itself (m_ownDir set) is stopped; a shared one from
    // the environment is left running.
    ~Postfix() {
        if (m_ownDir.empty()) return;
        const std::string command = kScript + " clean " + m_ownDir + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not stop %s\n", m_ownDir.c_str());
    }

private:
    // A shared instance is used when LARKPOST_POSTFIX_DIR names a directory holding ports.env.
    // Otherwise, and only as root, one is started in a temporary directory named after the process
    // id. Each failure sets m_error and leaves m_values empty, so Ready is false and every test
    // skips with that reason.
    Postfix() {
        std::string dir;
        if (const char* shared = std::getenv("LARKPOST_POSTFIX_DIR")) dir = shared;
        if (dir.empty() || !fs::exists(dir + "/ports.env")) {
            if (::geteuid() != 0) {
                m_error = "a private Postfix needs root";
                return;
            }
            dir = (fs::temp_directory_path() / ("larkpost-postfix-" + std::to_string(::getpid()))).string();
            const std::string command = kScript + " start " + dir;
            if (std::system(command.c_str()) != 0) {
                m_error = "postfix.sh start failed";
                return;
            }
            m_ownDir = dir;
        }
        // Each line is split at its first '='. Lines without one are ignored, and a repeated key
        // keeps its last value.
        std::ifstream in(dir + "/ports.env");
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) m_values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    std::map<std::string, std::string> m_values;
    // Set only after a successful start, which makes it the marker for cleaning up in the
    // destructor.
    std::string m_ownDir;
    std::string m_error;
};

// One recipient address per call, unique across the test processes sharing the instance.
std::string UniqueAddress(const std::string& what) {
    static std::atomic<int> counter{0};
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@dest.test";
}

// Escapes text the way the read-back body is compared: backslash doubled, CR, LF and tab as \r, \n
// and \t. For example "a\nb" becomes the four characters a, backslash, n, b.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// What the readback script printed for the messages delivered to one address.
std::multimap<std::string, std::string> ReadBack(const std::string& address) {
    // The address is wrapped in single quotes for the shell; maildir and limit come as separate
    // arguments.
    const std::string command =
        "python3 " + kReadback + " " + Postfix::Get().Value("MAILDIR") + " '" + address + "' 20";
    std::multimap<std::string, std::string> facts;
    // When popen fails the map stays empty, so every Fact of it is "<missing>".
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return facts;
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    std::istringstream lines(output);
    std::string line;
    // Each line is a key, a tab and a value, split at the first tab only. A value with tabs of its
    // own, like the attachment's name, size and hash, stays whole.
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        // A multimap keeps every line of a repeated key; Fact reads the first.
        if (tab != std::string::npos) facts.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    return facts;
}

std::string Fact(const std::multimap<std::string, std::string>& facts, const std::string& key) {
    // First value stored under the key, or "<missing>", so a comparison fails with a readable
    // value instead of an exception.
    const auto it = facts.find(key);
    return it == facts.end() ? "<missing>" : it->second;
}

// The maillog line of one queued message shows how its sender logged in.
std::string SaslMethodOf(const std::string& queueId) {
    std::ifstream log(Postfix::Get().Value("MAILLOG"));
    std::string line;
    while (std::getline(log, line)) {
        // Only the line that records the client of this queue id is considered; the first one
        // found decides.
        if (line.find(" " + queueId + ": client=") == std::string::npos) continue;
        const auto at = line.find("sasl_method=");
        if (at == std::string::npos) return "<none>";
        const auto end = line.find(',', at);
        // 12 is the length of "sasl_method=". The value runs to the next comma, or to the end of
        // the line when none follows.
        return line.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
    }
    return "<no line>";
}

// "2.0.0 Ok: queued as 4Xk2..." loses its enhanced code in the reply: the last word is the id.
std::string QueueId(TLpSMTP& smtp) {
    const auto& text = smtp.LastReply().Text();
    if (text.empty()) return std::string();
    const std::string& line = text.front();
    // The last word of the first reply line. With no space, rfind gives npos, and npos + 1 wraps
    // to 0, so the whole line is returned.
    return line.substr(line.rfind(' ') + 1);
}

struct Session {
    TLpSSLIOHandlerSocketOpenSSL handler;
    TLpSMTP smtp;
    TLpUserPassProvider credentials;
    std::vector<std::string> tlsInfo;

    explicit Session(uint16_t port) {
        // Collects the handler's status texts, among them the cipher line checked after STARTTLS.
        handler.OnStatusInfo = [this](const std::string& text) { tlsInfo.push_back(text); };
        smtp.SetIOHandler(&handler);
        smtp.SetUseTLS(utUseExplicitTLS);
        smtp.SetHost("127.0.0.1");
        smtp.SetPort(port);
        smtp.SetReadTimeout(20000);
        smtp.SetHeloName("client.test");
        smtp.SetMailAgent("Larkpost test");
        // No login unless a test asks for one through LogInWith.
        smtp.SetAuthType(satNone);
    }
    ~Session() {
        try {
            // Errors while closing are swallowed, since a destructor must not throw.
            smtp.CloseConnection();
        } catch (...) {
        }
    }
    // The same user and password go to the component and to the provider the SASL mechanism
    // objects read, so either authentication type finds them.
    void LogInWith(TLpSMTPAuthenticationType type, const std::string& password) {
        smtp.SetAuthType(type);
        smtp.SetUsername(Postfix::Get().Value("SASL_USER"));
        smtp.SetPassword(password);
        credentials.SetUsername(Postfix::Get().Value("SASL_USER"));
        credentials.SetPassword(password);
    }
};

// The message as the send workflow builds it.
void FillLikeTheWorkflow(TLpMessage& message, const std::string& to, const std::string& subject,
                         const std::vector<std::string>& body) {
    message.SetConvertPreamble(false);
    message.SetEncoding(meMIME);
    message.SetCharSet("utf-8");
    message.SetContentTransferEncoding("8bit");
    message.SetContentType("multipart/mixed");
    message.SetSubject(subject);
    message.From().SetName("Alice Example");
    message.From().SetAddress("alice@example.test");
    message.Recipients().ParseAddressList(to);
    // Add<TLpText> returns the new part, so its content type is set in the same expression.
    message.MessageParts().Add<TLpText>(body).SetContentType("text/plain; charset=UTF-8");
}

class SMTPPostfix : public ::testing::Test {
protected:
    void SetUp() override {
        // Without an instance each test is skipped with the reason the constructor recorded.
        if (!Postfix::Get().Ready()) GTEST_SKIP() << Postfix::Get().Error();
    }
};

TEST_F(SMTPPostfix, StartTlsAndAuthLoginDeliverToEveryRecipient) {
    const fs::path dir = fs::temp_directory_path() / ("larkpost-pf-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string binary;
    // (i * 7) & 0xFF runs through all 256 byte values, as 7 is odd, so the 40000-byte attachment
    // exercises every byte.
    for (int i = 0; i < 40000; ++i) binary += static_cast<char>((i * 7) & 0xFF);
    std::ofstream(dir / "data.bin", std::ios::binary) << binary;

    const std::string to = UniqueAddress("to"), cc = UniqueAddress("cc"), bcc = UniqueAddress("bcc");
    Session session(Postfix::Get().Port("TLS_PORT"));
    // satDefault with a password logs in with AUTH LOGIN, which the maillog check at the end
    // confirms.
    session.LogInWith(satDefault, Postfix::Get().Value("SASL_PASSWORD"));
    session.smtp.EstablishConnection();
    TLpMessage message;
    // A subject and body with non-ASCII UTF-8 and a line beginning with a dot, so header encoding
    // and dot-stuffing are both exercised.
    FillLikeTheWorkflow(message, to, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 report",
                        {"Hello,", ".a line with a leading dot", "\xE2\x82\xAC 100"});
    message.CCList().ParseAddressList(cc);
    message.BccList().ParseAddressList(bcc);
    message.MessageParts().Add<TLpAttachmentFile>((dir / "data.bin").string());
    session.smtp.SubmitMessage(message);
    // Read right after the submit, while the last reply is still that of the end of data.
    const std::string queueId = QueueId(session.smtp);
    EXPECT_TRUE(session.handler.TlsActive());
    EXPECT_TRUE(session.smtp.LoggedIn());
    session.smtp.CloseConnection();

    const auto facts = ReadBack(to);
    EXPECT_EQ(Fact(facts, "count"), "1");
    EXPECT_EQ(Fact(facts, "subject"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 report");
    EXPECT_EQ(Fact(facts, "from"), "Alice Example <alice@example.test>");
    EXPECT_EQ(Fact(facts, "to"), to);
    EXPECT_EQ(Fact(facts, "cc"), cc);
    // The Bcc header must not appear in any delivered copy.
    EXPECT_EQ(Fact(facts, "bcc"), "<none>");
    EXPECT_EQ(Fact(facts, "x-mailer"), "Larkpost test");
    // The leading dot arrives single, so the stuffing added on the wire was removed again.
    EXPECT_EQ(Fact(facts, "body"), Escaped("Hello,\n.a line with a leading dot\n\xE2\x82\xAC 100\n"));
    std::ostringstream sha;
    {
        const std::string command = "sha256sum " + (dir / "data.bin").string();
        FILE* pipe = ::popen(command.c_str(), "r");
        // Zeroed so the 64 hash characters read form a terminated string; if the read fails, sha
        // stays empty and the attachment comparison fails.
        char hex[65] = {};
        if (pipe && std::fread(hex, 1, 64, pipe) == 64) sha << hex;
        if (pipe) ::pclose(pipe);
    }
    EXPECT_EQ(Fact(facts, "attachment"), "data.bin\t40000\t" + sha.str());
    EXPECT_EQ(Fact(ReadBack(cc), "count"), "1");
    const auto hidden = ReadBack(bcc);
    // The blind-copy recipient still received the message, without a Bcc header.
    EXPECT_EQ(Fact(hidden, "count"), "1");
    EXPECT_EQ(Fact(hidden, "bcc"), "<none>");
    EXPECT_EQ(SaslMethodOf(queueId), "LOGIN");
    bool sawCipher = false;
    // rfind(prefix, 0) == 0 tests whether the text starts with the prefix.
    for (const auto& text : session.tlsInfo) sawCipher |= text.rfind("Cipher: name = ", 0) == 0;
    EXPECT_TRUE(sawCipher);
    fs::remove_all(dir);
}

TEST_F(SMTPPostfix, EachSaslMechanismLogsInAfterStartTls) {
    for (const char* mechanism : {"PLAIN", "LOGIN", "CRAM-MD5", "DIGEST-MD5", "OTP"}) {
        SCOPED_TRACE(mechanism);
        // Fresh mechanism objects each round, so no state carries over from the previous login.
        TLpSASLPlain plain;
        TLpSASLLogin login;
        TLpSASLCRAMMD5 cramMd5;
        TLpSASLDigest digest;
        TLpSASLOTP otp;
        Session session(Postfix::Get().Port("TLS_PORT"));
        session.LogInWith(satSASL, Postfix::Get().Value("SASL_PASSWORD"));
        // Every mechanism gets the provider, but only the one whose name matches is added. The
        // maillog must then show exactly that mechanism.
        for (TLpSASLUserPass* m : std::initializer_list<TLpSASLUserPass*>{&plain, &login, &cramMd5, &digest, &otp}) {
            m->SetUserPassProvider(&session.credentials);
            if (m->MechanismName() == mechanism) session.smtp.SASLMechanisms().Add(m);
        }
        // Stops the round if no mechanism name matched the loop's spelling.
        ASSERT_EQ(session.smtp.SASLMechanisms().Count(), 1);
        const std::string to = UniqueAddress("sasl");
        session.smtp.EstablishConnection();
        TLpMessage message;
        FillLikeTheWorkflow(message, to, mechanism, {"Logged in."});
        session.smtp.SubmitMessage(message);
        EXPECT_EQ(SaslMethodOf(QueueId(session.smtp)), mechanism);
        session.smtp.CloseConnection();
        EXPECT_EQ(Fact(ReadBack(to), "subject"), mechanism);
    }
}

TEST_F(SMTPPostfix, WrongPasswordCarriesPostfixsText) {
    // The wrong password must meet the same refusal through the component's own login and through
    // SASL.
    for (TLpSMTPAuthenticationType type : {satDefault, satSASL}) {
        SCOPED_TRACE(type);
        TLpSASLPlain plain;
        Session session(Postfix::Get().Port("TLS_PORT"));
        session.LogInWith(type, "not the password");
        plain.SetUserPassProvider(&session.credentials);
        session.smtp.SASLMechanisms().Add(&plain);
        session.smtp.EstablishConnection();
        TLpMessage message;
        FillLikeTheWorkflow(message, UniqueAddress("refused"), "never sent", {"x"});
        try {
            session.smtp.SubmitMessage(message);
            ADD_FAILURE() << "no error";
        } catch (const ELpSMTPReplyError& e) {
            // The server's text with code and enhanced code removed and the CRLF kept; code and
            // enhanced code are available separately.
            EXPECT_EQ(std::string(e.what()), "Error: authentication failed: authentication failure\r\n");
            EXPECT_EQ(e.ReplyCode(), 535);
            EXPECT_EQ(e.EnhancedCode().ReplyAsStr(), "5.7.8");
        }
        // A refused login does not close the connection.
        EXPECT_TRUE(session.smtp.IsConnected());
    }
}

// Without a login the TLS port relays nothing: every recipient is refused, RSET follows, and
// the error is Postfix's text for the last one.
TEST_F(SMTPPostfix, UnauthenticatedRecipientsAreRefused) {
    Session session(Postfix::Get().Port("TLS_PORT"));
    std::vector<std::string> refused;
    // Records address and reply code of each refused recipient, leaving the go-on flag as passed.
    session.smtp.OnFailedRecipient = [&](TLpBaseComponent*, const std::string& address,
                                         const std::string& code, const std::string&, bool&) {
        refused.push_back(address + " " + code);
    };
    const std::string a = UniqueAddress("a"), b = UniqueAddress("b");
    session.smtp.EstablishConnection();
    TLpMessage message;
    FillLikeTheWorkflow(message, a + ", " + b, "never sent", {"x"});
    try {
        session.smtp.SubmitMessage(message);
        ADD_FAILURE() << "no error";
    } catch (const ELpSMTPReplyError& e) {
        // The error carries the last refused recipient's text.
        EXPECT_EQ(std::string(e.what()), "<" + b + ">: Recipient address rejected: Access denied\r\n");
        EXPECT_EQ(e.ReplyCode(), 554);
    }
    // Both refusals reach the handler, in the order of the recipients.
    EXPECT_EQ(refused, (std::vector<std::string>{a + " 554", b + " 554"}));
    EXPECT_TRUE(session.handler.TlsActive());
    EXPECT_TRUE(session.smtp.IsConnected());
}

TEST_F(SMTPPostfix, RefusedRecipientAmongOthersTheOthersReceive) {
    const std::string a = UniqueAddress("a");
    // The domain carries the process id, so the address is unique like those built by
    // UniqueAddress.
    const std::string refusedAddress = "refused@" + std::to_string(::getpid()) + "-mixed.test";
    const std::string b = UniqueAddress("b");
    Session session(Postfix::Get().Port("PLAIN_PORT"));
    std::vector<std::string> refused;
    session.smtp.OnFailedRecipient = [&](TLpBaseComponent*, const std::string& address,
                                         const std::string& code, const std::string& text, bool&) {
        refused.push_back(address + " " + code + " " + text);
    };
    session.smtp.EstablishConnection();
    TLpMessage message;
    FillLikeTheWorkflow(message, a + ", " + refusedAddress + ", " + b, "two of three", {"x"});
    session.smtp.SubmitMessage(message);
    session.smtp.CloseConnection();
    // Only the refused address reaches the handler, with its 550 and the server's text as
    // received, CRLF included.
    EXPECT_EQ(refused, std::vector<std::string>{refusedAddress + " 550 <" + refusedAddress +
                                                ">: Recipient address rejected: Mailbox unavailable\r\n"});
    EXPECT_EQ(Fact(ReadBack(a), "count"), "1");
    EXPECT_EQ(Fact(ReadBack(b), "count"), "1");
}

TEST_F(SMTPPostfix, PlainPortWithoutStartTlsStillDelivers) {
    const std::string to = UniqueAddress("plain");
    Session session(Postfix::Get().Port("PLAIN_PORT"));
    session.smtp.EstablishConnection();
    // This port does not offer STARTTLS.
    EXPECT_FALSE(session.smtp.SupportsTLS());
    TLpMessage message;
    FillLikeTheWorkflow(message, to, "plain text", {"No TLS here."});
    session.smtp.SubmitMessage(message);
    // Explicit TLS is configured, yet without STARTTLS on offer the message still goes in plain
    // text.
    EXPECT_FALSE(session.handler.TlsActive());
    session.smtp.CloseConnection();
    // A single-part message keeps the writer's end-of-part empty line in its body.
    EXPECT_EQ(Fact(ReadBack(to), "body"), "No TLS here.\\n\\n");
}

TEST_F(SMTPPostfix, AuthLoginWithoutTls) {
    const std::string to = UniqueAddress("auth");
    Session session(Postfix::Get().Port("AUTH_PORT"));
    // AUTH LOGIN is accepted on this port without TLS.
    session.LogInWith(satDefault, Postfix::Get().Value("SASL_PASSWORD"));
    session.smtp.EstablishConnection();
    TLpMessage message;
    FillLikeTheWorkflow(message, to, "auth in plain text", {"x"});
    session.smtp.SubmitMessage(message);
    EXPECT_EQ(SaslMethodOf(QueueId(session.smtp)), "LOGIN");
    EXPECT_FALSE(session.handler.TlsActive());
    session.smtp.CloseConnection();
    EXPECT_EQ(Fact(ReadBack(to), "count"), "1");
}

}  // namespace
}  // namespace larkpost
