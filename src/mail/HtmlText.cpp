#include "mail/HtmlText.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace larkpost {
namespace {

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view NameOf(const xmlNode* node) {
    return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

std::string Attribute(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return {};
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

// Builds the lines. Breaks between blocks are soft (several in a row make one), <br> is hard.
class TTextWriter {
public:
    // Text as it stands in the document; blanks run together unless `pre`.
    void Text(std::string_view text, bool pre) {
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (pre && c == '\n') {
                HardBreak();
                continue;
            }
            // A no-break space counts as a blank: it spaces words, it does not hold lines apart.
            const bool nbsp = c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0';
            if (!pre && (nbsp || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
                if (nbsp) ++i;
                m_space = true;
                continue;
            }
            if (pre && (c == '\r' || c == '\f')) continue;
            StartWriting();
            if (m_space && !m_atLineStart) m_line += ' ';
            m_space = false;
            m_line += nbsp ? ' ' : c;
            if (nbsp) ++i;
            m_atLineStart = false;
        }
        if (pre) m_space = false;
    }
    // Something that is not text but stands in the line (a list marker).
    void Marker(const std::string& marker) {
        StartWriting();
        m_line += marker;
        m_atLineStart = true;  // the item's text follows without a blank of its own
        m_space = false;
    }
    // The next text starts on a line of its own.
    void LineBreak() {
        if (!m_line.empty() || m_started) EndLine(false);
        m_space = false;
    }
    // The next text starts after an empty line.
    void ParagraphBreak() {
        LineBreak();
        m_blankPending = true;
    }
    // <br>: this line ends here, even when it is empty.
    void HardBreak() {
        EndLine(true);
        m_space = false;
    }
    void SetPrefix(std::string prefix) { m_prefix = std::move(prefix); }
    const std::string& Prefix() const { return m_prefix; }

    std::vector<std::string> Finish() {
        LineBreak();
        while (!m_lines.empty() && m_lines.back().empty()) m_lines.pop_back();
        return m_lines;
    }

private:
    void StartWriting() {
        if (m_started) return;
        if (m_blankPending && !m_lines.empty() && !m_lines.back().empty()) m_lines.emplace_back();
        m_blankPending = false;
        m_line = m_prefix;
        m_started = true;
        m_atLineStart = true;
    }
    void EndLine(bool hard) {
        if (!m_started) {
            if (!hard) return;
            // An empty line of its own, never two in a row, never at the top.
            if (m_lines.empty() || m_lines.back().empty()) return;
            StartWriting();
        }
        while (!m_line.empty() && m_line.back() == ' ') m_line.pop_back();
        m_lines.push_back(m_line);
        m_line.clear();
        m_started = false;
    }

    std::vector<std::string> m_lines;
    std::string m_line;
    std::string m_prefix;
    bool m_started = false;
    bool m_atLineStart = true;
    bool m_space = false;
    bool m_blankPending = false;
};

class TRenderer {
public:
    explicit TRenderer(TTextWriter& out) : m_out(out) {}

    void Children(const xmlNode* node) {
        for (const xmlNode* child = node->children; child != nullptr; child = child->next)
            Node(child);
    }

private:
    void Node(const xmlNode* node) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) m_out.Text(reinterpret_cast<const char*>(node->content), m_pre > 0);
            return;
        }
        if (node->type != XML_ELEMENT_NODE) return;
        const std::string_view name = NameOf(node);
        if (IsOneOf(name, {"script", "style", "head", "title", "template", "svg", "math"})) return;
        if (name == "br") return m_out.HardBreak();
        if (name == "hr") {
            m_out.ParagraphBreak();
            m_out.Text("----------------------------------------", true);
            return m_out.ParagraphBreak();
        }
        if (name == "img") {
            const std::string alt = Attribute(node, "alt");
            if (alt.find_first_not_of(" \t\r\n") != std::string::npos) m_out.Text("[" + alt + "]", false);
            return;
        }
        if (name == "a") return Link(node);
        if (name == "ul" || name == "ol") return List(node, name == "ol");
        if (name == "li") return Item(node);
        if (name == "blockquote") return Quote(node);
        if (name == "pre") {
            m_out.ParagraphBreak();
            ++m_pre;
            Children(node);
            --m_pre;
            return m_out.ParagraphBreak();
        }
        if (name == "td" || name == "th") {
            if (m_cellsInRow++ > 0) m_out.Text("\t", true);
            return Children(node);
        }
        if (name == "tr") {
            m_out.LineBreak();
            const int outer = m_cellsInRow;
            m_cellsInRow = 0;
            Children(node);
            m_cellsInRow = outer;
            return m_out.LineBreak();
        }
        if (IsOneOf(name, {"p", "h1", "h2", "h3", "h4", "h5", "h6", "table", "dl", "figure",
                           "address", "form", "fieldset"})) {
            m_out.ParagraphBreak();
            Children(node);
            return m_out.ParagraphBreak();
        }
        if (IsOneOf(name, {"div", "dt", "dd", "section", "article", "header", "footer", "nav",
                           "main", "aside", "caption", "center", "details", "summary", "tbody",
                           "thead", "tfoot", "figcaption", "body", "html"})) {
            m_out.LineBreak();
            Children(node);
            return m_out.LineBreak();
        }
        Children(node);
    }

