// The send workflow over the scripted SMTP server: the dialogue and the message as they leave the
// program, the activity-log lines, the return code, the cursor, and what a failed send leaves.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ScriptedSmtpServer.h"
#include "app/RunState.h"
#include "app/SendWorkflow.h"
#include "app/Shell.h"
#include "app/VersionInfo.h"
#include "mail/MIMEBoundary.h"
#include "mail/Message.h"
#include "mail/MessageID.h"
#include "net/Intercept.h"

namespace larkpost {
namespace {

// A windows stub that records terminate, message boxes and cursor changes in Events in call order,
// status texts in Status, and progress reports in Progress. OnProgress lets a test act from inside
// a report, as the cancel test does.
class TRecordingWindows : public ILpWindows {
public:
    void Run() override {}
    void Terminate() override { Events.push_back("terminate"); }
    void ShowHelp() override {}
    void ShowAbout() override {}
    void ShowMessage(const std::string& t) override { Events.push_back("message:" + t); }
    void ShowInformation(const std::string& t) override { Events.push_back("information:" + t); }
    void ShowError(const std::string& t) override { Events.push_back("error:" + t); }
    bool RevealMainWindow(bool) override { return true; }
    void SetStatusText(const std::string& t) override { Status.push_back(t); }
    void SetBusyCursor(bool busy) override { Events.push_back(busy ? "cursor:busy" : "cursor:default"); }
    void OpenWithShell(const std::string&) override {}
    void ShowProgress(const TLpSendProgress& p) override {
        Progress.push_back(p);
        if (OnProgress) OnProgress(p);
    }

    std::vector<std::string> Events;
    std::vector<std::string> Status;
    std::vector<TLpSendProgress> Progress;
    std::function<void(const TLpSendProgress&)> OnProgress;
};

using Lines = std::vector<std::string>;

// 5 March 2026 14:03:09 UTC.
const auto kSendTime = std::chrono::system_clock::time_point(std::chrono::seconds(1772719389));

// Resets the global RunState and sets whether the run is interactive. It fixes the log clock and
// the send clock, sets up a plain send to one recipient, and installs a Message-ID source that
// always yields "<id.1@" plus the domain. The destructor clears that source so later tests get the
// default one.
struct TSend {
    explicit TSend(bool interactive = false) : shell(TLpArgs{"larkpost"}), workflow(shell) {
        RunState = TRunState{};
        RunState.Interactive = interactive;
        shell.SetWindows(&windows);
        shell.ActivityLog.Clock = [] { return std::string("TS"); };
        // The fixed send time makes the Date header equal to the one built in Message().
        workflow.Clock = [] { return kSendTime; };
        TSendSettings& s = shell.SendSettings;
        s.SetHost("127.0.0.1");
        s.SetTimeout("5");
        s.SetFromName("Sender");
        s.SetFromAddr("sender@example.test");
        s.SetTo("to@example.test");
        s.SetSubject("Hello");
        // The second body line starts with a full stop, which is why the expected body carries
        // "=2E" in its place.
        s.SetBody({"first line", ".second line"});
        SetMessageIDSource([](const std::string& domain) { return "<id.1@" + domain + ">"; });
    }
    ~TSend() { SetMessageIDSource(nullptr); }
    void UsePort(uint16_t port) { shell.SendSettings.SetPort(std::to_string(port)); }

