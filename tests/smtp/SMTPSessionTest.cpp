// The SMTP session against the scripted fake server, byte for byte: greeting and hello, STARTTLS,
// the login, the envelope with refused recipients and RSET, the data, QUIT, and every failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "mail/AddressDomain.h"
#include "mail/Message.h"
#include "mail/MessagePart.h"
#include "net/Exceptions.h"
#include "net/Intercept.h"
#include "net/SocketHandler.h"
#include "smtp/SASLMechanisms.h"
#include "smtp/SMTP.h"
#include "tls/OpenSSLLibrary.h"
#include "tls/SSLIOHandlerSocketOpenSSL.h"

namespace larkpost {
namespace {

// The client as the send workflow configures it, on the TLS-capable handler, with its status
// events, connect and disconnect notices and refused recipients recorded in order.
struct Client {
    TLpSSLIOHandlerSocketOpenSSL handler;
    TLpSMTP smtp;
    // Status texts and connect and disconnect notices in one list, so their relative order can be
    // checked.
    std::vector<std::string> events;
    std::vector<std::string> refused;
    std::vector<std::string> tlsInfo;

    // readTimeoutMs is the read timeout in milliseconds; the silent-server test shortens it.
    explicit Client(uint16_t port, int readTimeoutMs = 5000) {
        smtp.OnStatus = [this](TLpComponent*, TLpStatus, const std::string& text) {
            events.push_back(text);
        };
        smtp.OnConnected = [this](TLpBaseComponent*) { events.push_back("OnConnected"); };
        smtp.OnDisconnected = [this](TLpBaseComponent*) { events.push_back("OnDisconnected"); };
        handler.OnStatusInfo = [this](const std::string& text) { tlsInfo.push_back(text); };
        smtp.SetIOHandler(&handler);
        smtp.SetUseTLS(utUseExplicitTLS);
        smtp.SetHost(ScriptedSmtpServer::Host());
        smtp.SetPort(port);
        smtp.SetReadTimeout(readTimeoutMs);
        smtp.SetHeloName("client.test");
        // Tests that need a login switch the type on themselves.
        smtp.SetAuthType(satNone);
    }
    ~Client() {
        try {
            // Without QUIT, as most scripts end before one; errors are swallowed, since a
            // destructor must not throw.
            smtp.CloseConnection(false);
        } catch (...) {
        }
    }
    // The workflow's handler: every refusal reported, the send goes on.
    void KeepGoingOnRefusals() {
        // The go-on flag is left as the library passed it in, so the send continues; the stop
        // handler in the pipelining test sets it false instead.
        smtp.OnFailedRecipient = [this](TLpBaseComponent*, const std::string& address,
                                        const std::string& code, const std::string& text, bool&) {
            // Format "address code text", the text with its CRLF, as the expected lists spell out.
            refused.push_back(address + " " + code + " " + text);
        };
    }
};

// A message whose data is written as given (headers, blank line, dot-stuffed body), so the
// envelope tests can spell out every byte.
struct PlainMessage {
    TLpMessage message;
    explicit PlainMessage(std::vector<std::string> to, std::vector<std::string> body = {"Hi."},
                          std::vector<std::string> cc = {}) {
        // Headers and body are written as given, with no MIME encoding.
        message.SetNoEncode(true);
        message.From().SetAddress("alice@example.test");
        // Each address gets a RCPT TO of its own, in order; To recipients come before Cc.
        for (const auto& a : to) message.Recipients().Add().SetAddress(a);
        for (const auto& a : cc) message.CCList().Add().SetAddress(a);
        // The only header, so the data is exactly kPayload for the default body.
        message.InputHeaders().Add("Subject: test");
        message.SetBody(body);
    }
};

// Subject header, blank line, the one body line and the terminating dot line.
const std::string kPayload = "Subject: test\r\n\r\nHi.\r\n.\r\n";

// The default EHLO reply is a single line, so the server offers no extensions.
std::vector<ScriptStep> Greeting(const std::string& ehloReply = "250 mx.test\r\n") {
    return {S("220 mx.test ESMTP\r\n"), C("EHLO client.test\r\n"), S(ehloReply)};
}

std::vector<ScriptStep> operator+(std::vector<ScriptStep> a, const std::vector<ScriptStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<ScriptStep> kQuit = {C("QUIT\r\n"), S("221 bye\r\n")};

// One complete transaction for one recipient, from MAIL FROM to the queued reply.
std::vector<ScriptStep> Envelope(const std::string& to = "bob@example.test") {
    return {C("MAIL FROM:<alice@example.test>\r\n"), S("250 2.1.0 Ok\r\n"),
            C("RCPT TO:<" + to + ">\r\n"),           S("250 2.1.5 Ok\r\n"),
            C("DATA\r\n"),                           S("354 go ahead\r\n"),
            C(kPayload),                             S("250 2.0.0 queued\r\n")};
}

// ---- Greeting and hello -------------------------------------------------------------------

TEST(SMTPSession, WholeSendRoadMessageByteForByte) {
    // TZ is saved, then set to UTC so the Date header ends in +0000; it is restored before the
    // checks.
    const char* tz = std::getenv("TZ");
    const std::string savedTz = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ScriptedSmtpServer server(
        Greeting("250-mx.test\r\n250-SIZE 1000000\r\n250 8BITMIME\r\n") +
        std::vector<ScriptStep>{
            C("MAIL FROM:<alice@example.test>\r\n"), S("250 2.1.0 Ok\r\n"),
            C("RCPT TO:<bob@example.test>\r\n"),     S("250 2.1.5 Ok\r\n"),
            C("RCPT TO:<hidden@example.test>\r\n"),  S("250 2.1.5 Ok\r\n"),
            C("DATA\r\n"),                           S("354 End data with <CR><LF>.<CR><LF>\r\n"),
            C("From: \"Alice Example\" <alice@example.test>\r\n"
              "Subject: Quarterly report\r\n"
              "To: bob@example.test\r\n"
              "MIME-Version: 1.0\r\n"
              "Date: Tue, 5 Mar 2024 14:03:09 +0000\r\n"
              "X-Mailer: Larkpost 1.0.0.0\r\n"
              "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n"
              "Content-Disposition: inline\r\n"
              "\r\n"
              "Hello Bob,\r\n"
              "=2Ehidden\r\n"
              "\r\n"
              ".\r\n"),
            S("250 2.0.0 Ok: queued as 1234\r\n"),
        } +
        kQuit);
    Client client(server.Port());
    client.smtp.SetMailAgent("Larkpost 1.0.0.0");

    client.smtp.EstablishConnection();
    // The first EHLO line, the server's name, is not an extension; the remaining lines are.
    EXPECT_EQ(client.smtp.ServerExtensions(), (std::vector<std::string>{"SIZE 1000000", "8BITMIME"}));
    TLpMessage message;
    message.SetConvertPreamble(false);
    message.SetEncoding(meMIME);
    message.SetCharSet("utf-8");
    message.SetContentTransferEncoding("8bit");
    message.SetContentType("multipart/mixed");
    message.SetSubject("Quarterly report");
    // A fixed time, so the Date header can be spelled out.
    message.SetDate(std::chrono::system_clock::from_time_t(1709647389));
    message.From().SetName("Alice Example");
    message.From().SetAddress("alice@example.test");
    message.Recipients().ParseAddressList("bob@example.test");
    // The Bcc address gets a RCPT TO, while the expected data has no Bcc header.
    message.BccList().ParseAddressList("hidden@example.test");
    // Though the message type is multipart/mixed, a single text part is written as the whole
    // message's text/plain body, quoted-printable in spite of the 8bit setting, so ".hidden"
    // travels as "=2Ehidden".
    message.MessageParts()
        .Add<TLpText>(std::vector<std::string>{"Hello Bob,", ".hidden"})
        .SetContentType("text/plain; charset=UTF-8");
    client.smtp.SubmitMessage(message);
    client.smtp.CloseConnection();

    // Restored before the expectations run, so a failing check still leaves TZ as it was.
    if (tz)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(server.Finish(), "");
    // "Encoding text" is reported during the submit, between the connect notices and the close.
    EXPECT_EQ(client.events,
              (std::vector<std::string>{"Connected.", "OnConnected", "Encoding text", "Disconnecting.",
                                        "OnDisconnected", "Disconnected."}));
}

TEST(SMTPSession, FallsBackToHeloWhenEhloIsRefused) {
    // An EHLO answered with a 5xx or even 421 falls back to HELO in every case.
    for (const char* refusal : {"502 5.5.1 not implemented\r\n", "500 what?\r\n", "421 busy\r\n"}) {
        SCOPED_TRACE(refusal);
        ScriptedSmtpServer server(Greeting(refusal) +
                                  std::vector<ScriptStep>{C("HELO client.test\r\n"), S("250 mx.test\r\n")} +
                                  kQuit);
        Client client(server.Port());
        client.smtp.EstablishConnection();
        // After HELO the server has no extensions.
        EXPECT_TRUE(client.smtp.ServerExtensions().empty());
        client.smtp.CloseConnection();
        EXPECT_EQ(server.Finish(), "");
    }
}

TEST(SMTPSession, HeloOnlyWhenEhloIsSwitchedOff) {
    ScriptedSmtpServer server({S("220 mx.test\r\n"), C("HELO client.test\r\n"), S("250 mx.test\r\n")});
    Client client(server.Port());
    // No TLS mode, since the required mode turns EHLO back on (see UseTlsRules).
    client.smtp.SetUseTLS(utNoTLSSupport);
    client.smtp.SetUseEhlo(false);
    client.smtp.EstablishConnection();
    // The script ends with the HELO reply, so the close sends no QUIT.
    client.smtp.CloseConnection(false);
    EXPECT_EQ(server.Finish(), "");
}

TEST(SMTPSession, EmptyHeloNameSendsTheLocalHostName) {
    char name[256] = {};
    // Reading at most 255 bytes into the zeroed buffer keeps its terminating zero.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    ScriptedSmtpServer server({S("220 mx.test\r\n"), C("EHLO " + std::string(name) + "\r\n"),
                               S("250 mx.test\r\n")});
    Client client(server.Port());
    // An empty HELO name makes the client send the local host name.
    client.smtp.SetHeloName("");
    client.smtp.EstablishConnection();
    client.smtp.CloseConnection(false);
    EXPECT_EQ(server.Finish(), "");
}

// Whoever fails to greet properly is left without QUIT; the server's text is the message.
TEST(SMTPSession, FailedGreetingOrHelloClosesWithoutQuit) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;
        std::string message;
        int code;
    };
    // The message is the reply text without code or enhanced code, each line keeping its CRLF. For
    // example "421-mx.test busy" and "421 4.3.2 try later" give "mx.test busy\r\ntry later\r\n".
    const Case cases[] = {
        {"greeting 554", {S("554 5.3.2 No service here\r\n")}, "No service here\r\n", 554},
        {"greeting 421 multi-line", {S("421-mx.test busy\r\n421 4.3.2 try later\r\n")},
         "mx.test busy\r\ntry later\r\n", 421},
        {"HELO refused after EHLO",
         Greeting("502 5.5.1 no\r\n") + std::vector<ScriptStep>{C("HELO client.test\r\n"),
                                                               S("501 5.5.4 bad name\r\n")},
         "bad name\r\n", 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        Client client(server.Port());
        try {
            client.smtp.EstablishConnection();
            ADD_FAILURE() << "no error";
        } catch (const ELpSMTPReplyError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.ReplyCode(), c.code);
        }
        // A failed greeting or hello leaves the client disconnected, with "Disconnected." as its
        // last event.
        EXPECT_FALSE(client.smtp.IsConnected());
        EXPECT_EQ(client.events.back(), "Disconnected.");
        EXPECT_EQ(server.Finish(), "");
    }
}

