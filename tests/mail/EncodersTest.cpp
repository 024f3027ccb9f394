/*
 * Checks the mail encoders against pinned output: base64 both whole and in CR LF lines, including
 * a line encoder fed in blocks of any size, and quoted-printable for text and streams. It also
 * covers header text as encoded words in several charsets, address entries and lists, and the
 * message encoders looked up by name. Helpers make a repeatable byte pattern, split output at CR
 * LF, and decode base64 so that encoded words can be read back and compared with their input.
 * Streaming forms are compared with the in-memory forms, so both must give the same bytes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mail/EMailAddress.h"
#include "mail/Encoders.h"
#include "platform/TextEncoding.h"
#include "platform/Exception.h"

namespace larkpost {
namespace {

// Byte i is (i * 37 + 11) mod 256, giving 11, 48, 85 and so on. Since 37 is odd, each run of 256
// bytes holds every byte value once, NUL and the high bytes included.
std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    return s;
}

// Runs the line-wrapping encoder over the whole string through a stream.
std::string Base64Lines(const std::string& in) {
    std::istringstream source(in);
    std::ostringstream out;
    EncodeBase64Lines(source, out);
    return out.str();
}

std::string Str(const TLpBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Splits at CR LF. Text left after the last CR LF gets "<no CR LF>" appended, so a missing line
// end shows in comparisons. Empty input gives no lines and a final CR LF gives no empty last line,
// which is why tests append "\r\n" to output that lacks one.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find("\r\n", from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// Each vector goes through both the free function and the MIME encoder's EncodeBytes; inputs of 1
// or 2 bytes past a group of 3 get "==" or "=" as padding.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    TLpEncoderMIME encoder;
    for (const auto& [in, out] : vectors) {
        SCOPED_TRACE(in);
        EXPECT_EQ(EncodeBase64(std::string_view(in)), out);
        EXPECT_EQ(encoder.EncodeBytes(in), out);
    }
    // Bytes chosen so that every 6-bit group lands on the last two alphabet characters, '+' and
    // '/'.
    EXPECT_EQ(EncodeBase64(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

// 57 bytes make 19 groups of 3, and so exactly one 76-character line. 58 bytes add a second line
// of 4 characters for the last byte, and 0 bytes give no line at all.
TEST(Base64, LinesOf76Columns) {
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> lineLengths;
    };
    const Case cases[] = {
        {0, {}},       {1, {4}},        {56, {76}},         {57, {76}},
        {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string in = Bytes(c.bytes);
        const std::string out = Base64Lines(in);
        std::vector<std::size_t> lengths;
        std::string joined;
        for (const auto& line : SplitCrLf(out)) {
            lengths.push_back(line.size());
            joined += line;
        }
        EXPECT_EQ(lengths, c.lineLengths);
        // The joined lines must equal the unwrapped encoding, so wrapping adds nothing but line
        // ends.
        EXPECT_EQ(joined, EncodeBase64(std::string_view(in)));
    }
    // Offset 78 is past the 76 characters and their CR LF. The second line encodes input byte 57
    // alone, so lines break every 57 input bytes rather than by cutting the encoded text.
    EXPECT_EQ(Base64Lines(Bytes(58)).substr(78),
              EncodeBase64(std::string_view(Bytes(58)).substr(57)) + "\r\n");
    // Characters 80 and 81 are the padding of that one-byte group.
    EXPECT_EQ(Base64Lines(Bytes(58)).substr(78 + 2, 2), "==");
}

// The input is 114,031 bytes. Blocks of 1, 56, 57 and 58 bytes sit around a line's 57 bytes,
// 58,368 bytes is 1024 lines' worth, and 200,000 passes everything in one Write, so partial groups
// and lines must carry across Write calls.
TEST(Base64, LineEncoderFedInAnyBlocksMatchesWholeStream) {
    const std::string in = Bytes(57 * 2000 + 31);
    const std::string expected = Base64Lines(in);
    for (std::size_t block : {1u, 56u, 57u, 58u, 1000u, 57u * 1024u, 200000u}) {
        SCOPED_TRACE(block);
        std::string out;
        TLpBase64LineEncoder encoder(
            [&out](const char* data, std::size_t size) { out.append(data, size); });
        for (std::size_t at = 0; at < in.size(); at += block) {
            // The last block is whatever remains.
            const std::size_t n = std::min(block, in.size() - at);
            encoder.Write(reinterpret_cast<const std::uint8_t*>(in.data() + at), n);
        }
        // Finish writes what is left: here the last 31 bytes, with their padding and line end.
        encoder.Finish();
        EXPECT_EQ(out, expected);
    }
}

TEST(Base64, MessageEncoderRewindsItsSource) {
    std::istringstream source("hello world");
    // The stream is moved 5 characters in, yet the output encodes all of "hello world", so Encode
    // reads from the start.
    source.ignore(5);
    std::ostringstream out;
    TLpMessageEncoderList::CreateEncoder("MIME")->Encode(source, out);
    EXPECT_EQ(out.str(), "aGVsbG8gd29ybGQ=\r\n");
}

// No line may start with a full stop, and a soft break comes once a line holds 70 or more
// characters. So 69 letters stay on one line, and 70 letters get a soft break followed by an empty
// last line. 68 letters plus a 3-character escape reach 71 before the break, since an escape is
// never split.
TEST(QuotedPrintable, EncodesWhatMustBeEncoded) {
    const std::string a70(70, 'a');
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // A blank before a hard line end becomes =20, but it stays plain before a soft break, where
    // "=" follows it. CR LF, bare LF and bare CR each end a line and are written as CR LF, and any
    // non-empty output ends with one.
    const Case cases[] = {
        {"empty body", "", ""},
        {"equals sign", "x=y", "x=3Dy\r\n"},
        {"trailing space", "end ", "end=20\r\n"},
        {"trailing tab", "end\t", "end=09\r\n"},
        {"inner blanks", "a b\tc", "a b\tc\r\n"},
        {"leading full stop", ".hidden", "=2Ehidden\r\n"},
        {"inner full stop", "a.b", "a.b\r\n"},
        {"euro in UTF-8", "\xE2\x82\xAC", "=E2=82=AC\r\n"},
        {"control bytes", std::string("\x00\x7F\x1B", 3), "=00=7F=1B\r\n"},
        {"75 letters", std::string(75, 'a'), a70 + "=\r\naaaaa\r\n"},
        {"exactly 70 letters", a70, a70 + "=\r\n\r\n"},
        {"69 letters", std::string(69, 'a'), std::string(69, 'a') + "\r\n"},
        {"encoded byte crossing 70", std::string(68, 'a') + "=",
         std::string(68, 'a') + "=3D=\r\n\r\n"},
        {"full stop after a soft break", a70 + ".x", a70 + "=\r\n=2Ex\r\n"},
        {"CR LF, LF and CR end lines", "a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
        {"final line end adds no line", "a\r\n", "a\r\n"},
        {"empty lines kept", "a\r\n\r\nb", "a\r\n\r\nb\r\n"},
        {"space before line end", "a \r\nb", "a=20\r\nb\r\n"},
        {"space before soft break", std::string(69, 'a') + " x",
         std::string(69, 'a') + " =\r\nx\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EncodeQuotedPrintableText(c.in), c.out);
    }
}

TEST(QuotedPrintable, StreamMatchesMemoryAcrossBlockEdges) {
    // The CR LF and a trailing space straddle the 64 KiB read blocks.
    const std::string in = std::string(65535, 'a') + "\r\n" + std::string(65534, 'b') + " \nlast";
    std::istringstream source(in);
    std::ostringstream out;
    EncodeQuotedPrintable(source, out);
    EXPECT_EQ(out.str(), EncodeQuotedPrintableText(in));
    for (const auto& line : SplitCrLf(out.str())) {
        // 73 is the longest a line can get: 69 plain characters, a 3-character escape, and "=".
        EXPECT_LE(line.size(), 73u);
        // Checked on every line, the lines after soft breaks included.
        EXPECT_NE(line.substr(0, 1), ".");
    }
}

// Words that need it are encoded. Neighbouring words that both need it share one encoded word with
// their blank inside, while blanks at either end stay plain. CR and LF each become a blank, so the
// text stays on one header line.
TEST(HeaderText, EncodesWordsThatNeedIt) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"Hello world", "Hello world"},
        {"Grüße aus Köln", "=?UTF-8?B?R3LDvMOfZQ==?= aus =?UTF-8?B?S8O2bG4=?="},
        {"Grüße Köln", "=?UTF-8?B?R3LDvMOfZSBLw7Zsbg==?="},
        {" Grüße", " =?UTF-8?B?R3LDvMOfZQ==?="},
        {"Grüße ", "=?UTF-8?B?R3LDvMOfZQ==?= "},
        {"a=b 1+1=2", "a=b 1+1=2"},
        // Text a decoder would read as an encoded word is encoded itself.
        {"see =?UTF-8?B?SGk=?= here", "see =?UTF-8?B?PT9VVEYtOD9CP1NHaz0/PQ==?= here"},
        {"Hi\r\nBcc: x@y", "Hi  Bcc: x@y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EncodeHeaderText(c.in, "", 'B', "UTF-8"), c.out);
    }
}

TEST(HeaderText, SplitsEncodedWordsAt75Characters) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "\xC3\xA4";  // 50 times a-umlaut, 100 bytes
    // The 100 bytes go as three words of 44, 44 and 12 bytes; each word after the first is on its
    // own line, which starts with a blank.
    const std::string out = EncodeHeaderText(text, "", 'B', "UTF-8");
    // 15 groups would be 45 bytes, which would cut the 23rd character in two: 22 characters
    // (44 bytes, 60 characters of base64) fill a word.
    EXPECT_EQ(SplitCrLf(out + "\r\n"),
              (std::vector<std::string>{"=?UTF-8?B?" + EncodeBase64(text.substr(0, 44)) + "?=",
                                        " =?UTF-8?B?" + EncodeBase64(text.substr(44, 44)) + "?=",
                                        " =?UTF-8?B?" + EncodeBase64(text.substr(88)) + "?="}));
}

// Decodes text made only of alphabet characters and stops at the first "=". Each character adds 6
// bits, and a byte is emitted whenever 8 bits are on hand.
std::string DecodeBase64(const std::string& text) {
    static const std::string table =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        value = (value << 6) | static_cast<unsigned>(table.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// Every encoded word must decode by itself to whole characters (RFC 2047, section 5), and in a
// stateful charset must leave the converter in ASCII, since readers decode word by word.
TEST(HeaderText, EveryEncodedWordHoldsWholeCharacters) {
    struct Case {
        const char* charset;
        std::string text;
    };
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // UTF-8 runs of 2-, 3- and 4-byte characters; a stateful charset that switches modes with
    // escapes; and multi-byte and single-byte national charsets.
    const Case cases[] = {
        {"UTF-8", times("\xC3\xA4", 50)},                                   // 2 bytes each
        {"UTF-8", times("\xE2\x82\xAC", 40)},                               // 3 bytes each
        {"UTF-8", times("\xF0\x9F\x98\x80", 30)},                           // 4 bytes each
        {"UTF-8", times("Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC ", 12)},  // blanks in the run
        {"ISO-2022-JP", times("会議の資料について、", 12)},
        {"ISO-2022-JP", times("会議 10時～12時 ", 8)},
        {"ISO-2022-JP", times("カタカナと漢字とABC", 8)},
        {"GB2312", times("中文标题", 20)},
        {"Big5", times("中文標題", 20)},
        {"csEUCKR", times("한국어 제목", 15)},
        {"KOI8-R", times("Привет ", 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.text);
        // Trailing blanks would stay plain after the last word.
        const std::string text = c.text.substr(0, c.text.find_last_not_of(' ') + 1);
        const auto encoding = CharsetToEncoding(c.charset);
        const std::string prefix = "=?" + std::string(c.charset) + "?B?";
        const std::string out = EncodeHeaderText(text, "", 'B', c.charset);
        std::string decoded;
        bool first = true;
        // Each line is one encoded word; lines after the first start with a blank, which is
        // removed before checking.
        for (std::string word : SplitCrLf(out + "\r\n")) {
            if (!first) {
                ASSERT_EQ(word[0], ' ');
                word.erase(0, 1);
            }
            first = false;
            EXPECT_LE(word.size(), 75u);
            ASSERT_EQ(word.substr(0, prefix.size()), prefix) << word;
            ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
            const std::string bytes =
                DecodeBase64(word.substr(prefix.size(), word.size() - prefix.size() - 2));
            // In a stateful charset, the last escape in a word must be the one back to ASCII, so
            // that each word decodes on its own.
            const std::size_t lastShift = bytes.rfind('\x1B');
            if (lastShift != std::string::npos) {
                EXPECT_EQ(bytes.substr(lastShift, 3), "\x1B(B") << word;
            }
            const std::string piece = encoding->GetString(
                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            // A character cut between words would decode to the replacement character, so none may
            // appear.
            EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << word;
            // Encoding the decoded piece again must give back the word's exact bytes.
            EXPECT_EQ(Str(encoding->GetBytes(piece)), bytes) << word;
            decoded += piece;
        }
        // Only what the charset cannot hold (the fullwidth tilde in JIS) reads back as "?".
        std::string want = text;
        // The fullwidth tilde is 3 bytes in UTF-8, so each of those 3-byte runs is replaced by one
        // "?".
        for (std::size_t at; (at = want.find("～")) != std::string::npos;) want.replace(at, 3, "?");
        EXPECT_EQ(decoded, want);
    }
}

// Folding breaks only between words and never inside quotes, so a longer piece could not stay
// within a header line's 998 octets: it goes as encoded words, which may break anywhere.
TEST(HeaderText, PiecesTooLongForAHeaderLineAreEncoded) {
    const std::string w900(900, 'x'), w901(901, 'x');
    // A single word of 900 characters still goes plain; one of 901 does not.
    EXPECT_EQ(EncodeHeaderText(w900, "", 'B', "UTF-8"), w900);
    const std::string encoded = EncodeHeaderText("a " + w901 + " b", "", 'B', "UTF-8");
    // The short words around the long one stay plain; only the long one is encoded.
    ASSERT_EQ(encoded.substr(0, 12), "a =?UTF-8?B?");
    ASSERT_EQ(encoded.substr(encoded.size() - 4), "?= b");
    std::string joined;
    // Drops "a " and " b" and adds a line end, so that the encoded part splits into its words.
    for (const auto& line : SplitCrLf(encoded.substr(2, encoded.size() - 4) + "\r\n")) {
        const std::string word = line[0] == ' ' ? line.substr(1) : line;
        EXPECT_LE(word.size(), 75u);
        // 10 and 12 are the lengths of "=?UTF-8?B?" and of that prefix with "?=" added.
        joined += DecodeBase64(word.substr(10, word.size() - 12));
    }
    EXPECT_EQ(joined, w901);

    // A display name is quoted whole, so the quoted form counts; a longer name goes as a phrase
    // of words, encoded where they need it.
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::string many = "Q. Public, " + std::string(890, 'y');
    // 898 characters plus quotes make 900, so that name stays quoted. 899 would make 901, so that
    // name is written unquoted. In the last name only "Q. Public," is encoded, and the 890 y's
    // stay plain.
    const Case cases[] = {
        {std::string(898, 'x'), "\"" + std::string(898, 'x') + "\""},
        {std::string(899, 'x'), std::string(899, 'x')},
        {many, "=?UTF-8?B?US4gUHVibGljLA==?= " + std::string(890, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        TLpEMailAddressItem item("a@b.c", c.name);
        EXPECT_EQ(EncodeAddressEntry(item, 'B', "UTF-8", false), c.shown + " <a@b.c>");
    }
}

// Text is converted into each charset's bytes, and characters a charset cannot hold come out as
// "?".
TEST(HeaderText, ConvertsToTheChosenCharset) {
    std::string bytes;
    ASSERT_TRUE(ConvertToCharset("Привет", "KOI8-R", bytes));
    EXPECT_EQ(bytes, "\xF0\xD2\xC9\xD7\xC5\xD4");
    ASSERT_TRUE(ConvertToCharset("日本", "ISO-2022-JP", bytes));
    EXPECT_EQ(bytes, "\x1B$BF|K\\\x1B(B");
    ASSERT_TRUE(ConvertToCharset("한국", "csEUCKR", bytes));
    EXPECT_EQ(bytes, "\xC7\xD1\xB1\xB9");
    ASSERT_TRUE(ConvertToCharset("中文", "GB2312", bytes));
    EXPECT_EQ(bytes, "\xD6\xD0\xCE\xC4");
    ASSERT_TRUE(ConvertToCharset("é€x", "KOI8-R", bytes));  // unrepresentable characters become "?"
    EXPECT_EQ(bytes, "??x");
    ASSERT_TRUE(ConvertToCharset("é€😀", "no-such-charset", bytes));  // the 8-bit encoding
    EXPECT_EQ(bytes, "\xE9???");
    // An empty charset name gives é as the same single byte as the unknown name above.
    ASSERT_TRUE(ConvertToCharset("é", "", bytes));
    EXPECT_EQ(bytes, "\xE9");
    // é is outside ASCII, so it becomes "?".
    ASSERT_TRUE(ConvertToCharset("é", "us-ascii", bytes));
    EXPECT_EQ(bytes, "?");
    // The charset name given is the one written into the encoded word.
    EXPECT_EQ(EncodeHeaderText("Grüße", "", 'B', "ISO-8859-1"), "=?ISO-8859-1?B?R3L832U=?=");
}

// In Q encoding the blank becomes "_" and each non-ASCII byte becomes "=" with two hex digits;
// both words share one encoded word.
TEST(HeaderText, QEncodingWhenAsked) {
    EXPECT_EQ(EncodeHeaderText("Grüße Köln", "", 'Q', "UTF-8"),
              "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_K=C3=B6ln?=");
}

TEST(AddressEntry, EncodesNamesAndKeepsAddresses) {
    struct Case {
        const char* name;
        bool useAddress;
        const char* out;
    };
    const Case cases[] = {
        {"John Doe", false, "\"John Doe\" <a@b.c>"},
        {"John Doe", true, "\"John Doe\" <a@b.c>"},
        {"", true, "a@b.c"},
        {"a@b.c", false, "a@b.c"},
        {"A@B.C", true, "a@b.c"},
        {"a@b.c.", false, "\"a@b.c.\" <a@b.c>"},
        {"", false, "a@b.c"},
        {"Jörg", false, "=?UTF-8?B?SsO2cmc=?= <a@b.c>"},
        {"Müller, Hans", true, "=?UTF-8?B?TcO8bGxlciw=?= Hans <a@b.c>"},
        {"Say \"hi\" \\o/", false, "\"Say \\\"hi\\\" \\\\o/\" <a@b.c>"},
        {"Eve\r\nBcc: x@y", false, "\"Eve  Bcc: x@y\" <a@b.c>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLpEMailAddressItem item("a@b.c", c.name);
        EXPECT_EQ(EncodeAddressEntry(item, 'B', "UTF-8", c.useAddress), c.out);
    }
}

TEST(AddressEntry, ListJoinsEveryEntry) {
    TLpEMailAddressList list;
    // An empty list encodes to an empty string.
    EXPECT_EQ(EncodeAddressList(list, 'B', "UTF-8", false), "");
    list.ParseAddressList("John Doe <a@b.c>, d@e.f");
    list.Add();  // neither name nor address
    // Entries are joined with ", ". The entry with neither name nor address adds nothing after its
    // separator, which leaves the text ending in ", ".
    EXPECT_EQ(EncodeAddressList(list, 'B', "UTF-8", false), "\"John Doe\" <a@b.c>, d@e.f, ");
    EXPECT_EQ(EncodeAddressList(list, 'B', "UTF-8", true), "\"John Doe\" <a@b.c>, d@e.f, ");
    // After these calls, the second entry's name holds its address.
    EXPECT_EQ(list.Items(1).Name(), "d@e.f");  // the missing name was filled in
}

TEST(MessageEncoderList, NamesInOrderAndUnknownNames) {
    std::vector<std::string> names;
    for (const auto& info : TLpMessageEncoderList::Encoders()) names.push_back(info.Name);
    // The encoders are listed in this fixed order.
    EXPECT_EQ(names, (std::vector<std::string>{"MIME", "binhex4", "QP", "UUE", "XXE"}));
    // Lookup ignores case: "qp" finds QP.
    EXPECT_NE(TLpMessageEncoderList::CreateEncoder("qp"), nullptr);
    try {
        // An unknown name throws ELpException, whose message names it.
        TLpMessageEncoderList::CreateEncoder("yEnc");
        FAIL() << "no exception";
    } catch (const ELpException& e) {
        EXPECT_STREQ(e.what(), "Message encoder not found: yEnc");
    }
}

TEST(MessageEncoderList, UuencodeStyles) {
    auto encode = [](const char* name, const std::string& data) {
        auto encoder = TLpMessageEncoderList::CreateEncoder(name);
        encoder->SetFileName("cat.txt");
        std::istringstream in(data);
        std::ostringstream out;
        encoder->Encode(in, out);
        return out.str();
    };
    // Both outputs share the begin line and the end line, and differ only in the characters of the
    // data line and the zero-length line. 3 bytes give one length character and 4 data characters.
    EXPECT_EQ(encode("UUE", "Cat"), "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n");
    EXPECT_EQ(encode("XXE", "Cat"), "begin 644 cat.txt\r\n1Eq3o\r\n+\r\nend\r\n");
    // 46 bytes need one full line of 45 bytes and one line of 1 byte. With the begin line, the
    // zero-length line and the end line, that makes 5 lines.
    const std::string uue = encode("UUE", std::string(46, 'x'));
    const auto lines = SplitCrLf(uue);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].size(), 61u);  // length character and 60 characters for 45 bytes
    // The length character is 32 plus the byte count: 'M' is 77 for 45 bytes, and '!' is 33 for 1
    // byte.
    EXPECT_EQ(lines[1][0], 'M');
    EXPECT_EQ(lines[2].substr(0, 1), "!");
}

// Pinned output, read back by an independent BinHex decoder: name, data and both CRCs agree.
// The data holds a run of the marker byte 0x90 and a run of seven letters.
TEST(MessageEncoderList, BinHex4) {
    auto encoder = TLpMessageEncoderList::CreateEncoder("binhex4");
    encoder->SetFileName("a.txt");
    std::istringstream in(std::string("Hi\x90\x90\x90") + std::string(7, 'z') + "!");
    std::ostringstream out;
    encoder->Encode(in, out);
    EXPECT_EQ(out.str(),
              "(This file must be converted with BinHex 4.0)\r\n\r\n"
              ":\"@%ZG(Kd!$q3#!#3\"3d!N!561NKTN!#3!hU3\"b'5i3!!:\r\n");
}

}  // namespace
}  // namespace larkpost
