// Replies of the three-digit protocols: the final-line rule, parsing, accepted codes, and the
// reply reader over a connection (bounded against peers that never end a reply).
#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "net/Exceptions.h"
#include "net/Reply.h"
#include "support/ScriptedSmtpServer.h"

namespace larkpost {
namespace {

using Lines = std::vector<std::string>;

// A line counts as final when it has fewer than four characters or its fourth character is a
// space, whether or not the first three are digits. So "abc def" is final, while "hello" and "2500
// x" are not, because their fourth characters are 'l' and '0'.
TEST(ReplyRFC, FinalLineIsShortOrHasASpaceFourth) {
    TLpReplyRFC r;
    struct Case {
        const char* line;
        bool final;
    };
    const Case cases[] = {{"250 OK", true},    {"250", true},    {"25", true},
                          {"250-SIZE", false}, {"hello", false}, {"abc def", true},
                          {"2500 x", false},
                          // An escape stands for one byte; UTF-8 letters are one character each.
                          {"2\\xFF0 x", true},       {"25\\xFF-x", false},
                          {"2\xC3\xA9" "0 x", true}, {"2\xC3\xA9" "0-x", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(r.IsFinalLine(c.line), c.final);
    }
}

// ParseLines takes the code from the lines and strips the "250-" or "250 " prefix from each one.
// RaiseAsError then throws with every text line ended by CRLF and with the numeric code.
TEST(ReplyRFC, ParsesCodeAndTextAndRaisesWithTheText) {
    TLpReplyRFC r;
    r.ParseLines({"250-first", "250-second", "250 third"});
    EXPECT_EQ(r.Code(), "250");
    EXPECT_EQ(r.CodeValue(), 250);
    EXPECT_EQ(r.Text(), (Lines{"first", "second", "third"}));
    try {
        r.RaiseAsError();
    } catch (const ELpReplyRFCError& e) {
        EXPECT_STREQ(e.what(), "first\r\nsecond\r\nthird\r\n");
        EXPECT_EQ(e.ReplyCode(), 250);
        EXPECT_STREQ(e.ClassName(), "ELpReplyRFCError");
    }
    // SetCode accepts only three digits: "abc" is not a number, "99" is too short and "1000" too
    // long.
    for (const char* bad : {"abc", "99", "1000"}) {
        SCOPED_TRACE(bad);
        try {
            r.SetCode(bad);
            ADD_FAILURE();
        } catch (const ELpReplyCodeInvalid& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Reply Code is not valid: ") + bad);
            // Its own class for the exit codes, the plain name in the log.
            EXPECT_STREQ(e.ClassName(), "ELpException");
        }
    }
    // An empty code is accepted and gives CodeValue 0.
    r.SetCode("");
    EXPECT_EQ(r.CodeValue(), 0);
}

// A connection whose replies come from the fake server.
struct ReplyFixture {
    // The server is declared before rc, so it is built first and its Port is already valid when rc
    // is built.
    ScriptedSmtpServer server;
    RecordingClient rc;
    explicit ReplyFixture(std::vector<ScriptStep> script, int readTimeoutMs = 3000)
        : server(std::move(script)), rc(server.Port(), "127.0.0.1", readTimeoutMs) {
        // Each fixture connects at once, so every test starts with a live connection and an unread
        // greeting.
        rc.client.EstablishConnection();
    }
    TLpTCPClient& client() { return rc.client; }
};

TEST(AwaitReply, SkipsBlankLinesAndTrimsEachLine) {
    // The blank lines are skipped, and the spaces around "  250-second  " are trimmed before the
    // final-line rule is applied, so that line counts as a continuation.
    ReplyFixture f({S("\r\n250-first\r\n\r\n  250-second  \r\n250 third\r\n"), Silent(2000)});
    EXPECT_EQ(f.client().AwaitReply(250), 250);
    EXPECT_EQ(f.client().LastReply().Text(), (Lines{"first", "second", "third"}));
    f.client().CloseConnection();
    EXPECT_EQ(f.server.Finish(), "");
}

TEST(AwaitReply, ALineWithoutASpaceFourthKeepsTheReplyOpen) {
    // "hello" is never a final line, so only the 300 ms read time-out ends the wait.
    ReplyFixture f({S("hello\r\n"), Silent(3000)}, 300);
    EXPECT_THROW(f.client().AwaitReply(-1), ELpReadTimeout);
    f.client().CloseConnection();
    EXPECT_EQ(f.server.Finish(), "");
}

TEST(AwaitReply, AcceptedCodes) {
    struct Case {
        const char* name;
        std::vector<int> accepted;
        bool ok;
    };
    const Case cases[] = {
        {"in the list", {250, 251}, true},
        {"not in the list", {251, 354}, false},
        {"empty list accepts all", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyFixture f({S("250 fine\r\n"), Silent(2000)});
        if (c.ok) {
            EXPECT_EQ(f.client().AwaitReply(c.accepted), 250);
        } else {
            EXPECT_THROW(f.client().AwaitReply(c.accepted), ELpReplyRFCError);
            // A refused code still leaves the reply parsed and available through LastReply.
            EXPECT_EQ(f.client().LastReply().Text(), Lines{"fine"});  // still readable
        }
        f.client().CloseConnection();
        EXPECT_EQ(f.server.Finish(), "");
    }
    ReplyFixture f({S("554 no\r\n"), Silent(2000)});
    EXPECT_EQ(f.client().AwaitReply(-1), 554);  // a negative single code accepts any
    f.client().CloseConnection();
    EXPECT_EQ(f.server.Finish(), "");
}

TEST(AwaitReply, GivesUpOnAPeerThatNeverEndsItsReply) {
    struct Case {
        const char* name;
        std::string line;
    };
    const Case cases[] = {{"blank lines", "\r\n"}, {"continuation lines", "250-more\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string flood;
        // Sending five lines past kMaxReplyLines makes the reader hit its line bound before the
        // flood ends, so it throws ELpReadLnWaitMaxAttemptsExceeded instead of waiting for the
        // time-out. The blank-line case shows that skipped lines count toward the bound.
        for (int i = 0; i < TLpTCPConnection::kMaxReplyLines + 5; ++i) flood += c.line;
        ReplyFixture f({S(flood), Silent(3000)});
        try {
            f.client().AwaitReply(250);
            ADD_FAILURE();
        } catch (const ELpReadLnWaitMaxAttemptsExceeded& e) {
            EXPECT_STREQ(e.what(), "Max line read attempts exceeded.");
        }
        f.client().CloseConnection();
        EXPECT_EQ(f.server.Finish(), "");
    }
}

TEST(AwaitReply, ShowsBytesTheEncodingCannotDecodeAsEscapes) {
    struct Case {
        const char* name;
        TLpTextEncodingPtr encoding;
        std::string line;
        Lines text;
    };
    // With no encoding, every byte of 0x80 or above is escaped. With UTF-8, valid sequences are
    // kept and stray or cut bytes are escaped. With the 8-bit encoding, each byte becomes one
    // character, written back out as UTF-8.
    const Case cases[] = {
        {"7-bit", nullptr, "250 Gr\xC3\xBC\xC3\x9F" "e \xFF\r\n", {"Gr\\xC3\\xBC\\xC3\\x9F" "e \\xFF"}},
        {"UTF-8", UTF8Encoding(), "250 Gr\xC3\xBC\xC3\x9F" "e \xFF\xE2\x9C\r\n",
         {"Gr\xC3\xBC\xC3\x9F" "e \\xFF\\xE2\\x9C"}},
        {"8-bit", EightBitEncoding(), "250 caf\xE9\r\n", {"caf\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyFixture f({S(c.line), Silent(1000)});
        EXPECT_EQ(f.client().AwaitReply(250, c.encoding), 250);
        EXPECT_EQ(f.client().LastReply().Text(), c.text);
        f.client().CloseConnection();
        EXPECT_EQ(f.server.Finish(), "");
    }
}

TEST(IssueCommand, WritesOneLineAndRefusesLineBreaksBeforeWriting) {
    ReplyFixture f({C("NOOP\r\n"), S("250 ok\r\n"), Silent(1000)});
    EXPECT_EQ(f.client().IssueCommand("NOOP", 250), 250);
    // Commands containing CR or LF are refused before anything is sent. The server's Received text
    // shows only the NOOP that went out before them.
    for (const char* bad : {"RCPT TO:<a@b>\r\nDATA", "X\nY", "X\r"}) {
        SCOPED_TRACE(bad);
        try {
            f.client().IssueCommand(bad, 250);
            ADD_FAILURE();
        } catch (const ELpException& e) {
            EXPECT_STREQ(e.what(), "Command refused: it contains a line break (CR or LF).");
        }
    }
    f.client().CloseConnection();
    EXPECT_EQ(f.server.Finish(), "");
    EXPECT_EQ(f.server.Received(), "NOOP\r\n");
}

}  // namespace
}  // namespace larkpost
