/*
 * Setters of TSendSettings keep each value within its allowed set and call OnChange only when a
 * value really changes; an out-of-range number falls back to a not-chosen or default value rather
 * than failing. The TLS request is derived from the host, port, mode, verification, CA file and
 * fingerprint settings and resolved by ResolveTlsPolicy in two ways: strictly for TlsPolicy, where
 * a malformed fingerprint raises, and leniently for the effective mode and verification, which
 * fall back when the policy cannot be resolved.
 */
#include "app/SendSettings.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "app/Conversions.h"
#include "app/Switches.h"
#include "tls/SSLOptions.h"

namespace larkpost {

namespace {

// The case-insensitive order of the attachment list, by strcasecmp.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

}  // namespace

// Shared by the text setters: assigning an equal value sends no change notice.
void TSendSettings::Assign(std::string& field, const std::string& v) {
    if (field == v) return;
    field = v;
    Changed();
}

// OnChange may be unset; then changes go unreported.
void TSendSettings::Changed() {
    if (OnChange) OnChange();
}

void TSendSettings::SetAuthType(int number) {
    // A number outside kAuthNone to kAuthOAuth2 is stored as kAuthNoEntry, not clamped.
    const int entry = (number >= kAuthNone && number <= kAuthOAuth2) ? number : kAuthNoEntry;
    if (entry == m_authType) return;
    m_authType = entry;
    Changed();
}

void TSendSettings::SetPasswordStore(int v) {
    // Any value but the keyring means the file.
    const int store = v == kPasswordStoreKeyring ? kPasswordStoreKeyring : kPasswordStoreFile;
    if (store == m_passwordStore) return;
    m_passwordStore = store;
    Changed();
}

void TSendSettings::SetSaveLog(bool v) {
    if (v == m_saveLog) return;
    m_saveLog = v;
    Changed();
}

void TSendSettings::SetSaveSMTPLog(bool v) {
    if (v == m_saveSMTPLog) return;
    m_saveSMTPLog = v;
    Changed();
    // The click handler runs only on a real change, after OnChange.
    if (OnSaveSMTPLogClick) OnSaveSMTPLogClick(v);
}

void TSendSettings::SetContentType(int v) {
    // Clamped rather than defaulted: a number above the range becomes HTML, one below becomes
    // none.
    const int clamped = std::clamp(v, kContentTypeNone, kContentTypeHtml);
    if (clamped == m_contentType) return;
    m_contentType = clamped;
    Changed();
}

void TSendSettings::SetBody(const std::vector<std::string>& lines) {
    if (lines == m_body) return;
    m_body = lines;
    Changed();
}

void TSendSettings::ClearBody() {
    if (m_body.empty()) return;
    m_body.clear();
    Changed();
}

// Unlike SetBody, always notifies, even for an empty or repeated line.
void TSendSettings::AddBodyLine(const std::string& line) {
    m_body.push_back(line);
    Changed();
}

void TSendSettings::AddFile(const std::string& path) {
    // After any equal entries, so a file added twice is listed twice in the order added.
    const auto at = std::upper_bound(m_files.begin(), m_files.end(), path, LessIgnoringCase);
    m_files.insert(at, path);
    Changed();
}

void TSendSettings::RemoveFile(std::size_t index) {
    // An index past the end is ignored without a notice.
    if (index >= m_files.size()) return;
    m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(index));
    Changed();
}

void TSendSettings::ClearFiles() {
    if (m_files.empty()) return;
    m_files.clear();
    Changed();
}

int EffectiveUseTLS(int chosen, int port) {
    // A mode outside the range follows the port: the implicit-TLS port gives implicit TLS, any
    // other port the automatic mode.
    if (chosen >= kUseTLSNone && chosen <= kUseTLSAuto) return chosen;
    return port == kImplicitTlsPort ? kUseTLSImplicit : kUseTLSAuto;
}

void TSendSettings::SetUseTLS(int mode) {
    // An invalid mode is stored as kUseTLSNotChosen, which EffectiveUseTLS later resolves by the
    // port.
    const int value = (mode >= kUseTLSNone && mode <= kUseTLSAuto) ? mode : kUseTLSNotChosen;
    if (value == m_useTLS) return;
    m_useTLS = value;
    Changed();
}

