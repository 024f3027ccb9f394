/*
 * Builds and configures one OpenSSL SSL_CTX from the public fields that the I/O handler fills in
 * before calling InitContext. InitContext creates the context and then applies, in order, the
 * protocol versions, the password callback, the trust store, the certificate, key and DH files,
 * the cipher list and verification. The file-scope callbacks are registered on the context. They
 * reach the handler again through the session object read from each SSL's ex-data, or through the
 * handler pointer given as password userdata. Whenever the server certificate is checked,
 * CheckServerCertificate takes the place of OpenSSL's chain check and records the peer's
 * fingerprint for the handler to read.
 */
#include "tls/SSLContext.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tls/CertificateInfo.h"
#include "tls/OpenSSLErrors.h"
#include "tls/OpenSSLLibrary.h"
#include "tls/SSLIOHandlerSocketOpenSSL.h"
#include "tls/SSLSocket.h"

namespace larkpost {
namespace {

// Used when CipherList is empty; in OpenSSL's cipher-list syntax "!" removes a group, "+" moves a
// group to the end and @STRENGTH sorts by key length. It governs TLS 1.2 and below only, since
// OpenSSL configures TLS 1.3 suites separately.
const char* const kDefaultCipherList = "AES:ALL:!aNULL:!eNULL:+RC4:@STRENGTH";

// Reads the session object kept at ex-data index 0 of the SSL; null when the SSL is null or the
// optional SSL_get_ex_data was not resolved, in which case the callbacks below do nothing or keep
// OpenSSL's verdict.
TLpSSLSocket* SessionOf(const SSL* ssl) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (ssl == nullptr || a.SSL_get_ex_data == nullptr) return nullptr;
    return static_cast<TLpSSLSocket*>(a.SSL_get_ex_data(ssl, 0));
}

// OpenSSL calls this at every handshake state change and alert. errno is kept as found, so
// the error a caller reads after an OpenSSL call is not the callback's.
void InfoCallback(const SSL* ssl, int where, int ret) {
    const int savedErrno = errno;
    {
        // One process-wide lock, so two connections' status events never run at the same time
        // through this callback.
        std::lock_guard<std::mutex> guard(TlsInfoCallbackLock());
        TLpSSLSocket* session = SessionOf(ssl);
        if (session != nullptr && session->Owner() != nullptr) {
            session->Owner()->DoStatusInfo(session, where, ret);
        }
    }
    errno = savedErrno;
}

// The handler passed as userdata in InitContext supplies the password, and a non-zero rwflag means
// the key is being written rather than read. Returns the number of bytes copied; a null handler or
// a size of zero returns 0 and leaves the buffer untouched.
int PasswordCallback(char* buffer, int size, int rwflag, void* userdata) {
    const int savedErrno = errno;
    int length = 0;
    {
        std::lock_guard<std::mutex> guard(TlsPasswordCallbackLock());
        auto* owner = static_cast<TLpSSLIOHandlerSocketOpenSSL*>(userdata);
        if (owner != nullptr && size > 0) {
            const std::string password = owner->DoGetPassword(rwflag != 0);
            // At most size - 1 bytes are copied so the terminating NUL fits: with size 5 and a
            // six-character password, 4 bytes are copied, buffer[4] becomes NUL and 4 is returned.
            length = static_cast<int>(std::min<size_t>(password.size(), size_t(size - 1)));
            std::memcpy(buffer, password.data(), size_t(length));
            buffer[length] = '\0';
        }
    }
    errno = savedErrno;
    return length;
}

// Per-certificate verify callback, installed only when the handler has OnVerifyPeer. A missing
// lookup function, or an SSL without a session or owner, passes OpenSSL's own result through
// unchanged.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
    std::lock_guard<std::mutex> guard(TlsVerifyCallbackLock());
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (a.X509_STORE_CTX_get_ex_data == nullptr ||
        a.SSL_get_ex_data_X509_STORE_CTX_idx == nullptr ||
        a.X509_STORE_CTX_get_current_cert == nullptr) {
        return ok;
    }
    // The SSL under verification is fetched from the store context at the ex-data index OpenSSL
    // reserves for it.
    const auto* ssl = static_cast<const SSL*>(
        a.X509_STORE_CTX_get_ex_data(store, a.SSL_get_ex_data_X509_STORE_CTX_idx()));
    TLpSSLSocket* session = SessionOf(ssl);
    if (session == nullptr || session->Owner() == nullptr) return ok;
    TLpX509 certificate(a.X509_STORE_CTX_get_current_cert(store), false);
    // Without the error or depth queries, both are reported as 0.
    const int error = a.X509_STORE_CTX_get_error != nullptr ? a.X509_STORE_CTX_get_error(store) : 0;
    const int depth =
        a.X509_STORE_CTX_get_error_depth != nullptr ? a.X509_STORE_CTX_get_error_depth(store) : 0;
    // The handler's answer replaces OpenSSL's: true lets the chain check go on, false fails it at
    // this certificate.
    return session->Owner()->DoVerifyPeer(&certificate, ok != 0, depth, error) ? 1 : 0;
}

