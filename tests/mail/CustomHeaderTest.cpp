// Header lines of the user's own: what is refused and why, and how the rest is written.
#include <gtest/gtest.h>

#include "mail/CustomHeader.h"

namespace larkpost {
namespace {

// The name is everything before the first colon. Blanks and tabs after the colon and at the end of
// the line are dropped, and no blank after the colon is needed.
TEST(ParseCustomHeader, TakesNameAndValueApart) {
    struct Case {
        const char* line;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"X-Ticket: 42", "X-Ticket", "42"},
        {"Auto-Submitted:auto-generated", "Auto-Submitted", "auto-generated"},
        {"List-Unsubscribe: \t<mailto:u@example.test>  ", "List-Unsubscribe",
         "<mailto:u@example.test>"},
        {"In-Reply-To: <a@b>", "In-Reply-To", "<a@b>"},
        {"X-Time: 12:30", "X-Time", "12:30"},  // the first colon ends the name
        {"Sender: x@example.test", "Sender", "x@example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Accepted lines come back as a name and a value with no other change.
        const TLpCustomHeader h = ParseCustomHeader(c.line);
        EXPECT_EQ(h.Name, c.name);
        EXPECT_EQ(h.Value, c.value);
    }
}

// Each refusal throws ELpCustomHeaderError, whose text quotes the line with CR and LF shown as \r
// and \n and gives one reason.
TEST(ParseCustomHeader, RefusesWithTheReason) {
    struct Case {
        std::string line;
        std::string message;
    };
    // Names that are written elsewhere are refused whatever their case, as subject, BCC and
    // content-type show. A non-ASCII byte in a name, a line break in the value, or a value of only
    // blanks is refused too.
    const Case cases[] = {
        {"X-Ticket 42", "Header \"X-Ticket 42\" refused: write it as \"Name: value\"."},
        {": 42", "Header \": 42\" refused: a name may hold only printable ASCII characters, no "
                 "blanks and no colon."},
        {"X Ticket: 42", "Header \"X Ticket: 42\" refused: a name may hold only printable ASCII "
                         "characters, no blanks and no colon."},
        {"X-K\xC3\xB6ln: 1", "Header \"X-K\xC3\xB6ln: 1\" refused: a name may hold only printable "
                             "ASCII characters, no blanks and no colon."},
        {"X-A: b\r\nBcc: victim@example.test",
         "Header \"X-A: b\\r\\nBcc: victim@example.test\" refused: its value holds a line break "
         "(CR or LF)."},
        {"X-A: b\nX-B: c", "Header \"X-A: b\\nX-B: c\" refused: its value holds a line break (CR "
                           "or LF)."},
        {"X-Empty:  ", "Header \"X-Empty:  \" refused: it has no value."},
        {"subject: hi", "Header \"subject: hi\" refused: Larkpost writes Subject itself (use "
                        "/SUBJECT)."},
        {"BCC: a@b", "Header \"BCC: a@b\" refused: Larkpost writes Bcc itself (use /BCC)."},
        {"Message-Id: <x@y>", "Header \"Message-Id: <x@y>\" refused: Larkpost writes Message-ID "
                              "itself."},
        {"Date: today", "Header \"Date: today\" refused: Larkpost writes Date itself."},
        {"content-type: text/html", "Header \"content-type: text/html\" refused: Larkpost writes "
                                    "content-type itself."},
        {"MIME-Version: 1.0", "Header \"MIME-Version: 1.0\" refused: Larkpost writes MIME-Version "
                              "itself."},
        {"X-Priority: 1", "Header \"X-Priority: 1\" refused: Larkpost writes X-Priority itself "
                          "(use /PRIORITY)."},
        {"Disposition-Notification-To: a@b",
         "Header \"Disposition-Notification-To: a@b\" refused: Larkpost writes "
         "Disposition-Notification-To itself (use /RECEIPT)."},
        {"X-Mailer: me", "Header \"X-Mailer: me\" refused: Larkpost writes X-Mailer itself (use "
                         "/MAILAGENT)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        try {
            ParseCustomHeader(c.line);
            // Reached only when no exception was thrown; the loop then goes on to the next case.
            ADD_FAILURE() << "accepted";
        } catch (const ELpCustomHeaderError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Plain ASCII values are written as they are; a value with non-ASCII bytes becomes an encoded word
// in the given charset and encoding letter.
TEST(CustomHeaderLines, EncodesWhatIsNotAsciiAndFolds) {
    EXPECT_EQ(CustomHeaderLines({"X-Ticket", "42"}, 'B', "UTF-8"),
              (std::vector<std::string>{"X-Ticket: 42"}));
    EXPECT_EQ(CustomHeaderLines({"X-Ort", "K\xC3\xB6ln"}, 'B', "UTF-8"),
              (std::vector<std::string>{"X-Ort: =?UTF-8?B?S8O2bG4=?="}));
    const std::string words =
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
    // The first line, "X-Words: " through "twelve", is 71 characters, and adding " thirteen" would
    // make it 80. So the value is folded there, and the rest goes on a continuation line that
    // starts with a blank.
    const auto folded = CustomHeaderLines({"X-Words", words}, 'B', "UTF-8");
    ASSERT_EQ(folded.size(), 2u);
    EXPECT_EQ(folded[0], "X-Words: one two three four five six seven eight nine ten eleven twelve");
    EXPECT_EQ(folded[1], " thirteen fourteen");
}

}  // namespace
}  // namespace larkpost
