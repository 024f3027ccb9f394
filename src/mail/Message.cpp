/*
 * Holds the message's setters and the header builder. Setters store plain fields. BuildHeaders
 * turns them into the header list that MessageClient writes. It counts the parts, settles the
 * encoding and each part's transfer encoding, and starts a fresh boundary stack. It then picks a
 * charset for encoded words and copies the input headers into the last generated headers,
 * overwriting each field the message owns. Extra headers and custom headers are added after that,
 * in that order. BuildHeaders writes back to m_encoding, m_boundary, the part list and sometimes
 * the content type, so later readers see those settled values.
 */
#include "mail/Message.h"

#include <cstdio>
#include <cstdlib>

#include "mail/Encoders.h"
#include "platform/Locale.h"
#include "platform/TimeZone.h"

namespace larkpost {

namespace {

// ASCII-only folding: bytes outside 'A'..'Z', including those above 127, compare as they are.
char Lower(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// True when value matches any name case-insensitively; for example "BASE64" matches "base64".
bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
        if (SameText(value, name)) return true;
    }
    return false;
}

}  // namespace

TLpMessage::TLpMessage() {
    // ClearMessage leaves the attachment encoding, the no-encode flag, OnInitializeISO and Clock
    // as they were.
    ClearMessage();
    m_encoding = meDefault;
}

void TLpMessage::ClearMessage() {
    m_subject.clear();
    m_date = TLpDateTime();
    m_fromList.Clear();
    m_recipients.Clear();
    m_ccList.Clear();
    m_bccList.Clear();
    m_replyTo.Clear();
    m_sender = TLpEMailAddressItem();
    m_receiptRecipient = TLpEMailAddressItem();
    m_organization.clear();
    m_references.clear();
    m_inReplyTo.clear();
    m_newsGroups.clear();
    m_priority = mpNormal;
    m_contentType.clear();
    m_charSet.clear();
    m_contentTransferEncoding.clear();
    m_contentDisposition.clear();
    m_encoding = meDefault;
    m_convertPreamble = true;
    m_body.clear();
    m_inputHeaders.Clear();
    m_extraHeaders.Clear();
    m_customHeaders.clear();
    m_lastGeneratedHeaders.Clear();
    m_parts.Clear();
    m_boundary.ClearBoundaries();
    m_msgId.clear();
    m_singlePartMime = false;
}

void TLpMessage::SetUseNowForDate(bool value) {
    // true stores the epoch, which means "now" when headers are built; false freezes the date at
    // the current Clock() reading.
    m_date = value ? TLpDateTime() : Clock();
}

TLpEMailAddressItem& TLpMessage::From() {
    // Called on an empty list, this appends a blank item, so reading From() changes FromList.
    if (m_fromList.Empty()) return m_fromList.Add();
    return m_fromList.Items(0);
}

void TLpMessage::SetContentType(const std::string& value) {
    // An empty value resets both the type and the charset.
    if (value.empty()) {
        m_contentType = "text/plain";
        m_charSet = "us-ascii";
        return;
    }
    std::string charSet;
    // For example, "text/html; charset=utf-8" leaves "text/html" here and "utf-8" in m_charSet. A
    // non-text type without a charset keeps the previous m_charSet.
    m_contentType = RemoveParam(value, "charset", qtMIME, &charSet);
    if (!charSet.empty()) {
        m_charSet = charSet;
    } else if (HasMediaType(m_contentType, "text")) {
        m_charSet = "us-ascii";
    }
}

void TLpMessage::SetEncoding(TLpMessageEncoding value) {
    m_encoding = value;
    // Both meDefault and mePlainText select "UUE".
    SetAttachmentEncoding(value == meMIME ? "MIME" : "UUE");
}

void TLpMessage::SetAttachmentEncoding(const std::string& value) {
    // m_attachmentEncoding changes only after the parts have taken the name, so a throw there
    // leaves it unchanged.
    m_parts.SetAttachmentEncoding(value);
    m_attachmentEncoding = value;
}

bool TLpMessage::IsBodyBlank() const {
    for (const auto& line : m_body) {
        for (char ch : line) {
            // Only space, tab, CR and LF count as blank.
            if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return false;
        }
    }
    return true;
}

