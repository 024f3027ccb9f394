// Which protection a send gets: the connection-security mode and the certificate checks, from
// what the user chose. The road that chooses nothing keeps its old behaviour (STARTTLS when
// offered, nothing verified); every road chosen anew gets verification by default, and a check
// asked for makes encryption mandatory, since a check on a connection that may stay plain text
// protects nothing.
#pragma once

#include <string>

#include "platform/Exception.h"

namespace larkpost {

enum TLpUseTLS {
    utNoTLSSupport = 0,    // never TLS
    utUseImplicitTLS = 1,  // TLS from the first byte (RFC 8314)
    utUseRequireTLS = 2,   // STARTTLS, fail when not offered
    utUseExplicitTLS = 3,  // STARTTLS when offered, plain text otherwise
};

// What the user asked for.
struct TLpTlsRequest {
    std::string Host;
    int Mode = -1;  // a TLpUseTLS number, or -1: none chosen
    int Port = 25;
    int Verify = -1;  // 1 verify, 0 do not, -1 not chosen
    std::string CAFile;
    std::string Fingerprint;  // as NormalizeSha256Fingerprint leaves it
};

// What a send does.
struct TLpTlsPolicy {
    TLpUseTLS Mode = utUseExplicitTLS;
    // The chain must lead to a trusted root (CAFile's alone when given, else the system's), be
    // within its dates and name the host.
    bool Verify = false;
    std::string CAFile;
    std::string Fingerprint;
    // The port to connect to: as given, but 465 for implicit TLS on port 25 (the default), where
    // no server speaks TLS from the first byte.
    int Port = 25;
    bool PortFromMode = false;
    bool ModeFromPort = false;     // no mode chosen and port 465: implicit TLS
    bool ModeFromChecks = false;   // automatic made required by a certificate check
    bool VerifyByDefault = false;  // verification on because the road is a new one

    bool ChecksCertificate() const noexcept { return Verify || !Fingerprint.empty(); }
};

inline constexpr int kImplicitTlsPortNumber = 465;
inline constexpr int kPlainSmtpPortNumber = 25;

// A TLS setting that cannot work as given; raised before anything is sent.
class ELpTlsSettingError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpTlsSettingError"; }
};

// The rules:
// - no mode chosen: implicit TLS on port 465, automatic elsewhere;
// - implicit TLS chosen with port 25 (the default port) goes to port 465;
// - a certificate check (verification, a CA file, a fingerprint) turns automatic into required,
//   and with mode none it is a setting error;
// - required or implicit TLS, chosen or taken from port 465, verify the certificate unless
//   verification was turned off or a fingerprint pins the certificate alone;
// - a CA file asks for verification unless verification was turned off.
TLpTlsPolicy ResolveTlsPolicy(const TLpTlsRequest& request);

// The mode's name as /TLS takes it: "NONE", "IMPLICIT", "REQUIRED", "AUTO".
const char* TlsModeName(TLpUseTLS mode);
// One line for the debug dump and the activity log, e.g.
// "REQUIRED (a certificate check needs encryption); certificate verified against the system's
// authorities".
std::string DescribeTlsPolicy(const TLpTlsPolicy& policy);

// Loads the PEM file as a trust store would; raises ELpTlsSettingError "Could not load the CA
// file <file>: <reason>." when that fails. Without OpenSSL nothing is checked here: the switch
// to TLS says so itself.
void CheckCAFile(const std::string& file);

}  // namespace larkpost
