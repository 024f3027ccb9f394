// A plain-text rendering of an HTML body, for the text/plain part that goes before the HTML in a
// multipart/alternative (RFC 2046 5.1.4): what a reader that shows no HTML displays, and what
// spam filters compare with the HTML.
#pragma once

#include <string>
#include <vector>

namespace larkpost {

// The text of the HTML (UTF-8) as lines, parsed by libxml2's HTML parser, which reads tag soup as
// browsers do and decodes every entity. Paragraphs, headings, lists, tables and block quotes are
// separated by an empty line; <br>, list items, table rows and divisions start a new line. Blanks
// run together as in a browser, except inside <pre>. A link is "text (url)" (its address alone
// when the text is the address; in-page and script links keep their text only), an image with
// alternative text "[text]", a list item "- " or "1. ", nested lists two blanks deeper, a quoted
// line "> ", table cells one tab apart. Scripts, styles and the head are left out.
std::vector<std::string> HtmlToTextLines(const std::vector<std::string>& htmlLines);

}  // namespace larkpost
