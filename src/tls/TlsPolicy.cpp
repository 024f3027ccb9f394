/*
 * Turns what the user asked for into the policy a send follows, names that policy for logs, and
 * tests a CA file before a send. ResolveTlsPolicy settles the mode first (chosen, taken from port
 * 465, or automatic), then the port, then whether a requested check raises the mode or makes the
 * settings unusable, and last whether verification is on by default. The flags it sets record each
 * of these reasons, and DescribeTlsPolicy reads them back into one line. CheckCAFile builds a
 * throwaway OpenSSL client context only to see whether the file loads, and turns a failure into a
 * message about the file itself.
 */
#include "tls/TlsPolicy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tls/OpenSSLLibrary.h"

namespace larkpost {

TLpTlsPolicy ResolveTlsPolicy(const TLpTlsRequest& r) {
    TLpTlsPolicy p;
    // Only 0 to 3 count as a choice; -1 or any other number falls through to the port rule. Mode
    // -1 with port 465 gives implicit TLS with ModeFromPort, and mode -1 with port 587 gives
    // automatic.
    const bool chosen = r.Mode >= utNoTLSSupport && r.Mode <= utUseExplicitTLS;
    if (chosen) {
        p.Mode = static_cast<TLpUseTLS>(r.Mode);
    } else if (r.Port == kImplicitTlsPortNumber) {
        p.Mode = utUseImplicitTLS;
        p.ModeFromPort = true;
    } else {
        p.Mode = utUseExplicitTLS;
    }
    p.Port = r.Port;
    // Only port 25 moves: implicit TLS on port 25 becomes port 465 with PortFromMode, while
    // implicit TLS on 2525 keeps 2525.
    if (p.Mode == utUseImplicitTLS && r.Port == kPlainSmtpPortNumber) {
        p.Port = kImplicitTlsPortNumber;
        p.PortFromMode = true;
    }
    p.Fingerprint = r.Fingerprint;
    // Verify 0 wins over a CA file; with Verify -1 a non-empty CA file alone counts as asking for
    // verification.
    const bool verifyAsked = r.Verify == 1 || (r.Verify == -1 && !r.CAFile.empty());
    const bool checkAsked = verifyAsked || !r.Fingerprint.empty();
    if (checkAsked && p.Mode == utNoTLSSupport)
        throw ELpTlsSettingError(
            "Connection security NONE for " + r.Host +
            " cannot carry the certificate check asked for (/VERIFY, /CAFILE or /FINGERPRINT): "
            "choose /TLS REQUIRED or IMPLICIT, or drop the check.");
    if (checkAsked && p.Mode == utUseExplicitTLS) {
        p.Mode = utUseRequireTLS;
        p.ModeFromChecks = true;
    }
    // A new road is a mode chosen as required or implicit, or implicit taken from port 465. Mode
    // -1 on port 587 stays automatic and is not new, so nothing is verified unless asked for.
    const bool newRoad = (chosen && (p.Mode == utUseRequireTLS || p.Mode == utUseImplicitTLS)) ||
                         p.ModeFromPort;
    p.Verify = verifyAsked;
    // A fingerprint alone pins the certificate, so it holds back default verification. Mode 2 with
    // Verify -1 and no fingerprint gives Verify true and VerifyByDefault.
    if (!p.Verify && r.Verify == -1 && newRoad && r.Fingerprint.empty()) {
        p.Verify = true;
        p.VerifyByDefault = true;
    }
    // The CA file is kept only when verifying: Verify 0 with a CA file leaves CAFile empty.
    if (p.Verify) p.CAFile = r.CAFile;
    return p;
}

const char* TlsModeName(TLpUseTLS mode) {
    switch (mode) {
        case utNoTLSSupport:
            return "NONE";
        case utUseImplicitTLS:
            return "IMPLICIT";
        case utUseRequireTLS:
            return "REQUIRED";
        case utUseExplicitTLS:
            break;
    }
    // Automatic and any number outside the enum both read "AUTO".
    return "AUTO";
}

std::string DescribeTlsPolicy(const TLpTlsPolicy& p) {
    std::string text = TlsModeName(p.Mode);
    if (p.ModeFromPort) text += " (port 465)";
    if (p.ModeFromChecks) text += " (a certificate check needs encryption)";
    if (p.Mode == utNoTLSSupport) return text + "; nothing encrypted";
    // The returns run in order, so a pinned fingerprint is described even when Verify is also on.
    if (!p.Fingerprint.empty()) return text + "; certificate pinned by its SHA-256 fingerprint";
    if (!p.Verify) return text + "; certificate not verified";
    text += "; certificate verified against ";
    text += p.CAFile.empty() ? "the system's authorities" : "the authorities of " + p.CAFile;
    if (p.VerifyByDefault) text += " (the default of this mode)";
    return text;
}

void CheckCAFile(const std::string& file) {
    // Without the libraries nothing is tested and no error is raised.
    if (!LoadTlsLibraries()) return;
    const TLpOpenSSLApi& a = OpenSSLApi();
    // Leftover errors are cleared so that the queue only holds what this load leaves.
    if (a.ERR_clear_error != nullptr) a.ERR_clear_error();
    SSL_CTX* context = a.SSL_CTX_new(a.TLS_client_method());
    if (context == nullptr) return;
    // SSL_CTX_load_verify_file is used when present, else SSL_CTX_load_verify_locations with no
    // directory; when neither exists, loaded stays false and the file is reported as unreadable.
    const bool loaded = a.SSL_CTX_load_verify_file != nullptr
                            ? a.SSL_CTX_load_verify_file(context, file.c_str()) > 0
                            : a.SSL_CTX_load_verify_locations != nullptr &&
                                  a.SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) > 0;
    // The context only serves this test and is freed before any throw, on both outcomes.
    a.SSL_CTX_free(context);
    if (loaded) return;
    // The load's queued errors are dropped so that they do not surface in a later OpenSSL error
    // report.
    if (a.ERR_clear_error != nullptr) a.ERR_clear_error();
    // OpenSSL's queue reads "error:80000002:system library::..."; the file's own state is
    // what a user can act on.
    std::string reason = "no PEM certificate could be read from it";
    struct stat info {};
    // The reason is picked in order: a folder; a file that opens, which keeps the default (it
    // exists but held no PEM certificate); or a file that does not open, reported with the errno
    // that fopen left.
    if (::stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        reason = "it is a folder, not a file";
    } else if (FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
    } else {
        reason = std::strerror(errno);
    }
    throw ELpTlsSettingError("Could not load the CA file " + file + ": " + reason + ".");
}

}  // namespace larkpost
