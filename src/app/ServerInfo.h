// The report /INFO prints: what a server says about itself and its TLS, gathered without a login
// or a message.
#pragma once

#include <string>
#include <vector>

#include "tls/CertificateInfo.h"

namespace larkpost {

struct TLpServerReport {
    std::string Host;
    int Port = 0;
    std::string Security;  // how the connection was to be made, e.g. "STARTTLS when offered"
    std::vector<std::string> Greeting;
    std::vector<std::string> Extensions;  // of the first EHLO (empty after HELO)
    std::string StartTls;                 // what became of STARTTLS; empty with implicit TLS
    bool Tls = false;
    bool ImplicitTls = false;
    std::string Protocol;
    std::string Cipher;
    int CipherBits = 0;
    std::vector<std::string> ExtensionsAfterTls;
    std::vector<TLpCertificateInfo> Chain;
    TLpVerificationResult Verification;
    std::string VerifiedAgainst;  // "the system's authorities", "the authorities in <file>", ...
    std::string Failure;  // what ended the report early (said on standard error); empty: whole
};

// The report as lines of text for a terminal; server text has its control characters escaped.
std::string FormatServerReport(const TLpServerReport& report);

}  // namespace larkpost
