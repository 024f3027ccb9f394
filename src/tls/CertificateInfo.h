// What a TLS session tells about the server: the protocol version, each certificate of the chain
// it presented, and whether the certificate checks passed; for a report on the server (/INFO).
#pragma once

#include <string>
#include <vector>

struct x509_st;

namespace larkpost {

class TLpSSLSocket;

struct TLpCertificateInfo {
    std::string Subject;    // one-line form, "/CN=mx.example.com/O=..."
    std::string Issuer;
    std::string NotBefore;  // "2026-12-13 07:00:00 UTC"
    std::string NotAfter;
    std::vector<std::string> Names;  // subject alternative names, "DNS:mx.example.com", "IP:..."
    std::string Sha256;              // of the DER form, 64 lower-case hex digits
};

struct TLpVerificationResult {
    bool Passed = false;
    // OpenSSL's words for the result ("ok", "unable to get local issuer certificate", ...), or the
    // pin's mismatch.
    std::string Reason;
    bool Pinned = false;  // a fingerprint decided alone
};

// The SHA-256 of a certificate's DER form, 64 lower-case hex digits; empty when it cannot be had.
std::string CertificateSha256Hex(x509_st* certificate);

// The negotiated protocol ("TLSv1.3"); empty without a session.
std::string NegotiatedProtocol(const TLpSSLSocket& session);
// The certificates the server sent, its own first.
std::vector<TLpCertificateInfo> PeerCertificateChain(const TLpSSLSocket& session);
// The result of the certificate checks of the last handshake (made to report, not to refuse).
TLpVerificationResult VerificationResult(const TLpSSLSocket& session);

}  // namespace larkpost