    TLpShell shell;
    TLpSendWorkflow workflow;
    TRecordingWindows windows;
};

// The default EHLO name, used whenever no HELO name is set.
std::string Hello() {
    return "EHLO Larkpostv" + GetVersionNumber() + "\r\n";
}

// The single-part message the settings of TSend make; its body format is the one under test.
std::string Message(const std::string& mediaType,
                    const std::string& mailerLine = "X-Mailer: Larkpost " + GetVersionText()) {
    // The exact bytes after DATA for TSend's settings: the header block in this order, a
    // quoted-printable inline body, a blank line, then the "." line that ends the data.
    // `mailerLine` lets a test replace the X-Mailer line.
    return "From: \"Sender\" <sender@example.test>\r\n"
           "Subject: Hello\r\n"
           "To: to@example.test\r\n"
           "MIME-Version: 1.0\r\n"
           "Date: " + TLpMessage::FormatMailDate(kSendTime) + "\r\n"
           "Message-ID: <id.1@example.test>\r\n"
           + mailerLine + "\r\n"
           "Content-Type: " + mediaType + "; charset=\"UTF-8\"\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "Content-Disposition: inline\r\n"
           "\r\n"
           "first line\r\n"
           "=2Esecond line\r\n"
           "\r\n"
           ".\r\n";
}

// The server offers 8BITMIME but not PIPELINING, so the client waits for each reply. The
// recipients' steps are put between MAIL FROM and DATA, and the send ends with QUIT.
std::vector<ScriptStep> Dialogue(const std::string& message, std::vector<ScriptStep> recipients) {
    std::vector<ScriptStep> steps = {
        S("220 mx.test ESMTP\r\n"),
        C(Hello()),
        S("250-mx.test\r\n250 8BITMIME\r\n"),
        C("MAIL FROM:<sender@example.test>\r\n"),
        S("250 2.1.0 Ok\r\n"),
    };
    steps.insert(steps.end(), recipients.begin(), recipients.end());
    const std::vector<ScriptStep> rest = {
        C("DATA\r\n"),  S("354 go ahead\r\n"),
        C(message),     S("250 2.0.0 queued\r\n"),
        C("QUIT\r\n"),  S("221 2.0.0 Bye\r\n"),
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

TEST(SendWorkflow, SendsWhatTheSettingsSayAndLogsEveryStep) {
    struct Case {
        const char* name;
        int contentType;
        const char* mediaType;
    };
    // No format selected (a run with /NOS and no /TYPE) sends the body as text, not nothing;
    // HTML without its text version goes alone, as it always did.
    const Case cases[] = {
        {"no format selected", kContentTypeNone, "text/plain"},
        {"text", kContentTypeText, "text/plain"},
        {"html alone", kContentTypeHtml, "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(
            Dialogue(Message(c.mediaType), {C("RCPT TO:<to@example.test>\r\n"), S("250 2.1.5 Ok\r\n")}));
        TSend send;
        send.shell.SendSettings.SetContentType(c.contentType);
        // Without the text alternative, HTML goes as a single text/html part, which is what
        // Message() builds.
        send.shell.SendSettings.SetTextAlternative(false);
        send.shell.SendSettings.SetPort(std::to_string(server.Port()));
        // The return code is preset to 7, so reading 0 afterwards shows the send wrote it rather
        // than left it.
        RunState.ReturnCode = 7;

        send.shell.SendMsgClick();

        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(RunState.ReturnCode, 0);
        EXPECT_EQ(send.shell.ActivityLog.Lines(),
                  (Lines{"", "TS Connecting to 127.0.0.1.", "TS Connected.",
                         "TS SMTP connection to 127.0.0.1 successful", "TS Encoding text",
                         "TS Disconnecting.", "TS SMTP disconnected from 127.0.0.1",
                         "TS Disconnected.", "TS Message sent successfully."}));
        // A non-interactive success shows no box: only the cursor goes busy and back.
        EXPECT_EQ(send.windows.Events, (Lines{"cursor:busy", "cursor:default"}));
        EXPECT_EQ(send.windows.Status.back(), "Disconnected.");
        // QUIT closed the connection, so nothing is left for the next send.
        EXPECT_FALSE(send.workflow.LpSMTP1.IsConnected());
    }
}

// An HTML body goes with its text rendering, text first (RFC 2046 5.1.4); with attachments the
// alternative is a part of its own inside multipart/mixed.
TEST(SendWorkflow, HtmlGoesWithItsTextRendering) {
    // The boundary source is set once for both runs and `made` is never reset. The lone
    // alternative therefore gets B1=_, then the mixed message gets B2=_ and its nested alternative
    // B3=_. This is why `alone` must run first.
    int made = 0;
    TLpMIMEBoundaryStrings::SetBoundarySource([&made] { return "B" + std::to_string(++made) + "=_"; });
    const std::string head =
        "From: \"Sender\" <sender@example.test>\r\n"
        "Subject: Hello\r\n"
        "To: to@example.test\r\n";
    const std::string tail =
        "Date: " + TLpMessage::FormatMailDate(kSendTime) + "\r\n"
        "Message-ID: <id.1@example.test>\r\n"
        "X-Mailer: Larkpost " + GetVersionText() + "\r\n"
        "\r\n"
        "This is a multi-part message in MIME format\r\n"
        "\r\n";
    // The text rendering of the HTML: tags are dropped, the link's target follows its text in
    // parentheses, and list items become lines starting with "- ".
    const std::string alternatives =
        "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Disposition: inline\r\n"
        "\r\n"
        "Hello world, see our page (https://example.org/x).\r\n"
        "\r\n"
        "- one\r\n"
        "- two\r\n"
        "\r\n";
    // Quoted-printable turns "=" into "=3D", and the first line, too long for one encoded line, is
    // split by a soft break ("=" at the end of the line).
    const std::string html =
        "Content-Type: text/html; charset=\"UTF-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Disposition: inline\r\n"
        "\r\n"
        "<p>Hello <b>world</b>, see <a href=3D\"https://example.org/x\">our page<=\r\n"
        "/a>.</p>\r\n"
        "<ul><li>one</li><li>two</li></ul>\r\n"
        "\r\n";
    const std::string alone = head +
        "Content-Type: multipart/alternative; charset=utf-8; boundary=\"B1=_\"\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Transfer-Encoding: 8bit\r\n" + tail +
        "--B1=_\r\n" + alternatives + "--B1=_\r\n" + html + "--B1=_--\r\n\r\n.\r\n";
    // Inside multipart/mixed, the alternative's Content-Type is folded onto a tab-indented second
    // line. The attachment part carries its name in both Content-Type and Content-Disposition, and
    // its two bytes are in base64.
    const std::string withFile = head +
        "Content-Type: multipart/mixed; charset=utf-8; boundary=\"B2=_\"\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Transfer-Encoding: 8bit\r\n" + tail +
        "--B2=_\r\n"
        "Content-Type: multipart/alternative;\r\n"
        "\tboundary=\"B3=_\"\r\n"
        "\r\n"
        "--B3=_\r\n" + alternatives + "--B3=_\r\n" + html +
        "--B3=_--\r\n"
        "\r\n"
        "--B2=_\r\n"
        "Content-Type: application/octet-stream;\r\n"
        "\tname=\"note.zzz\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n"
        "\tfilename=\"note.zzz\"\r\n"
        "\r\n"
        "aGk=\r\n"
        "\r\n"
        "--B2=_--\r\n"
        "\r\n"
        ".\r\n";
    // The folder name carries the process id, so test processes that run at the same time use
    // different folders.
    const std::string file =
        (std::filesystem::temp_directory_path() / ("note-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directory(file);
    std::ofstream(file + "/note.zzz") << "hi";
    for (const auto& [message, attach] : {std::pair{alone, false}, std::pair{withFile, true}}) {
        SCOPED_TRACE(attach ? "with an attachment" : "alone");
        ScriptedSmtpServer server(Dialogue(message, {C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n")}));
        TSend send;
        send.UsePort(server.Port());
        send.shell.SendSettings.SetContentType(kContentTypeHtml);
        send.shell.SendSettings.SetBody({"<p>Hello <b>world</b>, see <a href=\"https://example.org/x\">our page</a>.</p>",
                                         "<ul><li>one</li><li>two</li></ul>"});
        if (attach) send.shell.SendSettings.AddFile(file + "/note.zzz");
        send.shell.SendMsgClick();
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(RunState.ReturnCode, 0);
    }
    // Removes the folder and gives back the default boundary source, so later tests get their
    // usual boundaries.
    std::filesystem::remove_all(file);
    TLpMIMEBoundaryStrings::SetBoundarySource(nullptr);
}

// A refused recipient is named on standard error and in the log; the others still get the
// message and the run ends with 0. All or nothing: RSET and QUIT before DATA, nothing sent, 1.
TEST(SendWorkflow, RefusedRecipientsAreNamedAndAllOrNothingSendsNone) {
    // To is accepted and gone is refused with 550; both tests below send this same pair of RCPT
    // commands.
    const std::vector<ScriptStep> recipients = {
        C("RCPT TO:<to@example.test>\r\n"),   S("250 2.1.5 Ok\r\n"),
        C("RCPT TO:<gone@example.test>\r\n"), S("550 5.1.1 <gone@example.test>: no such user\r\n"),
    };
    const std::string named = "recipient gone@example.test refused: 550 5.1.1 <gone@example.test>: no such user";
    {
        ScriptedSmtpServer server(Dialogue(Message("text/plain"), recipients));
        // An interactive run, so success ends in an information box instead of nothing.
        TSend send(true);
        send.UsePort(server.Port());
        // The Bcc address is asked for after the To address, matching the order of `recipients`.
        send.shell.SendSettings.SetBcc("gone@example.test");
        ::testing::internal::CaptureStderr();
        send.shell.SendMsgClick();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "larkpost: " + named + "\n");
        EXPECT_EQ(server.Finish(), "");
        // One recipient took the message, so the run still counts as a success.
        EXPECT_EQ(RunState.ReturnCode, 0);
        const Lines& log = send.shell.ActivityLog.Lines();
        ASSERT_GE(log.size(), 5u);
        // Index 4 follows the empty line, "Connecting", "Connected." and the successful connection
        // line.
        EXPECT_EQ(log[4], "TS Recipient gone@example.test refused: 550 5.1.1 <gone@example.test>: no such user");
        EXPECT_EQ(log.back(), "TS Message sent successfully.");
        // Interactive: the box, and the cursor back to default before it.
        EXPECT_EQ(send.windows.Events,
                  (Lines{"cursor:busy", "cursor:default", "information:Message sent successfully."}));
    }
    {
        // The same refusal under all-or-nothing: after the last RCPT the client sends RSET and
        // QUIT instead of DATA.
        std::vector<ScriptStep> steps = {
            S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"),
            C("MAIL FROM:<sender@example.test>\r\n"), S("250 2.1.0 Ok\r\n")};
        steps.insert(steps.end(), recipients.begin(), recipients.end());
        for (const ScriptStep& step : {C("RSET\r\n"), S("250 Ok\r\n"), C("QUIT\r\n"), S("221 Bye\r\n")})
            steps.push_back(step);
        ScriptedSmtpServer server(steps);
        TSend send;
        send.UsePort(server.Port());
        send.shell.SendSettings.SetBcc("gone@example.test");
        send.shell.SendSettings.SetAllOrNothing(true);
        ::testing::internal::CaptureStderr();
        send.shell.SendMsgClick();
        const std::string refusal = "The recipient gone@example.test was refused (550 5.1.1 "
                                    "<gone@example.test>: no such user); nothing was sent, as every "
                                    "recipient must take the message.";
        // The refusal is named first, as in the first block; then the failure with host and port
        // follows on a line of its own.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "larkpost: " + named + "\nlarkpost: sending through 127.0.0.1 port " +
                      std::to_string(server.Port()) + " failed: " + refusal + "\n");
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(RunState.ReturnCode, 1);
        const Lines& log = send.shell.ActivityLog.Lines();
        EXPECT_NE(std::find(log.begin(), log.end(), "TS Exception: ELpRecipientsRefused " + refusal), log.end());
        EXPECT_EQ(std::count(log.begin(), log.end(), "TS Message sent successfully."), 0);
    }
}

// Nothing to send to: the run ends before it connects (the server would only refuse the DATA).
TEST(SendWorkflow, NoRecipientEndsBeforeConnecting) {
    // To holds only a comma and spaces, so no address is found, and Cc and Bcc are empty.
    TSend send;
    send.UsePort(1);  // nothing listens; a connect would fail differently
    send.shell.SendSettings.SetTo(" , ");
    ::testing::internal::CaptureStderr();
    send.shell.SendMsgClick();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "larkpost: No recipient: the message has no address in To, Cc or Bcc (/TO, /CC, "
              "/BCC); nothing was sent.\n");
    EXPECT_EQ(RunState.ReturnCode, 1);
    const Lines& log = send.shell.ActivityLog.Lines();
    // No line mentions "Connecting": the run stopped before any connect was tried.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("Connecting") != std::string::npos; }),
              0);
}

TEST(SendWorkflow, FailureEndsInAppExceptionAndTheNextSendClosesTheLeftoverConnection) {
    // MAIL FROM is refused with 553 and the client leaves the connection open. The QUIT in this
    // script arrives only at the start of the second send, which is why `first` is finished only
    // after that send.
    ScriptedSmtpServer first({
        S("220 mx.test ESMTP\r\n"),
        C(Hello()), S("250 mx.test\r\n"),
        C("MAIL FROM:<sender@example.test>\r\n"), S("553 5.7.1 sender rejected\r\n"),
        // The second send's first step.
        C("QUIT\r\n"), S("221 Bye\r\n"),
    });
    ScriptedSmtpServer second(Dialogue(Message("text/plain"),
                                       {C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n")}));
    // Interactive, so the failure shows an error box with the server's reply, CRLF included,
    // instead of ending the run.
    TSend send(true);
    send.UsePort(first.Port());

    send.shell.SendMsgClick();

    EXPECT_EQ(RunState.ReturnCode, 1);
    const Lines& log = send.shell.ActivityLog.Lines();
    ASSERT_GE(log.size(), 2u);
    // One line, the reply's code in front of its text.
    EXPECT_EQ(log.back(), "TS Exception: ELpSMTPReplyError 553 5.7.1 sender rejected. ");
    // The failure is logged once, not once per layer it passed through.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.rfind("TS Exception: ", 0) == 0; }),
              1);
    EXPECT_EQ(send.windows.Events,
              (Lines{"cursor:busy", "cursor:default", "error:553 5.7.1 sender rejected\r\n"}));
    // Left as the failure left it, for the next send to close.
    EXPECT_TRUE(send.workflow.LpSMTP1.IsConnected());

    // The next SendMsgClick first quits the connection left on `first`, then runs the whole
    // dialogue with `second`.
    send.UsePort(second.Port());
    send.windows.Events.clear();
    send.shell.SendMsgClick();

    EXPECT_EQ(first.Finish(), "");
    EXPECT_EQ(second.Finish(), "");
    EXPECT_EQ(RunState.ReturnCode, 0);
    EXPECT_EQ(send.shell.ActivityLog.Lines().back(), "TS Message sent successfully.");
}

// A server that hangs up right after its EHLO reply has taken nothing: a failure with its reason,
// never the quiet end that left the return code at 0.
TEST(SendWorkflow, AServerThatClosesAfterItsHelloFailsTheSend) {
    // The server closes at once after its EHLO reply, before the client can say MAIL FROM.
    ScriptedSmtpServer server(
        {S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"), CloseNow()});
    TSend send;
    send.UsePort(server.Port());

    ::testing::internal::CaptureStderr();
    send.shell.SendMsgClick();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(RunState.ReturnCode, 1);
    // Unattended, the failure ends the run.
    EXPECT_TRUE(send.shell.Terminated());
    EXPECT_EQ(err.rfind("larkpost: ", 0), 0u) << err;
    const Lines& log = send.shell.ActivityLog.Lines();
    ASSERT_GE(log.size(), 2u);
    // The close may also be seen by the first write after the hello (a reset).
    const Lines reasons = {
        "TS Exception: ELpConnClosedGracefully Connection Closed Gracefully.",
        "TS Exception: ELpSocketError Socket Error # 10054. Connection reset by peer.",
        "TS Exception: ELpSocketError Socket Error # 10058. Cannot send or receive after socket "
        "is closed."};
    // Which of the three lines appears depends on whether the client meets the close while reading
    // or while writing.
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), log.back()), reasons.end()) << log.back();
    EXPECT_EQ(std::count(log.begin(), log.end(), "TS Message sent successfully."), 0);
}

// Port and time-out are converted before any connect. The log then holds only the empty line and
// the exception, and no server is needed at all.
TEST(SendWorkflow, SettingsThatAreNoNumbersFailBeforeConnecting) {
    struct Case {
        const char* name;
        const char* port;
        const char* timeout;
        const char* message;
    };
    const Case cases[] = {
        {"port", "smtp", "30", "ELpConvertError 'smtp' is not a valid integer value"},
        {"time-out", "25", "half a minute", "ELpConvertError 'half a minute' is not a valid integer value"},
        // Its low 16 bits would be another port (4464): never a wrap-around.
        {"port out of range", "70000", "30",
         "ELpConvertError The port 70000 is out of range: ports are 1 to 65535."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSend send;
        send.shell.SendSettings.SetPort(c.port);
        send.shell.SendSettings.SetTimeout(c.timeout);
        ::testing::internal::CaptureStderr();
        send.shell.SendMsgClick();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(RunState.ReturnCode, 1);
        const Lines& log = send.shell.ActivityLog.Lines();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1], std::string("TS Exception: ") + c.message);
        // Unattended: the reason on standard error and the end of the run.
        EXPECT_EQ(err, "larkpost: " + std::string(c.message).substr(std::string("ELpConvertError ").size()) + "\n");
        EXPECT_EQ(send.windows.Events, (Lines{"cursor:busy", "cursor:default", "terminate"}));
    }
}

// A given HELO name replaces the default EHLO name, and a given mail agent replaces the X-Mailer
// value.
TEST(SendWorkflow, NamesTheServerSeesAndTheMailAgent) {
    struct Case {
        const char* name;
        const char* heloField;
        const char* agentField;
        std::string hello;
        std::string agent;
    };
    const Case cases[] = {
        {"given", "client.test", "Batch job 7", "EHLO client.test\r\n", "X-Mailer: Batch job 7"},
        // A lone space is not empty, so it is the mail agent, not the default.
        {"blank agent", "", " ", Hello(), "X-Mailer:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server({
            S("220 mx.test ESMTP\r\n"),
            C(c.hello), S("250 mx.test\r\n"),
            C("MAIL FROM:<sender@example.test>\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n"),
            C("DATA\r\n"), S("354 go ahead\r\n"),
            C(Message("text/plain", c.agent)), S("250 queued\r\n"),
            C("QUIT\r\n"), S("221 Bye\r\n"),
        });
        TSend send;
        send.UsePort(server.Port());
        // Text content makes the body text/plain, as Message("text/plain") expects.
        send.shell.SendSettings.SetContentType(kContentTypeText);
        send.shell.SendSettings.SetHeloName(c.heloField);
        send.shell.SendSettings.SetMailAgent(c.agentField);
        send.shell.SendMsgClick();
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(RunState.ReturnCode, 0);
        EXPECT_EQ(send.workflow.LpSMTP1.MailAgent(), c.agentField);
    }
}

// One id per send, kept by every attempt of it; off, the header block of earlier versions.
TEST(SendWorkflow, MessageIdOncePerSendAndNoneWhenSwitchedOff) {
    {
        // The first attempt gets 451 at the end of the data, then RSET and QUIT, and a retry on a
        // new connection is accepted. Both attempts must carry the same "id.1" message, and `made`
        // counts calls to the source. A count of 1 proves the id was made once per send, not per
        // attempt.
        int made = 0;
        ScriptedSmtpServer server({
            S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"),
            C("MAIL FROM:<sender@example.test>\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n"),
            C("DATA\r\n"), S("354 go ahead\r\n"),
            C(Message("text/plain")), S("451 4.3.0 try again later\r\n"),
            C("RSET\r\n"), S("250 Ok\r\n"), C("QUIT\r\n"), S("221 Bye\r\n"),
            NextConnection(),
            S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"),
            C("MAIL FROM:<sender@example.test>\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n"),
            C("DATA\r\n"), S("354 go ahead\r\n"),
            C(Message("text/plain")), S("250 queued\r\n"), C("QUIT\r\n"), S("221 Bye\r\n"),
        });
        TSend send;
        SetMessageIDSource([&made](const std::string& domain) {
            return "<id." + std::to_string(++made) + "@" + domain + ">";
        });
        send.UsePort(server.Port());
        send.shell.SendSettings.SetRetries("1");
        // A wait of 0 seconds is 0 whatever the unit, so the retry starts at once.
        send.shell.SendSettings.SetRetryWait("0");
        ::testing::internal::CaptureStderr();
        send.shell.SendMsgClick();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(made, 1);
        EXPECT_EQ(RunState.ReturnCode, 0);
    }
    {
        std::string withoutId = Message("text/plain");
        const std::string idLine = "Message-ID: <id.1@example.test>\r\n";
        // The expected message without its Message-ID line: with SetMessageID(false), every other
        // header stays as it was.
        withoutId.erase(withoutId.find(idLine), idLine.size());
        ScriptedSmtpServer server(
            Dialogue(withoutId, {C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n")}));
        TSend send;
        send.UsePort(server.Port());
        send.shell.SendSettings.SetMessageID(false);
        send.shell.SendMsgClick();
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(RunState.ReturnCode, 0);
    }
}

// ---- Retries ----------------------------------------------------------------------------------

std::vector<ScriptStep> Steps(std::initializer_list<std::vector<ScriptStep>> parts) {
    // Concatenates script pieces in the given order.
    std::vector<ScriptStep> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Every step of a plain send up to the server's 354, after which a test chooses how the data ends.
std::vector<ScriptStep> UpToData() {
    return {
        S("220 mx.test ESMTP\r\n"),
        C(Hello()), S("250 mx.test\r\n"),
        C("MAIL FROM:<sender@example.test>\r\n"), S("250 Ok\r\n"),
        C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n"),
        C("DATA\r\n"), S("354 go ahead\r\n"),
    };
}

// A whole send that succeeds, the message taken whatever its bytes.
std::vector<ScriptStep> Accepting() {
    // CUntil takes whatever the client sends up to the end-of-data marker, so the script fits any
    // message.
    return Steps({UpToData(), {CUntil("\r\n.\r\n"), S("250 2.0.0 queued\r\n"),
                               C("QUIT\r\n"), S("221 Bye\r\n")}});
}

// The activity log's texts that say which attempt this is or what came of it.
Lines AttemptLines(const Lines& log) {
    // Keeps the lines that begin with one of the prefixes (rfind at position 0 is a starts-with
    // test), in log order.
    Lines out;
    for (const std::string& line : log)
        for (const char* text : {"TS Attempt ", "TS Waiting ", "TS Message sent", "TS Send cancelled",
                                 "TS Exception: ELp"})
            if (line.rfind(text, 0) == 0) out.push_back(line);
    return out;
}

// An attachment large enough that the client is still writing when the server stops reading.
struct TBigFile {
    // 12 << 20 is 12 × 1048576 = 12582912 bytes, put into a file whose name carries the process
    // id.
    TBigFile() {
        path = (std::filesystem::temp_directory_path() /
                ("larkpost-big-" + std::to_string(::getpid()) + ".bin")).string();
        std::ofstream(path, std::ios::binary) << std::string(12 << 20, 'x');
    }
    ~TBigFile() { std::filesystem::remove(path); }
    std::string path;
};

// Two retries give three attempts. A RetryWait of 1 with a 1 ms unit is logged as "1 second" but
// lasts 1 ms. After a 4xx at MAIL the client quits at once; at RCPT it first names the refusal,
// then sends RSET and QUIT; at the end of the data it sends RSET and QUIT.
TEST(SendRetry, TransientFailuresAreTriedAgainFromANewConnection) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> first;
        Lines log;
        std::string err;
    };
    const std::string message = Message("text/plain");
    const Lines attempt2 = {"TS Waiting 1 second before attempt 2 of 3.", "TS Attempt 2 of 3.",
                            "TS Message sent successfully."};
    const Case cases[] = {
        {"4xx at MAIL",
         {S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"),
          C("MAIL FROM:<sender@example.test>\r\n"), S("451 4.3.0 busy\r\n"),
          C("QUIT\r\n"), S("221 Bye\r\n")},
         {"TS Attempt 1 of 3.", "TS Exception: ELpSMTPReplyError 451 4.3.0 busy. "},
         "larkpost: 451 4.3.0 busy. (attempt 1 of 3; next attempt in 1 second)\n"},
        {"4xx at RCPT",
         {S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"),
          C("MAIL FROM:<sender@example.test>\r\n"), S("250 Ok\r\n"),
          C("RCPT TO:<to@example.test>\r\n"), S("450 4.2.1 mailbox busy\r\n"),
          C("RSET\r\n"), S("250 Ok\r\n"), C("QUIT\r\n"), S("221 Bye\r\n")},
         {"TS Attempt 1 of 3.", "TS Exception: ELpSMTPReplyError 450 4.2.1 mailbox busy. "},
         "larkpost: recipient to@example.test refused: 450 4.2.1 mailbox busy\n"
         "larkpost: 450 4.2.1 mailbox busy. (attempt 1 of 3; next attempt in 1 second)\n"},
        {"4xx at the end of data",
         Steps({UpToData(), {C(message), S("451 4.3.0 try again later\r\n"), C("RSET\r\n"),
                             S("250 Ok\r\n"), C("QUIT\r\n"), S("221 Bye\r\n")}}),
         {"TS Attempt 1 of 3.", "TS Exception: ELpSMTPReplyError 451 4.3.0 try again later. "},
         "larkpost: 451 4.3.0 try again later. (attempt 1 of 3; next attempt in 1 second)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's failing first connection is followed by a second connection that takes the
        // message.
        ScriptedSmtpServer server(Steps({c.first, {NextConnection()}, Accepting()}));
        TSend send;
        send.UsePort(server.Port());
        send.shell.SendSettings.SetRetries("2");
        send.shell.SendSettings.SetRetryWait("1");
        send.workflow.RetryWaitUnit = std::chrono::milliseconds(1);

        ::testing::internal::CaptureStderr();
        send.shell.SendMsgClick();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);

        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(RunState.ReturnCode, 0);
        Lines expected = c.log;
        expected.insert(expected.end(), attempt2.begin(), attempt2.end());
        EXPECT_EQ(AttemptLines(send.shell.ActivityLog.Lines()), expected);
        // Even after a retry, the cursor is back to default at the end.
        EXPECT_EQ(send.windows.Events.back(), "cursor:default");
    }
}

TEST(SendRetry, ADropInTheMiddleOfTheDataIsTriedAgain) {
    // The large attachment keeps the client writing when the server breaks off.
    TBigFile big;
    // After the 354 the server lets the data run for 300 ms and then closes mid-message. The long
    // step time-out leaves time for the second attempt to carry the whole 12 MiB.
    ScriptedSmtpServer server(Steps({UpToData(), {Delay(300), CloseNow(), NextConnection()}, Accepting()}),
                              {.stepTimeoutMs = 10000});
    TSend send;
    send.UsePort(server.Port());
    send.shell.SendSettings.AddFile(big.path);
    send.shell.SendSettings.SetRetries("1");
    // One retry with a wait of 0 gives "Attempt 1 of 2." and "Waiting 0 seconds".
    send.shell.SendSettings.SetRetryWait("0");
    ::testing::internal::CaptureStderr();
    send.shell.SendMsgClick();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(RunState.ReturnCode, 0) << err;
    const Lines lines = AttemptLines(send.shell.ActivityLog.Lines());
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "TS Attempt 1 of 2.");
    // A reset or a closed connection, whichever the client meets first.
    EXPECT_EQ(lines[1].rfind("TS Exception: ELp", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "TS Waiting 0 seconds before attempt 2 of 2.");
    EXPECT_EQ(lines[3], "TS Attempt 2 of 2.");
    EXPECT_EQ(lines[4], "TS Message sent successfully.");
}

TEST(SendRetry, PermanentFailuresAndAMessagePerhapsDeliveredAreNotTriedAgain) {
    struct Case {
        const char* name;
        std::vector<ScriptStep> script;
        const char* retries;
        const char* retryWait;
        Lines log;
        std::string err;
    };
    // Once the end of the data may have reached the server, a lost connection or a reply that is
    // not valid gives ELpDeliveryUncertain, and no further attempt is made.
    const std::string uncertain =
        "The connection to 127.0.0.1 failed after the end of the message was sent and before the "
        "server's reply (Connection Closed Gracefully.); the message may have been delivered, so "
        "it is not sent again.";
    const std::string badReply =
        "The server 127.0.0.1 gave no valid reply to the end of the message (Reply Code is not "
        "valid: 999); the message may have been delivered, so it is not sent again.";
    const Case cases[] = {
        {"5xx", Steps({{S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"),
                        C("MAIL FROM:<sender@example.test>\r\n"), S("550 5.7.1 denied\r\n")}}),
         "2", "1", {"TS Attempt 1 of 3.", "TS Exception: ELpSMTPReplyError 550 5.7.1 denied. "},
         "larkpost: sending through <peer> failed: 550 5.7.1 denied.\n"},
        {"connection lost after the end of data",
         Steps({UpToData(), {C(Message("text/plain")), CloseNow()}}), "2", "1",
         {"TS Attempt 1 of 3.", "TS Exception: ELpDeliveryUncertain " + uncertain},
         "larkpost: " + uncertain + "\n"},
        // Without retries a script learns the same, rather than a plain failure.
        {"connection lost after the end of data, no retries",
         Steps({UpToData(), {C(Message("text/plain")), CloseNow()}}), "0", "1",
         {"TS Exception: ELpDeliveryUncertain " + uncertain}, "larkpost: " + uncertain + "\n"},
        // A code outside 2xx to 5xx is no answer (then a 250 that is no longer read).
        {"a code that is no code after the end of data",
         Steps({UpToData(), {C(Message("text/plain")), S("999 What\r\n250 2.0.0 queued\r\n")}}),
         "2", "1", {"TS Attempt 1 of 3.", "TS Exception: ELpDeliveryUncertain " + badReply},
         "larkpost: " + badReply + "\n"},
        // The last attempt says so too.
        {"4xx, then the connection lost after the end of data",
         Steps({{S("220 mx.test ESMTP\r\n"), C(Hello()), S("250 mx.test\r\n"),
                 C("MAIL FROM:<sender@example.test>\r\n"), S("421 4.3.2 shutting down\r\n"),
                 C("QUIT\r\n"), S("221 Bye\r\n"), NextConnection()},
                UpToData(), {C(Message("text/plain")), CloseNow()}}),
         "1", "1",
         {"TS Attempt 1 of 2.", "TS Exception: ELpSMTPReplyError 421 4.3.2 shutting down. ",
          "TS Waiting 1 second before attempt 2 of 2.", "TS Attempt 2 of 2.",
          "TS Exception: ELpDeliveryUncertain " + uncertain},
         "larkpost: 421 4.3.2 shutting down. (attempt 1 of 2; next attempt in 1 second)\n"
         "larkpost: " + uncertain + "\n"},
        {"a bad setting", {}, "2", "soon", {"TS Exception: ELpConvertError 'soon' is not a valid integer value"},
         "larkpost: 'soon' is not a valid integer value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad-setting case has no script, since nothing connects. The 1 ms accept time-out
        // lets that server give up at once, and a 100 ms close wait keeps each case short.
        ScriptedSmtpServer server(c.script, {.acceptTimeoutMs = c.script.empty() ? 1 : 10000, .closeWaitMs = 100});
        TSend send;
        send.UsePort(server.Port());
        send.shell.SendSettings.SetRetries(c.retries);
        send.shell.SendSettings.SetRetryWait(c.retryWait);
        send.workflow.RetryWaitUnit = std::chrono::milliseconds(1);
        ::testing::internal::CaptureStderr();
        send.shell.SendMsgClick();
        // The reason names the stage and the peer, unless it names the server itself.
        std::string err = c.err;
        // The port is known only at run time, so the "<peer>" marker in the expected text is
        // replaced by the host and the actual port.
        if (const size_t at = err.find("<peer>"); at != std::string::npos)
            err.replace(at, 6, "127.0.0.1 port " + std::to_string(server.Port()));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
        // The scriptless server is not finished, since it never had a dialogue to check.
        if (!c.script.empty()) {
            EXPECT_EQ(server.Finish(), "");
        }
        EXPECT_EQ(RunState.ReturnCode, 1);
        EXPECT_EQ(AttemptLines(send.shell.ActivityLog.Lines()), c.log);
    }
}

// What becomes of a fault at each step of the dialogue: tried again from a new connection (R),
// a failure that stays (P), a message the server may have (U: never sent again), or no matter
// (S: after the server took the message, only QUIT is left).
TEST(SendRetry, EachFaultAtEachStepIsClassified) {
    // For each step of a send with a login, and each of six faults at that step, the outcome
    // letter says what the workflow must do. Timeout 1 and one retry keep each combination short.
    const std::string greeting = "220 mx.test ESMTP\r\n";
    const std::string withAuth = "250-mx.test\r\n250 AUTH LOGIN\r\n";
    // The login: the server's two prompts and the client's two base64 answers, ending in 235.
    const std::vector<ScriptStep> login = {
        C("AUTH LOGIN\r\n"), S("334 VXNlcm5hbWU6\r\n"), C("dQ==\r\n"),
        S("334 UGFzc3dvcmQ6\r\n"), C("cA==\r\n"), S("235 2.7.0 ok\r\n")};
    // A whole send that succeeds, with its login; the message taken whatever its bytes.
    const std::vector<ScriptStep> accepting = Steps({
        {S(greeting), C(Hello()), S(withAuth)}, login,
        {C("MAIL FROM:<sender@example.test>\r\n"), S("250 Ok\r\n"),
         C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n"), C("DATA\r\n"), S("354 go ahead\r\n"),
         CUntil("\r\n.\r\n"), S("250 2.0.0 queued\r\n"), C("QUIT\r\n"), S("221 Bye\r\n")}});
    // The steps of `accepting` up to the client's words of each step, which the fault answers.
    const auto upTo = [&](size_t count) {
        return std::vector<ScriptStep>(accepting.begin(), accepting.begin() + count);
    };
    // The server offers STARTTLS and the client asks for it. `handshake` adds the 220, so a fault
    // placed after it hits the TLS handshake itself.
    const std::vector<ScriptStep> starttls = {
        S(greeting), C(Hello()), S("250-mx.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"),
        C("STARTTLS\r\n")};
    const std::vector<ScriptStep> handshake = Steps({starttls, {S("220 2.0.0 Ready\r\n")}});

    struct Step {
        const char* name;
        std::vector<ScriptStep> before;
        // Six outcomes: reset, close, stall, 4xx, 5xx, a code that is no code.
        const char* outcomes;
        // EHLO is asked twice: HELO follows a refused EHLO.
        bool twice = false;
    };
    // Letter f of `outcomes` belongs to fault f. For example, "UUURPU" at the end of the data
    // means a reset, close, stall or code that is no code leaves delivery uncertain, a 4xx is
    // retried and a 5xx is a failure. The handshake and the message have only three letters, since
    // those faults come without a reply code.
    const Step steps[] = {
        {"greeting", {}, "RRRRPP"},
        {"EHLO", upTo(2), "RRRRPP", true},
        {"STARTTLS", starttls, "RRRRPP"},
        {"handshake", handshake, "RRR"},
        {"AUTH", upTo(4), "RRRRPP"},
        {"MAIL", upTo(10), "RRRRPP"},
        {"RCPT", upTo(12), "RRRRPP"},
        {"DATA", upTo(14), "RRRRPP"},
        {"the message", upTo(15), "RRR"},
        {"end of data", upTo(16), "UUURPU"},
        {"QUIT", upTo(18), "SSSSSS"},
    };
    const char* faults[] = {"reset", "close", "stall", "4xx", "5xx", "no code"};
    TBigFile big;
    for (const Step& step : steps) {
        // The loop stops at the string's terminating NUL, so a three-letter step runs only reset,
        // close and stall.
        for (size_t f = 0; step.outcomes[f] != '\0'; ++f) {
            const std::string name = std::string(step.name) + ", " + faults[f];
            SCOPED_TRACE(name);
            const char outcome = step.outcomes[f];
            std::vector<ScriptStep> script = step.before;
            // A refusal the client answers with RSET or QUIT; a connection that breaks.
            const std::vector<std::vector<ScriptStep>> fault = {
                {ResetNow()},
                // The close comes once the client's words are read, so that it is a close, not
                // a reset for unread bytes.
                {Silent(200), CloseNow()},
                {Silent(5000)},
                {S("421 4.3.2 busy\r\n"), Goodbye()},
                {S("554 5.3.0 no\r\n"), Goodbye()},
                {S("2x0 what\r\n"), Goodbye()},
            };
            std::vector<ScriptStep> faulty = fault[f];
            // At EHLO, a refusal is followed by HELO, which gets the same refusal before the
            // goodbye.
            if (step.twice && (f == 3 || f == 4))
                faulty = {faulty[0], C("HELO Larkpostv" + GetVersionNumber() + "\r\n"), faulty[0],
                          Goodbye()};
            const bool inMessage = std::string(step.name) == "the message";
            // In the middle of the message: after some of it, the server breaks off, or stops
            // reading (and takes the rest once the client has given up).
            if (inMessage) faulty = {Delay(300), f == 0 ? ResetNow() : CloseNow()};
            // The stalled server wakes after the client gave up (one time-out of waiting to write)
            // and before its retry, one second later, looks for a greeting.
            if (inMessage && f == 2) faulty = {Delay(2000), Silent(10000)};
            // The fault is added after the steps that lead up to it.
            script.insert(script.end(), faulty.begin(), faulty.end());
            // A retried case needs a second connection that accepts the whole send with its login.
            if (outcome == 'R') script = Steps({script, {NextConnection()}, accepting});

            // Steps may take up to 10 s and the server waits 3 s for the client's close, longer
            // than the slowest case.
            ScriptedSmtpServer server(script, {.stepTimeoutMs = 10000, .closeWaitMs = 3000});
            TSend send;
            send.UsePort(server.Port());
            send.shell.SendSettings.SetTimeout("1");
            send.shell.SendSettings.SetAuthType(kAuthUserPass);
            send.shell.SendSettings.SetUserID("u");
            send.shell.SendSettings.SetPassword("p");
            send.shell.SendSettings.SetRetries("1");
            // Only the stall inside the message waits 1 s before its retry, so the stalled server
            // can wake and fall silent again before the second connection.
            send.shell.SendSettings.SetRetryWait(inMessage && f == 2 ? "1" : "0");
            // The large attachment keeps the client inside the message while the fault happens.
            if (inMessage) send.shell.SendSettings.AddFile(big.path);
            ::testing::internal::CaptureStderr();
            send.shell.SendMsgClick();
            const std::string err = ::testing::internal::GetCapturedStderr();
            const Lines lines = AttemptLines(send.shell.ActivityLog.Lines());
            if (outcome == 'S') {
                // The server had taken the message; what QUIT meets changes nothing.
                server.Finish();
                EXPECT_EQ(RunState.ReturnCode, 0) << err;
                EXPECT_EQ(lines, (Lines{"TS Attempt 1 of 2.", "TS Message sent successfully."}));
                continue;
            }
            if (outcome == 'R') {
                // Finish's report is cut to 2000 characters; a cut report is empty only if the
                // whole one was, so the check is unchanged.
                EXPECT_EQ(server.Finish().substr(0, 2000), "");
                EXPECT_EQ(RunState.ReturnCode, 0) << err;
                ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
                EXPECT_EQ(lines[3], "TS Attempt 2 of 2.");
                EXPECT_EQ(lines[4], "TS Message sent successfully.");
                continue;
            }
            // A failed send leaves its connection as it was; the server need not wait for it.
            send.workflow.LpSMTP1.CloseConnection(false);
            server.Finish();
            EXPECT_EQ(RunState.ReturnCode, 1);
            ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
            EXPECT_EQ(lines[0], "TS Attempt 1 of 2.");
            // Only the U cases end in ELpDeliveryUncertain; the P cases end in another exception.
            EXPECT_EQ(lines[1].rfind("TS Exception: ELpDeliveryUncertain ", 0) == 0, outcome == 'U')
                << lines[1];
        }
    }
}

// Implicit TLS: the handshake on connect broken off by the server is the network's doing too.
TEST(SendRetry, AnImplicitTlsHandshakeBrokenOffIsTriedAgain) {
    // The server resets or closes the first connection before any TLS handshake, then on the
    // second connection starts TLS and takes the message.
    const char* faults[] = {"reset", "close"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        const bool reset = std::string(fault) == "reset";
        ScriptedSmtpServer server(
            Steps({reset ? std::vector<ScriptStep>{ResetNow()}
                         : std::vector<ScriptStep>{Silent(200), CloseNow()},
                   {NextConnection(), StartTls()}, Accepting()}),
            {.stepTimeoutMs = 10000});
        TSend send;
        send.UsePort(server.Port());
        send.shell.SendSettings.SetUseTLS(kUseTLSImplicit);
        send.shell.SendSettings.SetVerifyChoice(kVerifyOff);  // the server's own throwaway
        send.shell.SendSettings.SetRetries("1");
        send.shell.SendSettings.SetRetryWait("0");
        ::testing::internal::CaptureStderr();
        send.shell.SendMsgClick();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.Finish().substr(0, 2000), "");
        EXPECT_EQ(RunState.ReturnCode, 0) << err;
        const Lines lines = AttemptLines(send.shell.ActivityLog.Lines());
        ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
        EXPECT_EQ(lines[4], "TS Message sent successfully.");
    }
}

TEST(SendRetry, WaitsDoubleUpToAnHourAndTheLastAttemptDecides) {
    // RetryWaitSeconds doubles per attempt and stops at 3600. For example, 30 × 2^7 = 3840 is cut
    // to 3600, 3000 × 2 = 6000 is cut to 3600, and a 1000th attempt also gives 3600. A base of 0
    // stays 0.
    EXPECT_EQ(RetryWaitSeconds(30, 1), 30);
    EXPECT_EQ(RetryWaitSeconds(30, 2), 60);
    EXPECT_EQ(RetryWaitSeconds(30, 8), 3600);
    EXPECT_EQ(RetryWaitSeconds(3000, 2), 3600);
    EXPECT_EQ(RetryWaitSeconds(1, 1000), 3600);
    EXPECT_EQ(RetryWaitSeconds(0, 5), 0);

    // Nothing listens: every attempt fails to connect.
    TSend send;
    // A port with nothing listening, so every connect is refused.
    const auto port = ScriptedSmtpServer::UnusedPort();
    send.UsePort(port);
    send.shell.SendSettings.SetRetries("3");
    send.shell.SendSettings.SetRetryWait("1000");
    // With a microsecond unit, even 3600 "seconds" pass in 3.6 ms.
    send.workflow.RetryWaitUnit = std::chrono::microseconds(1);
    ::testing::internal::CaptureStderr();
    send.shell.SendMsgClick();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RunState.ReturnCode, 1);
    Lines waits;
    for (const std::string& line : AttemptLines(send.shell.ActivityLog.Lines()))
        if (line.rfind("TS Waiting", 0) == 0) waits.push_back(line);
    // Three retries give four attempts, and the waits double from 1000 to 2000. The next, 4000, is
    // logged as 3600.
    EXPECT_EQ(waits, (Lines{"TS Waiting 1000 seconds before attempt 2 of 4.",
                            "TS Waiting 2000 seconds before attempt 3 of 4.",
                            "TS Waiting 3600 seconds before attempt 4 of 4."}));
    const std::string refused = "larkpost: Socket Error # 10061. Connection refused.";
    // Each attempt with a successor adds a line with the next wait. The last attempt gives the
    // line that names host and port.
    EXPECT_EQ(err, refused + " (attempt 1 of 4; next attempt in 1000 seconds)\n" + refused +
                       " (attempt 2 of 4; next attempt in 2000 seconds)\n" + refused +
                       " (attempt 3 of 4; next attempt in 3600 seconds)\n" +
                       "larkpost: cannot connect to 127.0.0.1 port " + std::to_string(port) +
                       ": Socket Error # 10061. Connection refused.\n");
}

// With the default unit the one-second wait is real: at least 0.95 s, and less than 5 s.
TEST(SendRetry, TheWaitLastsRetryWaitSeconds) {
    TSend send;
    send.UsePort(ScriptedSmtpServer::UnusedPort());
    send.shell.SendSettings.SetRetries("1");
    send.shell.SendSettings.SetRetryWait("1");
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    send.shell.SendMsgClick();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::testing::internal::GetCapturedStderr();
    EXPECT_GE(seconds, 0.95);
    EXPECT_LT(seconds, 5);
}

// Every failure row ends the same with and without PIPELINING: the return code, standard error,
// the activity log and the windows' events; only the waiting differs on the wire.
TEST(SendWorkflow, PipeliningChangesNothingButTheWaiting) {
    // The same failure once against a server without PIPELINING and once against one with it. In
    // the pipelined script the envelope and DATA arrive in one write and all replies come back
    // together. `returnCode` is what the run without pipelining must end with.
    struct Row {
        const char* name;
        bool allOrNothing;
        std::vector<ScriptStep> stepwise;
        std::vector<ScriptStep> pipelined;
        int returnCode;
    };
    const std::string mail = "MAIL FROM:<sender@example.test>\r\n";
    const std::string to = "RCPT TO:<to@example.test>\r\n";
    const std::string gone = "RCPT TO:<gone@example.test>\r\n";
    // The reply a server gives to each later command once MAIL was refused; in the pipelined row
    // it answers both RCPTs and the DATA.
    const std::string noMail = "503 5.5.1 Error: need MAIL command\r\n";
    const std::string refused = "550 5.1.1 <gone@example.test>: no such user\r\n";
    const std::string refusedTo = "550 5.1.1 <to@example.test>: no such user\r\n";
    const std::vector<ScriptStep> rset = {C("RSET\r\n"), S("250 2.0.0 Ok\r\n")};
    const std::vector<ScriptStep> delivered = {CUntil("\r\n.\r\n"), S("250 2.0.0 queued\r\n"),
                                               C("QUIT\r\n"), S("221 2.0.0 Bye\r\n")};
    const Row rows[] = {
        {"sender refused",
         false,
         {C(mail), S("553 5.7.1 sender rejected\r\n")},
         {C(mail + to + gone + "DATA\r\n"),
          S("553 5.7.1 sender rejected\r\n" + noMail + noMail + noMail)},
         1},
        {"one of two recipients refused", false,
         Steps({{C(mail), S("250 Ok\r\n"), C(to), S("250 Ok\r\n"), C(gone), S(refused),
                 C("DATA\r\n"), S("354 go\r\n")},
                delivered}),
         Steps({{C(mail + to + gone + "DATA\r\n"),
                 S("250 Ok\r\n250 Ok\r\n" + refused + "354 go\r\n")},
                delivered}),
         0},
        {"every recipient refused", false,
         Steps({{C(mail), S("250 Ok\r\n"), C(to), S(refusedTo), C(gone), S(refused)}, rset}),
         Steps({{C(mail + to + gone + "DATA\r\n"), S("250 Ok\r\n" + refusedTo + refused +
                                                     "554 5.5.1 Error: no valid recipients\r\n")},
                rset}),
         1},
        {"DATA refused", false,
         Steps({{C(mail), S("250 Ok\r\n"), C(to), S("250 Ok\r\n"), C(gone), S("250 Ok\r\n"),
                 C("DATA\r\n"), S("451 4.3.0 try later\r\n")},
                rset}),
         Steps({{C(mail + to + gone + "DATA\r\n"),
                 S("250 Ok\r\n250 Ok\r\n250 Ok\r\n451 4.3.0 try later\r\n")},
                rset}),
         1},
        {"all or nothing, one refused", true,
         Steps({{C(mail), S("250 Ok\r\n"), C(to), S("250 Ok\r\n"), C(gone), S(refused)},
                rset,
                {C("QUIT\r\n"), S("221 2.0.0 Bye\r\n")}}),
         Steps({{C(mail + to + gone), S("250 Ok\r\n250 Ok\r\n" + refused)},
                rset,
                {C("QUIT\r\n"), S("221 2.0.0 Bye\r\n")}}),
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        struct Outcome {
            int returnCode;
            std::string err;
            Lines log, events;
        };
        Outcome outcomes[2];
        for (const bool pipelined : {false, true}) {
            SCOPED_TRACE(pipelined ? "pipelined" : "step by step");
            ScriptedSmtpServer server(
                Steps({{S("220 mx.test ESMTP\r\n"), C(Hello()),
                        S(pipelined ? "250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
                                    : "250-mx.test\r\n250 8BITMIME\r\n")},
                       pipelined ? r.pipelined : r.stepwise}));
            TSend send;
            send.UsePort(server.Port());
            send.shell.SendSettings.SetBcc("gone@example.test");
            send.shell.SendSettings.SetAllOrNothing(r.allOrNothing);
            ::testing::internal::CaptureStderr();
            send.shell.SendMsgClick();
            // The two servers listen on different ports.
            const auto samePort = [port = std::to_string(server.Port())](std::string text) {
                for (size_t at = text.find(port); at != std::string::npos; at = text.find(port))
                    text.replace(at, port.size(), "<port>");
                return text;
            };
            Outcome& o = outcomes[pipelined ? 1 : 0];
            o.err = samePort(::testing::internal::GetCapturedStderr());
            o.returnCode = RunState.ReturnCode;
            for (const std::string& line : send.shell.ActivityLog.Lines())
                o.log.push_back(samePort(line));
            for (const std::string& event : send.windows.Events)
                o.events.push_back(samePort(event));
            // A failed send leaves its connection open; it is closed here so Finish does not wait
            // for it.
            send.workflow.LpSMTP1.CloseConnection(false);
            EXPECT_EQ(server.Finish(), "");
        }
        EXPECT_EQ(outcomes[0].returnCode, r.returnCode);
        EXPECT_EQ(outcomes[1].returnCode, outcomes[0].returnCode);
        EXPECT_EQ(outcomes[1].err, outcomes[0].err);
        EXPECT_EQ(outcomes[1].log, outcomes[0].log);
        EXPECT_EQ(outcomes[1].events, outcomes[0].events);
        // Each refusal is named where the user looks, whichever way it came.
        if (r.returnCode == 0 || r.allOrNothing)
            EXPECT_NE(outcomes[1].err.find("gone@example.test"), std::string::npos)
                << outcomes[1].err;
    }
}

// ---- Writes ---------------------------------------------------------------------------------

// Every chunk the program hands to the socket, as an intercept chained behind the connection log
// sees it, and whether TCP_NODELAY was on for it.
class TWriteRecorder : public TLpConnectionIntercept {
public:
    // Chained behind the connection log, it records every buffer handed to the socket. It also
    // records whether TCP_NODELAY was on at that moment, read through getsockopt on the workflow's
    // socket. The write counts as false when there is no socket binding or the query fails.
    explicit TWriteRecorder(TLpSendWorkflow& workflow) : m_workflow(workflow) {}
    void InterceptSend(TLpBytes& buffer) override {
        Writes.emplace_back(buffer.begin(), buffer.end());
        int on = 0;
        socklen_t size = sizeof on;
        TLpSocketHandle* binding = m_workflow.LpSSLIOHandlerSocketOpenSSL1.Binding();
        NoDelay.push_back(binding != nullptr &&
                          ::getsockopt(binding->Handle(), IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 &&
                          on != 0);
        // Passing the buffer on keeps the intercept chain and the actual write unchanged.
        TLpConnectionIntercept::InterceptSend(buffer);
    }
    Lines Writes;
    std::vector<bool> NoDelay;

private:
    TLpSendWorkflow& m_workflow;
};

// A file of the given size in the temporary folder, removed at the end.
struct TTempFile {
    TTempFile(const std::string& name, size_t size) {
        path = (std::filesystem::temp_directory_path() /
                (std::to_string(::getpid()) + "-" + name)).string();
        std::string bytes(size, '\0');
        // Each byte is the position times 7 modulo 251, so the content is not uniform.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TTempFile() { std::filesystem::remove(path); }
    std::string path;
};

// Each command (or pipelined group) leaves in one write and the message with its end-of-data
// line in as few as its size allows: a small one in a single write (header block, part headers,
// body and "." together), a large one in full blocks of 16384 bytes (one TLS record each) and the
// rest; and the socket has TCP_NODELAY, so the last block does not wait for the acknowledgement of
// the one before.
TEST(SendWorkflow, EachStepLeavesInOneWriteWithoutNagle) {
    struct Case {
        const char* name;
        int contentType;
        size_t attachmentSize;  // 0: none
        size_t messageWrites;
    };
    // A 100000-byte attachment encodes to 1754 full lines of 78 bytes plus one of 34, 136846 bytes
    // in all. With the headers that lies between 8 and 9 blocks of 16384, so the message leaves in
    // 9 writes.
    const Case cases[] = {
        {"plain text", kContentTypeText, 0, 1},
        {"HTML", kContentTypeHtml, 0, 1},
        {"with a small attachment", kContentTypeText, 3000, 1},
        {"with a 100 KB attachment", kContentTypeText, 100000, 9},
    };
    const std::string envelope = "MAIL FROM:<sender@example.test>\r\nRCPT TO:<to@example.test>\r\n";
    const std::vector<ScriptStep> pipelined = {S("220 mx.test ESMTP\r\n"),
                                               C(Hello()),
                                               S("250-mx.test\r\n250 PIPELINING\r\n"),
                                               C(envelope + "DATA\r\n"),
                                               S("250 Ok\r\n250 Ok\r\n354 go ahead\r\n"),
                                               CUntil("\r\n.\r\n"),
                                               S("250 2.0.0 queued\r\n"),
                                               C("QUIT\r\n"),
                                               S("221 Bye\r\n")};
    // Every case runs step by step; the smallest and the largest also run pipelined.
    for (const auto& [c, withPipelining] : {std::pair{cases[0], false},
                                            {cases[1], false},
                                            {cases[2], false},
                                            {cases[3], false},
                                            {cases[0], true},
                                            {cases[3], true}}) {
        SCOPED_TRACE(std::string(c.name) + (withPipelining ? ", pipelined" : ""));
        ScriptedSmtpServer server(withPipelining ? pipelined : Accepting());
        TSend send;
        send.UsePort(server.Port());
        send.shell.SendSettings.SetContentType(c.contentType);
        std::unique_ptr<TTempFile> file;
        if (c.attachmentSize > 0) {
            file = std::make_unique<TTempFile>("report.bin", c.attachmentSize);
            send.shell.SendSettings.AddFile(file->path);
        }
        TWriteRecorder writes(send.workflow);
        // The recorder is put on the log file's intercept for this send only and removed before
        // the checks.
        send.shell.LpLogFile1.SetIntercept(&writes);

        send.shell.SendMsgClick();

        send.shell.LpLogFile1.SetIntercept(nullptr);
        ASSERT_EQ(server.Finish(), "");
        ASSERT_EQ(RunState.ReturnCode, 0);
        const std::string received = server.Received();
        // The message runs from just after "DATA\r\n" (6 bytes) up to QUIT, and includes the
        // end-of-data line.
        const size_t dataStart = received.find("DATA\r\n") + 6;
        const std::string message = received.substr(dataStart, received.find("QUIT\r\n") - dataStart);
        // The envelope in one write when pipelined, a write per command otherwise.
        Lines expected = {Hello()};
        if (withPipelining)
            expected.push_back(envelope + "DATA\r\n");
        else
            expected.insert(expected.end(), {"MAIL FROM:<sender@example.test>\r\n",
                                             "RCPT TO:<to@example.test>\r\n", "DATA\r\n"});
        // `commands` counts the writes before the message, plus one for QUIT.
        const size_t commands = expected.size() + 1;
        // Full 16384-byte blocks, then the rest.
        for (size_t at = 0; at < message.size(); at += 16384) expected.push_back(message.substr(at, 16384));
        expected.push_back("QUIT\r\n");
        EXPECT_EQ(writes.Writes, expected);
        EXPECT_EQ(expected.size(), commands + c.messageWrites);
        // Every write, commands included, found TCP_NODELAY on.
        EXPECT_EQ(writes.NoDelay, std::vector<bool>(writes.Writes.size(), true));
    }
}

// ---- Progress and cancel ------------------------------------------------------------------------

TEST(SendProgress, RisesToOneAndCountsWhatTheServerReceived) {
    TBigFile big;
    ScriptedSmtpServer server(Accepting());
    TSend send;
    send.UsePort(server.Port());
    send.shell.SendSettings.AddFile(big.path);
    // With an interval of 0, every update of the meter reaches the windows.
    send.workflow.ProgressInterval = std::chrono::milliseconds(0);
    send.shell.SendMsgClick();
    ASSERT_EQ(server.Finish(), "");
    ASSERT_EQ(RunState.ReturnCode, 0);

    const std::string received = server.Received();
    const size_t start = received.find("DATA\r\n") + 6;
    // The end includes the 5 bytes of the end-of-data marker, as the meter counts them.
    const size_t end = received.find("\r\n.\r\n", start) + 5;
    const auto messageSize = static_cast<int64_t>(end - start);
    const auto& reports = send.windows.Progress;
    ASSERT_GE(reports.size(), 2u);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].Fraction, reports[i - 1].Fraction);
        EXPECT_GE(reports[i].BytesSent, reports[i - 1].BytesSent);
    }
    // The estimate is an upper bound, and a close one.
    EXPECT_GE(reports.front().BytesTotal, messageSize);
    EXPECT_LT(reports.front().BytesTotal, messageSize + 4096);
    EXPECT_TRUE(reports.back().Done);
    EXPECT_EQ(reports.back().Fraction, 1);
    EXPECT_EQ(reports.back().BytesSent, messageSize);
    EXPECT_EQ(reports.back().BytesTotal, messageSize);
    // Only the last report is Done.
    for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_FALSE(reports[i].Done);
}

TEST(SendCancel, StopsAtOnceWithoutTheEndOfDataAndTheNextSendWorks) {
    struct Case {
        const char* name;
        // Whether the cancel comes while the client is blocked writing to a server that does not
        // read, or from the progress report (the socket still takes data).
        bool blocked;
    };
    for (const Case c : {Case{"blocked in a write", true}, Case{"from a progress report", false}}) {
        SCOPED_TRACE(c.name);
        TBigFile big;
        // The server takes the data only after the 1500 ms Delay and then stops. The canceller
        // fires at 300 ms, and the send must return before 1400 ms, well before that read.
        ScriptedSmtpServer slow(Steps({UpToData(), {Delay(c.blocked ? 1500 : 0), Silent(5000)}}));
        TSend send;
        send.UsePort(slow.Port());
        send.shell.SendSettings.AddFile(big.path);
        std::thread canceller;
        if (c.blocked) {
            canceller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                send.workflow.CancelSend();
            });
        } else {
            send.workflow.ProgressInterval = std::chrono::milliseconds(0);
            send.windows.OnProgress = [&](const TLpSendProgress& p) {
                // Cancels once more than 1 << 20 = 1048576 bytes have gone out.
                if (p.BytesSent > (1 << 20)) send.workflow.CancelSend();
            };
        }
        ::testing::internal::CaptureStderr();
        const auto start = std::chrono::steady_clock::now();
        send.shell.SendMsgClick();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "larkpost: Send cancelled by the user.\n");
        if (canceller.joinable()) canceller.join();
        if (c.blocked) {
            EXPECT_LT(took, std::chrono::milliseconds(1400)) << "not once the server read";
        }

        EXPECT_EQ(slow.Finish(), "");
        // No end-of-data marker reached the server, so nothing could have been delivered.
        EXPECT_EQ(slow.Received().find("\r\n.\r\n"), std::string::npos);
        EXPECT_EQ(RunState.ReturnCode, 1);
        const Lines& log = send.shell.ActivityLog.Lines();
        EXPECT_EQ(log.back(), "TS Send cancelled by the user.");
        // A cancel is neither logged as an exception nor shown as an error.
        for (const std::string& line : log) EXPECT_EQ(line.find("Exception"), std::string::npos) << line;
        for (const std::string& event : send.windows.Events) EXPECT_EQ(event.rfind("error:", 0), std::string::npos);
        EXPECT_TRUE(send.windows.Progress.back().Done);
        EXPECT_FALSE(send.workflow.LpSMTP1.IsConnected());

        ScriptedSmtpServer next(Dialogue(Message("text/plain"), {C("RCPT TO:<to@example.test>\r\n"), S("250 Ok\r\n")}));
        send.UsePort(next.Port());
        // Without the attachment, the next send is exactly the plain message of Message().
        send.shell.SendSettings.ClearFiles();
        send.windows.OnProgress = nullptr;
        send.shell.SendMsgClick();
        EXPECT_EQ(next.Finish(), "");
        EXPECT_EQ(RunState.ReturnCode, 0);
    }
}

// No server is listening, so the first attempt fails and a real 60-second wait begins. The cancel
// at 300 ms must end that wait and the run.
TEST(SendCancel, EndsAWaitForARetry) {
    TSend send;
    send.UsePort(ScriptedSmtpServer::UnusedPort());
    send.shell.SendSettings.SetRetries("1");
    send.shell.SendSettings.SetRetryWait("60");
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send.workflow.CancelSend();
    });
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    send.shell.SendMsgClick();
    const auto took = std::chrono::steady_clock::now() - start;
    ::testing::internal::GetCapturedStderr();
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(RunState.ReturnCode, 1);
    const Lines lines = AttemptLines(send.shell.ActivityLog.Lines());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "TS Waiting 60 seconds before attempt 2 of 2.");
    EXPECT_EQ(lines.back(), "TS Send cancelled by the user.");
}

}  // namespace
}  // namespace larkpost