// A server that expects TLS from the first byte (port 465 with STARTTLS mode) says nothing.
TEST(SMTPSession, SilentServerTimesOutWithoutQuit) {
    // The server stays silent for 3000 ms, well beyond the client's 300 ms read timeout.
    ScriptedSmtpServer server({Silent(3000)});
    Client client(server.Port(), 300);
    try {
        client.smtp.EstablishConnection();
        ADD_FAILURE() << "no error";
    } catch (const ELpReadTimeout& e) {
        EXPECT_EQ(std::string(e.what()), "Read timed out.");
    }
    EXPECT_FALSE(client.smtp.IsConnected());
    EXPECT_EQ(server.Finish(), "");  // not a byte from the client: no QUIT
}

// ---- STARTTLS -------------------------------------------------------------------------------

TEST(SMTPSession, StartTlsThenHelloAgainThenLogin) {
    ScriptedSmtpServer server(
        Greeting("250-mx.test\r\n250-AUTH PLAIN\r\n250 STARTTLS\r\n") +
        std::vector<ScriptStep>{
            C("STARTTLS\r\n"),         S("220 2.0.0 Ready to start TLS\r\n"),
            StartTls(),
            C("EHLO client.test\r\n"), S("250-mx.test\r\n250-AUTH LOGIN\r\n250 SIZE\r\n"),
            C("AUTH LOGIN\r\n"),       S("334 VXNlcm5hbWU6\r\n"),
            C("dXNlcg==\r\n"),         S("334 UGFzc3dvcmQ6\r\n"),
            C("c2VjcmV0\r\n"),         S("235 2.7.0 Authentication successful\r\n"),
        } +
        Envelope() + Envelope() + kQuit);
    Client client(server.Port());
    // satDefault logs in with AUTH LOGIN, answering the server's two 334 challenges with user name
    // and password.
    client.smtp.SetAuthType(satDefault);
    client.smtp.SetUsername("user");
    client.smtp.SetPassword("secret");
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    // STARTTLS and the login are done by this first submit, not by EstablishConnection.
    client.smtp.SubmitMessage(mail.message);
    EXPECT_TRUE(client.handler.TlsActive());
    EXPECT_TRUE(client.smtp.LoggedIn());
    // The extensions are those of the EHLO after TLS.
    EXPECT_EQ(client.smtp.ServerExtensions(), (std::vector<std::string>{"AUTH LOGIN", "SIZE"}));
    // A second message on the same connection: no second STARTTLS or AUTH.
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    // Closing ends the logged-in state.
    EXPECT_FALSE(client.smtp.LoggedIn());
    EXPECT_EQ(server.Finish(), "");
    bool sawCipher = false;
    for (const auto& text : client.tlsInfo) sawCipher |= text.rfind("Cipher: name = ", 0) == 0;
    EXPECT_TRUE(sawCipher);
}

