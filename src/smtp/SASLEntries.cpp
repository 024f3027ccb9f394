/*
 * Runs SMTP AUTH (RFC 4954) over a list of SASL mechanisms and keeps that list and each
 * mechanism's back-references in step. TLpSASLListEntry::SetSASL is where an entry is linked to a
 * mechanism: it registers the list in the mechanism's m_lists, so the mechanism's destructor can
 * remove its entries. AuthenticateWithList reads the mechanisms the server offered from its
 * extension lines. It tries the configured ones that are offered and ready, last-configured first,
 * with RunMechanism driving each command and reply round, and throws the first failure's reply
 * when none succeeds.
 */
#include "smtp/SASLEntries.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "net/LogBase.h"
#include "net/TCPConnection.h"
#include "smtp/ReplySMTP.h"
#include "smtp/SASLText.h"

namespace larkpost {
namespace {

bool CodeIn(const std::string& code, const std::vector<std::string>& codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The continuation reply's text decoded: its lines joined with CR LF, trailing white space
// removed, base64 off, one character per byte.
std::string ChallengeOf(TLpReply& reply) {
    std::string text;
    for (size_t i = 0; i < reply.Text().size(); ++i) {
        if (i > 0) text += "\r\n";
        text += reply.Text()[i];
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
    // Base64Decode gives bytes, and TextFromLatin1 turns each one into one character, the form
    // that FirstResponse and NextResponse take.
    return TextFromLatin1(Base64Decode(text));
}

std::string WireForm(const std::string& response) {
    // The reverse of ChallengeOf: one byte per character, then base64.
    return Base64Encode(Latin1FromText(response));
}

// The response as sent; the connection log shows the mark in place of a credential.
std::string HiddenWireForm(const TLpSASL& sasl, const std::string& response,
                           TLpTCPConnection& client) {
    const std::string wire = WireForm(response);
    // The mark is registered while the command line is still being built, before IssueCommand
    // sends it; the base IsCredential treats an empty response as carrying nothing.
    if (sasl.IsCredential(response)) HideSentTextInLogs(client.Intercept(), wire);
    return wire;
}

std::unique_ptr<TLpReply> CopyOf(const TLpReply& reply) {
    std::unique_ptr<TLpReply> copy;
    // Keeps the SMTP reply type so that RaiseAsError later throws ELpSMTPReplyError with the
    // enhanced code; a copy is needed because the next mechanism's commands overwrite LastReply.
    if (dynamic_cast<const TLpReplySMTP*>(&reply) != nullptr) {
        copy = std::make_unique<TLpReplySMTP>();
    } else {
        copy = std::make_unique<TLpReplyRFC>();
    }
    copy->Assign(reply);
    return copy;
}

// One mechanism's exchange; true when the server accepted it.
//   C: AUTH <mech> [<initial response>]   S: 334 <challenge> | 235 | 5xx
//   C: <response>                          S: 334 <challenge> | 235 | 5xx   ...
bool RunMechanism(TLpSASL& sasl, const std::string& command, const std::string& host,
                  const std::string& protocol, const std::vector<std::string>& okCodes,
                  const std::vector<std::string>& continueCodes, TLpTCPConnection& client,
                  bool canInitialResponse) {
    // Both lambdas read LastReply afresh, so they see the reply to the most recent IssueCommand.
    auto lastCode = [&] { return client.LastReply().Code(); };
    // A code outside both lists, such as a 5xx refusal, ends the mechanism with false.
    auto goesOn = [&] { return CodeIn(lastCode(), okCodes) || CodeIn(lastCode(), continueCodes); };

    std::string initial;
    // Without an initial response, AUTH goes out bare and FirstResponse answers the first
    // challenge below.
    const bool sentInitial = canInitialResponse && sasl.InitialResponse(host, protocol, initial);
    if (sentInitial) {
        // RFC 4954, 4: a zero-length initial response is sent as a single "=".
        const std::string wire = initial.empty() ? "=" : HiddenWireForm(sasl, initial, client);
        client.IssueCommand(command + " " + sasl.MechanismName() + " " + wire, -1);
    } else {
        client.IssueCommand(command + " " + sasl.MechanismName(), -1);
    }
    if (!goesOn()) return false;
    // Success straight after AUTH needs no further round, e.g. a PLAIN initial response answered
    // with 235.
    if (CodeIn(lastCode(), okCodes)) return true;

    if (!sentInitial) {
        const std::string response =
            sasl.FirstResponse(ChallengeOf(client.LastReply()), host, protocol);
        client.IssueCommand(HiddenWireForm(sasl, response, client), -1);
        if (!goesOn()) return false;
    }
    // Each further challenge gets NextResponse until the server stops continuing.
    while (CodeIn(lastCode(), continueCodes)) {
        const std::string response =
            sasl.NextResponse(ChallengeOf(client.LastReply()), host, protocol);
        client.IssueCommand(HiddenWireForm(sasl, response, client), -1);
        if (!goesOn()) return false;
    }
    // Reached only after goesOn held and the code left continueCodes, so here the code is in
    // okCodes.
    return CodeIn(lastCode(), okCodes);
}

}  // namespace

void TLpSASLListEntry::SetSASL(TLpSASL* sasl) {
    // Setting the same mechanism again does nothing, so its back-reference is neither detached nor
    // attached again.
    if (sasl == m_sasl) return;
    // Each entry holds one back-reference: a list that names the same mechanism twice appears
    // twice in its m_lists, and Detach removes only one.
    if (m_sasl != nullptr) m_owner->Detach(m_sasl);
    m_sasl = sasl;
    if (m_sasl != nullptr) m_owner->Attach(m_sasl);
}

TLpSASLEntries::~TLpSASLEntries() {
    // Detaches every entry, so no mechanism keeps a pointer to this list after it is destroyed.
    Clear();
}

void TLpSASLEntries::Attach(TLpSASL* sasl) {
    sasl->m_lists.push_back(this);
}

void TLpSASLEntries::Detach(TLpSASL* sasl) {
    auto& lists = sasl->m_lists;
    const auto it = std::find(lists.begin(), lists.end(), this);
    if (it != lists.end()) lists.erase(it);
}

TLpSASLListEntry& TLpSASLEntries::Add(TLpSASL* sasl) {
    // The entry is created with this list as owner before SetSASL, which needs that owner to
    // attach.
    m_entries.push_back(std::unique_ptr<TLpSASLListEntry>(new TLpSASLListEntry(this)));
    m_entries.back()->SetSASL(sasl);
    return *m_entries.back();
}

void TLpSASLEntries::Delete(int index) {
    // at() throws std::out_of_range for a bad index (a negative int converts to a huge one) before
    // anything changes.
    m_entries.at(index)->SetSASL(nullptr);
    m_entries.erase(m_entries.begin() + index);
}

void TLpSASLEntries::Clear() {
    for (auto& entry : m_entries) entry->SetSASL(nullptr);
    m_entries.clear();
}

void TLpSASLEntries::Assign(const TLpSASLEntries& source) {
    // Without this check, Clear would empty the source before its entries were copied; the copy
    // shares the same mechanism objects.
    if (&source == this) return;
    Clear();
    for (const auto& entry : source.m_entries) Add(entry->SASL());
}

void TLpSASLEntries::RemoveMechanism(TLpSASL* sasl) {
    // Walks backwards so that the shifting done by Delete never skips an entry still to be
    // checked.
    for (size_t i = m_entries.size(); i-- > 0;) {
        if (m_entries[i]->SASL() == sasl) Delete(static_cast<int>(i));
    }
}

std::vector<std::string> TLpSASLEntries::ReadAuthMechanisms(const std::vector<std::string>& lines,
                                                            const std::string& keyword) {
    std::vector<std::string> names;
    for (const std::string& line : lines) {
        // The keyword is matched ignoring case and must be followed by a space or '=': with
        // keyword "AUTH", both "auth=LOGIN PLAIN" and "AUTH LOGIN" match, while "AUTHX" does not.
        if (line.size() <= keyword.size()) continue;
        if (strncasecmp(line.c_str(), keyword.c_str(), keyword.size()) != 0) continue;
        const char after = line[keyword.size()];
        if (after != ' ' && after != '=') continue;
        std::string word;
        // Runs to one past the end and treats that position as a space, which flushes the last
        // word; names are upper-cased and kept once in first-seen order, so "auth=login plain"
        // followed by "AUTH LOGIN" gives [LOGIN, PLAIN].
        for (size_t i = keyword.size(); i <= line.size(); ++i) {
            const char c = i < line.size() ? line[i] : ' ';
            if (c == ' ' || c == '=') {
                if (!word.empty() && std::find(names.begin(), names.end(), word) == names.end()) {
                    names.push_back(word);
                }
                word.clear();
            } else {
                word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            }
        }
    }
    return names;
}

void TLpSASLEntries::AuthenticateWithList(const std::string& command, const std::string& host,
                                          const std::string& protocol,
                                          const std::vector<std::string>& okCodes,
                                          const std::vector<std::string>& continueCodes,
                                          TLpTCPConnection& client,
                                          const std::vector<std::string>& extensionLines,
                                          const std::string& keyword, bool canInitialResponse) {
    // Entries may hold no mechanism; only a list with at least one set mechanism gets past here.
    const bool anyMechanism =
        std::any_of(m_entries.begin(), m_entries.end(),
                    [](const auto& entry) { return entry->SASL() != nullptr; });
    if (!anyMechanism) throw ELpSASLMechNeeded();

    const std::vector<std::string> offered = ReadAuthMechanisms(extensionLines, keyword);
    // The last configured mechanism is thought the strongest: it goes first.
    std::vector<TLpSASL*> candidates;
    // Walking backwards puts the last entry first; a mechanism listed twice is tried once, and
    // only mechanisms whose names the server offered qualify.
    for (size_t i = m_entries.size(); i-- > 0;) {
        TLpSASL* sasl = m_entries[i]->SASL();
        if (sasl == nullptr || !sasl->IsOffered(offered)) continue;
        if (std::find(candidates.begin(), candidates.end(), sasl) != candidates.end()) continue;
        candidates.push_back(sasl);
    }
    if (candidates.empty()) throw ELpSASLNotSupported();

    std::unique_ptr<TLpReply> firstFailure;
    for (TLpSASL* sasl : candidates) {
        // A mechanism that is not ready is skipped without sending anything.
        if (!sasl->IsReady()) continue;
        const bool ok = RunMechanism(*sasl, command, host, protocol, okCodes, continueCodes, client,
                                     canInitialResponse);
        sasl->FinishExchange();
        if (ok) return;
        // Only the first refusal is kept; the replies of later attempts are dropped.
        if (!firstFailure) firstFailure = CopyOf(client.LastReply());
    }
    if (firstFailure) firstFailure->RaiseAsError();
    // Reached when every candidate was skipped as not ready, so no reply was refused.
    throw ELpSASLNotReady();
}

}  // namespace larkpost