    void Link(const xmlNode* node) {
        std::string href = Attribute(node, "href");
        const size_t first = href.find_first_not_of(" \t\r\n");
        href = first == std::string::npos ? "" : href.substr(first, href.find_last_not_of(" \t\r\n") - first + 1);
        // The link's words as the page shows them, blanks run together: read from the tree
        // rather than rendered twice, so links inside links cost no more than their text.
        std::string text;
        if (xmlChar* content = xmlNodeGetContent(node)) {
            bool blank = false;
            for (const char* c = reinterpret_cast<const char*>(content); *c; ++c) {
                const bool space = *c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\f';
                if (space) {
                    blank = !text.empty();
                    continue;
                }
                if (blank) text += ' ';
                blank = false;
                text += *c;
            }
            xmlFree(content);
        }
        Children(node);
        const bool inPage = href.empty() || href[0] == '#' || href.rfind("javascript:", 0) == 0;
        if (inPage) return;
        std::string shown = href;
        if (shown.rfind("mailto:", 0) == 0) shown = shown.substr(7);
        if (text.empty()) return m_out.Text(shown, false);
        if (text == shown || text == href) return;
        m_out.Text(" (" + shown + ")", false);
    }

    void List(const xmlNode* node, bool ordered) {
        // A list inside an item goes on the next line, two blanks deeper; an outer list stands
        // apart from the text around it.
        if (m_items.empty())
            m_out.ParagraphBreak();
        else
            m_out.LineBreak();
        m_items.push_back({ordered, 0});
        Children(node);
        m_items.pop_back();
        if (m_items.empty())
            m_out.ParagraphBreak();
        else
            m_out.LineBreak();
    }

    void Item(const xmlNode* node) {
        m_out.LineBreak();
        std::string marker(m_items.empty() ? 0 : 2 * (m_items.size() - 1), ' ');
        if (!m_items.empty() && m_items.back().Ordered)
            marker += std::to_string(++m_items.back().Count) + ". ";
        else
            marker += "- ";
        m_out.Marker(marker);
        Children(node);
        m_out.LineBreak();
    }

    void Quote(const xmlNode* node) {
        m_out.ParagraphBreak();
        const std::string outer = m_out.Prefix();
        m_out.SetPrefix(outer + "> ");
        Children(node);
        m_out.LineBreak();
        m_out.SetPrefix(outer);
        m_out.ParagraphBreak();
    }

    struct TListLevel {
        bool Ordered;
        int Count;
    };
    TTextWriter& m_out;
    int m_pre = 0;
    int m_cellsInRow = 0;
    std::vector<TListLevel> m_items;
};

}  // namespace

std::vector<std::string> HtmlToTextLines(const std::vector<std::string>& htmlLines) {
    std::string html;
    for (const std::string& line : htmlLines) {
        html += line;
        html += '\n';
    }
    // The bytes are UTF-8 whatever a <meta> in them claims: that is how the HTML part goes out.
    htmlDocPtr document = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                         HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                             HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    if (document == nullptr) return {};
    TTextWriter writer;
    TRenderer renderer(writer);
    if (const xmlNode* root = xmlDocGetRootElement(document)) renderer.Children(root->parent);
    xmlFreeDoc(document);
    return writer.Finish();
}

}  // namespace larkpost