std::pair<char, std::string> TLpMessage::ChooseHeaderCharset() const {
    const TLpUserLocale locale = UserLocale();
    std::string charSet = "UTF-8";
    if (locale.Language == "zh") {
        // With script "hans", or with no "hant" script and a territory that is empty, CN or SG,
        // the choice is GB2312. So "zh" gives GB2312, while "zh-TW" and "zh-Hant-CN" give Big5.
        const bool simplified =
            locale.Script == "hans" ||
            (locale.Script != "hant" &&
             (locale.Territory.empty() || locale.Territory == "CN" || locale.Territory == "SG"));
        charSet = simplified ? "GB2312" : "Big5";
    } else if (locale.Language == "ja") {
        charSet = "ISO-2022-JP";
    } else if (locale.Language == "ko") {
        charSet = "csEUCKR";
    } else if (locale.Language == "ru") {
        charSet = "KOI8-R";
    } else if (locale.Language == "uk") {
        charSet = "windows-1251";
    }
    // 'B' is the default encoding letter; the OnInitializeISO handler may replace both the letter
    // and the charset.
    char letter = 'B';
    if (OnInitializeISO) OnInitializeISO(letter, charSet);
    return {letter, charSet};
}

// The offset written is the one in force at the moment being formatted, so a date from the
// other side of a daylight-saving change still names the right instant.
std::string TLpMessage::FormatMailDate(TLpDateTime date) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto local = LocalTimeAt(std::chrono::system_clock::to_time_t(date));
    if (!local) throw ELpFailedToRetreiveTimeZoneInfo();
    const std::tm& tm = local->Fields;
    // Example: an offset of -19800 seconds gives -330 minutes, written "-0530". A -30 minute
    // offset still gets the minus sign, because the sign comes from offsetMinutes and not from the
    // hours.
    const long offsetMinutes = local->UtcOffsetSeconds / 60;
    const long magnitude = std::labs(offsetMinutes);
    char text[64];
    // The % 7 and % 12 keep the table indexes in range.
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

