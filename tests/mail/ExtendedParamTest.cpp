// RFC 2231 parameter values and the charset of text attachments.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mail/ExtendedParam.h"
#include "mail/TextCharset.h"

namespace larkpost {
namespace {

using Lines = std::vector<std::string>;

// Each case gives a value and the header lines ExtendedParamLines must produce: a value that fits
// stays one "filename*=" line, while a longer one splits into numbered "filename*N*=" sections,
// and only the first section carries the charset prefix.
TEST(ExtendedParam, PercentEncodesAndSplitsBetweenCharacters) {
    struct Case {
        const char* name;
        std::string value;
        Lines lines;
    };
    // 78 columns hold the tab, "filename*=utf-8''" (17), 59 encoded characters and the ";".
    const std::string fits(59, 'a');
    // In "one more splits" the first section has 19 columns of name and prefix plus 57 characters,
    // 76 in all, so the last 3 characters move to section 1. In "a character is never cut" the
    // nine columns of the percent-encoded three-byte character would take the first section past
    // 76, so the whole character moves on.
    const Case cases[] = {
        {"umlauts and a blank", "M\xC3\xBCller K\xC3\xB6ln.csv",
         {"filename*=utf-8''M%C3%BCller%20K%C3%B6ln.csv"}},
        {"what a token may not hold", "a'b*c%d(e).txt", {"filename*=utf-8''a%27b%2Ac%25d%28e%29.txt"}},
        {"attribute characters stay", "!#$&+-.^_`|~", {"filename*=utf-8''!#$&+-.^_`|~"}},
        {"exactly one line", fits, {"filename*=utf-8''" + fits}},
        {"one more splits", fits + "b",
         {"filename*0*=utf-8''" + std::string(57, 'a'), "filename*1*=aab"}},
        {"a character is never cut", std::string(56, 'a') + "\xE2\x82\xAC" "x",
         {"filename*0*=utf-8''" + std::string(56, 'a'), "filename*1*=%E2%82%ACx"}},
        {"a stray byte counts alone", "a\xFFz", {"filename*=utf-8''a%FFz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lines lines = ExtendedParamLines("filename", c.value);
        EXPECT_EQ(lines, c.lines);
        // One column for the leading tab and one for the semicolon, the same 78-column budget the
        // cases are built on.
        for (const std::string& line : lines) EXPECT_LE(1 + line.size() + 1, 78u) << line;
    }
}

// Any input with a non-ASCII byte that is not well-formed UTF-8 yields an empty charset, the same
// as plain ASCII or no data at all.
TEST(TextCharset, NamesUtf8OnlyWhenItIsUtf8AndMoreThanAscii) {
    struct Case {
        const char* name;
        std::string data;
        const char* charset;
    };
    const Case cases[] = {
        {"ASCII needs none", "Name;City\nMiller;Cologne\n", ""},
        {"empty", "", ""},
        {"UTF-8", "Name;City\nM\xC3\xBCller;K\xC3\xB6ln\n", "utf-8"},
        {"four-byte character", "\xF0\x9F\x98\x80", "utf-8"},
        {"byte-order mark", "\xEF\xBB\xBFx", "utf-8"},
        {"Latin-1", "M\xFCller;K\xF6ln\n", ""},
        {"overlong slash", "\xC0\xAF", ""},
        {"overlong three bytes", "\xE0\x80\xAF", ""},
        {"surrogate", "\xED\xA0\x80", ""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", ""},
        {"cut short at the end", "ok \xC3", ""},
        {"a character across two reads", std::string(65535, 'a') + "\xC3\xBC", "utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.data);
        EXPECT_EQ(DetectUtf8Charset(in), c.charset);
    }
    // A file that cannot be opened also yields an empty charset.
    EXPECT_EQ(DetectUtf8CharsetOfFile("/nonexistent/file.txt"), "");
}

}  // namespace
}  // namespace larkpost
