/*
 * Parses multi-line SMTP replies into a reply code, text lines and an RFC 3463 enhanced status
 * code, and raises failed replies as errors that keep that code. ParseLines asks
 * TLpSMTPEnhancedCode::IsWellFormedCode whether a line's remainder starts with an enhanced code,
 * and stores the code through SetReplyAsStr. The local helpers split "class.subject.detail" words
 * and keep each number within 32 bits. Assign carries an enhanced code into the thrown error and
 * into assigned replies.
 */
#include "smtp/ReplySMTP.h"

#include <cctype>

namespace larkpost {

namespace {

// Cuts every control character and space from both ends, not just spaces, so a text of only blanks
// becomes empty.
std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string FirstWord(const std::string& text) {
    // Everything before the first space, or the whole text when there is none; a leading space
    // yields an empty word.
    return text.substr(0, text.find(' '));
}

// Digits only, and small enough for 32 bits.
bool IsWholeNumber(const std::string& s) {
    // Nine digits at most, so 999999999 is the largest accepted value and stoul below stays within
    // 32 bits; an empty part fails, which rejects "5.1" with no detail.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

uint32_t NumberOrZero(const std::string& s) {
    return IsWholeNumber(s) ? static_cast<uint32_t>(std::stoul(s)) : 0;
}

struct CodeParts {
    std::string statusClass, subject, detail;
};

CodeParts SplitCode(const std::string& word) {
    CodeParts p;
    size_t dot = word.find('.');
    p.statusClass = word.substr(0, dot);
    if (dot == std::string::npos) return p;
    std::string rest = word.substr(dot + 1);
    size_t dot2 = rest.find('.');
    p.subject = rest.substr(0, dot2);
    if (dot2 != std::string::npos) p.detail = rest.substr(dot2 + 1);
    return p;
}

// At most the first n digits of a number.
std::string Digits(uint32_t v, size_t n) {
    // Truncates rather than rounds: 1234 with n = 3 gives "123".
    return std::to_string(v).substr(0, n);
}

}  // namespace

// ---- Enhanced status code -------------------------------------------------------------------

void TLpSMTPEnhancedCode::SetStatusClass(uint32_t value) {
    if (value != 2 && value != 4 && value != 5)
        throw ELpSMTPReplyInvalidClass("Invalid Reply Class.");
    m_statusClass = value;
}

bool TLpSMTPEnhancedCode::IsWellFormedCode(const std::string& text) {
    // A blank text counts as well formed, so ParseLines can pass a line's empty remainder to
    // SetReplyAsStr, which then clears Available.
    if (TrimBlanks(text).empty()) return true;
    CodeParts p = SplitCode(FirstWord(text));
    if (p.statusClass.empty()) return false;
    // Only the first character of the class part is checked here.
    char first = p.statusClass[0];
    return (first == '2' || first == '4' || first == '5') && IsWholeNumber(p.subject) &&
           IsWholeNumber(p.detail);
}

std::string TLpSMTPEnhancedCode::ReplyAsStr() const {
    if (!m_available) return std::string();
    return Digits(m_statusClass, 1) + "." + Digits(m_subject, 3) + "." + Digits(m_details, 3);
}

void TLpSMTPEnhancedCode::SetReplyAsStr(const std::string& text) {
    if (!IsWellFormedCode(text)) throw ELpSMTPReplyInvalidReplyString("Invalid Reply String.");
    std::string word = FirstWord(text);
    // Reached only for a blank text; the stored numbers are left as they were.
    if (word.empty()) {
        m_available = false;
        return;
    }
    CodeParts p = SplitCode(word);
    // Stored as they stand: the class rule applies to the property, not to parsing.
    m_statusClass = NumberOrZero(p.statusClass);
    m_subject = NumberOrZero(p.subject);
    m_details = NumberOrZero(p.detail);
    m_available = true;
}

void TLpSMTPEnhancedCode::Assign(const TLpSMTPEnhancedCode& source) {
    // The class is set first: a source class other than 2, 4 or 5 throws before any field of this
    // code has changed.
    SetStatusClass(source.m_statusClass);
    m_subject = source.m_subject;
    m_details = source.m_details;
    m_available = source.m_available;
}

ELpSMTPReplyError::ELpSMTPReplyError(const std::string& message, int replyCode,
                                     const TLpSMTPEnhancedCode& enhanced)
    : ELpReplyRFCError(message, replyCode) {
    m_enhanced.Assign(enhanced);
}

std::string ELpSMTPReplyError::FailureText() const {
    // Builds "550", or "550 5.1.1" when an enhanced code is available, and ReplyReason joins it
    // with the message.
    std::string code = std::to_string(ReplyCode());
    if (m_enhanced.Available()) code += " " + m_enhanced.ReplyAsStr();
    return ReplyReason(code, Message());
}

// ---- SMTP reply -----------------------------------------------------------------------------

// S: 250-2.1.0 first     Code 250, Text [first, second], enhanced code 2.1.0
//    250 2.1.0 second
void TLpReplySMTP::ParseLines(const std::vector<std::string>& lines) {
    Clear();
    if (lines.empty()) return;
    std::string code = TrimBlanks(ReplyLineHead(lines[0], 4));
    // A trailing dash is dropped only when it follows exactly three characters, turning the
    // continuation head "250-" into "250".
    if (!code.empty() && code.back() == '-' && ReplyLineHead(code, 3).size() + 1 == code.size())
        code.pop_back();
    SetCode(code);
    for (const auto& line : lines) {
        std::string rest = ReplyLineTail(line, 4);
        // An empty remainder also passes and resets Available, so after the loop the enhanced code
        // reflects the last line that carried one or had nothing after its head.
        if (TLpSMTPEnhancedCode::IsWellFormedCode(rest)) {
            size_t space = rest.find(' ');
            m_enhancedCode.SetReplyAsStr(rest.substr(0, space));
            rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
        }
        m_text.push_back(std::move(rest));
    }
}

void TLpReplySMTP::RaiseAsError() const {
    throw ELpSMTPReplyError(TextAsString(), CodeValue(), m_enhancedCode);
}

void TLpReplySMTP::AssignExtra(const TLpReply& source) {
    // Only a source that is also an SMTP reply supplies an enhanced code; any other reply kind
    // leaves this one unchanged.
    if (const auto* smtp = dynamic_cast<const TLpReplySMTP*>(&source))
        m_enhancedCode.Assign(smtp->m_enhancedCode);
}

}  // namespace larkpost
