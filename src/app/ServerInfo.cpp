/*
 * Builds the terminal text that describes a probed SMTP server from a gathered report. Each
 * section appears only when it has data: the greeting and extension lists need a greeting, and the
 * cipher, certificate and verification lines need Tls. The size limit and AUTH mechanisms are read
 * from whichever EHLO list was last in effect. The host, greeting and extension lines, certificate
 * subject, issuer and names, and size and AUTH values pass through TerminalLine.
 */
#include "app/ServerInfo.h"

#include <strings.h>

#include "app/Shell.h"
#include "smtp/SASLEntries.h"
#include "tls/SSLOptions.h"

namespace larkpost {

namespace {

// An empty list still prints its title, followed by "(none)".
void List(std::string& out, const std::string& title, const std::vector<std::string>& lines) {
    out += title + ":\n";
    if (lines.empty()) out += "  (none)\n";
    for (const std::string& line : lines) out += "  " + TerminalLine(line) + "\n";
}

// RFC 1870: "SIZE" alone or "SIZE 0" announces no fixed limit.
std::string SizeLimit(const std::vector<std::string>& extensions) {
    // The first SIZE line wins. A match needs the keyword alone or followed by a space, so "SIZEX"
    // is skipped. "SIZE 35882577" yields "35882577 octets".
    for (const std::string& line : extensions) {
        if (strncasecmp(line.c_str(), "SIZE", 4) != 0 || (line.size() > 4 && line[4] != ' '))
            continue;
        const std::string number = line.size() > 5 ? line.substr(5) : "";
        if (number.empty() || number == "0") return "no fixed limit";
        return TerminalLine(number) + " octets";
    }
    return "none announced";
}

}  // namespace

std::string FormatServerReport(const TLpServerReport& r) {
    std::string out = "Server " + TerminalLine(r.Host) + " port " + std::to_string(r.Port) + ", " +
                      r.Security + "\n";
    if (!r.Greeting.empty()) List(out, "Greeting", r.Greeting);
    if (!r.Greeting.empty()) List(out, "Extensions (EHLO)", r.Extensions);
    if (!r.StartTls.empty()) out += "STARTTLS: " + r.StartTls + "\n";
    if (r.Tls) {
        out += "TLS: " + r.Protocol + ", " + r.Cipher + ", " + std::to_string(r.CipherBits) +
               " bits" + (r.ImplicitTls ? " (from the first byte)" : "") + "\n";
        // Only a STARTTLS upgrade has a second EHLO, and a set Failure skips that list.
        if (!r.ImplicitTls && r.Failure.empty())
            List(out, "Extensions after STARTTLS (EHLO again)", r.ExtensionsAfterTls);
        // Index 0 is labelled as the server's own certificate, and numbering starts at 1.
        for (size_t i = 0; i < r.Chain.size(); ++i) {
            const TLpCertificateInfo& c = r.Chain[i];
            out += "Certificate " + std::to_string(i + 1) + " of " + std::to_string(r.Chain.size()) +
                   (i == 0 ? " (the server's)" : "") + ":\n";
            out += "  Subject:     " + TerminalLine(c.Subject) + "\n";
            out += "  Issuer:      " + TerminalLine(c.Issuer) + "\n";
            out += "  Valid from:  " + c.NotBefore + "\n";
            out += "  Valid until: " + c.NotAfter + "\n";
            std::string names;
            for (const std::string& n : c.Names) names += (names.empty() ? "" : ", ") + n;
            out += "  Names:       " + (names.empty() ? "(none)" : TerminalLine(names)) + "\n";
            out += "  SHA-256:     " + ColonFingerprint(c.Sha256) + "\n";
        }
        out += "Verification: " +
               (r.Verification.Passed ? std::string("passed") : "failed: " + r.Verification.Reason) +
               " (" + r.VerifiedAgainst + ")\n";
    }
    if (!r.Greeting.empty()) {
        // The post-STARTTLS list replaces the first one only under the same condition that printed
        // it above.
        const std::vector<std::string>& last =
            r.Tls && !r.ImplicitTls && r.Failure.empty() ? r.ExtensionsAfterTls : r.Extensions;
        out += "Size limit: " + SizeLimit(last) + "\n";
        std::string mechanisms;
        for (const std::string& m : TLpSASLEntries::ReadAuthMechanisms(last, "AUTH"))
            mechanisms += (mechanisms.empty() ? "" : " ") + m;
        out += "AUTH mechanisms: " + (mechanisms.empty() ? "none offered" : TerminalLine(mechanisms)) +
               "\n";
    }
    return out;
}

}  // namespace larkpost
