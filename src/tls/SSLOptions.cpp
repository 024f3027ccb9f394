/*
 * Keeps an options object's Method and SSLVersions consistent, copies options field by field, and
 * converts a SHA-256 fingerprint between canonical lower-case hex and colon form. SetMethod and
 * SetSSLVersions each rewrite the other field, so whichever runs last decides both.
 * NormalizeSha256Fingerprint and ColonFingerprint are inverses on valid 64-digit input.
 */
#include "tls/SSLOptions.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace larkpost {

TLpSSLOptions::TLpSSLOptions() {
    SetSSLVersions({sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3});
}

TLpSSLVersions TLpSSLOptions::AllVersions() {
    return {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
}

void TLpSSLOptions::SetMethod(TLpSSLVersion method) {
    m_method = method;
    m_versions = method == sslvSSLv23 ? AllVersions() : TLpSSLVersions{method};
}

void TLpSSLOptions::SetSSLVersions(const TLpSSLVersions& versions) {
    TLpSSLVersions v = versions;
    // A one-version set other than sslvSSLv23 makes that version the method, e.g. {sslvTLSv1_2}
    // gives Method sslvTLSv1_2.
    if (v.size() == 1 && *v.begin() != sslvSSLv23) {
        m_versions = v;
        m_method = *v.begin();
        return;
    }
    // {sslvSSLv23} alone widens to AllVersions; any larger set just loses sslvSSLv23, and an empty
    // set stays empty with Method sslvSSLv23.
    if (v.size() == 1) v = AllVersions();
    v.erase(sslvSSLv23);
    m_versions = v;
    m_method = sslvSSLv23;
}

void TLpSSLOptions::AssignTo(TLpSSLOptions& d) const {
    d.m_rootCertFile = m_rootCertFile;
    d.m_certFile = m_certFile;
    d.m_keyFile = m_keyFile;
    d.m_dhParamsFile = m_dhParamsFile;
    d.SetMethod(m_method);
    // Runs after SetMethod, so the copy's set ends as the source's own set, not the one SetMethod
    // derived.
    d.SetSSLVersions(m_versions);
    d.m_mode = m_mode;
    d.m_verifyMode = m_verifyMode;
    d.m_verifyDepth = m_verifyDepth;
    d.m_verifyDirs = m_verifyDirs;
    d.m_cipherList = m_cipherList;
    d.m_verifyServerCertificate = m_verifyServerCertificate;
    d.m_caFile = m_caFile;
    d.m_certificateFingerprint = m_certificateFingerprint;
    d.m_verifyReportOnly = m_verifyReportOnly;
}

bool NormalizeSha256Fingerprint(const std::string& text, std::string& hex) {
    std::string rest = text;
    // Case-insensitive, and at most one prefix is stripped, the first that matches.
    for (const char* prefix : {"sha256 fingerprint=", "sha256:", "sha256="}) {
        const size_t n = std::strlen(prefix);
        if (rest.size() >= n && strncasecmp(rest.c_str(), prefix, n) == 0) {
            rest.erase(0, n);
            break;
        }
    }
    std::string digits;
    for (char c : rest) {
        if (c == ':' || c == ' ' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Separators are skipped, so 32 colon-joined pairs yield exactly 64 digits.
    if (digits.size() != 64) return false;
    hex = digits;
    return true;
}

std::string ColonFingerprint(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); ++i) {
        // A colon goes before every even index after zero, so "abcd" becomes "AB:CD".
        if (i > 0 && i % 2 == 0) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    }
    return out;
}

}  // namespace larkpost