TEST(SMTPSession, StartTlsIsAWholeExtensionLine) {
    // "X-STARTTLS" and "STARTTLSX" are other extensions; plain text goes on under explicit TLS.
    ScriptedSmtpServer server(Greeting("250-mx.test\r\n250-X-STARTTLS\r\n250 STARTTLSX\r\n") +
                              Envelope() + kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_FALSE(client.handler.TlsActive());
    EXPECT_EQ(server.Finish(), "");
}

TEST(SMTPSession, StartTlsFailures) {
    struct Case {
        const char* name;
        TLpUseTLS mode;
        bool declineInHandler;  // OnTLSNotAvailable answers VContinue false
        std::vector<ScriptStep> script;
        std::string message;
    };
    const std::string noTls = "250-mx.test\r\n250 SIZE\r\n";
    // Lower case counts: "starttls" is offered STARTTLS.
    const std::string tls = "250-mx.test\r\n250 starttls\r\n";
    // Required TLS that is not offered, or a handler that declines, fails before STARTTLS is sent.
    // A refused STARTTLS joins a multi-line reply with a space after "The server said:". Every
    // case ends with QUIT except the failed handshake, where the server closes right after its 220
    // and the client sends nothing more.
    const Case cases[] = {
        {"not offered, TLS required", utUseRequireTLS, false, Greeting(noTls) + kQuit,
         "SSL is not available on this server."},
        {"not offered, handler declines", utUseExplicitTLS, true, Greeting(noTls) + kQuit,
         "SSL is not available on this server."},
        {"STARTTLS refused", utUseExplicitTLS, false,
         Greeting(tls) + std::vector<ScriptStep>{C("STARTTLS\r\n"), S("454 4.7.0 TLS not available\r\n")} +
             kQuit,
         "Start SSL negotiation command failed. The server said: 454 4.7.0 TLS not available"},
        {"STARTTLS refused in two lines", utUseRequireTLS, false,
         Greeting(tls) + std::vector<ScriptStep>{C("STARTTLS\r\n"),
                                                 S("454-4.7.0 TLS not available\r\n"
                                                   "454 4.7.0 due to local problem\r\n")} +
             kQuit,
         "Start SSL negotiation command failed. The server said: 454 4.7.0 TLS not available due "
         "to local problem"},
        {"handshake fails: no QUIT", utUseExplicitTLS, false,
         Greeting(tls) + std::vector<ScriptStep>{C("STARTTLS\r\n"), S("220 go\r\n"), CloseNow()},
         "SSL negotiation failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.script);
        Client client(server.Port());
        client.smtp.SetUseTLS(c.mode);
        bool asked = false;
        if (c.declineInHandler) {
            // The flag reaches the handler true; setting it false declines to continue without
            // TLS.
            client.smtp.OnTLSNotAvailable = [&](TLpBaseComponent*, bool& goOn) {
                EXPECT_TRUE(goOn);
                asked = true;
                goOn = false;
            };
        }
        // Connecting still succeeds; the TLS step and its failure come with the submit.
        client.smtp.EstablishConnection();
        PlainMessage mail({"bob@example.test"});
        try {
            client.smtp.SubmitMessage(mail.message);
            ADD_FAILURE() << "no error";
        } catch (const ELpTLSClientError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(asked, c.declineInHandler);
        // After any of these TLS failures the client is disconnected.
        EXPECT_FALSE(client.smtp.IsConnected());
        EXPECT_EQ(server.Finish(), "");
    }
}

TEST(SMTPSession, HandshakeFailureCarriesTheHandshakeError) {
    // The pause keeps the junk out of the read that takes the 220: bytes behind the 220 are
    // refused before any handshake, which is another test.
    ScriptedSmtpServer server(Greeting("250-mx.test\r\n250 STARTTLS\r\n") +
                              std::vector<ScriptStep>{C("STARTTLS\r\n"), S("220 go\r\n"),
                                                      Delay(200),
                                                      S("this is not a TLS record\r\n")});
    Client client(server.Port());
    client.smtp.EstablishConnection();
    try {
        // LogIn alone triggers STARTTLS and the handshake.
        client.smtp.LogIn();
        ADD_FAILURE() << "no error";
    } catch (const ELpTLSClientTLSHandShakeFailed& e) {
        EXPECT_EQ(std::string(e.what()), "SSL negotiation failed.");
        // rfind(prefix, 0) == 0 checks that the inner message starts with the prefix.
        EXPECT_EQ(e.InnerMessage().rfind("Error connecting with SSL.", 0), 0u) << e.InnerMessage();
        EXPECT_TRUE(e.InnerException());
    }
    EXPECT_FALSE(client.smtp.IsConnected());
    // Only the absence of QUIT in what the server received is checked, not Finish's report.
    server.Finish();
    EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
}

// Runs in a process of its own: a library that loaded once stays loaded for the process.
void SessionsWithoutOpenSsl(const std::string& emptyDir) {
    // An empty directory, so loading the TLS library fails.
    SetOpenSSLLibraryDirectory(emptyDir);
    {
        ScriptedSmtpServer server(Greeting("250-mx.test\r\n250 STARTTLS\r\n") +
                                  std::vector<ScriptStep>{C("STARTTLS\r\n"), S("220 go\r\n")});
        Client client(server.Port());
        client.smtp.EstablishConnection();
        PlainMessage mail({"bob@example.test"});
        try {
            client.smtp.SubmitMessage(mail.message);
            // Distinct exit codes 10 to 13 tell which check failed, since the parent only sees the
            // child's exit code.
            _exit(10);
        } catch (const ELpTLSClientTLSHandShakeFailed& e) {
            if (e.InnerMessage() != "Could not load SSL library.") _exit(11);
        }
        if (server.Finish() != "") _exit(12);
    }
    // A session without STARTTLS still works: a plain session does not need the library.
    ScriptedSmtpServer server(Greeting() + Envelope() + kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    if (server.Finish() != "") _exit(13);
    _exit(0);
}

TEST(SMTPSession, WithoutOpenSslOnlyTheSwitchToTlsFails) {
    // Re-executed rather than forked: earlier tests have loaded OpenSSL into this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto empty = std::filesystem::temp_directory_path() /
                       ("larkpost-no-openssl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    // The trailing '/' makes the path a directory prefix.
    EXPECT_EXIT(SessionsWithoutOpenSsl(empty.string() + "/"), ::testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(empty);
}

// ---- Login ----------------------------------------------------------------------------------

TEST(SMTPSession, AuthLoginRules) {
    struct Case {
        const char* name;
        std::string user;
        bool validate;
        std::string ehlo;
        std::vector<ScriptStep> login;
        bool loggedIn;
    };
    const std::string withLogin = "250-mx.test\r\n250 AUTH PLAIN LOGIN\r\n";
    // A 235 right after the user name ends the login. AUTH=LOGIN counts as LOGIN, and the empty
    // password answers the second challenge with an empty line. XLOGIN is not LOGIN, so no AUTH
    // goes and OnLoginNotOffered fires. With validation off, AUTH LOGIN goes although no AUTH is
    // listed. An empty user name sends no AUTH at all.
    const Case cases[] = {
        {"user name answered 235", "user", true, withLogin,
         {C("AUTH LOGIN\r\n"), S("334 VXNlcm5hbWU6\r\n"), C("dXNlcg==\r\n"), S("235 2.7.0 ok\r\n")},
         true},
        {"AUTH=LOGIN counts", "user", true, "250-mx.test\r\n250 AUTH=LOGIN\r\n",
         {C("AUTH LOGIN\r\n"), S("334 VXNlcm5hbWU6\r\n"), C("dXNlcg==\r\n"), S("334 UGFzc3dvcmQ6\r\n"),
          C("\r\n"), S("235 2.7.0 ok\r\n")},
         true},
        {"LOGIN not listed", "user", true, "250-mx.test\r\n250 AUTH PLAIN XLOGIN\r\n", {}, false},
        {"no AUTH line, not validated", "user", false, "250 mx.test\r\n",
         {C("AUTH LOGIN\r\n"), S("334 VXNlcm5hbWU6\r\n"), C("dXNlcg==\r\n"), S("235 2.7.0 ok\r\n")},
         true},
        {"empty user name", "", true, withLogin, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The envelope follows in every case: a skipped login does not stop the send.
        ScriptedSmtpServer server(Greeting(c.ehlo) + c.login + Envelope() + kQuit);
        Client client(server.Port());
        client.smtp.SetAuthType(satDefault);
        client.smtp.SetUsername(c.user);
        client.smtp.SetValidateAuthLoginCapability(c.validate);
        int told = 0;
        // Counts how often the client reports that LOGIN was asked for but not offered.
        client.smtp.OnLoginNotOffered = [&](TLpBaseComponent*) { ++told; };
        client.smtp.EstablishConnection();
        PlainMessage mail({"bob@example.test"});
        client.smtp.SubmitMessage(mail.message);
        EXPECT_EQ(client.smtp.LoggedIn(), c.loggedIn);
        // Only a login asked for and skipped is told; an empty user name asks for none.
        EXPECT_EQ(told, std::string(c.name) == "LOGIN not listed" ? 1 : 0);
        client.smtp.CloseConnection();
        EXPECT_EQ(server.Finish(), "");
    }
}

// A refused login leaves the connection open, without RSET; the close still says QUIT.
TEST(SMTPSession, RefusedAuthLoginKeepsTheConnection) {
    ScriptedSmtpServer server(
        Greeting("250-mx.test\r\n250 AUTH LOGIN\r\n") +
        std::vector<ScriptStep>{C("AUTH LOGIN\r\n"),  S("334 VXNlcm5hbWU6\r\n"),
                                C("dXNlcg==\r\n"),    S("334 UGFzc3dvcmQ6\r\n"),
                                C("d3Jvbmc=\r\n"),    S("535 5.7.8 Error: authentication failed\r\n")} +
        kQuit);
    Client client(server.Port());
    client.smtp.SetAuthType(satDefault);
    client.smtp.SetUsername("user");
    client.smtp.SetPassword("wrong");
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    try {
        client.smtp.SubmitMessage(mail.message);
        ADD_FAILURE() << "no error";
    } catch (const ELpSMTPReplyError& e) {
        // The server's text without code and enhanced code, the CRLF kept.
        EXPECT_EQ(std::string(e.what()), "Error: authentication failed\r\n");
        EXPECT_EQ(e.ReplyCode(), 535);
        EXPECT_EQ(e.EnhancedCode().ReplyAsStr(), "5.7.8");
    }
    // The refusal leaves the connection open, not logged in.
    EXPECT_TRUE(client.smtp.IsConnected());
    EXPECT_FALSE(client.smtp.LoggedIn());
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

struct SaslClient : Client {
    TLpUserPassProvider credentials;
    TLpSASLPlain plain;
    TLpSASLLogin login;
    TLpSASLCRAMMD5 cramMd5;
    explicit SaslClient(uint16_t port, const std::string& user, const std::string& password)
        : Client(port) {
        credentials.SetUsername(user);
        credentials.SetPassword(password);
        // Added in the order PLAIN, LOGIN, CRAM-MD5; the next test shows the last one added is
        // tried first.
        for (TLpSASLUserPass* m : std::initializer_list<TLpSASLUserPass*>{&plain, &login, &cramMd5}) {
            m->SetUserPassProvider(&credentials);
            smtp.SASLMechanisms().Add(m);
        }
        smtp.SetAuthType(satSASL);
    }
};

TEST(SMTPSession, SaslTriesTheLastConfiguredMechanismFirst) {
    // RFC 2195's example: user tim, secret tanstaaftanstaaf.
    ScriptedSmtpServer server(
        Greeting("250-mx.test\r\n250 AUTH PLAIN CRAM-MD5\r\n") +
        std::vector<ScriptStep>{
            C("AUTH CRAM-MD5\r\n"),
            S("334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"),
            C("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n"),
            S("535 5.7.8 not today\r\n"),
            C("AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n"),
            S("235 2.7.0 Authentication successful\r\n"),
        } +
        Envelope() + kQuit);
    SaslClient client(server.Port(), "tim", "tanstaaftanstaaf");
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    client.smtp.SubmitMessage(mail.message);
    EXPECT_TRUE(client.smtp.LoggedIn());
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

TEST(SMTPSession, SaslWithoutAuthAfterHeloFails) {
    ScriptedSmtpServer server(Greeting("502 5.5.1 no\r\n") +
                              std::vector<ScriptStep>{C("HELO client.test\r\n"), S("250 mx.test\r\n")} +
                              kQuit);
    SaslClient client(server.Port(), "tim", "x");
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    try {
        client.smtp.SubmitMessage(mail.message);
        ADD_FAILURE() << "no error";
    } catch (const ELpException& e) {
        EXPECT_STREQ(e.ClassName(), "ELpSASLNotSupported");
        // After a HELO there is no AUTH list, so no configured mechanism can be used.
        EXPECT_EQ(std::string(e.what()), "Doesn't support AUTH or the specified SASL handlers!!");
    }
    // The SASL failure leaves the connection open.
    EXPECT_TRUE(client.smtp.IsConnected());
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// ---- Envelope and data --------------------------------------------------------------------

TEST(SMTPSession, RefusedRecipientIsReportedAndTheOthersReceive) {
    // The 251 counts as accepted; only b's 550 is reported. The Cc address gets its RCPT TO after
    // the To recipients.
    ScriptedSmtpServer server(
        Greeting() +
        std::vector<ScriptStep>{
            C("MAIL FROM:<alice@example.test>\r\n"), S("250 2.1.0 Ok\r\n"),
            C("RCPT TO:<a@example.test>\r\n"),       S("250 2.1.5 Ok\r\n"),
            C("RCPT TO:<b@example.test>\r\n"),       S("550 5.1.1 Mailbox unavailable\r\n"),
            C("RCPT TO:<c@example.test>\r\n"),       S("251 2.1.5 will forward\r\n"),
            C("DATA\r\n"),                           S("354 go ahead\r\n"),
            C(kPayload),                             S("250 2.0.0 queued\r\n"),
        } +
        kQuit);
    Client client(server.Port());
    client.KeepGoingOnRefusals();
    client.smtp.EstablishConnection();
    PlainMessage mail({"a@example.test", "b@example.test"}, {"Hi."}, {"c@example.test"});
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_EQ(client.refused, std::vector<std::string>{"b@example.test 550 Mailbox unavailable\r\n"});
    EXPECT_EQ(server.Finish(), "");
}

// Each row: recipients, the server's answers from the first RCPT on, the error's text.
TEST(SMTPSession, EnvelopeRefusalsEndWithRsetAndTheServersText) {
    struct Case {
        const char* name;
        bool handler;
        std::vector<std::string> to;
        std::vector<ScriptStep> afterMailFrom;
        std::string message;
        std::vector<std::string> refused;
    };
    const std::vector<ScriptStep> rset = {C("RSET\r\n"), S("250 2.0.0 Ok\r\n")};
    // Without a handler the first refusal ends the envelope. With all recipients refused, the last
    // refusal's text is the error. A refused DATA or end of data is followed by RSET. When the
    // RSET gets no answer, the error is still the refusal.
    const Case cases[] = {
        {"second of three refused, no handler",
         false,
         {"a@x.test", "b@x.test", "c@x.test"},
         {C("RCPT TO:<a@x.test>\r\n"), S("250 Ok\r\n"), C("RCPT TO:<b@x.test>\r\n"),
          S("550 5.1.1 Mailbox unavailable\r\n"), C("RSET\r\n"), S("250 Ok\r\n")},
         "Mailbox unavailable\r\n",
         {}},
        {"all refused, the last refusal reported",
         true,
         {"a@x.test", "b@x.test"},
         {C("RCPT TO:<a@x.test>\r\n"), S("550 5.1.1 first\r\n"), C("RCPT TO:<b@x.test>\r\n"),
          S("553-5.1.3 second\r\n553 5.1.3 line two\r\n"), C("RSET\r\n"), S("250 Ok\r\n")},
         "second\r\nline two\r\n",
         {"a@x.test 550 first\r\n", "b@x.test 553 second\r\nline two\r\n"}},
        {"no recipients, DATA refused",
         true,
         {},
         {C("DATA\r\n"), S("554 5.5.1 Error: no valid recipients\r\n"), C("RSET\r\n"), S("250 Ok\r\n")},
         "Error: no valid recipients\r\n",
         {}},
        {"DATA refused",
         true,
         {"a@x.test"},
         {C("RCPT TO:<a@x.test>\r\n"), S("250 Ok\r\n"), C("DATA\r\n"), S("451 4.3.0 later\r\n"),
          C("RSET\r\n"), S("250 Ok\r\n")},
         "later\r\n",
         {}},
        {"end of data refused",
         true,
         {"a@x.test"},
         {C("RCPT TO:<a@x.test>\r\n"), S("250 Ok\r\n"), C("DATA\r\n"), S("354 go\r\n"), C(kPayload),
          S("552 5.3.4 Message too big\r\n"), C("RSET\r\n"), S("250 Ok\r\n")},
         "Message too big\r\n",
         {}},
        {"RSET unanswered: still the refusal",
         true,
         {"a@x.test"},
         {C("RCPT TO:<a@x.test>\r\n"), S("550 5.1.1 gone\r\n"), C("RSET\r\n"), CloseNow()},
         "gone\r\n",
         {"a@x.test 550 gone\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(
            Greeting() +
            std::vector<ScriptStep>{C("MAIL FROM:<alice@example.test>\r\n"), S("250 2.1.0 Ok\r\n")} +
            c.afterMailFrom);
        Client client(server.Port());
        // Each case with a handler records every refusal; without one the refused list stays
        // empty.
        if (c.handler) client.KeepGoingOnRefusals();
        client.smtp.EstablishConnection();
        PlainMessage mail(c.to);
        try {
            client.smtp.SubmitMessage(mail.message);
            ADD_FAILURE() << "no error";
        } catch (const ELpSMTPReplyError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(client.refused, c.refused);
        // No script ends with QUIT, so the close sends none.
        client.smtp.CloseConnection(false);
        EXPECT_EQ(server.Finish(), "");
    }
}

// All or nothing: every refusal is named, then RSET and QUIT before DATA; with every recipient
// accepted the message goes as usual. The code is the first permanent refusal's.
TEST(SMTPSession, AllRecipientsRequiredRefusesBeforeData) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> replies;
        std::string message;
        int code;
    };
    // Every RCPT is sent even after a refusal, so all refusals can be named. With one refusal the
    // message names recipient and full reply; with several it counts them, "2 of 3".
    const Case cases[] = {
        {"one refused",
         {C("RCPT TO:<a@x.test>\r\n"), S("250 Ok\r\n"), C("RCPT TO:<b@x.test>\r\n"),
          S("550 5.1.1 no such user\r\n"), C("RCPT TO:<c@x.test>\r\n"), S("250 Ok\r\n")},
         "The recipient b@x.test was refused (550 5.1.1 no such user); nothing was sent, as every "
         "recipient must take the message.",
         550},
        {"two refused, the permanent one decides",
         {C("RCPT TO:<a@x.test>\r\n"), S("450 4.2.1 mailbox busy\r\n"), C("RCPT TO:<b@x.test>\r\n"),
          S("250 Ok\r\n"), C("RCPT TO:<c@x.test>\r\n"), S("553 5.1.3 bad address\r\n")},
         "2 of 3 recipients were refused: a@x.test (450 4.2.1 mailbox busy), c@x.test (553 5.1.3 "
         "bad address); nothing was sent, as every recipient must take the message.",
         553},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(
            Greeting() +
            std::vector<ScriptStep>{C("MAIL FROM:<alice@example.test>\r\n"), S("250 2.1.0 Ok\r\n")} +
            c.replies + std::vector<ScriptStep>{C("RSET\r\n"), S("250 Ok\r\n")} + kQuit);
        Client client(server.Port());
        client.KeepGoingOnRefusals();
        // All or nothing: every RCPT must be accepted before DATA goes.
        client.smtp.SetAllRecipientsRequired(true);
        client.smtp.EstablishConnection();
        PlainMessage mail({"a@x.test", "b@x.test", "c@x.test"});
        try {
            client.smtp.SubmitMessage(mail.message);
            ADD_FAILURE() << "no error";
        } catch (const ELpRecipientsRefused& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.ReplyCode(), c.code);
        }
        // The refused send ends with QUIT and a closed connection.
        EXPECT_FALSE(client.smtp.IsConnected());
        EXPECT_EQ(server.Finish(), "");
    }
    // With every recipient accepted the option changes nothing.
    ScriptedSmtpServer server(Greeting() + Envelope() + kQuit);
    Client client(server.Port());
    client.smtp.SetAllRecipientsRequired(true);
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// RFC 1870: a message larger than the server's SIZE is not offered; QUIT before MAIL. The
// client's estimate runs high, so an estimate over the limit has the message counted as it would
// go (the stuffing dots not counted) before it is refused; a size known exactly says so.
TEST(SMTPSession, SizeLimitIsCheckedBeforeMail) {
    struct Case {
        const char* name;
        std::string extension;
        int64_t estimate;
        std::vector<std::string> body;
        std::string payload;  // "": refused before MAIL
        std::string error;
    };
    // "Subject: test\r\n\r\nHi.\r\n" is 22 bytes.
    const std::string refusedText =
        "The message (22 bytes, 0.0 MiB) is larger than the 21 bytes (0.0 MiB) that the server "
        "127.0.0.1 accepts; nothing was sent.";
    // The estimate 8388609 exceeds SIZE 22, but the message counts 22 bytes and goes; under SIZE
    // 21 it is refused. ".x" goes as "..x", yet counts 15 + 2 + 4 = 21 bytes and fits SIZE 21.
    // SIZE without a number or with 0 sets no limit, an estimate of 0 skips the check, and SIZEX
    // is another keyword.
    const Case cases[] = {
        {"exactly the limit", "250-SIZE 8388608\r\n", 8388608, {"Hi."}, kPayload, ""},
        {"an estimate over, the message within", "250-SIZE 22\r\n", 8388609, {"Hi."}, kPayload,
         ""},
        {"the message one byte over", "250-SIZE 21\r\n", 8388609, {"Hi."}, "", refusedText},
        {"a stuffing dot is not counted", "250-SIZE 21\r\n", 100, {".x"},
         "Subject: test\r\n\r\n..x\r\n.\r\n", ""},
        {"no number: no limit", "250-SIZE\r\n", 1 << 30, {"Hi."}, kPayload, ""},
        {"zero: no limit", "250-SIZE 0\r\n", 1 << 30, {"Hi."}, kPayload, ""},
        {"size unknown", "250-SIZE 10\r\n", 0, {"Hi."}, kPayload, ""},
        {"a longer keyword is no SIZE", "250-SIZEX 10\r\n", 100, {"Hi."}, kPayload, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool sent = !c.payload.empty();
        std::vector<ScriptStep> envelope;
        if (sent)
            envelope = {C("MAIL FROM:<alice@example.test>\r\n"), S("250 2.1.0 Ok\r\n"),
                        C("RCPT TO:<bob@example.test>\r\n"),    S("250 2.1.5 Ok\r\n"),
                        C("DATA\r\n"),                           S("354 go ahead\r\n"),
                        C(c.payload),                             S("250 2.0.0 queued\r\n")};
        ScriptedSmtpServer server(Greeting("250-mx.test\r\n" + c.extension + "250 8BITMIME\r\n") +
                                  envelope + kQuit);
        Client client(server.Port());
        client.smtp.EstablishConnection();
        // The estimate is given after connecting, before the submit checks it against SIZE.
        client.smtp.SetMessageSize(c.estimate);
        PlainMessage mail({"bob@example.test"}, c.body);
        try {
            client.smtp.SubmitMessage(mail.message);
            EXPECT_TRUE(sent);
            client.smtp.CloseConnection();
        } catch (const ELpMessageTooLarge& e) {
            EXPECT_FALSE(sent);
            // Compared as std::string, since e.what() is a C string.
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(server.Finish(), "");
    }

    // A ready message's size is exact: no "up to".
    ScriptedSmtpServer ready(Greeting("250-mx.test\r\n250 SIZE 10\r\n") + kQuit);
    Client client(ready.Port());
    client.smtp.EstablishConnection();
    TLpEMailAddressList to;
    to.Add().SetAddress("bob@example.test");
    try {
        // 12 + 2 + 6 bytes: "Subject: x\r\n", the blank line and "body\r\n" make the 20 the
        // message reports.
        client.smtp.TransmitReadyMessage("alice@example.test", to, "Subject: x\r\n\r\nbody\r\n");
        ADD_FAILURE() << "sent";
    } catch (const ELpMessageTooLarge& e) {
        EXPECT_STREQ(e.what(),
                     "The message (20 bytes, 0.0 MiB) is larger than the 10 bytes (0.0 MiB) that "
                     "the server 127.0.0.1 accepts; nothing was sent.");
    }
    EXPECT_EQ(ready.Finish(), "");
}

// Domains always go as A-labels; a local part outside ASCII needs SMTPUTF8 (RFC 6531), and then
// the envelope and the header addresses travel in UTF-8 (RFC 6532). Without it: QUIT, no MAIL.
TEST(SMTPSession, InternationalAddresses) {
    const char* tz = std::getenv("TZ");
    const std::string savedTz = tz ? tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Builds a one-part MIME message with a fixed date for the given From and To.
    const auto message = [](const std::string& from, const std::string& to) {
        auto m = std::make_unique<TLpMessage>();
        m->SetEncoding(meMIME);
        m->SetCharSet("utf-8");
        m->SetContentTransferEncoding("8bit");
        m->SetContentType("multipart/mixed");
        m->SetSubject("Hi");
        m->SetDate(std::chrono::system_clock::from_time_t(1709647389));
        m->From().SetAddress(from);
        m->Recipients().Add().SetAddress(to);
        m->MessageParts().Add<TLpText>(std::vector<std::string>{"x"}).SetContentType(
            "text/plain; charset=UTF-8");
        return m;
    };
    // The shared tail of each expected DATA, after the From, Subject and To lines.
    const std::string body =
        "MIME-Version: 1.0\r\n"
        "Date: Tue, 5 Mar 2024 14:03:09 +0000\r\n"
        "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Disposition: inline\r\n"
        "\r\n"
        "x\r\n"
        "\r\n"
        ".\r\n";
    const std::string offered = "250-mx.test\r\n250-SMTPUTF8\r\n250 8BITMIME\r\n";
    {
        // UseAsciiDomains rewrites the domains before the send; the same forms appear in the
        // envelope and in the From and To headers.
        SCOPED_TRACE("a domain alone: its A-label, no SMTPUTF8 even where offered");
        ScriptedSmtpServer server(Greeting(offered) + std::vector<ScriptStep>{
            C("MAIL FROM:<info@xn--bcher-kva.example>\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<b@xn--bro-hoa.example>\r\n"), S("250 Ok\r\n"),
            C("DATA\r\n"), S("354 go\r\n"),
            C("From: info@xn--bcher-kva.example\r\nSubject: Hi\r\nTo: b@xn--bro-hoa.example\r\n" + body),
            S("250 queued\r\n")} + kQuit);
        Client client(server.Port());
        client.smtp.SetMailAgent("");
        client.smtp.EstablishConnection();
        // Non-ASCII only in the domains, so SMTPUTF8 is not used although offered.
        auto m = message("info@bücher.example", "b@büro.example");
        UseAsciiDomains(*m);
        client.smtp.SubmitMessage(*m);
        client.smtp.CloseConnection();
        EXPECT_EQ(server.Finish(), "");
    }
    {
        // The SMTPUTF8 parameter goes on MAIL FROM; the local part stays in UTF-8 while the domain
        // is still converted.
        SCOPED_TRACE("a local part outside ASCII under SMTPUTF8");
        ScriptedSmtpServer server(Greeting(offered) + std::vector<ScriptStep>{
            C("MAIL FROM:<info@example.test> SMTPUTF8\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<jürgen@xn--bcher-kva.example>\r\n"), S("250 Ok\r\n"),
            C("DATA\r\n"), S("354 go\r\n"),
            C("From: info@example.test\r\nSubject: Hi\r\nTo: jürgen@xn--bcher-kva.example\r\n" + body),
            S("250 queued\r\n")} + kQuit);
        Client client(server.Port());
        client.smtp.SetMailAgent("");
        client.smtp.EstablishConnection();
        auto m = message("info@example.test", "jürgen@bücher.example");
        UseAsciiDomains(*m);
        client.smtp.SubmitMessage(*m);
        client.smtp.CloseConnection();
        EXPECT_EQ(server.Finish(), "");
    }
    // A non-ASCII local part in a recipient, and even in a Reply-To address alone, stops the send
    // when SMTPUTF8 is not offered.
    for (const char* where : {"recipient", "reply address only"}) {
        SCOPED_TRACE(std::string("no SMTPUTF8, ") + where);
        ScriptedSmtpServer server(Greeting("250-mx.test\r\n250 8BITMIME\r\n") + kQuit);
        Client client(server.Port());
        client.smtp.EstablishConnection();
        const bool recipient = std::string(where) == "recipient";
        auto m = message("info@example.test", recipient ? "jürgen@example.test" : "b@example.test");
        if (!recipient) m->ReplyTo().Add().SetAddress("jürgen@example.test");
        try {
            client.smtp.SubmitMessage(*m);
            ADD_FAILURE() << "no error";
        } catch (const ELpSMTPUTF8NotOffered& e) {
            EXPECT_STREQ(e.what(),
                         "The address jürgen@example.test has a local part outside ASCII, which "
                         "needs the SMTPUTF8 extension, and the server 127.0.0.1 does not offer "
                         "it; nothing was sent.");
        }
        // The client has quit and closed before MAIL.
        EXPECT_FALSE(client.smtp.IsConnected());
        EXPECT_EQ(server.Finish(), "");
    }
    if (tz) ::setenv("TZ", savedTz.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

// ---- Pipelining (RFC 2920) ----------------------------------------------------------------

// With PIPELINING offered, MAIL FROM, every RCPT TO and DATA leave before any reply is read: the
// server below answers nothing until it has all three.
TEST(SMTPSession, PipelinedEnvelopeIsWrittenBeforeAnyReplyIsRead) {
    // The whole group is one client step, answered by the server only once all of it has arrived.
    ScriptedSmtpServer server(
        Greeting("250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n") +
        std::vector<ScriptStep>{
            C("MAIL FROM:<alice@example.test>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n"
              "DATA\r\n"),
            S("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n354 go ahead\r\n"),
            C(kPayload),
            S("250 2.0.0 queued\r\n"),
        } +
        kQuit);
    Client client(server.Port());
    client.KeepGoingOnRefusals();
    client.smtp.EstablishConnection();
    PlainMessage mail({"a@x.test", "b@x.test"});
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");

    // Switched off, or not offered: step by step.
    ScriptedSmtpServer off(Greeting("250-mx.test\r\n250 PIPELINING\r\n") + Envelope() + kQuit);
    Client stepwise(off.Port());
    // Switched off, the dialogue goes step by step even with PIPELINING offered.
    stepwise.smtp.SetPipeLine(false);
    stepwise.KeepGoingOnRefusals();
    stepwise.smtp.EstablishConnection();
    PlainMessage one({"bob@example.test"});
    stepwise.smtp.SubmitMessage(one.message);
    stepwise.smtp.CloseConnection();
    EXPECT_EQ(off.Finish(), "");
}

// Every row runs step by step and pipelined: the same error text, the same refusals reported in
// the same order, RSET where the step-by-step dialogue sends it, and never a message where none
// may go. The server's answer to a pipelined DATA after the recipients have failed the
// transaction is the row's `data` (step by step, DATA is never sent then).
TEST(SMTPSession, PipelinedFailuresEndAsTheyDoStepByStep) {
    // kStopAtRefusal sets the go-on flag false at the first refusal; kNone installs no handler.
    enum Handler { kNone, kKeepGoing, kStopAtRefusal };
    struct Row {
        const char* name;
        Handler handler;
        bool allRequired;
        std::vector<std::string> to;
        std::string mail;
        std::vector<std::string> rcpt;
        std::string data;
        std::string end;
        std::string error;  // "" for a send that succeeds
        std::vector<std::string> refused;
    };
    // The server's answers to commands that follow a failed step in a pipelined group.
    const std::string noMail = "503 5.5.1 Error: need MAIL command\r\n";
    const std::string noRcpt = "554 5.5.1 Error: no valid recipients\r\n";
    // Per row: the MAIL reply, one RCPT reply per recipient, the DATA reply and the end-of-data
    // reply. An empty string stands for a reply never read, because in that mode the command is
    // not sent or the script ends first.
    const Row rows[] = {
        {"sender refused",
         kKeepGoing,
         false,
         {"a@x.test"},
         "553 5.7.1 Sender rejected\r\n",
         {noMail},
         noMail,
         "",
         "Sender rejected\r\n",
         {}},
        {"sender refused, DATA answered 354 all the same",
         kKeepGoing,
         false,
         {"a@x.test"},
         "553 5.7.1 Sender rejected\r\n",
         {noMail},
         "354 go\r\n",
         "",
         "Sender rejected\r\n",
         {}},
        {"second of three refused, no handler",
         kNone,
         false,
         {"a@x.test", "b@x.test", "c@x.test"},
         "250 Ok\r\n",
         {"250 Ok\r\n", "550 5.1.1 Mailbox unavailable\r\n", "250 Ok\r\n"},
         "",
         "",
         "Mailbox unavailable\r\n",
         {}},
        {"all refused, the last refusal reported",
         kKeepGoing,
         false,
         {"a@x.test", "b@x.test"},
         "250 Ok\r\n",
         {"550 5.1.1 first\r\n", "553-5.1.3 second\r\n553 5.1.3 line two\r\n"},
         noRcpt,
         "",
         "second\r\nline two\r\n",
         {"a@x.test 550 first\r\n", "b@x.test 553 second\r\nline two\r\n"}},
        {"all refused, DATA answered 354",
         kKeepGoing,
         false,
         {"a@x.test"},
         "250 Ok\r\n",
         {"550 5.1.1 gone\r\n"},
         "354 go\r\n",
         "",
         "gone\r\n",
         {"a@x.test 550 gone\r\n"}},
        {"one of two refused, the other receives",
         kKeepGoing,
         false,
         {"a@x.test", "b@x.test"},
         "250 Ok\r\n",
         {"550 5.1.1 gone\r\n", "250 Ok\r\n"},
         "354 go\r\n",
         "250 2.0.0 queued\r\n",
         "",
         {"a@x.test 550 gone\r\n"}},
        {"the handler stops after another was taken, DATA answered 354",
         kStopAtRefusal,
         false,
         {"a@x.test", "b@x.test"},
         "250 Ok\r\n",
         {"250 Ok\r\n", "550 5.1.1 gone\r\n"},
         "354 go\r\n",
         "",
         "gone\r\n",
         {"b@x.test 550 gone\r\n"}},
        {"all required, one refused",
         kKeepGoing,
         true,
         {"a@x.test", "b@x.test"},
         "250 Ok\r\n",
         {"250 Ok\r\n", "550 5.1.1 gone\r\n"},
         "",
         "",
         "The recipient b@x.test was refused (550 5.1.1 gone); nothing was sent, as every "
         "recipient must take the message.",
         {"b@x.test 550 gone\r\n"}},
        {"DATA refused",
         kKeepGoing,
         false,
         {"a@x.test"},
         "250 Ok\r\n",
         {"250 Ok\r\n"},
         "451 4.3.0 later\r\n",
         "",
         "later\r\n",
         {}},
        {"end of data refused",
         kKeepGoing,
         false,
         {"a@x.test"},
         "250 Ok\r\n",
         {"250 Ok\r\n"},
         "354 go\r\n",
         "552 5.3.4 Message too big\r\n",
         "Message too big\r\n",
         {}},
        {"no recipients, DATA refused",
         kKeepGoing,
         false,
         {},
         "250 Ok\r\n",
         {},
         noRcpt,
         "",
         "Error: no valid recipients\r\n",
         {}},
    };
    // Tests a reply's first digit. On an empty string reply[0] is the terminating zero, so an
    // empty reply never counts as 2xx or 3xx.
    const auto ok = [](const std::string& reply, char first) { return reply[0] == first; };
    const std::vector<ScriptStep> rset = {C("RSET\r\n"), S("250 2.0.0 Ok\r\n")};
    for (const Row& r : rows) {
        for (const bool pipelined : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (pipelined ? ", pipelined" : ", step by step"));
            // What the client must send, and the server answers, in this mode.
            std::vector<ScriptStep> steps =
                Greeting(pipelined ? "250-mx.test\r\n250 PIPELINING\r\n" : "250 mx.test\r\n");
            // DATA joins the pipelined group only with a handler and without the all-required
            // rule; otherwise the RCPT replies must be read before DATA is decided.
            const bool dataInGroup = pipelined && r.handler != kNone && !r.allRequired;
            std::size_t refused = 0;
            bool stopped = false, taken = false;
            // Counts refusals up to the first one that stops the send. A refusal stops it when not
            // all are required and the handler does not keep going. taken records an accepted
            // recipient before that point.
            for (std::size_t i = 0; i < r.rcpt.size() && !stopped; ++i) {
                if (ok(r.rcpt[i], '2')) {
                    taken = true;
                } else {
                    ++refused;
                    stopped = !r.allRequired && r.handler != kKeepGoing;
                }
            }
            // The recipients end the transaction before any message: under all-required with any
            // refusal, or, with at least one recipient, when a refusal stopped it or all were
            // refused. With no recipients DATA still goes and the server refuses it.
            const bool recipientsEnd = (r.allRequired && refused > 0) ||
                                       (!r.to.empty() && (stopped || refused == r.to.size()));
            bool closed = false, dataSent = false;
            // Step by step, RCPT lines follow only an accepted MAIL, and the loop ends at a
            // refusal that stops the send.
            if (!pipelined) {
                steps.push_back(C("MAIL FROM:<alice@example.test>\r\n"));
                steps.push_back(S(r.mail));
                if (ok(r.mail, '2')) {
                    for (std::size_t i = 0; i < r.to.size(); ++i) {
                        steps.push_back(C("RCPT TO:<" + r.to[i] + ">\r\n"));
                        steps.push_back(S(r.rcpt[i]));
                        if (!ok(r.rcpt[i], '2') && !r.allRequired && r.handler != kKeepGoing) break;
                    }
                }
            } else {
                // Pipelined, every RCPT goes whatever MAIL's reply, and the replies arrive
                // concatenated in the same order.
                std::string group = "MAIL FROM:<alice@example.test>\r\n";
                std::string replies = r.mail;
                for (std::size_t i = 0; i < r.to.size(); ++i) {
                    group += "RCPT TO:<" + r.to[i] + ">\r\n";
                    replies += r.rcpt[i];
                }
                if (dataInGroup) {
                    group += "DATA\r\n";
                    replies += r.data;
                }
                steps.push_back(C(group));
                steps.push_back(S(replies));
                // The server accepted a DATA although the refused sender or the recipients leave
                // nothing to send.
                if (dataInGroup && ok(r.data, '3') && (!ok(r.mail, '2') || recipientsEnd)) {
                    // A DATA the server took and no message may follow: a lone "." where nobody
                    // was taken, else the connection is closed.
                    if (taken && ok(r.mail, '2')) {
                        // Nothing more is written, no RSET either, and the rest of the model is
                        // skipped.
                        closed = true;
                    } else {
                        steps.push_back(C(".\r\n"));
                        steps.push_back(S(noRcpt));
                    }
                }
                dataSent = dataInGroup;
            }
            // A refused sender gets no RSET. Otherwise RSET follows the recipients' end, with QUIT
            // after it under all-required; else comes DATA unless already in the group, then the
            // payload, with RSET after a refused DATA or end of data.
            if (ok(r.mail, '2') && !closed) {
                if (recipientsEnd) {
                    steps.insert(steps.end(), rset.begin(), rset.end());
                    if (r.allRequired) steps.insert(steps.end(), kQuit.begin(), kQuit.end());
                } else {
                    if (!dataSent) {
                        steps.push_back(C("DATA\r\n"));
                        steps.push_back(S(r.data));
                    }
                    if (!ok(r.data, '3')) {
                        steps.insert(steps.end(), rset.begin(), rset.end());
                    } else {
                        steps.push_back(C(kPayload));
                        steps.push_back(S(r.end));
                        if (!ok(r.end, '2')) steps.insert(steps.end(), rset.begin(), rset.end());
                    }
                }
            }

            ScriptedSmtpServer server(steps);
            Client client(server.Port());
            if (r.handler == kKeepGoing) client.KeepGoingOnRefusals();
            if (r.handler == kStopAtRefusal) {
                // Records the refusal like KeepGoingOnRefusals, then sets the flag false so the
                // send stops there.
                client.smtp.OnFailedRecipient = [&](TLpBaseComponent*, const std::string& address,
                                                    const std::string& code,
                                                    const std::string& text, bool& goOn) {
                    client.refused.push_back(address + " " + code + " " + text);
                    goOn = false;
                };
            }
            client.smtp.SetAllRecipientsRequired(r.allRequired);
            client.smtp.EstablishConnection();
            PlainMessage mail(r.to);
            std::string error;
            try {
                client.smtp.SubmitMessage(mail.message);
            } catch (const ELpSMTPReplyError& e) {
                // Only a reply error is caught; the empty error string means the send succeeded.
                error = e.what();
            }
            EXPECT_EQ(error, r.error);
            EXPECT_EQ(client.refused, r.refused);
            // The scripts end without QUIT except under all-required, where the client has already
            // quit.
            client.smtp.CloseConnection(false);
            EXPECT_EQ(server.Finish(), "");
        }
    }
}

// What the client wrote and, as "<replies>", each stretch of reading between two writes.
class TWireOrder : public TLpConnectionIntercept {
public:
    std::vector<std::string> Events;
    // Each write of the client becomes one event, whole, so pipelined groups show as single
    // entries.
    void InterceptSend(TLpBytes& buffer) override {
        Events.emplace_back(buffer.begin(), buffer.end());
        // Passes the buffer on so the base intercept keeps its behaviour.
        TLpConnectionIntercept::InterceptSend(buffer);
    }
    void InterceptReceive(TLpBytes& buffer) override {
        // Consecutive reads between two writes collapse into one "<replies>" marker.
        if (Events.empty() || Events.back() != "<replies>") Events.push_back("<replies>");
        TLpConnectionIntercept::InterceptReceive(buffer);
    }
};

// A client that writes while it does not read keeps each group within 4096 bytes (RFC 2920,
// 3.1): beyond, client and server could both wait on full buffers forever. 200 RCPT lines of
// 23 bytes after the 32 of MAIL: 176 fit in the first group, the rest and DATA follow once the
// first group is answered.
TEST(SMTPSession, PipelinedGroupsStayWithinTheWindow) {
    std::vector<std::string> to;
    std::string first = "MAIL FROM:<alice@example.test>\r\n", second;
    std::string firstReplies = "250 2.1.0 Ok\r\n", secondReplies;
    for (int i = 0; i < 200; ++i) {
        char address[16];
        // Each address is 11 characters, so each RCPT line is 9 + 11 + 3 = 23 bytes; 32 + 176 × 23
        // = 4080, and a 177th line would make 4103, over 4096.
        std::snprintf(address, sizeof address, "r%03d@x.test", i);
        to.emplace_back(address);
        (i < 176 ? first : second) += "RCPT TO:<" + to.back() + ">\r\n";
        (i < 176 ? firstReplies : secondReplies) += "250 2.1.5 Ok\r\n";
    }
    ASSERT_EQ(first.size(), 4080u);
    second += "DATA\r\n";
    secondReplies += "354 go ahead\r\n";
    ScriptedSmtpServer server(Greeting("250-mx.test\r\n250 PIPELINING\r\n") +
                              std::vector<ScriptStep>{C(first), S(firstReplies), C(second),
                                                      S(secondReplies), C(kPayload),
                                                      S("250 2.0.0 queued\r\n")} +
                              kQuit);
    Client client(server.Port());
    TWireOrder wire;
    // The intercept sits on the SMTP component and sees every write and read of the session.
    client.smtp.SetIntercept(&wire);
    client.KeepGoingOnRefusals();
    client.smtp.EstablishConnection();
    PlainMessage mail(to);
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
    // The greeting is read first; each write is then followed by its replies, and the 24 remaining
    // RCPT lines go with DATA only after the first group's replies.
    EXPECT_EQ(wire.Events,
              (std::vector<std::string>{"<replies>", "EHLO client.test\r\n", "<replies>", first,
                                        "<replies>", second, "<replies>", kPayload, "<replies>",
                                        "QUIT\r\n", "<replies>"}));
}

// A connection lost in the middle of the group's replies ends the send as a connection lost
// between two steps does: the same error, nothing sent as data, no RSET.
TEST(SMTPSession, ConnectionLostAmidPipelinedRepliesEndsAsStepByStep) {
    std::string errors[2];
    for (const bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "step by step");
        // Pipelined, the server answers two of the four commands and then closes; step by step it
        // closes at the second RCPT.
        const std::vector<ScriptStep> steps =
            pipelined ? std::vector<ScriptStep>{C("MAIL FROM:<alice@example.test>\r\n"
                                                  "RCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n"
                                                  "DATA\r\n"),
                                                S("250 Ok\r\n250 Ok\r\n"), CloseNow()}
                      : std::vector<ScriptStep>{C("MAIL FROM:<alice@example.test>\r\n"),
                                                S("250 Ok\r\n"),
                                                C("RCPT TO:<a@x.test>\r\n"),
                                                S("250 Ok\r\n"),
                                                C("RCPT TO:<b@x.test>\r\n"),
                                                CloseNow()};
        ScriptedSmtpServer server(
            Greeting(pipelined ? "250-mx.test\r\n250 PIPELINING\r\n" : "250 mx.test\r\n") + steps);
        Client client(server.Port());
        client.KeepGoingOnRefusals();
        client.smtp.EstablishConnection();
        PlainMessage mail({"a@x.test", "b@x.test"});
        try {
            client.smtp.SubmitMessage(mail.message);
            ADD_FAILURE() << "the send succeeded";
        } catch (const ELpException& e) {
            // Class name and message, so both modes must fail with the same error type and the
            // same text.
            errors[pipelined ? 1 : 0] = std::string(e.ClassName()) + ": " + e.what();
        }
        // No end-of-data marker was ever written.
        EXPECT_FALSE(client.smtp.DataTerminated());
        client.smtp.CloseConnection(false);
        EXPECT_EQ(server.Finish(), "");
    }
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_NE(errors[0], "");
}

// Under SMTPUTF8 the replies to a pipelined MAIL and RCPT are read as UTF-8, as step by step:
// a refusal that quotes the address names it as it is.
TEST(SMTPSession, PipelinedRefusalQuotingAnInternationalAddressKeepsItsCharacters) {
    ScriptedSmtpServer server(
        Greeting("250-mx.test\r\n250-PIPELINING\r\n250-SMTPUTF8\r\n250 8BITMIME\r\n") +
        std::vector<ScriptStep>{
            C("MAIL FROM:<alice@example.test> SMTPUTF8\r\nRCPT TO:<jürgen@x.test>\r\n"
              "RCPT TO:<b@x.test>\r\nDATA\r\n"),
            S("250 Ok\r\n550 5.1.1 <jürgen@x.test>: unknown\r\n250 Ok\r\n354 go\r\n"),
            CUntil("\r\n.\r\n"), S("250 2.0.0 queued\r\n")} +
        kQuit);
    Client client(server.Port());
    client.KeepGoingOnRefusals();
    client.smtp.EstablishConnection();
    PlainMessage mail({"jürgen@x.test", "b@x.test"});
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
    // The quoted address comes back with its UTF-8 bytes unchanged.
    EXPECT_EQ(client.refused,
              (std::vector<std::string>{"jürgen@x.test 550 <jürgen@x.test>: unknown\r\n"}));
}

TEST(SMTPSession, RefusedSenderGetsNoRset) {
    // A refused MAIL gets no RSET; the session goes straight on to the QUIT of the close.
    ScriptedSmtpServer server(Greeting() +
                              std::vector<ScriptStep>{C("MAIL FROM:<alice@example.test>\r\n"),
                                                      S("553 5.7.1 Sender rejected\r\n")} +
                              kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    try {
        client.smtp.SubmitMessage(mail.message);
        ADD_FAILURE() << "no error";
    } catch (const ELpSMTPReplyError& e) {
        EXPECT_EQ(std::string(e.what()), "Sender rejected\r\n");
    }
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

TEST(SMTPSession, SenderAddressWinsOverFromAndDuplicatesGetTheirOwnRcpt) {
    ScriptedSmtpServer server(
        Greeting() +
        std::vector<ScriptStep>{
            C("MAIL FROM:<bounces@example.test>\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<bob@example.test>\r\n"),       S("250 Ok\r\n"),
            C("RCPT TO:<bob@example.test>\r\n"),       S("250 Ok\r\n"),
            C("DATA\r\n"),                             S("354 go\r\n"),
            C(kPayload),                               S("250 Ok\r\n"),
        } +
        kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    // bob is both To and Cc, and each occurrence gets its own RCPT TO.
    PlainMessage mail({"bob@example.test"}, {"Hi."}, {"bob@example.test"});
    // The envelope sender is trimmed of its surrounding blanks and replaces the From address in
    // MAIL FROM.
    mail.message.Sender().SetAddress("  bounces@example.test ");
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

TEST(SMTPSession, BodyLinesAreDotStuffedAndTheEndIsSentOnce) {
    ScriptedSmtpServer server(
        Greeting() +
        std::vector<ScriptStep>{
            C("MAIL FROM:<alice@example.test>\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<bob@example.test>\r\n"),     S("250 Ok\r\n"),
            C("DATA\r\n"),                           S("354 go\r\n"),
            C("Subject: test\r\n\r\n..\r\n..x\r\nx.\r\n...\r\n.\r\n"), S("250 Ok\r\n"),
        } +
        kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    // Only a leading dot is doubled: ".", ".x", "x." and ".." go as "..", "..x", "x." and "...",
    // and the end marker follows once.
    PlainMessage mail({"bob@example.test"}, {".", ".x", "x.", ".."});
    client.smtp.SubmitMessage(mail.message);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

TEST(SMTPSession, MailAgentSetsReplacesOrRemovesXMailer) {
    ScriptedSmtpServer server(Greeting() + Envelope() + Envelope() + kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    PlainMessage mail({"bob@example.test"});
    // The lower-case x-mailer header is replaced, not added to.
    mail.message.ExtraHeaders().Add("x-mailer: Old");
    client.smtp.SetMailAgent("Larkpost 1.0.0.0");
    client.smtp.SubmitMessage(mail.message);
    // The submit changes the message's own extra headers: one X-Mailer line with the set agent.
    EXPECT_EQ(mail.message.ExtraHeaders().Lines(), std::vector<std::string>{"X-Mailer: Larkpost 1.0.0.0"});
    client.smtp.SetMailAgent("");
    // An empty agent removes the header from the message.
    client.smtp.SubmitMessage(mail.message);
    EXPECT_EQ(mail.message.ExtraHeaders().Count(), 0u);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// ---- Closing --------------------------------------------------------------------------------

TEST(SMTPSession, QuitAnswerDoesNotMatter) {
    // The close's notices, in order, when QUIT gets any answer or none is awaited.
    const std::vector<std::string> closed = {"Connected.", "OnConnected", "Disconnecting.",
                                             "OnDisconnected", "Disconnected."};
    struct Case {
        const char* name;
        std::vector<ScriptStep> quit;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"221", kQuit, closed},
        {"500", {C("QUIT\r\n"), S("500 5.5.2 what\r\n")}, closed},
        // The read that met the close has closed the handler already (it reports that itself).
        {"closed without answer", {C("QUIT\r\n"), CloseNow()}, {"Connected.", "OnConnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(Greeting() + c.quit);
        Client client(server.Port());
        client.smtp.EstablishConnection();
        // The default close sends QUIT; its answer, 221 or 500, changes nothing.
        client.smtp.CloseConnection();
        EXPECT_FALSE(client.smtp.IsConnected());
        EXPECT_EQ(client.events, c.events);
        EXPECT_EQ(server.Finish(), "");
    }
}

TEST(SMTPSession, CloseOfAClosedClientReportsNothing) {
    // Nothing listens on the port and no connection was made, so the close has nothing to report.
    Client client(ScriptedSmtpServer::UnusedPort());
    client.smtp.CloseConnection();
    EXPECT_TRUE(client.events.empty());
}

// ---- TLS mode and port ----------------------------------------------------------------------

TEST(SMTPSession, UseTlsMovesOnlyTheWellKnownPorts) {
    struct Case {
        const char* name;
        TLpUseTLS from;
        uint16_t port;
        TLpUseTLS to;
        uint16_t expected;
    };
    // Only 25 and 465 move. Switching to implicit moves 25 to 465, and switching from implicit to
    // any other mode moves 465 to 25; 587 stays. Switching from explicit to required also moves
    // 465 to 25, while keeping the same mode leaves 465 alone.
    const Case cases[] = {
        {"25 to implicit", utUseExplicitTLS, 25, utUseImplicitTLS, 465},
        {"465 back to explicit", utUseImplicitTLS, 465, utUseExplicitTLS, 25},
        {"465 to no TLS", utUseImplicitTLS, 465, utNoTLSSupport, 25},
        {"587 stays", utUseExplicitTLS, 587, utUseImplicitTLS, 587},
        {"465 stays when the mode stays", utUseExplicitTLS, 465, utUseExplicitTLS, 465},
        {"465 to require", utUseExplicitTLS, 465, utUseRequireTLS, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port is overwritten at once; no connection is made.
        Client client(25);
        client.smtp.SetUseTLS(c.from);
        client.smtp.SetPort(c.port);
        client.smtp.SetUseTLS(c.to);
        EXPECT_EQ(client.smtp.Port(), c.expected);
        EXPECT_EQ(client.smtp.UseTLS(), c.to);
    }
}

TEST(SMTPSession, UseTlsRules) {
    TLpSSLIOHandlerSocketOpenSSL tls;
    TLpIOHandlerStack plain;
    // Defaults: port 25, no TLS, satDefault.
    TLpSMTP smtp;
    EXPECT_EQ(smtp.Port(), 25);
    EXPECT_EQ(smtp.UseTLS(), utNoTLSSupport);
    EXPECT_EQ(smtp.AuthType(), satDefault);
    try {
        // Explicit TLS without an SSL handler is refused.
        smtp.SetUseTLS(utUseExplicitTLS);
        ADD_FAILURE() << "no error";
    } catch (const ELpTLSClientSSLIOHandlerRequred& e) {
        EXPECT_EQ(std::string(e.what()), "SSL IOHandler is required for this setting");
    }

    // While the window's configuration loads, the mode is stored before the handler arrives.
    smtp.BeginLoading();
    smtp.SetUseTLS(utUseExplicitTLS);
    smtp.SetIOHandler(&tls);
    smtp.Loaded();
    EXPECT_EQ(smtp.UseTLS(), utUseExplicitTLS);

    smtp.SetUseEhlo(false);
    // The required mode turns EHLO back on.
    smtp.SetUseTLS(utUseRequireTLS);
    EXPECT_TRUE(smtp.UseEhlo());

    // A handler without TLS resets the mode to utNoTLSSupport.
    smtp.SetIOHandler(&plain);
    EXPECT_EQ(smtp.UseTLS(), utNoTLSSupport);

    ScriptedSmtpServer server(Greeting() + kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    try {
        // The mode cannot change while connected.
        client.smtp.SetUseTLS(utUseRequireTLS);
        ADD_FAILURE() << "no error";
    } catch (const ELpTLSClientCanNotSetWhileConnected& e) {
        EXPECT_EQ(std::string(e.what()), "This value can not be set while the client is connected.");
    }
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// A CR or LF in an address must not split a command: nothing of it reaches the wire.
TEST(SMTPSession, LineBreakInAnAddressIsRefusedBeforeWriting) {
    ScriptedSmtpServer server(Greeting() +
                              std::vector<ScriptStep>{C("MAIL FROM:<alice@example.test>\r\n"),
                                                      S("250 Ok\r\n")} +
                              kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    // The line break is inside the address, so writing it as is would produce a second command.
    PlainMessage mail({"bob@example.test>\r\nRCPT TO:<evil@example.test"});
    // MAIL FROM goes and is accepted, then the recipient is refused before anything of its line is
    // written.
    EXPECT_THROW(client.smtp.SubmitMessage(mail.message), ELpException);
    // The refusal leaves the connection usable; the close still sends QUIT.
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

}  // namespace
}  // namespace larkpost

namespace larkpost {
namespace {

// RFC 3461: NOTIFY on every RCPT, RET and ENVID (as xtext) on MAIL, only when DSN is listed.
TEST(SMTPSession, DeliveryNoticesOnlyWhereTheServerOffersThem) {
    struct Case {
        const char* name;
        const char* ehlo;
        const char* notify;
        const char* ret;
        const char* mail;
        const char* rcpt;
        int warnings;
    };
    // ENVID goes as xtext: '+', '=' and the blank become +2B, +3D and +20. An empty RET is left
    // out. When DSN is not offered (DSNX is another keyword), MAIL and RCPT carry no parameters
    // and OnDSNNotOffered fires once. Nothing asked for: no parameters and no warning.
    const Case cases[] = {
        {"offered", "250-mx.test\r\n250-DSN\r\n250 8BITMIME\r\n", "SUCCESS,FAILURE", "HDRS",
         "MAIL FROM:<alice@example.test> RET=HDRS ENVID=id+2B1+3D2+20x\r\n",
         "RCPT TO:<bob@example.test> NOTIFY=SUCCESS,FAILURE\r\n", 0},
        {"notify alone", "250-mx.test\r\n250 DSN\r\n", "NEVER", "",
         "MAIL FROM:<alice@example.test> ENVID=id+2B1+3D2+20x\r\n",
         "RCPT TO:<bob@example.test> NOTIFY=NEVER\r\n", 0},
        {"not offered", "250-mx.test\r\n250 DSNX\r\n", "DELAY", "FULL",
         "MAIL FROM:<alice@example.test>\r\n", "RCPT TO:<bob@example.test>\r\n", 1},
        {"not asked for", "250-mx.test\r\n250 DSN\r\n", "", "", "MAIL FROM:<alice@example.test>\r\n",
         "RCPT TO:<bob@example.test>\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(Greeting(c.ehlo) +
                                  std::vector<ScriptStep>{
                                      C(c.mail), S("250 2.1.0 Ok\r\n"),
                                      C(c.rcpt), S("250 2.1.5 Ok\r\n"),
                                      C("DATA\r\n"), S("354 go ahead\r\n"),
                                      C(kPayload), S("250 2.0.0 queued\r\n"),
                                  } +
                                  kQuit);
        Client client(server.Port());
        int warnings = 0;
        // Counts the warnings that notices were asked for but not offered.
        client.smtp.OnDSNNotOffered = [&](TLpBaseComponent*) { ++warnings; };
        client.smtp.SetDSNNotify(c.notify);
        client.smtp.SetDSNReturn(c.ret);
        // Contains '+', '=' and a blank, the characters xtext must encode.
        client.smtp.SetDSNEnvelopeId("id+1=2 x");
        client.smtp.EstablishConnection();
        PlainMessage mail({"bob@example.test"});
        client.smtp.SubmitMessage(mail.message);
        client.smtp.CloseConnection();
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
}  // namespace larkpost
