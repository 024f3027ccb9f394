/*
 * Embeds local images of an HTML body. InlineLocalImages finds each <img> whose src names an
 * existing local file, rewrites that src to "cid:" plus a new id, and returns the paths with their
 * ids. AddInlineImages then turns that list into inline parts under a parent. Both must get the
 * same list, since the HTML refers to the ids the parts carry. Tags are found by a light text
 * scan, with FindSrc reading attributes and LocalFile judging the value.
 */
#include "mail/InlineImages.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "mail/MessageID.h"

namespace larkpost {

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// stat follows symbolic links, and only a regular file counts, so directories and paths that do
// not exist are left as they are.
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" with two hex digits becomes that byte ("a%20b" gives "a b"); any other "%" is copied as it
// stands.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The few character references a path in an attribute holds in practice.
std::string EntitiesDecoded(const std::string& text) {
    // Names match ignoring case, and the text is decoded in one pass, so "&amp;lt;" gives "&lt;",
    // not "<".
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''},
                     {"&lt;", '<'},  {"&gt;", '>'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& e : kEntities) {
            const size_t n = std::strlen(e.entity);
            if (strncasecmp(text.c_str() + i, e.entity, n) == 0) {
                out += e.c;
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// A scheme before a colon ("http:", "cid:", "data:"): a reference that is no local path.
bool HasScheme(const std::string& ref) {
    const size_t colon = ref.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // The first character must be a letter and the rest letters, digits, "+", "-" or ".";
    // "img/a:b.png" has no scheme because "/" comes before the colon.
    if (!std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = ref[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The local file a src value names, or empty.
std::string LocalFile(const std::string& value) {
    const std::string ref = EntitiesDecoded(value);
    if (strncasecmp(ref.c_str(), "file:", 5) == 0) {
        // file:///path, file://localhost/path or file:/path (RFC 8089); no other host is ours.
        std::string rest = ref.substr(5);
        if (rest.rfind("//", 0) == 0) {
            rest.erase(0, 2);
            const size_t slash = rest.find('/');
            if (slash == std::string::npos) return {};
            const std::string host = rest.substr(0, slash);
            if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) return {};
            rest.erase(0, slash);
        }
        const std::string path = PercentDecoded(rest);
        return IsRegularFile(path) ? path : std::string();
    }
    // A scheme-relative "//host/…" reference is never taken as local.
    if (HasScheme(ref) || ref.rfind("//", 0) == 0) return {};
    // The value is tried as it stands before percent-decoding, so a file whose name really
    // contains "%20" is still found.
    if (IsRegularFile(ref)) return ref;
    const std::string decoded = PercentDecoded(ref);
    return IsRegularFile(decoded) ? decoded : std::string();
}

// The position and length of the src value of the img tag that starts at `tag` (just after
// "<img"), within text; false when it has none.
bool FindSrc(const std::string& text, size_t tag, size_t& start, size_t& length) {
    // Attributes are read in order up to the tag's ">". Valueless ones are passed over, the first
    // name equal to src (ignoring case) wins, and an unclosed quote runs to the end of the text.
    size_t i = tag;
    while (i < text.size() && text[i] != '>') {
        while (i < text.size() && (IsSpace(text[i]) || text[i] == '/')) ++i;
        const size_t nameStart = i;
        while (i < text.size() && !IsSpace(text[i]) && text[i] != '=' && text[i] != '>' &&
               text[i] != '/')
            ++i;
        const std::string name = text.substr(nameStart, i - nameStart);
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') {
            if (i == nameStart && i < text.size() && text[i] != '>') ++i;  // a stray character
            continue;
        }
        ++i;
        while (i < text.size() && IsSpace(text[i])) ++i;
        size_t valueStart = i;
        size_t valueEnd = i;
        // For a quoted value, start and length exclude the quotes, so the replacement keeps them.
        if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
            const char quote = text[i];
            valueStart = ++i;
            while (i < text.size() && text[i] != quote) ++i;
            valueEnd = i;
            if (i < text.size()) ++i;
        } else {
            while (i < text.size() && !IsSpace(text[i]) && text[i] != '>') ++i;
            valueEnd = i;
        }
        if (strcasecmp(name.c_str(), "src") == 0) {
            start = valueStart;
            length = valueEnd - valueStart;
            return true;
        }
    }
    return false;
}

std::vector<std::string> SplitAtLineFeeds(const std::string& text) {
    // Starting with one line undoes the "\n" join exactly: text without a line feed gives one
    // line.
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n') lines.emplace_back();
        else lines.back() += c;
    }
    return lines;
}

}  // namespace

std::vector<TLpInlineImage> InlineLocalImages(std::vector<std::string>& htmlLines,
                                              const std::string& idDomain) {
    std::vector<TLpInlineImage> images;
    if (htmlLines.empty()) return images;
    // A tag may run over several lines.
    std::string text;
    // Joined with "\n" so that a tag running over lines is found; the lines are split back only
    // when a src was replaced.
    for (size_t i = 0; i < htmlLines.size(); ++i) text += (i ? "\n" : "") + htmlLines[i];

    std::string unique;
    bool changed = false;
    // Scanning resumes just after the "<", which lies before the replaced value, so earlier
    // positions never shift.
    for (size_t at = 0; (at = text.find('<', at)) != std::string::npos; ++at) {
        if (strncasecmp(text.c_str() + at + 1, "img", 3) != 0) continue;
        const size_t tag = at + 4;
        // The character after "img" must be a blank, "/", ">" or the end of the text; "<img" at
        // the very end then finds no src.
        if (tag < text.size() && !IsSpace(text[tag]) && text[tag] != '/' && text[tag] != '>')
            continue;  // <image>, <imgx>
        size_t start = 0;
        size_t length = 0;
        if (!FindSrc(text, tag, start, length)) continue;
        const std::string path = LocalFile(text.substr(start, length));
        if (path.empty()) continue;
        const TLpInlineImage* image = nullptr;
        // The same path used twice gets the same Content-ID, so each file becomes one part.
        for (const TLpInlineImage& known : images)
            if (known.Path == path) image = &known;
        if (image == nullptr) {
            if (unique.empty()) {
                // One id per message for the right part: "<left@domain>" without its brackets.
                const std::string id = NewMessageID(idDomain);
                unique = id.substr(1, id.size() - 2);
            }
            // Ids are numbered by first appearance: with unique part "u", the first file gets
            // "img1.u" and the second "img2.u".
            images.push_back({path, "img" + std::to_string(images.size() + 1) + "." + unique});
            image = &images.back();
        }
        text.replace(start, length, "cid:" + image->ContentID);
        changed = true;
    }
    if (changed) htmlLines = SplitAtLineFeeds(text);
    return images;
}

void AddInlineImages(TLpMessageParts& parts, const std::vector<TLpInlineImage>& images,
                     int parent) {
    for (const TLpInlineImage& image : images) {
        TLpAttachmentFile& part = parts.Add<TLpAttachmentFile>(image.Path);
        part.SetContentDisposition("inline");
        // The header holds the id in angle brackets, while the HTML refers to it as "cid:" plus
        // the bare id (RFC 2392).
        part.SetContentID("<" + image.ContentID + ">");
        part.SetParentPart(parent);
    }
}

}  // namespace larkpost
