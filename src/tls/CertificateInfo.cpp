/*
 * Turns a TLS session's state into reportable text: the negotiated protocol, each peer
 * certificate, and the outcome of certificate checks. Every OpenSSL call goes through the function
 * table from OpenSSLApi(). Most helpers first check that the entries they need are bound, and give
 * an empty string or list when one is missing. PeerCertificateChain walks the peer's stack and
 * hands each certificate to Describe. Describe gathers the subject, issuer, dates, alternative
 * names and fingerprint through the helpers above it.
 */
#include "tls/CertificateInfo.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

#include "tls/OpenSSLLibrary.h"
#include "tls/SSLContext.h"
#include "tls/SSLOptions.h"
#include "tls/SSLSocket.h"

namespace larkpost {

namespace {

std::string NameLine(X509_NAME* name) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (name == nullptr || a.X509_NAME_oneline == nullptr) return std::string();
    // The buffer is zeroed and X509_NAME_oneline writes at most its size, so longer names come
    // back truncated but still terminated.
    char buffer[1024] = {};
    a.X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

std::string TimeText(const ASN1_TIME* time) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    std::tm tm{};
    if (time == nullptr || a.ASN1_TIME_to_tm == nullptr || a.ASN1_TIME_to_tm(time, &tm) != 1)
        return std::string();
    char text[40];
    // ASN1_TIME_to_tm fills the fields in UTC, hence the fixed suffix; the 23-character result
    // fits the 40 bytes with room to spare.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string AsciiOf(const ASN1_STRING* s) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (s == nullptr || a.ASN1_STRING_get0_data == nullptr || a.ASN1_STRING_length == nullptr)
        return std::string();
    // Built from the pointer and the length rather than as a C string, so embedded NUL bytes
    // survive; the IP branch below relies on this for raw address bytes.
    return std::string(reinterpret_cast<const char*>(a.ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(a.ASN1_STRING_length(s)));
}

std::vector<std::string> AlternativeNames(X509* certificate) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    std::vector<std::string> names;
    if (a.X509_get_ext_d2i == nullptr || a.OPENSSL_sk_num == nullptr ||
        a.OPENSSL_sk_value == nullptr || a.GENERAL_NAMES_free == nullptr)
        return names;
    auto* list = static_cast<GENERAL_NAMES*>(
        a.X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (list == nullptr) return names;
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(list);
    for (int i = 0; i < a.OPENSSL_sk_num(stack); ++i) {
        const auto* name = static_cast<const GENERAL_NAME*>(a.OPENSSL_sk_value(stack, i));
        if (name == nullptr) continue;
        if (name->type == GEN_DNS) {
            names.push_back("DNS:" + AsciiOf(name->d.dNSName));
        } else if (name->type == GEN_EMAIL) {
            names.push_back("email:" + AsciiOf(name->d.rfc822Name));
        } else if (name->type == GEN_URI) {
            names.push_back("URI:" + AsciiOf(name->d.uniformResourceIdentifier));
        } else if (name->type == GEN_IPADD) {
            const std::string bytes = AsciiOf(name->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            // The entry holds raw address bytes: 4 means IPv4, 16 means IPv6, and any other length
            // is dropped without an entry.
            const int family = bytes.size() == 4 ? AF_INET : bytes.size() == 16 ? AF_INET6 : 0;
            if (family != 0 && inet_ntop(family, bytes.data(), text, sizeof text) != nullptr)
                names.push_back(std::string("IP:") + text);
        }
    }
    // X509_get_ext_d2i returns a newly allocated list; every string has been copied out by now, so
    // it is freed here.
    a.GENERAL_NAMES_free(list);
    return names;
}

TLpCertificateInfo Describe(X509* certificate) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    TLpCertificateInfo info;
    if (a.X509_get_subject_name != nullptr)
        info.Subject = NameLine(a.X509_get_subject_name(certificate));
    if (a.X509_get_issuer_name != nullptr)
        info.Issuer = NameLine(a.X509_get_issuer_name(certificate));
    if (a.X509_get0_notBefore != nullptr) info.NotBefore = TimeText(a.X509_get0_notBefore(certificate));
    if (a.X509_get0_notAfter != nullptr) info.NotAfter = TimeText(a.X509_get0_notAfter(certificate));
    info.Names = AlternativeNames(certificate);
    info.Sha256 = CertificateSha256Hex(certificate);
    return info;
}

}  // namespace

std::string CertificateSha256Hex(X509* certificate) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    // EVP_MAX_MD_SIZE bounds any digest; SHA-256 fills 32 bytes, giving 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || a.X509_digest(certificate, a.EVP_sha256(), digest, &length) != 1)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, then low: a byte of 0xa7 appends 'a' and then '7'.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string NegotiatedProtocol(const TLpSSLSocket& session) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (session.SSL() == nullptr || a.SSL_get_version == nullptr) return std::string();
    const char* version = a.SSL_get_version(session.SSL());
    return version != nullptr ? version : "";
}

std::vector<TLpCertificateInfo> PeerCertificateChain(const TLpSSLSocket& session) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    std::vector<TLpCertificateInfo> chain;
    if (session.SSL() == nullptr || a.SSL_get_peer_cert_chain == nullptr ||
        a.OPENSSL_sk_num == nullptr || a.OPENSSL_sk_value == nullptr)
        return chain;
    // A client's view of the chain holds the server's own certificate first.
    const auto* stack =
        reinterpret_cast<const OPENSSL_STACK*>(a.SSL_get_peer_cert_chain(session.SSL()));
    if (stack == nullptr) return chain;
    for (int i = 0; i < a.OPENSSL_sk_num(stack); ++i) {
        // The session keeps ownership of the chain's certificates, so none is freed here.
        auto* certificate = static_cast<X509*>(a.OPENSSL_sk_value(stack, i));
        if (certificate != nullptr) chain.push_back(Describe(certificate));
    }
    return chain;
}

TLpVerificationResult VerificationResult(const TLpSSLSocket& session) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    TLpVerificationResult result;
    const TLpSSLContext* context = session.Context();
    // Set before the early return, so a pin is reported even when the verify result cannot be
    // read.
    result.Pinned = context != nullptr && !context->CertificateFingerprint.empty();
    if (session.SSL() == nullptr || a.SSL_get_verify_result == nullptr) {
        result.Reason = "unknown";
        return result;
    }
    const long code = a.SSL_get_verify_result(session.SSL());
    result.Passed = code == X509_V_OK;
    // A pin mismatch replaces OpenSSL's wording, while Passed still reflects only the chain check
    // code.
    if (context != nullptr && context->FingerprintMismatch) {
        result.Reason = "the server's SHA-256 fingerprint is not the pinned one";
        return result;
    }
    const char* text = a.X509_verify_cert_error_string != nullptr
                           ? a.X509_verify_cert_error_string(code)
                           : nullptr;
    // Without a text from OpenSSL the bare number is shown, e.g. code 20 becomes "error 20".
    result.Reason = text != nullptr ? text : "error " + std::to_string(code);
    return result;
}

}  // namespace larkpost