void TSendSettings::SetQueue(int choice) {
    const int value = (choice == kQueueNever || choice == kQueueAlways) ? choice : kQueueNotChosen;
    if (value == m_queue) return;
    m_queue = value;
    Changed();
}

void TSendSettings::SetVerifyChoice(int choice) {
    const int value = (choice == kVerifyOff || choice == kVerifyOn) ? choice : kVerifyNotChosen;
    if (value == m_verifyCertificate) return;
    m_verifyCertificate = value;
    Changed();
}

void TSendSettings::SetHeaders(const std::vector<std::string>& lines) {
    if (lines == m_headers) return;
    m_headers = lines;
    Changed();
}

void TSendSettings::SetPriority(int priority) {
    // A priority outside the range becomes normal instead of being clamped.
    const int value =
        priority >= kPriorityHighest && priority <= kPriorityLowest ? priority : kPriorityNormal;
    if (value == m_priority) return;
    m_priority = value;
    Changed();
}

void TSendSettings::SetInlineImages(bool v) {
    if (v == m_inlineImages) return;
    m_inlineImages = v;
    Changed();
}

void TSendSettings::SetReceipt(bool v) {
    if (v == m_receipt) return;
    m_receipt = v;
    Changed();
}

void TSendSettings::SetMessageID(bool v) {
    if (v == m_messageID) return;
    m_messageID = v;
    Changed();
}

void TSendSettings::SetAllOrNothing(bool v) {
    if (v == m_allOrNothing) return;
    m_allOrNothing = v;
    Changed();
}

void TSendSettings::SetTextAlternative(bool v) {
    if (v == m_textAlternative) return;
    m_textAlternative = v;
    Changed();
}

namespace {

// The port a send would use: the client keeps the low 16 bits. A port that is no number fails
// the send before it connects; no mode applies then.
int PortOf(const std::string& text) {
    try {
        // The cast keeps the low 16 bits, so "-1" gives 65535 and "70000" gives 4464.
        return static_cast<uint16_t>(StrToInt(text));
    } catch (const ELpConvertError&) {
        return 0;
    }
}

}  // namespace

TLpTlsRequest TSendSettings::TlsRequest(bool strict) const {
    TLpTlsRequest request;
    request.Host = m_host;
    request.Mode = m_useTLS;
    request.Port = PortOf(m_port);
    request.Verify = m_verifyCertificate;
    request.CAFile = ExpandEnvVars(m_caFile);
    // An empty fingerprint, or one that normalizes into request.Fingerprint, needs nothing more.
    if (m_certificateFingerprint.empty() ||
        NormalizeSha256Fingerprint(m_certificateFingerprint, request.Fingerprint))
        return request;
    if (strict)
        throw ELpConvertError("The certificate fingerprint \"" + m_certificateFingerprint +
                              "\" is no SHA-256 fingerprint: 64 hexadecimal digits are expected "
                              "(colons and a \"sha256:\" prefix may stand with them).");
    // Still a check asked for, as far as the mode goes.
    request.Fingerprint = m_certificateFingerprint;
    return request;
}

TLpTlsPolicy TSendSettings::TlsPolicy() const {
    // Strict: a malformed fingerprint raises ELpConvertError instead of reaching the policy.
    return ResolveTlsPolicy(TlsRequest(true));
}

int TSendSettings::EffectiveUseTLS() const {
    try {
        // Lenient: a settings error raised while resolving the policy reads as no TLS.
        return ResolveTlsPolicy(TlsRequest(false)).Mode;
    } catch (const ELpTlsSettingError&) {
        return kUseTLSNone;
    }
}

bool TSendSettings::EffectiveVerify() const {
    try {
        return ResolveTlsPolicy(TlsRequest(false)).Verify;
    } catch (const ELpTlsSettingError&) {
        // Falls back to the stored choice, where only kVerifyOn means verify; not chosen counts as
        // off.
        return m_verifyCertificate == kVerifyOn;
    }
}

}  // namespace larkpost