// The context argument is the TLpSSLContext registered together with this callback in InitContext,
// so the whole chain check goes through CheckServerCertificate instead of OpenSSL's own.
int CertificateCheckCallback(X509_STORE_CTX* store, void* context) {
    return static_cast<TLpSSLContext*>(context)->CheckServerCertificate(store);
}

// Case-insensitive suffix test: "cert.PFX" ends with ".pfx", and a text shorter than the suffix
// never matches.
bool EndsWithIgnoringCase(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Maps a TLS member of TLpSSLVersion to OpenSSL's protocol constant; any other value gives 0,
// which ApplyProtocolVersions never requests because it passes only the four TLS members.
int OpenSSLVersionOf(TLpSSLVersion v) {
    switch (v) {
        case sslvTLSv1:
            return TLS1_VERSION;
        case sslvTLSv1_1:
            return TLS1_1_VERSION;
        case sslvTLSv1_2:
            return TLS1_2_VERSION;
        case sslvTLSv1_3:
            return TLS1_3_VERSION;
        default:
            return 0;
    }
}

}  // namespace

// Runs during each handshake in place of OpenSSL's chain check. With no pin it returns
// X509_verify_cert's result, so OpenSSL's usual verification decides; with a pin only the
// fingerprint counts.
int TLpSSLContext::CheckServerCertificate(X509_STORE_CTX* store) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    // Recorded before any decision, so the fingerprint is available even when the check fails or
    // only reports.
    PeerFingerprint = CertificateSha256Hex(a.X509_STORE_CTX_get0_cert(store));
    if (CertificateFingerprint.empty()) return a.X509_verify_cert(store);
    // A pinned certificate stands for itself: no chain, dates or name could add to that.
    if (!PeerFingerprint.empty() && PeerFingerprint == CertificateFingerprint) return 1;
    // A missing or different peer fingerprint fails the check; SSL_get_verify_result then shows
    // the application-verification error, and FingerprintMismatch tells this failure apart from a
    // chain failure.
    FingerprintMismatch = true;
    a.X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// The system's trusted roots as OpenSSL's hashed directory (SSL_CERT_DIR, else OpenSSL's own): a
