/*
 * Turns the intercept hooks into log entries: connect and disconnect become status entries, and
 * each received or sent chunk becomes one entry with an optional time stamp and with line breaks
 * shown as tokens. Before a sent chunk is written, its lines are matched against the log's hidden
 * texts, so a credential line appears with the mark in its place. The time stamp comes from a
 * process-wide source that a test may install, guarded by one mutex, or else from the local clock.
 * The two free functions walk an intercept chain and reach every log in it.
 */
#include "net/LogBase.h"

#include <ctime>
#include <mutex>

#include "platform/TextEncoding.h"

namespace larkpost {

namespace {

std::mutex g_sourceLock;
std::function<std::string()> g_timeStampSource;

// Builds the result in a separate string and swaps it in only when something matched; with no
// match, text is left untouched. Example: "a\r\nb" with "\r\n" to "<EOL>" copies "a", appends
// "<EOL>", moves pos to 3, then appends "b".
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

// Each line that is a hidden text, or ends with a blank and one ("AUTH PLAIN <text>"), shows
// the mark in its place. Whole lines only: a short credential's base64 may well stand inside
// other data, and every other byte of the entry stays as sent.
std::string HideLines(const std::string& data, const std::vector<std::string>& hidden) {
    std::string out;
    size_t start = 0;
    while (start < data.size()) {
        // Lines end at CR LF only, so a lone LF stays inside its line. The break is copied back
        // after the line, so only a matched line's text changes.
        size_t end = data.find("\r\n", start);
        const size_t next = end == std::string::npos ? data.size() : end + 2;
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(start, end - start);
        for (const std::string& text : hidden) {
            if (line == text) {
                line = TLpLogBase::kHiddenMark;
                break;
            }
            // A line's last word: "AUTH PLAIN abc" with hidden "abc" has a blank before the tail
            // and becomes "AUTH PLAIN <credential hidden>". The first hidden text that matches
            // wins.
            if (line.size() > text.size() && line[line.size() - text.size() - 1] == ' ' &&
                line.compare(line.size() - text.size(), text.size(), text) == 0) {
                line.replace(line.size() - text.size(), text.size(), TLpLogBase::kHiddenMark);
                break;
            }
        }
        out += line;
        out.append(data, end, next - end);
        start = next;
    }
    return out;
}

}  // namespace

void HideSentTextInLogs(TLpConnectionIntercept* chain, const std::string& text) {
    for (TLpConnectionIntercept* i = chain; i != nullptr; i = i->Intercept())
        if (auto* log = dynamic_cast<TLpLogBase*>(i)) log->HideSentText(text);
}

void ClearHiddenTextsInLogs(TLpConnectionIntercept* chain) {
    for (TLpConnectionIntercept* i = chain; i != nullptr; i = i->Intercept())
        if (auto* log = dynamic_cast<TLpLogBase*>(i)) log->ClearHiddenTexts();
}

std::string TLpLogBase::ReplaceLineBreaks(const std::string& text) {
    std::string out = text;
    // CR LF goes first; if it came later, the pair would already have become "<CR><LF>".
    ReplaceAll(out, "\r\n", "<EOL>");
    ReplaceAll(out, "\r", "<CR>");
    ReplaceAll(out, "\n", "<LF>");
    return out;
}

std::string TLpLogBase::CurrentTimeStamp() {
    {
        std::lock_guard<std::mutex> guard(g_sourceLock);
        // The installed source is called with the lock held, so it must not call
        // SetTimeStampSource itself.
        if (g_timeStampSource) return g_timeStampSource();
    }
    // The locale's short date and long time, as the activity log shows them.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[128];
    // strftime returns 0 when the text does not fit in 128 bytes, and the stamp is then empty.
    size_t n = std::strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, n);
}

void TLpLogBase::SetTimeStampSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    g_timeStampSource = std::move(source);
}

void TLpLogBase::SetActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    if (active)
        OpenLog();
    else
        CloseLog();
}

std::string TLpLogBase::EntryTimeStamp() const {
    return m_logTime ? CurrentTimeStamp() : std::string();
}

std::string TLpLogBase::EntryData(const TLpBytes& buffer) const {
    // One character per byte, so every byte value comes back unchanged when written.
    std::string data = EightBitEncoding()->GetString(buffer);
    return m_replaceCRLF ? ReplaceLineBreaks(data) : data;
}

void TLpLogBase::InterceptConnect(TLpBaseComponent* connection) {
    TLpConnectionIntercept::InterceptConnect(connection);
    if (m_active) WriteStatusEntry("Connected.");
}

void TLpLogBase::InterceptDisconnect() {
    if (m_active) WriteStatusEntry("Disconnected.");
    TLpConnectionIntercept::InterceptDisconnect();
}

void TLpLogBase::InterceptReceive(TLpBytes& buffer) {
    TLpConnectionIntercept::InterceptReceive(buffer);
    // The entry shows the buffer as the base class's InterceptReceive left it. On send, the entry
    // is written before the base hook runs.
    if (m_active) WriteReceivedEntry(EntryTimeStamp(), EntryData(buffer));
}

void TLpLogBase::HideSentText(const std::string& text) {
    // Empty texts are ignored; a text added twice is kept twice.
    if (!text.empty()) m_hidden.push_back(text);
}

void TLpLogBase::InterceptSend(TLpBytes& buffer) {
    if (m_active && !m_hidden.empty()) {
        // Lines are hidden in the raw text, before the CR LF tokens are applied, because HideLines
        // splits at CR LF.
        const std::string data = HideLines(EightBitEncoding()->GetString(buffer), m_hidden);
        WriteSentEntry(EntryTimeStamp(), m_replaceCRLF ? ReplaceLineBreaks(data) : data);
    } else if (m_active) {
        WriteSentEntry(EntryTimeStamp(), EntryData(buffer));
    }
    TLpConnectionIntercept::InterceptSend(buffer);
}

}  // namespace larkpost
