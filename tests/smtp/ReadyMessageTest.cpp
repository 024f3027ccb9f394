// The ready-message road of the SMTP session (the sendmail entry's and the queue's), byte for
// byte against the scripted server: line ends and dot-stuffing on the wire, BODY=8BITMIME and
// SMTPUTF8 as the data and the server call for them, and the hook before the end-of-data line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "mail/EMailAddress.h"
#include "tls/SSLIOHandlerSocketOpenSSL.h"
#include "smtp/SMTP.h"

namespace larkpost {
namespace {

std::vector<ScriptStep> operator+(std::vector<ScriptStep> a, const std::vector<ScriptStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<ScriptStep> Greeting(const std::string& extensions) {
    return {S("220 mx.test ESMTP\r\n"), C("EHLO client.test\r\n"),
            S("250-mx.test\r\n" + extensions + "250 HELP\r\n")};
}

const std::vector<ScriptStep> kQuit = {C("QUIT\r\n"), S("221 bye\r\n")};

// As the send workflow configures it: STARTTLS when offered (these servers offer none).
struct Client {
    // Members are destroyed in reverse order of declaration, so smtp goes before the handler it
    // points to, and the pointer stays valid while smtp closes.
    TLpSSLIOHandlerSocketOpenSSL handler;
    TLpSMTP smtp;
    explicit Client(uint16_t port) {
        smtp.SetIOHandler(&handler);
        smtp.SetUseTLS(utUseExplicitTLS);
        smtp.SetHost(ScriptedSmtpServer::Host());
        smtp.SetPort(port);
        smtp.SetReadTimeout(5000);
        smtp.SetHeloName("client.test");
        smtp.SetAuthType(satNone);
    }
    // CloseConnection(false) is wrapped so that a test stopped half-way through a session does not
    // throw out of the destructor; a throw there during unwinding would end the program.
    ~Client() {
        try {
            smtp.CloseConnection(false);
        } catch (...) {
        }
    }
};

// Builds one address per string, in the given order; the NullSender script expects its RCPT
// commands in that order, a before b.
TLpEMailAddressList To(std::vector<std::string> addresses) {
    TLpEMailAddressList list;
    for (const auto& a : addresses) list.Add().SetAddress(a);
    return list;
}

// Each case hands data to TransmitReadyMessage and expects its exact MAIL line and DATA bytes, so
// any difference in line ends, dot-stuffing or parameters breaks the script.
TEST(ReadyMessage, GoesAsItIsWithCrLfAndDotStuffing) {
    struct Case {
        const char* name;
        std::string data;
        std::string extensions;
        // The whole MAIL FROM line the server expects, with its BODY=8BITMIME and SMTPUTF8
        // parameters when the case calls for them.
        std::string mail;
        // The bytes expected after the 354, including the final ".\r\n" end-of-data line.
        std::string wire;
    };
    // Worked example: "Subject: a\n\n.\n..x\nx.\n." goes out as "..", "...x" and "x." with the
    // last "." doubled too, then the real ".\r\n". Only a leading dot is doubled. In "x\r.\rnext"
    // the bare CRs become CR LF and make a line of "." alone, which is doubled, so no early
    // end-of-data appears.
    const Case cases[] = {
        {"CR LF kept", "Subject: a\r\n\r\nbody\r\n", "", "MAIL FROM:<s@example.test>\r\n",
         "Subject: a\r\n\r\nbody\r\n.\r\n"},
        {"bare LF and bare CR become CR LF", "Subject: a\n\nline1\rline2\n", "",
         "MAIL FROM:<s@example.test>\r\n", "Subject: a\r\n\r\nline1\r\nline2\r\n.\r\n"},
        {"last line without its end", "Subject: a\r\n\r\nno end", "",
         "MAIL FROM:<s@example.test>\r\n", "Subject: a\r\n\r\nno end\r\n.\r\n"},
        {"leading dots doubled, a lone dot too", "Subject: a\n\n.\n..x\nx.\n.", "",
         "MAIL FROM:<s@example.test>\r\n", "Subject: a\r\n\r\n..\r\n...x\r\nx.\r\n..\r\n.\r\n"},
        {"no end-of-data forged from CR.CR", "Subject: a\n\nx\r.\rnext\n", "",
         "MAIL FROM:<s@example.test>\r\n", "Subject: a\r\n\r\nx\r\n..\r\nnext\r\n.\r\n"},
        {"8-bit body", "Subject: a\n\nGr\xC3\xBC\xC3\x9F" "e\n", "250-8BITMIME\r\n",
         "MAIL FROM:<s@example.test> BODY=8BITMIME\r\n",
         "Subject: a\r\n\r\nGr\xC3\xBC\xC3\x9F" "e\r\n.\r\n"},
        {"8-bit header with SMTPUTF8", "Subject: \xC3\xA4\n\nx\n", "250-8BITMIME\r\n250-SMTPUTF8\r\n",
         "MAIL FROM:<s@example.test> BODY=8BITMIME SMTPUTF8\r\n",
         "Subject: \xC3\xA4\r\n\r\nx\r\n.\r\n"},
        {"8-bit header without SMTPUTF8", "Subject: \xC3\xA4\n\nx\n", "250-8BITMIME\r\n",
         "MAIL FROM:<s@example.test> BODY=8BITMIME\r\n", "Subject: \xC3\xA4\r\n\r\nx\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Greeting(c.extensions) decides what the server offers; only cases that list 8BITMIME,
        // and SMTPUTF8 for the header case, expect those MAIL parameters.
        ScriptedSmtpServer server(Greeting(c.extensions) +
                                  std::vector<ScriptStep>{
                                      C(c.mail), S("250 Ok\r\n"),
                                      C("RCPT TO:<r@example.test>\r\n"), S("250 Ok\r\n"),
                                      C("DATA\r\n"), S("354 go\r\n"),
                                      C(c.wire), S("250 queued\r\n"),
                                  } +
                                  kQuit);
        Client client(server.Port());
        client.smtp.EstablishConnection();
        int hooks = 0;
        // The hook must run exactly once, before the end-of-data line is written: inside it
        // DataTerminated() is still false, and after the transmit it is true.
        client.smtp.OnEndOfData = [&] {
            ++hooks;
            EXPECT_FALSE(client.smtp.DataTerminated());
        };
        client.smtp.TransmitReadyMessage("s@example.test", To({"r@example.test"}), c.data);
        EXPECT_EQ(hooks, 1);
        EXPECT_TRUE(client.smtp.DataTerminated());
        client.smtp.CloseConnection();
        EXPECT_EQ(server.Finish(), "");
    }
}

// 8-bit data to a server without 8BITMIME ends in ELpSMTP8BitNotSupported. The script goes
// straight from the greeting to QUIT, so no MAIL command may be written.
TEST(ReadyMessage, EightBitWithout8BitMimeIsRefusedBeforeMail) {
    ScriptedSmtpServer server(Greeting("250-PIPELINING\r\n") + kQuit);
    Client client(server.Port());
    client.smtp.EstablishConnection();
    try {
        client.smtp.TransmitReadyMessage("s@example.test", To({"r@example.test"}),
                                         "Subject: a\n\n\xC3\xBC\n");
        FAIL() << "sent";
    } catch (const ELpSMTP8BitNotSupported& e) {
        EXPECT_STREQ(e.what(), "The message holds 8-bit data and the server 127.0.0.1 does not "
                               "offer 8BITMIME; it was not sent.");
    }
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// An empty sender goes out as "MAIL FROM:<>". Both recipients get 550, the client sends RSET, the
// transmit throws ELpSMTPReplyError, and RefusedRecipients() reports 2.
TEST(ReadyMessage, NullSenderAndRefusedRecipientsAreCounted) {
    ScriptedSmtpServer server(Greeting("") +
                              std::vector<ScriptStep>{
                                  C("MAIL FROM:<>\r\n"), S("250 Ok\r\n"),
                                  C("RCPT TO:<a@example.test>\r\n"), S("550 5.1.1 no\r\n"),
                                  C("RCPT TO:<b@example.test>\r\n"), S("550 5.1.1 no\r\n"),
                                  C("RSET\r\n"), S("250 Ok\r\n"),
                              } +
                              kQuit);
    Client client(server.Port());
    // A handler that does nothing is installed; with it set, the send still ends in the error
    // below.
    client.smtp.OnFailedRecipient = [](TLpBaseComponent*, const std::string&, const std::string&,
                                       const std::string&, bool&) {};
    client.smtp.EstablishConnection();
    EXPECT_THROW(client.smtp.TransmitReadyMessage("", To({"a@example.test", "b@example.test"}),
                                                  "Subject: a\n\nx\n"),
                 ELpSMTPReplyError);
    EXPECT_EQ(client.smtp.RefusedRecipients(), 2u);
    client.smtp.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

}  // namespace
}  // namespace larkpost
