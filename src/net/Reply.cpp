/*
 * Parses and holds replies of the three-digit line protocols. TLpReply keeps a code and text lines
 * under permissive rules. TLpReplyRFC narrows them, taking the code from the first line's first
 * three characters and the text from each line's fifth character on. SetCode is the one gate for
 * codes, so ParseLines and Assign both pass through the acceptability check. The free helpers trim
 * lines, cut them by characters rather than bytes, and put the code in front of the text for
 * failures.
 */
#include "net/Reply.h"

#include <cctype>

#include "platform/CodePage.h"

namespace larkpost {

namespace {

std::string TrimBlanks(const std::string& s) {
    // Every byte up to 0x20, spaces and control characters alike, counts as blank; bytes from 0x80
    // up are kept.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// A whole decimal number (an optional sign, then digits), or fallback.
int DecimalOr(const std::string& text, int fallback) {
    // At most ten characters, so the digits fit in a long long before the range check. "+42" gives
    // 42; "4a" gives the fallback.
    if (text.empty() || text.size() > 10) return fallback;
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return fallback;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return fallback;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-') v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return fallback;
    return static_cast<int>(v);
}

}  // namespace

std::string ReplyReason(const std::string& code, const std::string& text) {
    if (TrimBlanks(text).empty()) return code;
    return code + " " + text;
}

std::string ELpReplyRFCError::FailureText() const {
    return ReplyReason(std::to_string(ReplyCode()), Message());
}

std::string TrimReplyLine(const std::string& line) {
    return TrimBlanks(line);
}

std::string ReplyLineHead(const std::string& line, size_t characters) {
    return line.substr(0, PeerTextPrefixLength(line, characters));
}

std::string ReplyLineTail(const std::string& line, size_t characters) {
    const size_t cut = PeerTextPrefixLength(line, characters);
    return cut < line.size() ? line.substr(cut) : std::string();
}

bool IsValidReplyCode(const std::string& code) {
    return code.size() == 3 && code[0] >= '2' && code[0] <= '5' &&
           std::isdigit(static_cast<unsigned char>(code[1])) &&
           std::isdigit(static_cast<unsigned char>(code[2]));
}

void TLpReply::SetCode(const std::string& code) {
    // Returning before the check keeps the text when the code is unchanged; a new code empties the
    // text through Clear.
    if (code == m_code) return;
    if (!IsCodeAcceptable(code)) throw ELpReplyCodeInvalid("Reply Code is not valid: " + code);
    Clear();
    m_code = code;
}

int TLpReply::CodeValue() const {
    return DecimalOr(TrimBlanks(m_code), 0);
}

std::string TLpReply::TextAsString() const {
    std::string out;
    for (const auto& line : m_text) out += line + "\r\n";
    return out;
}

bool TLpReply::IsCodeAcceptable(const std::string&) const {
    return true;
}

void TLpReply::ParseLines(const std::vector<std::string>& lines) {
    Clear();
    m_text = lines;
}

void TLpReply::Clear() {
    m_text.clear();
    m_code.clear();
}

bool TLpReply::IsFinalLine(const std::string&) const {
    return false;
}

void TLpReply::RaiseAsError() const {
    throw ELpReplyError(TextAsString());
}

void TLpReply::Assign(const TLpReply& source) {
    if (&source == this) return;
    // A refused code raises before anything else is copied.
    SetCode(source.m_code);
    AssignExtra(source);
    m_text = source.m_text;
}

bool TLpReplyRFC::IsCodeAcceptable(const std::string& code) const {
    const std::string trimmed = TrimBlanks(code);
    return trimmed.empty() || IsValidReplyCode(trimmed);
}

void TLpReplyRFC::ParseLines(const std::vector<std::string>& lines) {
    Clear();
    if (lines.empty()) return;
    // Example: "250-SIZE 1000" gives code "250" and text "SIZE 1000"; the first line's text is
    // kept as well.
    SetCode(TrimBlanks(ReplyLineHead(lines[0], 3)));
    for (const auto& line : lines) m_text.push_back(ReplyLineTail(line, 4));
}

bool TLpReplyRFC::IsFinalLine(const std::string& line) const {
    const size_t third = PeerTextPrefixLength(line, 3);
    // "250 OK" is final and "250-SIZE" is not; a line of three characters or fewer also ends the
    // reply.
    return third >= line.size() || line[third] == ' ';
}

void TLpReplyRFC::RaiseAsError() const {
    throw ELpReplyRFCError(TextAsString(), CodeValue());
}

}  // namespace larkpost
