// The text rendering of an HTML body, and the multipart parts it goes into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/BodyParts.h"
#include "mail/HtmlText.h"

namespace larkpost {
namespace {

using Lines = std::vector<std::string>;

// Each case maps HTML source lines to text lines. Paragraphs, headings, lists, quotes and rules
// stand apart by one empty line, and source line breaks and runs of blanks fold into single
// blanks. A link adds its address in parentheses, without the mailto: scheme for mail links,
// unless its text already is that address or it has no text. In-page and javascript: links keep
// only their text.
TEST(HtmlText, RendersWhatAReaderWouldSee) {
    struct Case {
        const char* name;
        Lines html;
        Lines text;
    };
    // Nested list items indent by two blanks per level and ordered items count from 1. Table cells
    // in a row join with a tab. An image shows its alt text in brackets, or nothing without one. A
    // rule is 40 hyphens. The meta charset is ignored, since the input is read as UTF-8.
    const Case cases[] = {
        {"paragraphs", {"<p>one</p><p>two</p>"}, {"one", "", "two"}},
        {"line breaks, an empty line of two", {"a<br>b<br><br>c"}, {"a", "b", "", "c"}},
        {"blanks run together", {"  a \t", "  b   c  "}, {"a b c"}},
        {"source lines are no lines", {"<p>first", "second</p>"}, {"first second"}},
        {"heading", {"<h1>Title</h1>text"}, {"Title", "", "text"}},
        {"link", {"see <a href=\"https://x.test/a?b=1\">our page</a>."},
         {"see our page (https://x.test/a?b=1)."}},
        {"link that is its address", {"<a href=\"https://x.test/\">https://x.test/</a>"},
         {"https://x.test/"}},
        {"mail link", {"<a href=\"mailto:a@x.test\">write</a> or <a href=\"mailto:b@x.test\">b@x.test</a>"},
         {"write (a@x.test) or b@x.test"}},
        {"link without text", {"<a href=\"https://x.test/\"><img src=\"x.png\"></a>"},
         {"https://x.test/"}},
        {"in-page and script links keep their text",
         {"<a href=\"#top\">top</a> <a href=\"javascript:go()\">go</a>"}, {"top go"}},
        {"lists", {"<ul><li>one<ul><li>sub</li></ul></li><li>two</li></ul><ol><li>x</li><li>y</li></ol>"},
         {"- one", "  - sub", "- two", "", "1. x", "2. y"}},
        {"entities", {"&amp; &lt;tag&gt; &eacute;&#8364;&nbsp;&nbsp;x"}, {"& <tag> \xC3\xA9\xE2\x82\xAC x"}},
        {"scripts, styles and the head go",
         {"<html><head><title>T</title><style>p { color: red }</style></head>",
          "<body><script>alert(1)</script>Hi<noscript> there</noscript></body></html>"},
         {"Hi there"}},
        {"preformatted", {"<pre>  a\n   b</pre>after"}, {"  a", "   b", "", "after"}},
        {"quote", {"<blockquote><p>q1</p><p>q2</p></blockquote>after"}, {"> q1", "", "> q2", "", "after"}},
        {"table", {"<table><tr><th>a</th><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>"},
         {"a\tb", "c\td"}},
        {"image text", {"<img alt=\"Logo\"> text <img src=\"x.gif\">"}, {"[Logo] text"}},
        {"rule", {"a<hr>b"}, {"a", "", "----------------------------------------", "", "b"}},
        {"UTF-8 whatever the meta says", {"<meta charset=\"iso-8859-1\"><p>Gr\xC3\xBC\xC3\x9F" "e</p>"},
         {"Gr\xC3\xBC\xC3\x9F" "e"}},
        {"tag soup", {"<p>unclosed <b>bold<p>next"}, {"unclosed bold", "", "next"}},
        {"no tags at all", {"line one", "line two"}, {"line one line two"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HtmlToTextLines(c.html), c.text);
    }
}

// AddMultipart returns the new container's index, 0 here. AddHtmlAlternatives then appends the
// plain-text rendering before the HTML part, puts both under that index, and returns the HTML
// part.
TEST(BodyParts, AlternativesGoTextFirstUnderTheirParent) {
    TLpMessageParts parts;
    const int mixedChild = AddMultipart(parts, "alternative", -1);
    TLpText& html = AddHtmlAlternatives(parts, {"<p>Hi</p>"}, mixedChild);
    ASSERT_EQ(parts.Count(), 3);
    EXPECT_EQ(parts[0].ContentType(), "multipart/alternative");
    EXPECT_EQ(parts[0].ParentPart(), -1);
    EXPECT_EQ(parts[1].ContentType(), "text/plain");
    EXPECT_EQ(parts[1].CharSet(), "UTF-8");
    // The text part holds HtmlToTextLines of the HTML and is a TLpText, which lets the cast reach
    // its Body.
    EXPECT_EQ(static_cast<TLpText&>(parts[1]).Body(), Lines{"Hi"});
    EXPECT_EQ(parts[1].ParentPart(), 0);
    // The returned reference is the element stored in the list, not a copy.
    EXPECT_EQ(&html, &parts[2]);
    EXPECT_EQ(html.ContentType(), "text/html");
    EXPECT_EQ(html.Body(), Lines{"<p>Hi</p>"});
    EXPECT_EQ(html.ParentPart(), 0);
}

}  // namespace
}  // namespace larkpost