void TLpMessage::BuildHeaders() {
    // CountParts must run first: Count, TextPartCount and AttachmentCount read what it gathers.
    m_parts.CountParts();
    const int partCount = m_parts.Count();
    const int textParts = m_parts.TextPartCount();
    const int attachments = m_parts.AttachmentCount();

    // The resolved value is stored, so later builds keep it even after the parts change.
    if (m_encoding == meDefault) m_encoding = partCount > 0 ? meMIME : mePlainText;

    // Parts without a transfer encoding are left alone. Under MIME an unknown name becomes base64;
    // otherwise anything but UUE or XXE becomes UUE.
    for (int i = 0; i < partCount; ++i) {
        TLpMessagePart& part = m_parts[i];
        const std::string transfer = part.ContentTransfer();
        if (transfer.empty()) continue;
        if (m_encoding == meMIME) {
            if (!IsOneOf(transfer,
                         {"7bit", "8bit", "binary", "base64", "quoted-printable", "binhex40"})) {
                part.SetContentTransfer("base64");
            }
        } else if (!IsOneOf(transfer, {"UUE", "XXE"})) {
            part.SetContentTransfer("UUE");
        }
    }

    // With parts present, only identity encodings stay at message level; for example, "base64" is
    // cleared here.
    if (partCount > 0 && !m_contentTransferEncoding.empty() &&
        !IsOneOf(m_contentTransferEncoding, {"7bit", "8bit", "binary"})) {
        m_contentTransferEncoding.clear();
    }

    if (m_encoding == meMIME) {
        m_boundary.ClearBoundaries();
        // A new top-level boundary on every build; parent index -1 marks the message level.
        m_boundary.PushBoundary(TLpMIMEBoundaryStrings::NewBoundary(), -1);
        if (m_contentType.empty()) {
            // Two or more text parts and no attachments give multipart/alternative. One text part
            // and no attachments give text/plain. Any attachment gives multipart/mixed.
            if (textParts > 1) {
                SetContentType(attachments > 0 ? "multipart/mixed" : "multipart/alternative");
            } else {
                SetContentType(attachments > 0 ? "multipart/mixed" : "text/plain");
            }
        }
    }

    auto [letter, charSet] = ChooseHeaderCharset();

    TLpHeaderList& h = m_lastGeneratedHeaders;
    // Input header lines that this method does not set pass through unchanged.
    h = m_inputHeaders;
    // A blank body lets the only part stand as the whole message body.
    m_singlePartMime = m_encoding == meMIME && partCount == 1 && IsBodyBlank();

    h.SetHeader("From", EncodeAddressList(m_fromList, letter, charSet, true));
    h.SetHeader("Subject", EncodeHeaderText(m_subject, "", letter, charSet));
    h.SetHeader("To", EncodeAddressList(m_recipients, letter, charSet, false));
    h.SetHeader("Cc", EncodeAddressList(m_ccList, letter, charSet, false));
    // Bcc recipients travel only in the envelope.
    h.SetHeader("Bcc", "");
    std::string newsGroups;
    // Groups are joined by commas with no spaces: {"a","b"} gives "a,b".
    for (const auto& group : m_newsGroups) newsGroups += (newsGroups.empty() ? "" : ",") + group;
    h.SetHeader("Newsgroups", newsGroups);

    // Text types with no charset fall back to us-ascii; other types get no charset parameter.
    const std::string contentCharSet =
        !m_charSet.empty() ? m_charSet : (HasMediaType(m_contentType, "text") ? "us-ascii" : "");
    if (m_encoding == mePlainText) {
        h.SetHeader("Content-Type", m_contentType);
        h.SetHeaderParam("Content-Type", "charset", contentCharSet);
        h.SetHeader("Content-Transfer-Encoding", m_contentTransferEncoding);
    } else if (m_singlePartMime) {
        // The one part writes its own Content-* lines.
        h.SetHeader("MIME-Version", "1.0");
        h.SetHeader("Content-Type", "");
        h.SetHeader("Content-Transfer-Encoding", "");
        h.SetHeader("Content-Disposition", "");
    } else {
        h.SetHeader("Content-Type", m_contentType);
        h.SetHeaderParam("Content-Type", "charset", contentCharSet);
        const std::string boundary = m_boundary.CurrentBoundary();
        // A boundary parameter goes out only when there are parts to separate.
        if (partCount > 0 && !boundary.empty())
            h.SetHeaderParam("Content-Type", "boundary", boundary);
        h.SetHeader("MIME-Version", "1.0");
        h.SetHeader("Content-Transfer-Encoding", m_contentTransferEncoding);
    }

    h.SetHeader("Sender", m_sender.Text());
    h.SetHeader("Reply-To", EncodeAddressList(m_replyTo, letter, charSet, false));
    h.SetHeader("Organization", EncodeHeaderText(m_organization, "", letter, charSet));
    const std::string receipt = EncodeAddressEntry(m_receiptRecipient, letter, charSet, false);
    h.SetHeader("Disposition-Notification-To", receipt);
    h.SetHeader("Return-Receipt-To", receipt);
    h.SetHeader("References", m_references);
    // A zero Date is read from Clock at build time.
    h.SetHeader("Date", FormatMailDate(UseNowForDate() ? Clock() : m_date));

    if (m_priority == mpNormal) {
        h.SetHeader("Priority", "");
        h.SetHeader("X-Priority", "");
        h.SetHeader("Importance", "");
    } else {
        const bool high = m_priority == mpHighest || m_priority == mpHigh;
        h.SetHeader("Priority", high ? "urgent" : "non-urgent");
        // The enum value plus one: mpHighest gives "1", mpLow gives "4".
        h.SetHeader("X-Priority", std::to_string(static_cast<int>(m_priority) + 1));
        h.SetHeader("Importance", high ? "high" : "low");
    }
    // Empty: no line, as a message without an id of its own always was.
    h.SetHeader("Message-ID", m_msgId);

    // Extra header lines are added after the generated ones rather than replacing them.
    if (m_extraHeaders.Count() > 0) h.AppendLines(m_extraHeaders);

    std::string inReplyTo = m_inReplyTo;
    if (!inReplyTo.empty()) {
        // Brackets are added only where missing: "abc@host" becomes "<abc@host>".
        if (inReplyTo.front() != '<') inReplyTo.insert(0, "<");
        if (inReplyTo.back() != '>') inReplyTo += '>';
        h.SetHeader("In-Reply-To", inReplyTo);
    } else {
        // A message answers another one, never itself: its own id is no reply target.
        const std::string messageId = h.GetHeader("Message-ID");
        if (!messageId.empty() && messageId != m_msgId) h.SetHeader("In-Reply-To", messageId);
    }

    // Appended, never set: two lines of one name are both kept, and nothing above replaces them.
    for (const TLpCustomHeader& header : m_customHeaders)
        for (std::string& line : CustomHeaderLines(header, letter, charSet)) h.Add(std::move(line));
}

}  // namespace larkpost