// root is read only when a chain asks for its issuer. The default paths would also parse the
// whole bundle file, some 140 certificates and most of a small send's CPU time, at every
// connection, whether or not TLS follows. A bundle named by SSL_CERT_FILE is read only when the
// certificate is to be verified; otherwise the result is merely reported.
void TLpSSLContext::LoadTrustStore() {
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (ChecksServerCertificate() && !CAFile.empty()) {
        // Only the given authorities: a private CA must not be trusted beside every public one,
        // nor the other way round.
        const bool loaded = a.SSL_CTX_load_verify_file != nullptr
                                ? a.SSL_CTX_load_verify_file(m_context, CAFile.c_str()) > 0
                                : a.SSL_CTX_load_verify_locations != nullptr &&
                                      a.SSL_CTX_load_verify_locations(m_context, CAFile.c_str(),
                                                                      nullptr) > 0;
        // A CA file that cannot be read raises rather than falling back to the system roots.
        if (!loaded)
            ELpOpenSSLAPICryptoError::Raise<ELpOSSLLoadingRootCertError>(
                "Could not load the CA file " + CAFile);
        return;
    }
    // If any of the five lookups is missing, the code falls back to OpenSSL's default paths, which
    // also parse the whole bundle file.
    if (a.X509_get_default_cert_dir == nullptr || a.X509_get_default_cert_dir_env == nullptr ||
        a.X509_get_default_cert_file_env == nullptr || a.SSL_CTX_load_verify_dir == nullptr ||
        a.SSL_CTX_load_verify_file == nullptr) {
        a.SSL_CTX_set_default_verify_paths(m_context);
        return;
    }
    // A directory named by OpenSSL's own environment variable wins over its compiled-in default;
    // the variable's name also comes from OpenSSL.
    const char* dir = std::getenv(a.X509_get_default_cert_dir_env());
    a.SSL_CTX_load_verify_dir(m_context, dir != nullptr ? dir : a.X509_get_default_cert_dir());
    const char* file = std::getenv(a.X509_get_default_cert_file_env());
    // A missing directory or bundle only leaves fewer roots, so the chain check fails later rather
    // than this load.
    if (ChecksServerCertificate() && file != nullptr) a.SSL_CTX_load_verify_file(m_context, file);
    // Whatever a missing directory or file queued must not end up in a later message.
    if (a.ERR_clear_error != nullptr) a.ERR_clear_error();
}

// Every other member calls OpenSSLApi() without checking, which holds only because construction
// throws when the libraries cannot be loaded.
TLpSSLContext::TLpSSLContext(TLpSSLIOHandlerSocketOpenSSL* owner) : m_owner(owner) {
    if (!LoadTlsLibraries()) throw ELpOSSLCouldNotLoadSSLLibrary();
}

// m_context is owned by this object and freed only here and in InitContext.
TLpSSLContext::~TLpSSLContext() {
    if (m_context != nullptr) OpenSSLApi().SSL_CTX_free(m_context);
}

void TLpSSLContext::RemoveInfoCallback() {
    if (m_context != nullptr) OpenSSLApi().SSL_CTX_set_info_callback(m_context, nullptr);
}

// SSLv2 and SSLv3 are never negotiated, whatever the set says: both are broken, and OpenSSL 3
// no longer offers them. Within TLS 1.0 .. 1.3 the context allows exactly the set's versions.
// Whether 1.0 and 1.1 really happen is left to OpenSSL's security level (level 0 only).
void TLpSSLContext::ApplyProtocolVersions() {
    const TLpOpenSSLApi& a = OpenSSLApi();
    // Listed in ascending order, so the first member found gives the minimum and the last the
    // maximum. Example: {TLSv1, TLSv1_3} gives minimum TLS1_VERSION and maximum TLS1_3_VERSION,
    // and the loop below then sets NO_TLSv1_1 and NO_TLSv1_2 to shut out the gap.
    const TLpSSLVersion tlsVersions[] = {sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
    const uint64_t noOption[] = {SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_2,
                                 SSL_OP_NO_TLSv1_3};
    int lowest = 0;
    int highest = 0;
    for (TLpSSLVersion v : tlsVersions) {
        if (SSLVersions.count(v) == 0) continue;
        if (lowest == 0) lowest = OpenSSLVersionOf(v);
        highest = OpenSSLVersionOf(v);
    }
    a.SSL_CTX_set_options(m_context, SSL_OP_NO_SSLv3);
    a.SSL_CTX_ctrl(m_context, SSL_CTRL_SET_MIN_PROTO_VERSION, lowest != 0 ? lowest : TLS1_VERSION,
                   nullptr);
    a.SSL_CTX_ctrl(m_context, SSL_CTRL_SET_MAX_PROTO_VERSION, highest, nullptr);
    // Each version outside the set is switched off by an option and each inside has its option
    // cleared, so the options agree with the set even where minimum and maximum alone would let a
    // gap version through.
    for (size_t i = 0; i < 4; ++i) {
        if (SSLVersions.count(tlsVersions[i]) == 0) {
            a.SSL_CTX_set_options(m_context, noOption[i]);
        } else {
            a.SSL_CTX_clear_options(m_context, noOption[i]);
        }
    }
}

namespace {

bool IsPkcs12File(const std::string& file) {
    return EndsWithIgnoringCase(file, ".p12") || EndsWithIgnoringCase(file, ".pfx");
}

// The key, the certificate and the further chain certificates of a PKCS #12 file.
struct Pkcs12Contents {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509) * chain = nullptr;
    // Frees whatever PKCS12_parse filled in, even after a failed parse, and frees the chain's
    // certificates one by one through X509_free. ReadPkcs12 returns before filling anything when
    // one of these free functions is missing, so none of them is ever called as null.
    ~Pkcs12Contents() {
        const TLpOpenSSLApi& a = OpenSSLApi();
        if (key != nullptr) a.EVP_PKEY_free(key);
        if (certificate != nullptr) a.X509_free(certificate);
        if (chain != nullptr) {
            a.OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(chain),
                                  reinterpret_cast<void (*)(void*)>(a.X509_free));
        }
    }
};

