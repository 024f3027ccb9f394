// Message-ID values and the A-label form of address domains.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/AddressDomain.h"
#include "mail/Message.h"
#include "mail/MessageID.h"

namespace larkpost {
namespace {

// Two threads each call NewMessageID 2000 times with the same domain, so the generator must give
// distinct values even when called concurrently.
TEST(MessageID, IsAnAngleBracketedDotAtomThatNeverRepeats) {
    // The pattern asks for angle brackets around a 14-digit field beginning with 20, a 6-digit
    // field, a decimal number and 16 lowercase hex digits, separated by dots, then an at sign and
    // exactly the domain passed in.
    const std::regex form(
        R"(<20[0-9]{12}\.[0-9]{6}\.[0-9]+\.[0-9a-f]{16}@example\.test>)");
    std::set<std::string> seen;
    // Two threads at once stand for two runs started in the same instant.
    std::vector<std::string> other;
    // The second thread writes only to its own vector and the main thread only to the set, so
    // nothing is shared until join; the merge on the next lines must come after join.
    std::thread t([&] {
        for (int i = 0; i < 2000; ++i) other.push_back(NewMessageID("example.test"));
    });
    for (int i = 0; i < 2000; ++i) seen.insert(NewMessageID("example.test"));
    t.join();
    seen.insert(other.begin(), other.end());
    // A set drops duplicates, so a single repeated ID anywhere among the 4000 calls would make the
    // count fall below 4000.
    EXPECT_EQ(seen.size(), 4000u);
    // Only the smallest and largest IDs in sorted order are matched against the pattern; any one
    // that fails is printed beside the failure.
    for (const std::string& id : {*seen.begin(), *seen.rbegin()})
        EXPECT_TRUE(std::regex_match(id, form)) << id;
}

// The cases show that the domain comes from after the last at sign of the sender, is turned into
// its A-label form, and keeps a bracketed address literal as it is. A sender with no domain, an
// empty one, one with a blank or one ending in a dot falls back to the HELO name, also in A-label
// form. When that is unusable too, "localhost" is expected.
TEST(MessageID, DomainIsTheSendersElseTheHeloNamesInALabelForm) {
    struct Case {
        const char* name;
        const char* sender;
        const char* helo;
        const char* domain;
    };
    const Case cases[] = {
        {"sender's domain", "alice@example.test", "Larkpostv1.0.0.0", "example.test"},
        {"the last at sign counts", "\"a@b\"@mail.example.test", "h", "mail.example.test"},
        {"international domain", "info@bücher.example", "h", "xn--bcher-kva.example"},
        {"address literal", "root@[192.0.2.1]", "h", "[192.0.2.1]"},
        {"no domain: the HELO name", "postmaster", "Larkpostv1.0.0.0", "Larkpostv1.0.0.0"},
        {"empty sender", "", "relay.example.test", "relay.example.test"},
        {"domain with a blank", "a@exa mple.test", "client.test", "client.test"},
        {"domain ending in a dot", "a@example.test.", "client.test", "client.test"},
        {"international HELO name", "", "büro.example", "xn--bro-hoa.example"},
        {"nothing usable", "a@", "bad name", "localhost"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case name to any failure inside this iteration, so the failing row
        // can be identified.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessageIDDomain(c.sender, c.helo), c.domain);
    }
}

TEST(MessageID, ASourceMakesThemPredictable) {
    // The source receives the domain and its return value replaces the generated ID as it is.
    SetMessageIDSource([](const std::string& domain) { return "<fixed@" + domain + ">"; });
    EXPECT_EQ(NewMessageID("example.test"), "<fixed@example.test>");
    // Resetting to nullptr brings back generated IDs, which the next line checks; without the
    // reset, later NewMessageID calls could keep returning the fixed value.
    SetMessageIDSource(nullptr);
    EXPECT_NE(NewMessageID("example.test"), "<fixed@example.test>");
}

// With a fixed clock and an ID set, the header block must end with Date, then Message-ID, then the
// extra headers, and no In-Reply-To is added; an empty ID gives no Message-ID line at all.
TEST(MessageID, GoesBetweenTheDateAndTheExtraHeadersAndAnswersNothing) {
    TLpMessage m;
    m.Clock = [] { return TLpDateTime(std::chrono::seconds(1772719389)); };
    m.From().SetAddress("a@example.test");
    m.Recipients().ParseAddressList("b@example.test");
    m.ExtraHeaders().SetHeader("X-Mailer", "agent");
    m.SetMsgId("<1.2.3@example.test>");
    m.BuildHeaders();
    const std::vector<std::string>& lines = m.LastGeneratedHeaders().Lines();
    ASSERT_GE(lines.size(), 3u);
    // rfind with position 0 only looks for a match at the very start, so it returns 0 exactly when
    // the line begins with "Date: ".
    EXPECT_EQ(lines[lines.size() - 3].rfind("Date: ", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2], "Message-ID: <1.2.3@example.test>");
    EXPECT_EQ(lines.back(), "X-Mailer: agent");
    EXPECT_EQ(m.LastGeneratedHeaders().IndexOfHeader("In-Reply-To"), -1);

    m.SetMsgId("");
    m.BuildHeaders();
    EXPECT_EQ(m.LastGeneratedHeaders().IndexOfHeader("Message-ID"), -1);
}

// Only the domain is converted: an ASCII domain keeps its case, a non-ASCII domain is lower-cased
// and then given in A-label form, ß is kept rather than mapped to ss, and an underscore survives.
// A blank or an empty label makes AddressWithAsciiDomain throw ELpInvalidAddressDomain.
TEST(AddressDomain, DomainsGoOutInTheirALabelForm) {
    struct Case {
        const char* name;
        const char* address;
        const char* wire;  // nullptr: refused
    };
    const Case cases[] = {
        {"ASCII stays", "Info@Example.TEST", "Info@Example.TEST"},
        {"no at sign", "postmaster", "postmaster"},
        {"umlaut", "info@bücher.example", "info@xn--bcher-kva.example"},
        {"upper case folds", "info@BÜCHER.example", "info@xn--bcher-kva.example"},
        {"sharp s stays itself", "a@straße.example", "a@xn--strae-oqa.example"},
        {"local part untouched", "jürgen@bücher.example", "jürgen@xn--bcher-kva.example"},
        {"CJK", "a@例え.テスト", "a@xn--r8jz45g.xn--zckzah"},
        {"underscore kept, not dropped", "a@bü_cher.example", "a@xn--b_cher-3ya.example"},
        {"blank inside", "a@bü cher.example", nullptr},
        {"empty label", "a@bü..example", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wire == nullptr) {
            try {
                AddressWithAsciiDomain(c.address);
                ADD_FAILURE() << "no error";
            } catch (const ELpInvalidAddressDomain& e) {
                EXPECT_NE(std::string(e.what()).find(c.address), std::string::npos) << e.what();
            }
            // continue skips the comparison below, which would otherwise call the function again
            // outside the try and let the exception escape.
            continue;
        }
        EXPECT_EQ(AddressWithAsciiDomain(c.address), c.wire);
    }
}

// The local part is taken before the last at sign, not the first: the quoted "a@ü" counts as local
// part, while ü in a domain does not. A string with no at sign is all local part, and an empty
// string is false.
TEST(AddressDomain, ANonAsciiLocalPartNeedsSmtpUtf8) {
    EXPECT_TRUE(HasNonAsciiLocalPart("jürgen@example.test"));
    EXPECT_TRUE(HasNonAsciiLocalPart("jürgen"));
    EXPECT_FALSE(HasNonAsciiLocalPart("info@bücher.example"));
    EXPECT_TRUE(HasNonAsciiLocalPart("\"a@ü\"@example.test"));
    EXPECT_FALSE(HasNonAsciiLocalPart(""));
}

}  // namespace
}  // namespace larkpost
