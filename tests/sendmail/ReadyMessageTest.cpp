// The message a sendmail caller hands over, made ready: line ends, the end of input, the
// envelope from options, settings and header fields, the Bcc field, and the fields added. Whole
// messages are compared byte for byte with a fixed clock and Message-ID.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "app/RunState.h"
#include "platform/SystemError.h"
#include "sendmail/ReadyMessage.h"
#include "sendmail/SendmailEntry.h"

namespace larkpost {
namespace {

// Fixture that pins every outside input PrepareReadyMessage reads (the zone, the clock, the
// settings sender and the Message-ID maker), so the expected messages can be compared exactly.
class ReadyMessageTest : public testing::Test {
protected:
    // TZ is set and tzset called before anything formats a time, so the Date field shows the fixed
    // instant with a +0000 offset on any machine; without it the expected Date line would depend
    // on the host's zone.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // Tue, 5 Mar 2024 14:03:09 UTC
        context.Now = std::chrono::system_clock::from_time_t(1709647389);
        // The sender from the settings; tests that clear it either restore it
        // (RefusalsNameWhatIsWrong) or run alone in their own fixture.
        context.SettingsSender = "relay@example.test";
        // The id's own parts are MessageID's; here it shows which sender it was made for.
        context.NewMessageId = [](const std::string& sender) {
            const size_t at = sender.rfind('@');
            return "<fixed.id@" + (at == std::string::npos ? "host.example.test" : sender.substr(at + 1)) + ">";
        };
    }
    // Parses args as a sendmail command line, then prepares input with the fixture's context; a
    // throw from either step reaches the caller, which the refusal test relies on.
    TLpReadyMessage Ready(const std::string& input, std::vector<std::string> args) {
        return PrepareReadyMessage(input, ParseSendmailOptions(args), context);
    }
    TLpReadyContext context;
};

TEST(WithCrLf, EveryLineEndBecomesCrLf) {
    struct Case {
        std::string in, out;
    };
    // A bare LF, a bare CR and CR LF each become one CR LF, and a missing last line end is added,
    // but empty input stays empty; for "a\r\r\nb" the lone CR is one end and the CR LF another,
    // giving "a\r\n\r\nb\r\n".
    const Case cases[] = {
        {"", ""},
        {"a", "a\r\n"},
        {"a\n", "a\r\n"},
        {"a\r\n", "a\r\n"},
        {"a\r", "a\r\n"},
        {"a\n\nb", "a\r\n\r\nb\r\n"},
        {"a\r\r\nb", "a\r\n\r\nb\r\n"},
        {"\n", "\r\n"},
    };
    // PrintToString shows the input with its escapes, so a failing case is told apart by its
    // control characters.
    for (const Case& c : cases) EXPECT_EQ(WithCrLf(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(ReadMessageInput, ALoneDotEndsItUnlessDotsAreIgnored) {
    struct Case {
        const char* name;
        std::string in;
        bool ignoreDots;
        std::string out;
    };
    // Only a line holding a single dot ends the input; that line and all after it are dropped.
    // Lines such as ".." or ".b" are kept unchanged, and with ignoreDots everything up to end of
    // file is returned.
    const Case cases[] = {
        {"dot line ends", "a\n.\nb\n", false, "a\n"},
        {"dot with CR LF", "a\r\n.\r\nb\r\n", false, "a\r\n"},
        {"dot as last line", "a\n.", false, "a\n"},
        {"dots ignored", "a\n.\nb\n", true, "a\n.\nb\n"},
        {"dotted line is text", "a\n..\n.b\n", false, "a\n..\n.b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pipe gives a real descriptor, since ReadMessageInput reads from a file descriptor
        // rather than a string.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The writer closes its end once done, and that end of file is what stops the reader in
        // the cases with no lone dot line.
        std::thread writer([&] {
            ASSERT_EQ(write(fds[1], c.in.data(), c.in.size()), static_cast<ssize_t>(c.in.size()));
            close(fds[1]);
        });
        EXPECT_EQ(ReadMessageInput(fds[0], c.ignoreDots), c.out);
        writer.join();
        close(fds[0]);
    }
}

TEST_F(ReadyMessageTest, WholeMessagesByteForByte) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        std::string sender;
        std::vector<std::string> recipients;
        std::string data;
    };
    // The Date line expected whenever the message has none: the fixed instant printed under UTC,
    // so its offset is +0000.
    const std::string date = "Date: Tue, 5 Mar 2024 14:03:09 +0000\r\n";
    // Across these cases, From, Date and Message-ID are appended after the last header field, in
    // that order, and only when missing. Bcc is always removed. Recipients are the arguments
    // first, then To, Cc and Bcc in header order, with duplicates dropped regardless of case. The
    // envelope sender is the -f value, otherwise the settings sender, even when the message has
    // its own From. A first line starting "From " with no colon is dropped. A line that is no
    // field ends the header block, and an empty line is put before it.
    const Case cases[] = {
        {"complete message goes as it is",
         "From: a@example.test\nDate: x\nMessage-ID: <m@x>\nSubject: s\n\nbody\n",
         {"b@example.test"}, "relay@example.test", {"b@example.test"},
         "From: a@example.test\r\nDate: x\r\nMessage-ID: <m@x>\r\nSubject: s\r\n\r\nbody\r\n"},
        {"fields added at the end of the header block", "Subject: s\n\nbody\n",
         {"b@example.test"}, "relay@example.test", {"b@example.test"},
         "Subject: s\r\nFrom: relay@example.test\r\n" + date +
             "Message-ID: <fixed.id@example.test>\r\n\r\nbody\r\n"},
        {"-f and -F write the From", "Subject: s\n\nbody\n",
         {"-f", "job@example.test", "-F", "Nightly Job", "b@example.test"}, "job@example.test",
         {"b@example.test"},
         "Subject: s\r\nFrom: \"Nightly Job\" <job@example.test>\r\n" + date +
             "Message-ID: <fixed.id@example.test>\r\n\r\nbody\r\n"},
        {"-t with Bcc: all three, Bcc removed, arguments added",
         "From: a@example.test\nTo: T <t@example.test>, u@example.test\nCc: c@example.test\n"
         "Bcc: hidden@example.test,\n  also@example.test\nDate: x\nMessage-ID: <m@x>\n\nhi\n",
         {"-t", "extra@example.test", "T@example.test"}, "relay@example.test",
         {"extra@example.test", "T@example.test", "u@example.test", "c@example.test",
          "hidden@example.test", "also@example.test"},
         "From: a@example.test\r\nTo: T <t@example.test>, u@example.test\r\n"
         "Cc: c@example.test\r\nDate: x\r\nMessage-ID: <m@x>\r\n\r\nhi\r\n"},
        {"Bcc removed without -t too",
         "From: a@example.test\nBcc: h@example.test\nDate: x\nMessage-ID: <m@x>\n\nhi\n",
         {"h@example.test"}, "relay@example.test", {"h@example.test"},
         "From: a@example.test\r\nDate: x\r\nMessage-ID: <m@x>\r\n\r\nhi\r\n"},
        {"no header block at all", "just text\n", {"b@example.test"}, "relay@example.test",
         {"b@example.test"},
         "From: relay@example.test\r\n" + date +
             "Message-ID: <fixed.id@example.test>\r\n\r\njust text\r\n"},
        {"body begins without an empty line", "Subject: s\nnot a field\n", {"b@example.test"},
         "relay@example.test", {"b@example.test"},
         "Subject: s\r\nFrom: relay@example.test\r\n" + date +
             "Message-ID: <fixed.id@example.test>\r\n\r\nnot a field\r\n"},
        {"mbox postmark dropped",
         "From a@example.test Tue Mar  5 14:03:09 2024\nFrom: a@example.test\nDate: x\n"
         "Message-ID: <m@x>\n\nhi\n",
         {"b@example.test"}, "relay@example.test", {"b@example.test"},
         "From: a@example.test\r\nDate: x\r\nMessage-ID: <m@x>\r\n\r\nhi\r\n"},
        {"empty input", "", {"b@example.test"}, "relay@example.test", {"b@example.test"},
         "From: relay@example.test\r\n" + date + "Message-ID: <fixed.id@example.test>\r\n\r\n"},
        {"null sender", "From: a@example.test\nDate: x\nMessage-ID: <m@x>\n\nbounce\n",
         {"-f", "<>", "b@example.test"}, "", {"b@example.test"},
         "From: a@example.test\r\nDate: x\r\nMessage-ID: <m@x>\r\n\r\nbounce\r\n"},
        {"8-bit text untouched", "Subject: Gr\xC3\xBC\xC3\x9F" "e\nDate: x\nMessage-ID: <m@x>\n"
         "From: a@example.test\n\n\xE2\x9C\x93\n",
         {"b@example.test"}, "relay@example.test", {"b@example.test"},
         "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\nDate: x\r\nMessage-ID: <m@x>\r\n"
         "From: a@example.test\r\n\r\n\xE2\x9C\x93\r\n"},
        {"duplicates once", "To: b@example.test\nDate: x\nMessage-ID: <m@x>\nFrom: a@x.test\n\n",
         {"-t", "B@example.test", "b@example.test, c@example.test"}, "relay@example.test",
         {"B@example.test", "c@example.test"},
         "To: b@example.test\r\nDate: x\r\nMessage-ID: <m@x>\r\nFrom: a@x.test\r\n\r\n"},
    };
    // Each case checks the three parts separately, so a failure shows whether the envelope or the
    // bytes differ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TLpReadyMessage ready = Ready(c.input, c.args);
        EXPECT_EQ(ready.Sender, c.sender);
        EXPECT_EQ(ready.Recipients, c.recipients);
        EXPECT_EQ(ready.Data, c.data);
    }
}

TEST_F(ReadyMessageTest, SenderComesFromTheMessageWhenTheSettingsHaveNone) {
    // With no settings sender, the envelope sender is taken from the From field's address with its
    // display name removed.
    context.SettingsSender.clear();
    const TLpReadyMessage ready = Ready("From: Cron Daemon <cron@example.test>\n\nout\n", {"root"});
    EXPECT_EQ(ready.Sender, "cron@example.test");
    // Added names the appended fields in order; From is absent because the message had one.
    EXPECT_EQ(ready.Added, (std::vector<std::string>{"Date", "Message-ID"}));
}

TEST_F(ReadyMessageTest, MessageIdTakesTheHostWhenTheSenderHasNoDomain) {
    // "-f root" has no domain, so the id maker's fallback host appears, showing the id is made for
    // the envelope sender.
    const TLpReadyMessage ready = Ready("Subject: s\n\nx\n", {"-f", "root", "b@example.test"});
    EXPECT_NE(ready.Data.find("Message-ID: <fixed.id@host.example.test>\r\n"), std::string::npos);
}

TEST_F(ReadyMessageTest, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> args;
        bool noSettingsSender;
        std::string text;
    };
    // The header case shows the address reported in normalized form: the display name unquoted and
    // the local part with its blank quoted. An empty -f without a From is refused, while -f "<>"
    // with a From passes in the byte-for-byte test.
    const Case cases[] = {
        {"no recipient", "Subject: s\n\nx\n", {}, false,
         "No recipient named: give the addresses as arguments, or -t to take them from the "
         "message's To, Cc and Bcc."},
        {"-t finds none", "Subject: s\n\nx\n", {"-t"}, false,
         "No recipient: the message has no address in To, Cc or Bcc, and none was named."},
        {"recipient with a bracket", "", {"a>b@example.test"}, false,
         "The recipient \"a>b@example.test\" is no address."},
        {"empty group", "", {"undisclosed-recipients:;"}, false,
         "The recipient \"undisclosed-recipients:;\" is no address."},
        {"header address with a blank", "To: \"x\" <a b@example.test>\n\n", {"-t"}, false,
         "The To field of the message holds \"x <\"a b\"@example.test>\", which is no "
         "address."},
        {"sender with a blank", "", {"-f", "a b@example.test", "b@example.test"}, false,
         "The sender \"a b@example.test\" is no address."},
        {"no sender anywhere", "Subject: s\n\nx\n", {"b@example.test"}, true,
         "No sender address: give one with -f, set the sender (FromAddr) in the settings, or "
         "write a From field into the message."},
        {"null sender and no From", "Subject: s\n\nx\n", {"-f", "", "b@example.test"}, true,
         "No sender address for the From field: the message has none and the sender is empty "
         "(-f \"\")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is restored after each case, even one that threw, so the next case starts
        // with the fixture's sender.
        if (c.noSettingsSender) context.SettingsSender.clear();
        try {
            Ready(c.input, c.args);
            // Reached only when nothing was thrown; an exception of another type escapes the catch
            // and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const ELpException& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
        context.SettingsSender = "relay@example.test";
    }
}

TEST(SendmailSettingsPath, SlashSThenOwnThenTheSystems) {
    TTempDir dir;
    RunState = TRunState{};
    RunState.ConfigDir = dir.Dir();
    const std::string system = dir.File("etc-larkpost.ini");
    const auto path = [&](std::vector<std::string> switches) {
        return SendmailSettingsPath(switches, system);
    };
    const auto refusal = [&](std::vector<std::string> switches) {
        try {
            path(switches);
        } catch (const ELpFileError& e) {
            return e.Message();
        }
        return std::string("accepted");
    };
    // With neither file present, the refusal names both paths it looked for.
    EXPECT_EQ(refusal({}), "No settings file: neither " + dir.File("Larkpost.ini") + " nor " +
                               system +
                               " exists, and the sendmail entry takes its server from one (or "
                               "name one with /S, or give /NOS and the server's switches)");
    // /NOS gives an empty path even though no settings file exists.
    EXPECT_EQ(path({"/NOS"}), "");
    dir.Write("etc-larkpost.ini", "[Larkpost]\n");
    // The system file is used while it is the only one; once Larkpost.ini exists it wins.
    EXPECT_EQ(path({}), system);
    dir.Write("Larkpost.ini", "[Larkpost]\n");
    EXPECT_EQ(path({}), dir.File("Larkpost.ini"));
    // A named file that is missing is refused instead of falling back to the others.
    EXPECT_EQ(refusal({"/S", "relay.ini"}), "Could not find settings file " + dir.File("relay.ini"));
    dir.Write("relay.ini", "[Larkpost]\n");
    EXPECT_EQ(path({"/S", "relay.ini"}), dir.File("relay.ini"));
    // An absolute /S path is used as given.
    EXPECT_EQ(path({"/S", dir.File("relay.ini")}), dir.File("relay.ini"));
    RunState = TRunState{};
}

}  // namespace
}  // namespace larkpost