// Reads a whole PKCS #12 file into out. Returns false when a required function is missing, the
// file cannot be opened, it is not DER PKCS #12, or the password does not open it.
bool ReadPkcs12(const std::string& file, const std::string& password, Pkcs12Contents& out) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (a.BIO_new_file == nullptr || a.BIO_free == nullptr || a.d2i_PKCS12_bio == nullptr ||
        a.PKCS12_parse == nullptr || a.PKCS12_free == nullptr || a.EVP_PKEY_free == nullptr ||
        a.X509_free == nullptr || a.OPENSSL_sk_pop_free == nullptr) {
        return false;
    }
    // Binary mode, since the file is DER.
    BIO* bio = a.BIO_new_file(file.c_str(), "rb");
    if (bio == nullptr) return false;
    PKCS12* p12 = a.d2i_PKCS12_bio(bio, nullptr);
    // The BIO and the PKCS12 object are freed right after use; only the parsed key, certificate
    // and chain outlive this call, owned by out.
    a.BIO_free(bio);
    if (p12 == nullptr) return false;
    const int parsed =
        a.PKCS12_parse(p12, password.c_str(), &out.key, &out.certificate, &out.chain);
    a.PKCS12_free(p12);
    return parsed == 1;
}

}  // namespace

// Each call asks the handler again, so using both a PKCS #12 certificate and a PKCS #12 key fires
// the password event twice; without a handler the password is empty.
std::string TLpSSLContext::Pkcs12Password() const {
    return m_owner != nullptr ? m_owner->DoGetPassword(false) : std::string();
}

// The certificate of CertFile goes in first, then each further certificate of its chain; if any
// step fails this returns false and LoadFiles raises.
bool TLpSSLContext::UsePkcs12Certificate() {
    const TLpOpenSSLApi& a = OpenSSLApi();
    Pkcs12Contents contents;
    if (a.SSL_CTX_use_certificate == nullptr || !ReadPkcs12(CertFile, Pkcs12Password(), contents) ||
        contents.certificate == nullptr) {
        return false;
    }
    if (a.SSL_CTX_use_certificate(m_context, contents.certificate) <= 0) return false;
    // No chain, or no OPENSSL_sk_num, means no further certificates.
    const int count = contents.chain != nullptr && a.OPENSSL_sk_num != nullptr
                          ? a.OPENSSL_sk_num(reinterpret_cast<OPENSSL_STACK*>(contents.chain))
                          : 0;
    for (int i = 0; i < count; ++i) {
        void* extra = a.OPENSSL_sk_value(reinterpret_cast<OPENSSL_STACK*>(contents.chain), i);
        // SSL_CTX_add1_chain_cert: the context takes a reference of its own.
        if (a.SSL_CTX_ctrl(m_context, SSL_CTRL_CHAIN_CERT, 1, extra) <= 0) return false;
    }
    return true;
}

