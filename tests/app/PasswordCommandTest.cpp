// The password command as a setting: what wins over it, the switch and the settings key, and a
// send that takes its password from a command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "RecordingWindows.h"
#include "ScriptedSmtpServer.h"
#include "TempDir.h"
#include "app/PasswordSource.h"
#include "app/RunState.h"
#include "app/SendWorkflow.h"
#include "app/SettingsFile.h"
#include "app/Shell.h"
#include "app/VersionInfo.h"
#include "crypto/PasswordCipher.h"
#include "mail/Encoders.h"

namespace larkpost {
namespace {

using Lines = std::vector<std::string>;

// Each case stores a password, sets a command and an auth type, and marks which of /PASS, /PASS3
// and /PASSX are present; UsesPasswordCommand must agree with `runs`. Across the table the command
// runs only when it is not empty, the auth type is user and password, SASL or OAuth 2.0, and none
// of the three switches is present.
TEST(PasswordCommand, PasswordSwitchesWinOverTheCommand) {
    struct Case {
        const char* name;
        const char* command;
        bool pass, pass3, passX;
        int auth;
        bool runs;
    };
    const Case cases[] = {
        {"command alone", "pass show relay", false, false, false, kAuthUserPass, true},
        {"SASL", "pass show relay", false, false, false, kAuthSASL, true},
        {"OAuth 2.0", "pass show relay", false, false, false, kAuthOAuth2, true},
        {"no command", "", false, false, false, kAuthUserPass, false},
        {"/PASS", "pass show relay", true, false, false, kAuthUserPass, false},
        {"/PASS3", "pass show relay", false, true, false, kAuthUserPass, false},
        {"/PASSX", "pass show relay", false, false, true, kAuthUserPass, false},
        {"no authentication", "pass show relay", false, false, false, kAuthNone, false},
        {"no entry selected", "pass show relay", false, false, false, kAuthNoEntry, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSendSettings settings;
        // A stored password is set in every case, so a true result shows that the command is
        // chosen even though a password is already on hand.
        settings.SetPassword("stored Password3");
        settings.SetPasswordCommand(c.command);
        // kAuthNoEntry is not passed on as it is: the settings get the raw value 9 instead, and
        // with it the command must not run.
        settings.SetAuthType(c.auth == kAuthNoEntry ? 9 : c.auth);
        TSwitchValues sw;
        sw.Pass.Present = c.pass;
        sw.Pass3.Present = c.pass3;
        sw.PassX.Present = c.passX;
        EXPECT_EQ(UsesPasswordCommand(settings, sw), c.runs);
    }
}

// Exercises the -passcmd switch through ReadCmdLineSettings and the PasswordCommand key through
// ReadINISettings and WriteINISettings, all against the same settings object type.
TEST(PasswordCommand, SwitchAndSettingsKey) {
    // The switch: taken in any case, shown in the debug dump, and it ends a /FILES list.
    TLpArgs args = {"larkpost", "/FILES", "a.txt", "-passcmd", "pass show mail/relay", "/LOG"};
    TSwitchValues sw;
    TSendSettings settings;
    // Files() holding only "a.txt" shows that -passcmd ended the /FILES list and was not taken as
    // a second file name.
    ReadCmdLineSettings(args, sw, settings);
    EXPECT_EQ(settings.PasswordCommand(), "pass show mail/relay");
    EXPECT_EQ(settings.Files(), Lines{"a.txt"});
    const std::string dump = DebugDump(sw);
    // The dump line starts after a newline, carries the upper-case switch name with "=1" for
    // present, then its value.
    EXPECT_NE(dump.find("\n/PASSCMD=1 Value=pass show mail/relay"), std::string::npos) << dump;

    // The key: read, skipped under a present switch, written only when set.
    TTempDir dir;
    // RunState is global, so it is reset here and again at the end of the test; otherwise the
    // temporary paths set here would reach later tests.
    RunState = TRunState{};
    RunState.ExeDir = dir.Dir();
    RunState.SettingsPath = dir.File("Larkpost.ini");
    dir.Write("Larkpost.ini", "[Larkpost]\nPasswordCommand=secret-tool lookup smtp relay\n");
    // A shell with only the program name has no switch present, so the key from the file is taken.
    TLpShell shell({"larkpost"});
    ReadINISettings(shell);
    EXPECT_EQ(shell.SendSettings.PasswordCommand(), "secret-tool lookup smtp relay");

    TLpShell withSwitch({"larkpost"});
    // The switch is marked present and its value is put into the settings, which is what the
    // command-line reader does; ReadINISettings must then leave that value and not load the
    // file's.
    withSwitch.SwitchValues.PassCmd = {true, "printenv SMTP_PASSWORD"};
    withSwitch.SendSettings.SetPasswordCommand("printenv SMTP_PASSWORD");
    ReadINISettings(withSwitch);
    EXPECT_EQ(withSwitch.SendSettings.PasswordCommand(), "printenv SMTP_PASSWORD");

    // The first shell still holds the command read from the file, so the rewritten file must carry
    // the key with that value on a line of its own.
    WriteINISettings(shell);
    EXPECT_NE(dir.Read("Larkpost.ini").find("\nPasswordCommand=secret-tool lookup smtp relay\n"),
              std::string::npos);
    // After the command is emptied, a second write must leave no PasswordCommand key at all, not
    // even an empty one.
    shell.SendSettings.SetPasswordCommand("");
    WriteINISettings(shell);
    EXPECT_EQ(dir.Read("Larkpost.ini").find("PasswordCommand"), std::string::npos)
        << "a file saved without a command looks as it always did";
    RunState = TRunState{};
}

using TQuietWindows = TBoxRecordingWindows;

// Shell built with only the program name, its workflow bound to it, and recording windows whose
// events the tests ignore. The log clock is fixed to "TS" so log lines compare exactly. The
// settings describe a user-and-password login to a local server; each test sets the port and the
// command.
struct TCommandSend {
    TCommandSend() : shell(TLpArgs{"larkpost"}), workflow(shell) {
        RunState = TRunState{};
        shell.SetWindows(&windows);
        shell.ActivityLog.Clock = [] { return std::string("TS"); };
        TSendSettings& s = shell.SendSettings;
        s.SetHost("127.0.0.1");
        s.SetTimeout("5");
        s.SetFromAddr("sender@example.test");
        s.SetTo("to@example.test");
        s.SetAuthType(kAuthUserPass);
        s.SetUserID("ann");
        // The stored password differs from anything the command prints, so the server script can
        // tell which one was sent.
        s.SetPassword("stored pw");
    }
    TLpShell shell;
    TLpSendWorkflow workflow;
    TQuietWindows windows;
};

TEST(PasswordCommand, SendLogsInWithTheCommandsPasswordAndKeepsTheStoredOne) {
    // The server offers AUTH LOGIN, takes the user id, then expects the command's output as the
    // password and refuses it with 535. The send therefore ends right after the login, which is
    // all this test needs.
    ScriptedSmtpServer server({
        S("220 mx.test ESMTP\r\n"),
        C("EHLO Larkpostv" + GetVersionNumber() + "\r\n"),
        S("250-mx.test\r\n250 AUTH LOGIN\r\n"),
        C("AUTH LOGIN\r\n"), S("334 VXNlcm5hbWU6\r\n"),
        C("YW5u\r\n"), S("334 UGFzc3dvcmQ6\r\n"),
        C("ZnJvbSBjb21tYW5k\r\n"),  // "from command"
        S("535 5.7.8 no\r\n"),
    });
    TCommandSend send;
    send.shell.SendSettings.SetPort(std::to_string(server.Port()));
    // echo prints a trailing newline; the password the script expects is the text without it, so
    // the newline is not part of the password.
    send.shell.SendSettings.SetPasswordCommand("echo 'from command'");
    ::testing::internal::CaptureStderr();
    send.shell.SendMsgClick();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.Finish(), "");
    // Lines()[0] is an empty line, so [1] is the first real entry: the note about the command
    // comes before any connection is made.
    EXPECT_EQ(send.shell.ActivityLog.Lines()[1], "TS Password taken from the password command.");
    EXPECT_EQ(send.shell.SendSettings.Password(), "stored pw") << "Save must not store it";
}

// A token the command printed may expire while a retry waits: every attempt runs it again.
TEST(PasswordCommand, RunsAfreshForEveryAttempt) {
    // With one retry there are two attempts. The first login gets 454, a temporary failure, so the
    // client quits and connects again. The second login must carry a different token and gets 535,
    // a permanent refusal, so the run ends with 1. The note is logged once per attempt.
    TTempDir dir;
    // Builds one connection's script. AUTH PLAIN sends NUL, user id, NUL and password in base64;
    // the five-byte literal needs its explicit length, because a plain C string would stop at its
    // first NUL.
    const auto login = [](const std::string& password, const std::string& reply) {
        return std::vector<ScriptStep>{
            S("220 mx.test ESMTP\r\n"),
            C("EHLO Larkpostv" + GetVersionNumber() + "\r\n"),
            S("250-mx.test\r\n250 AUTH PLAIN\r\n"),
            C("AUTH PLAIN " + EncodeBase64(std::string("\0ann\0", 5) + password) + "\r\n"),
            S(reply),
        };
    };
    std::vector<ScriptStep> steps = login("token-1", "454 4.7.0 Temporary authentication failure\r\n");
    steps.push_back(C("QUIT\r\n"));
    steps.push_back(S("221 Bye\r\n"));
    steps.push_back(NextConnection());
    for (const ScriptStep& step : login("token-2", "535 5.7.8 no\r\n")) steps.push_back(step);
    ScriptedSmtpServer server(steps);
    TCommandSend send;
    // SASL with a server that offers only PLAIN is what makes the client send AUTH PLAIN here.
    send.shell.SendSettings.SetAuthType(kAuthSASL);
    send.shell.SendSettings.SetPort(std::to_string(server.Port()));
    send.shell.SendSettings.SetRetries("1");
    send.shell.SendSettings.SetRetryWait("1");
    // With a 1 ms unit, the RetryWait of "1" lasts one millisecond instead of one second.
    send.workflow.RetryWaitUnit = std::chrono::milliseconds(1);
    const std::string counter = dir.File("count");
    // The shell command reads a counter from a file (0 if the file is missing), adds one, writes
    // it back and prints "token-" with the new value. The first run thus prints token-1 and the
    // second token-2, which is what the two logins expect.
    send.shell.SendSettings.SetPasswordCommand("n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " +
                                               counter + "; echo token-$n");
    ::testing::internal::CaptureStderr();
    send.shell.SendMsgClick();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(RunState.ReturnCode, 1);
    const Lines& log = send.shell.ActivityLog.Lines();
    EXPECT_EQ(std::count(log.begin(), log.end(), "TS Password taken from the password command."), 2);
}

TEST(PasswordCommand, FailedCommandEndsTheRunBeforeAnyConnection) {
    TCommandSend send;
    // Port 1 is never reached: the failing command must stop the run before any connect is tried.
    send.shell.SendSettings.SetPort("1");  // nothing is listening; nothing may be tried either
    // The shell builtin exits with status 4, which is reported as the exit code in both the error
    // text and the log.
    send.shell.SendSettings.SetPasswordCommand("exit 4");
    ::testing::internal::CaptureStderr();
    send.shell.SendMsgClick();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RunState.ReturnCode, 1);
    EXPECT_EQ(err, "larkpost: Password command failed with exit code 4: exit 4\n");
    // Only the empty first line and the exception are logged; the absence of a "Connecting" line
    // shows no connection was attempted.
    EXPECT_EQ(send.shell.ActivityLog.Lines(),
              (Lines{"", "TS Exception: ELpPasswordCommandError Password command failed with "
                         "exit code 4: exit 4"}));
}

}  // namespace
}  // namespace larkpost
