// The connection log after a login with each mechanism: every answer that carries a credential
// shows "<credential hidden>", and neither the password nor the base64 of any answer is left in
// it; the AUTH command keeps its mechanism's name and the server's lines stay as they came.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "ScriptedSmtpServer.h"
#include "net/LogFile.h"
#include "smtp/SASLMechanisms.h"
#include "smtp/SASLText.h"
#include "smtp/SMTP.h"
#include "tls/SSLIOHandlerSocketOpenSSL.h"

namespace larkpost {
namespace {

// Fixed credentials; neither their text nor the base64 of the user or password may appear in the
// log.
const char* const kUser = "ann@example.test";
const char* const kPassword = "Pa55-word:xyz";

// Encodes the Latin-1 bytes of text; used both to build challenges and to form the strings that
// must be absent.
std::string B64(const std::string& text) {
    return Base64Encode(Latin1FromText(text));
}

// Splits on CR LF; a last piece without CR LF still counts, and text ending in CR LF gives no
// trailing empty line, since start then equals the size.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST(ConnectionLog, NoCredentialOfAnyMechanismIsLogged) {
    struct Case {
        const char* name;
        // A null make drives the built-in AUTH LOGIN path through satDefault instead of a SASL
        // mechanism.
        std::function<std::unique_ptr<TLpSASLUserPass>()> make;  // null: AUTH LOGIN (/AUTH 1)
        const char* offered;
        std::vector<std::string> challenges;  // the server's 334 texts, in order
        // Per these cases, mechanisms that send an initial response on the AUTH line log it
        // hidden, while the others show only the mechanism's name.
        std::string commandLine;              // what the log shows for the AUTH command
    };
    const std::vector<Case> cases = {
        {"AUTH LOGIN", nullptr, "LOGIN", {"VXNlcm5hbWU6", "UGFzc3dvcmQ6"}, "AUTH LOGIN"},
        {"SASL LOGIN", [] { return std::make_unique<TLpSASLLogin>(); }, "LOGIN",
         {"UGFzc3dvcmQ6"}, "AUTH LOGIN <credential hidden>"},
        {"PLAIN", [] { return std::make_unique<TLpSASLPlain>(); }, "PLAIN", {},
         "AUTH PLAIN <credential hidden>"},
        {"CRAM-MD5", [] { return std::make_unique<TLpSASLCRAMMD5>(); }, "CRAM-MD5",
         {B64("<1896.697170952@postoffice.reston.mci.net>")}, "AUTH CRAM-MD5"},
        {"CRAM-SHA1", [] { return std::make_unique<TLpSASLCRAMSHA1>(); }, "CRAM-SHA1",
         {B64("<1896.697170952@postoffice.reston.mci.net>")}, "AUTH CRAM-SHA1"},
        {"DIGEST-MD5", [] { return std::make_unique<TLpSASLDigest>(); }, "DIGEST-MD5",
         {B64("realm=\"mx.test\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
              "charset=utf-8")},
         "AUTH DIGEST-MD5"},
        {"OTP", [] { return std::make_unique<TLpSASLOTP>(); }, "OTP",
         {B64("otp-md5 499 ke1234 ext")}, "AUTH OTP <credential hidden>"},
        {"SKEY", [] { return std::make_unique<TLpSASLSKey>(); }, "SKEY", {B64("95 ke1234")},
         "AUTH SKEY <credential hidden>"},
    };
    // The process id keeps the log path apart for each running process.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("larkpost-credential-log-" + std::to_string(getpid())))
                                 .string();
    // A fixed time stamp makes each log line searchable as exact text.
    TLpLogBase::SetTimeStampSource([] { return std::string("TS"); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each case, so the log read later holds only this case's lines.
        std::filesystem::remove(path);
        // Greeting, EHLO, an offer of just this case's mechanism, then the AUTH line read up to CR
        // LF whatever it holds; each challenge then takes one answer line, and 235 ends the
        // script.
        std::vector<ScriptStep> script = {S("220 mx.test ESMTP\r\n"), C("EHLO client.test\r\n"),
                                          S(std::string("250-mx.test\r\n250 AUTH ") + c.offered +
                                            "\r\n"),
                                          CUntil("\r\n")};
        for (const std::string& challenge : c.challenges) {
            script.push_back(S("334 " + challenge + "\r\n"));
            script.push_back(CUntil("\r\n"));
        }
        script.push_back(S("235 2.7.0 accepted\r\n"));
        ScriptedSmtpServer server(script);

        TLpUserPassProvider credentials;
        credentials.SetUsername(kUser);
        credentials.SetPassword(kPassword);
        std::unique_ptr<TLpSASLUserPass> mechanism = c.make ? c.make() : nullptr;
        TLpSSLIOHandlerSocketOpenSSL handler;
        TLpLogFile log;
        {
            TLpSMTP smtp;
            if (mechanism) {
                mechanism->SetUserPassProvider(&credentials);
                smtp.SASLMechanisms().Add(mechanism.get());
                smtp.SetAuthType(satSASL);
            } else {
                smtp.SetAuthType(satDefault);
                smtp.SetUsername(kUser);
                smtp.SetPassword(kPassword);
            }
            smtp.SetIOHandler(&handler);
            // With no TLS the log sees the command text itself, so any credential left in it would
            // be found.
            smtp.SetUseTLS(utNoTLSSupport);
            smtp.SetHost(ScriptedSmtpServer::Host());
            smtp.SetPort(server.Port());
            smtp.SetReadTimeout(5000);
            smtp.SetHeloName("client.test");
            log.SetFilename(path);
            log.SetActive(true);
            handler.SetIntercept(&log);
            smtp.SetIntercept(&log);
            smtp.EstablishConnection();
            EXPECT_TRUE(smtp.LogIn());
            smtp.CloseConnection(false);
            // Logging is stopped and both intercepts detached before the block ends, so nothing
            // still points at the log when the client goes.
            log.SetActive(false);
            handler.SetIntercept(nullptr);
            smtp.SetIntercept(nullptr);
        }
        // An empty result means the client followed the script step by step.
        EXPECT_EQ(server.Finish(), "");

        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string logged = text.str();
        // The AUTH line must appear with its mechanism's name, and with the hidden marker only for
        // mechanisms that send an initial response.
        EXPECT_NE(logged.find("Sent TS: " + c.commandLine + "<EOL>\r\n"), std::string::npos)
            << logged;
        // The server's challenges are logged as they came.
        for (const std::string& challenge : c.challenges)
            EXPECT_NE(logged.find("Recv TS: 334 " + challenge + "<EOL>"), std::string::npos)
                << logged;
        EXPECT_EQ(logged.find(kPassword), std::string::npos) << logged;
        EXPECT_EQ(logged.find(B64(kPassword)), std::string::npos) << logged;
        EXPECT_EQ(logged.find(B64(kUser)), std::string::npos) << logged;
        // Every answer the server got, and the initial response of the AUTH line.
        for (const std::string& line : Lines(server.Received())) {
            if (line.rfind("EHLO ", 0) == 0) continue;
            if (line.rfind("AUTH ", 0) == 0) {
                // Searching from index 5 skips "AUTH ", so the next blank ends the mechanism's
                // name; with no blank there is no initial response to check.
                const size_t blank = line.find(' ', 5);
                if (blank != std::string::npos)
                    EXPECT_EQ(logged.find(line.substr(blank + 1)), std::string::npos) << logged;
                continue;
            }
            EXPECT_EQ(logged.find(line), std::string::npos) << line << "\n" << logged;
            EXPECT_NE(logged.find("Sent TS: <credential hidden><EOL>"), std::string::npos)
                << logged;
        }
    }
    // The real time stamps are restored for other tests, and the log file is removed.
    TLpLogBase::SetTimeStampSource({});
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace larkpost
