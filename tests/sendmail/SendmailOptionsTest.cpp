// The sendmail entry's command line as its callers write it: cron, mail(1), git send-email and
// hand-typed ones, the options accepted and ignored, and the ones refused with their texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sendmail/SendmailOptions.h"

namespace larkpost {
namespace {

TEST(SendmailOptions, ReadAsCallersWriteThem) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool t, i;
        // "-" marks no sender given, because an empty string is itself a valid given value (-f
        // "").
        std::string sender;  // "-" for none given
        std::string fullName;
        std::vector<std::string> recipients;
        std::vector<std::string> switches;
        std::vector<std::string> ignored;
    };
    // Harmless options go to Ignored as written, and those taking a value are recorded joined with
    // it ("-N", "never" becomes "-Nnever"); -bm is accepted without appearing there. -oi counts as
    // -i while -odi is ignored, -C becomes /S with its value, and "/" switches pass to Switches in
    // order with their values. After "--" every argument is a recipient, even one starting with a
    // dash.
    const Case cases[] = {
        {"cron", {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"}, false, true, "-",
         "CronDaemon", {"root"}, {}, {"-B8BITMIME", "-oem"}},
        {"bsd-mailx", {"-i", "--", "ops@example.test"}, false, true, "-", "", {"ops@example.test"},
         {}, {}},
        {"git send-email", {"-i", "a@example.test", "b@example.test"}, false, true, "-", "",
         {"a@example.test", "b@example.test"}, {}, {}},
        {"grouped -ti", {"-ti"}, true, true, "-", "", {}, {}, {}},
        {"-oi and -odi", {"-oi", "-odi", "-t"}, true, true, "-", "", {}, {}, {"-odi"}},
        {"-f joined", {"-fbackup@example.test", "x@example.test"}, false, false,
         "backup@example.test", "", {"x@example.test"}, {}, {}},
        {"-r apart", {"-r", "<>", "x@example.test"}, false, false, "<>", "", {"x@example.test"},
         {}, {}},
        {"-f empty", {"-f", "", "x@example.test"}, false, false, "", "", {"x@example.test"}, {},
         {}},
        {"-F apart", {"-F", "Backup Job", "x@example.test"}, false, false, "-", "Backup Job",
         {"x@example.test"}, {}, {}},
        {"-C is /S", {"-C", "/etc/relay.ini", "x@example.test"}, false, false, "-", "",
         {"x@example.test"}, {"/S", "/etc/relay.ini"}, {}},
        {"own switches", {"/S", "relay.ini", "/NOQUEUE", "-t", "/PORT", "2525"}, true, false, "-",
         "", {}, {"/S", "relay.ini", "/NOQUEUE", "/PORT", "2525"}, {}},
        {"-- ends options", {"--", "-odd@example.test"}, false, false, "-", "",
         {"-odd@example.test"}, {}, {}},
        {"ignored ones", {"-v", "-m", "-N", "never", "-R", "hdrs", "-V", "id", "-L", "tag",
                          "-Am", "-U", "-bm", "x@example.test"},
         false, false, "-", "", {"x@example.test"}, {},
         {"-v", "-m", "-Nnever", "-Rhdrs", "-Vid", "-Ltag", "-Am", "-U"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TLpSendmailOptions o = ParseSendmailOptions(c.args);
        // Every case here is a sending run; the queue modes have their own test.
        EXPECT_EQ(o.Mode, TLpSendmailOptions::smSend);
        EXPECT_EQ(o.RecipientsFromHeaders, c.t);
        EXPECT_EQ(o.IgnoreDots, c.i);
        // SenderGiven tells a missing -f from an empty one, so an empty Sender alone proves
        // nothing.
        EXPECT_EQ(o.SenderGiven, c.sender != "-");
        if (c.sender != "-") {
            EXPECT_EQ(o.Sender, c.sender);
        }
        EXPECT_EQ(o.FullName, c.fullName);
        EXPECT_EQ(o.Recipients, c.recipients);
        EXPECT_EQ(o.Switches, c.switches);
        EXPECT_EQ(o.Ignored, c.ignored);
    }
}

TEST(SendmailOptions, QueueModes) {
    // -q with or without an interval gives a queue run; -bp lists the queue.
    EXPECT_EQ(ParseSendmailOptions({"-q"}).Mode, TLpSendmailOptions::smQueueRun);
    EXPECT_EQ(ParseSendmailOptions({"-q30m"}).Mode, TLpSendmailOptions::smQueueRun);
    EXPECT_EQ(ParseSendmailOptions({"-bp"}).Mode, TLpSendmailOptions::smQueueList);
}

TEST(SendmailOptions, RefusedWithTheirName) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    // Each refusal throws ELpSendmailUsage naming the option. In the grouped "-tZ" the -t is
    // accepted and only the bad letter is reported, as -Z. A lone dash and "--verbose" are
    // unknown, -bs and -bi are unsupported modes, and /SUBJECT is refused because it describes a
    // message of the program's own.
    const Case cases[] = {
        {{"-Z", "x@example.test"}, "unknown option -Z"},
        {{"-tZ"}, "unknown option -Z"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"-"}, "unknown option - (a lone dash)"},
        {{"-f"}, "option -f needs a value after it."},
        {{"-bs"}, "option -bs is not supported: larkpost hands messages to a relay (-bm) and "
                  "shows its queue (-bp), nothing else."},
        {{"-bi"}, "option -bi is not supported: larkpost hands messages to a relay (-bm) and "
                  "shows its queue (-bp), nothing else."},
        {{"/S"}, "/S needs a value after it."},
        {{"/SUBJECT", "x"}, "/SUBJECT describes a message of larkpost's own; the sendmail entry "
                            "sends the message on its standard input as it is."},
        {{"/BOGUS"}, "unknown switch /BOGUS (the sendmail entry takes sendmail's options and "
                     "larkpost's connection switches)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseSendmailOptions(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const ELpSendmailUsage& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
    }
}

TEST(SendmailOptions, EntryByLinkNameOrFirstArgument) {
    struct Case {
        std::vector<const char*> argv;
        bool entry;
    };
    // Per these cases, the entry is chosen when argv[0]'s last path part is sendmail, or when
    // argv[1] is exactly --sendmail. --sendmail further on does not count, and neither does
    // sendmail as a directory name.
    const Case cases[] = {
        {{"/usr/sbin/sendmail", "-t"}, true},
        {{"sendmail"}, true},
        {{"/usr/bin/larkpost", "--sendmail", "-t"}, true},
        {{"/usr/bin/larkpost", "/TO", "--sendmail"}, false},
        {{"/usr/bin/larkpost"}, false},
        {{"/opt/sendmail/larkpost"}, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        // const_cast only matches the main-style char** parameter.
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(IsSendmailEntry(static_cast<int>(argv.size()), argv.data()), c.entry)
            << c.argv[0];
    }
}

}  // namespace
}  // namespace larkpost