// Reads KeyFile as its own PKCS #12 file, even when it names the same file as CertFile, and
// installs only its key.
bool TLpSSLContext::UsePkcs12Key() {
    const TLpOpenSSLApi& a = OpenSSLApi();
    Pkcs12Contents contents;
    if (a.SSL_CTX_use_PrivateKey == nullptr || !ReadPkcs12(KeyFile, Pkcs12Password(), contents) ||
        contents.key == nullptr) {
        return false;
    }
    return a.SSL_CTX_use_PrivateKey(m_context, contents.key) > 0;
}

// Order matters: the certificate must be in the context before the key, because
// SSL_CTX_check_private_key compares the key against it. Each configured file that fails raises
// its own exception, and an empty name skips that file.
void TLpSSLContext::LoadFiles() {
    const TLpOpenSSLApi& a = OpenSSLApi();
    // Either name alone is enough; the empty one is passed as null.
    if (!RootCertFile.empty() || !VerifyDirs.empty()) {
        const bool ok = a.SSL_CTX_load_verify_locations != nullptr &&
                        a.SSL_CTX_load_verify_locations(
                            m_context, RootCertFile.empty() ? nullptr : RootCertFile.c_str(),
                            VerifyDirs.empty() ? nullptr : VerifyDirs.c_str()) > 0;
        if (!ok)
            ELpOpenSSLAPICryptoError::Raise<ELpOSSLLoadingRootCertError>(
                "Could not load root certificate.");
    }
    if (!CertFile.empty()) {
        bool ok = false;
        // A .p12 or .pfx name is read as PKCS #12 whatever its content; any other name is read as
        // PEM, as a full chain when that function exists.
        if (IsPkcs12File(CertFile)) {
            ok = UsePkcs12Certificate();
        } else if (a.SSL_CTX_use_certificate_chain_file != nullptr) {
            ok = a.SSL_CTX_use_certificate_chain_file(m_context, CertFile.c_str()) > 0;
        } else if (a.SSL_CTX_use_certificate_file != nullptr) {
            ok = a.SSL_CTX_use_certificate_file(m_context, CertFile.c_str(), SSL_FILETYPE_PEM) > 0;
        }
        if (!ok)
            ELpOpenSSLAPICryptoError::Raise<ELpOSSLLoadingCertError>("Could not load certificate.");
    }
    if (!KeyFile.empty()) {
        bool ok = false;
        if (IsPkcs12File(KeyFile)) {
            ok = UsePkcs12Key();
        } else if (a.SSL_CTX_use_PrivateKey_file != nullptr) {
            ok = a.SSL_CTX_use_PrivateKey_file(m_context, KeyFile.c_str(), SSL_FILETYPE_PEM) > 0;
        }
        // The key is checked against the loaded certificate, so a key without a CertFile, or a key
        // for another certificate, also fails here with the password hint.
        ok = ok && a.SSL_CTX_check_private_key != nullptr &&
             a.SSL_CTX_check_private_key(m_context) > 0;
        if (!ok)
            ELpOpenSSLAPICryptoError::Raise<ELpOSSLLoadingKeyError>(
                "Could not load key, check password.");
    }
    // DH parameters are read as PEM; if any of the five functions is missing, the load fails as if
    // the file were bad.
    if (!DHParamsFile.empty()) {
        bool ok = false;
        if (a.BIO_new_file != nullptr && a.BIO_free != nullptr &&
            a.PEM_read_bio_Parameters != nullptr && a.SSL_CTX_set0_tmp_dh_pkey != nullptr &&
            a.EVP_PKEY_free != nullptr) {
            BIO* bio = a.BIO_new_file(DHParamsFile.c_str(), "r");
            EVP_PKEY* parameters =
                bio != nullptr ? a.PEM_read_bio_Parameters(bio, nullptr) : nullptr;
            if (bio != nullptr) a.BIO_free(bio);
            // set0 takes the parameters over only when it succeeds.
            ok = parameters != nullptr && a.SSL_CTX_set0_tmp_dh_pkey(m_context, parameters) == 1;
            if (!ok && parameters != nullptr) a.EVP_PKEY_free(parameters);
        }
        if (!ok)
            ELpOpenSSLAPICryptoError::Raise<ELpOSSLLoadingDHParamsError>(
                "Could not load DH Parameters.");
    }
}

