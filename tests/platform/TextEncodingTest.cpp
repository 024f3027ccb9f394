// The text encodings: text to bytes and back, charset names and code pages.
#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"
#include "platform/Exception.h"
#include "platform/TextEncoding.h"

namespace larkpost {
namespace {

// Bytes and Str copy byte for byte in both directions with no conversion, so the tests compare raw
// bytes.
TLpBytes Bytes(const std::string& s) {
    return TLpBytes(s.begin(), s.end());
}
std::string Str(const TLpBytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(TextEncoding, TextToBytes) {
    struct Case {
        const char* name;
        TLpTextEncodingPtr encoding;
        std::string text;
        std::string bytes;
    };
    // GetBytes takes UTF-8 text. A character the target cannot hold becomes "?", and in ASCII the
    // single character outside the BMP gives two of them. Malformed input to UTF-8 comes out as
    // the replacement character.
    const Case cases[] = {
        {"ascii plain", ASCIIEncoding(), "EHLO x", "EHLO x"},
        {"ascii e-acute", ASCIIEncoding(), "\xC3\xA9", "?"},
        {"ascii outside the BMP", ASCIIEncoding(), "\xF0\x9F\x98\x80", "??"},
        {"8-bit e-acute", EightBitEncoding(), "\xC3\xA9", "\xE9"},
        {"8-bit euro", EightBitEncoding(), "\xE2\x82\xAC", "?"},
        {"utf-8 euro", UTF8Encoding(), "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"utf-8 malformed input", UTF8Encoding(), "a\xFF", "a\xEF\xBF\xBD"},
        {"utf-16le", UTF16LEEncoding(), "A\xF0\x9F\x98\x80", std::string("A\0\x3D\xD8\x00\xDE", 6)},
        {"utf-16be", UTF16BEEncoding(), "A\xC3\xA9", std::string("\0A\0\xE9", 4)},
        {"windows-1252 euro", CharsetToEncoding("windows-1252"), "\xE2\x82\xAC", "\x80"},
        {"koi8-r zhe", CharsetToEncoding("KOI8-R"), "\xD0\x96", "\xF6"},
        {"iso-2022-jp", CharsetToEncoding("ISO-2022-JP"), "\xE6\x97\xA5", "\x1B$BF|\x1B(B"},
        // Back to ASCII before the "?" for a character JIS lacks, or it is half a kanji.
        {"iso-2022-jp tilde after kanji", CharsetToEncoding("ISO-2022-JP"), "時～12",
         "\x1B$B;~\x1B(B?12"},
        {"iso-2022-jp circled one between kanji", CharsetToEncoding("ISO-2022-JP"), "資料①表",
         "\x1B$B;qNA\x1B(B?\x1B$BI=\x1B(B"},
        {"utf-7", CharsetToEncoding("UTF-7"), "\xE2\x82\xAC", "+IKw-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Str(c.encoding->GetBytes(c.text)), c.bytes);
    }
}

TEST(TextEncoding, BytesToText) {
    struct Case {
        const char* name;
        TLpTextEncodingPtr encoding;
        std::string bytes;
        std::string text;
    };
    // GetString turns each byte it cannot decode into the replacement character, so the two-byte
    // overlong sequence gives two. An odd last byte in UTF-16LE is dropped.
    const Case cases[] = {
        {"ascii high byte", ASCIIEncoding(), "a\xE9", "a\xEF\xBF\xBD"},
        {"8-bit high byte", EightBitEncoding(), "a\xE9", "a\xC3\xA9"},
        {"8-bit every byte", EightBitEncoding(), std::string("\0\xFF", 2),
         std::string("\0\xC3\xBF", 3)},
        {"utf-8 truncated", UTF8Encoding(), "a\xC3", "a\xEF\xBF\xBD"},
        {"utf-8 overlong", UTF8Encoding(), "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"utf-16le odd last byte", UTF16LEEncoding(), std::string("A\0B", 3), "A"},
        {"utf-16le lone surrogate", UTF16LEEncoding(), std::string("\x3D\xD8", 2), "\xEF\xBF\xBD"},
        {"gb2312", CharsetToEncoding("GB2312"), "\xD6\xD0", "\xE4\xB8\xAD"},
        {"big5", CharsetToEncoding("Big5"), "\xA4\xA4", "\xE4\xB8\xAD"},
        {"euc-kr", CharsetToEncoding("csEUCKR"), "\xC7\xD1", "\xED\x95\x9C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoding->GetString(Bytes(c.bytes)), c.text);
    }
}

TEST(TextEncoding, CharsetNamesMapToCodePages) {
    struct Case {
        const char* name;
        int codePage;
    };
    // Names match regardless of case and by alias, so "us-ascii" and "US-ASCII" give the same
    // page. ISO-8859-10, an unknown name and the empty name all give 0.
    const Case cases[] = {
        {"US-ASCII", 20127},    {"us-ascii", 20127},      {"ISO-8859-1", 28591},
        {"latin1", 28591},      {"UTF-8", 65001},         {"utf-8", 65001},
        {"UTF-7", 65000},       {"UTF-16", 1200},         {"GB2312", 936},
        {"Big5", 950},          {"ISO-2022-JP", 50220},   {"EUC-KR", 51949},
        {"csEUCKR", 51949},     {"KOI8-R", 20866},        {"windows-1251", 1251},
        {"windows-1252", 1252}, {"Shift_JIS", 932},       {"ISO-8859-15", 28605},
        {"ISO-8859-10", 0},     {"x-no-such-charset", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CharsetToCodePage(c.name), c.codePage);
    }
    // No code page, an unknown name and an empty one all fall back to the 8-bit encoding.
    for (const char* name : {"", "ISO-8859-10", "x-no-such-charset"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CharsetToEncoding(name)->CodePage(), 28591);
    }
    // Known names return the very objects the named factories return, so the pointers compare
    // equal.
    EXPECT_EQ(CharsetToEncoding("US-ASCII"), ASCIIEncoding());
    EXPECT_EQ(CharsetToEncoding("UTF-8"), UTF8Encoding());
}

TEST(TextEncoding, CodePageFactoryAndPreambles) {
    EXPECT_EQ(EncodingForCodePage(65001), UTF8Encoding());
    EXPECT_EQ(EncodingForCodePage(1201), UTF16BEEncoding());
    EXPECT_EQ(EncodingForCodePage(20127), ASCIIEncoding());
    try {
        // An unknown code page throws ELpException with the number in its message.
        EncodingForCodePage(99999);
        ADD_FAILURE();
    } catch (const ELpException& e) {
        EXPECT_STREQ(e.what(), "Invalid codepage (99999)");
    }
    EXPECT_EQ(Str(UTF8Encoding()->GetPreamble()), "\xEF\xBB\xBF");
    EXPECT_EQ(Str(UTF16LEEncoding()->GetPreamble()), "\xFF\xFE");
    EXPECT_TRUE(ASCIIEncoding()->GetPreamble().empty());
    // Five bytes, 'a' followed by one four-byte sequence, count as 3, so that single character
    // counts as two.
    EXPECT_EQ(UTF8Encoding()->GetCharCount(Bytes("a\xF0\x9F\x98\x80").data(), 5), 3u);
}

}  // namespace
}  // namespace larkpost

namespace larkpost {
namespace {

TEST(PeerText, UndecodableBytesBecomeEscapesAndCutsKeepCharactersWhole) {
    struct Case {
        const char* name;
        std::string bytes;
        bool asciiOnly;
        std::string text;
    };
    // In 7-bit mode every high byte becomes a \xHH escape. Otherwise valid UTF-8 is kept, and
    // stray, cut, overlong and surrogate bytes are escaped one by one, so each result is valid
    // UTF-8.
    const Case cases[] = {
        {"ascii passes", "250 ok", true, "250 ok"},
        {"7-bit: every high byte", "Gr\xC3\xBC\xFF", true, "Gr\\xC3\\xBC\\xFF"},
        {"utf-8 passes", "Gr\xC3\xBC\xC3\x9F" "e", false, "Gr\xC3\xBC\xC3\x9F" "e"},
        {"stray and cut bytes", "ab\xFF-\xE2\x9C", false, "ab\\xFF-\\xE2\\x9C"},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80", false, "\\xC0\\xAF\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = EscapeUndecodable(c.bytes, c.asciiOnly);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(IsValidUtf8(text));
    }
    // Prefixes count characters: an escape is one, a UTF-8 letter is one.
    EXPECT_EQ(PeerTextPrefixLength("ab\\xFF-x", 3), 6u);
    EXPECT_EQ(PeerTextPrefixLength("2\xC3\xA9" "0 x", 3), 4u);
    EXPECT_EQ(PeerTextPrefixLength("\\x4", 2), 2u);  // not an escape: three characters
    // Asking for more characters than the text has gives its whole length.
    EXPECT_EQ(PeerTextPrefixLength("ab", 4), 2u);
}

}  // namespace
}  // namespace larkpost