// A Mode set before this call wins; forServer decides only an unassigned Mode, so
// PrepareTlsContext's false gives a client unless the options chose otherwise.
void TLpSSLContext::InitContext(bool forServer) {
    const TLpOpenSSLApi& a = OpenSSLApi();
    if (m_context != nullptr) {
        a.SSL_CTX_free(m_context);
        m_context = nullptr;
    }
    if (Mode == sslmUnassigned) Mode = forServer ? sslmServer : sslmClient;

    // Every version-specific method of the 1.0 interface is the one flexible method in
    // OpenSSL 3, limited by minimum and maximum versions below.
    decltype(a.TLS_client_method) method = nullptr;
    switch (Mode) {
        case sslmClient:
            method = a.TLS_client_method;
            break;
        case sslmServer:
            method = a.TLS_server_method;
            break;
        case sslmBoth:
            method = a.TLS_method;
            break;
        case sslmUnassigned:
            throw ELpOSSLModeNotSet();
    }
    // If the method function is missing from the loaded libssl, this raises rather than falling
    // back to another role's method.
    if (method == nullptr) throw ELpOSSLGetMethodError();
    m_context = a.SSL_CTX_new(method());
    if (m_context == nullptr) {
        ELpOpenSSLAPICryptoError::Raise<ELpOSSLCreatingContextError>("Error creating SSL context.");
    }

    ApplyProtocolVersions();
    // SSL_MODE_AUTO_RETRY lets a blocking read carry on past non-application records, such as
    // post-handshake messages, instead of returning a retry error.
    a.SSL_CTX_ctrl(m_context, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
    // Set before LoadFiles, so an encrypted PEM key file can already ask the handler for its
    // password; m_owner as userdata is what PasswordCallback casts back.
    a.SSL_CTX_set_default_passwd_cb(m_context, PasswordCallback);
    a.SSL_CTX_set_default_passwd_cb_userdata(m_context, m_owner);
    LoadTrustStore();
    LoadFiles();
    if (StatusInfoOn) a.SSL_CTX_set_info_callback(m_context, InfoCallback);

    const std::string ciphers = CipherList.empty() ? std::string(kDefaultCipherList) : CipherList;
    // Fails when no cipher in the list is usable; TLS 1.3 suites are not affected.
    if (a.SSL_CTX_set_cipher_list(m_context, ciphers.c_str()) <= 0)
        throw ELpOSSLSettingCipherError();

    // Example: sslvrfPeer together with sslvrfFailIfNoPeerCert gives SSL_VERIFY_PEER |
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT. An empty set leaves OpenSSL's default mode in place.
    if (!VerifyMode.empty()) {
        int flags = 0;
        if (VerifyMode.count(sslvrfPeer) != 0) flags |= SSL_VERIFY_PEER;
        if (VerifyMode.count(sslvrfFailIfNoPeerCert) != 0) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        if (VerifyMode.count(sslvrfClientOnce) != 0) flags |= SSL_VERIFY_CLIENT_ONCE;
        a.SSL_CTX_set_verify(m_context, flags, VerifyOn ? VerifyCallback : nullptr);
        a.SSL_CTX_set_verify_depth(m_context, VerifyDepth);
    }
    // Comes after the VerifyMode block, so when the server certificate is checked this call
    // overrides the flags set there.
    if (ChecksServerCertificate()) {
        // SSL_VERIFY_PEER: a failed check ends the handshake with an alert, so not even the
        // client's Finished goes out, let alone a command. A report only records the result.
        a.SSL_CTX_set_verify(m_context, ReportOnly ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                             VerifyOn ? VerifyCallback : nullptr);
        // Registered with this object as its argument, so this object must outlive every handshake
        // run on the context.
        a.SSL_CTX_set_cert_verify_callback(m_context, CertificateCheckCallback, this);
    }
    // RootCertFile also names the CAs that are advertised to clients when acting as a server.
    if (!RootCertFile.empty() && a.SSL_load_client_CA_file != nullptr &&
        a.SSL_CTX_set_client_CA_list != nullptr) {
        a.SSL_CTX_set_client_CA_list(m_context, a.SSL_load_client_CA_file(RootCertFile.c_str()));
    }
}

}  // namespace larkpost
