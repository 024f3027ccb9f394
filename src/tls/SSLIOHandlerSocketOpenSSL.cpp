/*
 * A socket I/O handler that can switch to TLS, built on TLpIOHandlerStack. A connection starts
 * plain, and TLS starts right after connecting or when SetTlsActive(true) is called on an open
 * socket. The first TLS use builds a TLpSSLContext from m_options, and a TLpSSLSocket then runs
 * the client handshake on the socket handle. While m_tlsActive is set, reads, writes, readiness
 * and error mapping go through OpenSSL, waiting on the socket whenever OpenSSL asks; otherwise
 * each call falls through to the base class. The context's callbacks come back through
 * DoStatusInfo, DoGetPassword and DoVerifyPeer, which fire the assigned events.
 */
#include "tls/SSLIOHandlerSocketOpenSSL.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "net/Exceptions.h"
#include "tls/OpenSSLLibrary.h"
#include "net/Stack.h"

namespace larkpost {
namespace {

// Alert is tested first, so an alert raised while connecting reads "Alert", not "SSL_connect".
std::string WhereText(int where) {
    if ((where & SSL_CB_ALERT) != 0) return "Alert";
    if ((where & SSL_ST_CONNECT) != 0) return "SSL_connect";
    if ((where & SSL_ST_ACCEPT) != 0) return "SSL_accept";
    return "undefined";
}

}  // namespace

TLpSSLIOHandlerSocketOpenSSL::TLpSSLIOHandlerSocketOpenSSL() = default;

TLpSSLIOHandlerSocketOpenSSL::~TLpSSLIOHandlerSocketOpenSSL() {
    FreeSession();
    m_context.reset();
}

bool TLpSSLIOHandlerSocketOpenSSL::SocketHeld() {
    return m_binding && m_binding->HandleAllocated();
}

// SO_RCVTIMEO / SO_SNDTIMEO bound every blocking read and write inside OpenSSL, which waits on
// the socket itself and knows nothing of ReadTimeout.
void TLpSSLIOHandlerSocketOpenSSL::SetSocketTimeouts(int milliseconds) {
    // Example: 2500 ms gives 2 s and 500000 µs; 0 gives a zero timeval, which clears both
    // timeouts. Failures of setsockopt are ignored.
    if (!SocketHeld()) return;
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    setsockopt(m_binding->Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(m_binding->Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TLpSSLIOHandlerSocketOpenSSL::SetTlsActive(bool value) {
    // Switching off clears the timeouts and makes the socket blocking again but keeps the session.
    // Switching on without a socket only sets the flag, so the handshake happens at the next
    // ConnectSocket.
    if (value == m_tlsActive) return;
    if (!value) {
        SetSocketTimeouts(0);
        if (SocketHeld()) SetSocketBlocking(m_binding->Handle(), true);
        m_tlsActive = false;
        return;
    }
    if (SocketHeld()) {
        // If either step throws, m_tlsActive stays false.
        PrepareTlsContext();
        BeginTlsSession();
    }
    m_tlsActive = true;
}

void TLpSSLIOHandlerSocketOpenSSL::OpenHandler() {
    // A time-out left over from an earlier connection must not be reported as this connection's
    // error.
    m_socketTimedOut = false;
    TLpIOHandlerStack::OpenHandler();
}

void TLpSSLIOHandlerSocketOpenSSL::ConnectSocket() {
    const bool remembered = m_tlsActive;
    // Cleared while the base class connects, so the overridden receive and send stay plain until
    // the handshake; the flag is restored on both the success and the failure path.
    m_tlsActive = false;
    try {
        TLpIOHandlerStack::ConnectSocket();
    } catch (...) {
        m_tlsActive = remembered;
        throw;
    }
    m_tlsActive = remembered;
    // The event runs after the TCP connect and before any handshake.
    if (OnBeforeConnect) OnBeforeConnect(this);
    StartTlsOnConnect();
}

void TLpSSLIOHandlerSocketOpenSSL::StartTlsOnConnect() {
    // Without OpenSSL a plain connection still works; only the switch to TLS will fail.
    if (!m_tlsActive) return;
    PrepareTlsContext();
    BeginTlsSession();
}

void TLpSSLIOHandlerSocketOpenSSL::PrepareTls() {
    PrepareTlsContext();
}

void TLpSSLIOHandlerSocketOpenSSL::PrepareTlsContext() {
    // Built once and reused until CloseHandler drops it; options changed in the meantime take
    // effect only when the context is built again.
    if (m_context) return;
    auto context = std::make_unique<TLpSSLContext>(this);
    context->RootCertFile = m_options.RootCertFile();
    context->CertFile = m_options.CertFile();
    context->KeyFile = m_options.KeyFile();
    context->DHParamsFile = m_options.DHParamsFile();
    context->VerifyDepth = m_options.VerifyDepth();
    context->VerifyMode = m_options.VerifyMode();
    context->VerifyDirs = m_options.VerifyDirs();
    context->CipherList = m_options.CipherList();
    context->VerifyOn = static_cast<bool>(OnVerifyPeer);
    context->StatusInfoOn = static_cast<bool>(OnStatusInfo) || static_cast<bool>(OnStatusInfoEx);
    context->Method = m_options.Method();
    context->SSLVersions = m_options.SSLVersions();
    context->Mode = m_options.Mode();
    context->VerifyServerCertificate = m_options.VerifyServerCertificate();
    context->CAFile = m_options.CAFile();
    context->CertificateFingerprint = m_options.CertificateFingerprint();
    context->ReportOnly = m_options.VerifyReportOnly();
    // m_context is set only after InitContext succeeds, so a failed build leaves no half-made
    // context and the next call tries again.
    context->InitContext(false);
    m_context = std::move(context);
}

void TLpSSLIOHandlerSocketOpenSSL::BeginTlsSession() {
    if (!m_binding) throw ELpNotConnected("Not Connected");
    // The session object is kept across calls and is given the current context each time.
    if (!m_session) m_session = std::make_unique<TLpSSLSocket>(this);
    m_session->SetContext(m_context.get());
    SetSocketTimeouts(ReadTimeout() > 0 ? ReadTimeout() : 30000);
    const TLpSSLMode mode = m_context->Mode;
    // A server role (Mode server, or Mode both while this handler is a peer) is refused before any
    // handshake starts.
    const bool asServer = mode == sslmServer || (mode != sslmClient && m_isPeer);
    // A server session (accept) is never made by this client.
    if (asServer) throw ELpOSSLAcceptError("Error accepting with SSL.", 0, 0);
    m_session->SetHostName(Host());
    // The handshake as a whole within one time-out (30 seconds where reads have no limit).
    m_session->Connect(m_binding->Handle(), ReadTimeout() > 0 ? ReadTimeout() : 30000);
    // Set only after Connect returns, so a failed handshake leaves TLS off.
    m_tlsActive = true;
}

void TLpSSLIOHandlerSocketOpenSSL::FreeSession() noexcept {
    if (!m_session) return;
    // No progress texts while closing: the close notification is not news to the user.
    if (m_context && m_context->StatusInfoOn) m_context->RemoveInfoCallback();
    m_session->Close();
    m_session.reset();
}

void TLpSSLIOHandlerSocketOpenSSL::CloseHandler() {
    FreeSession();
    // A peer handler keeps its context across closes; any other handler rebuilds its context from
    // the options at the next TLS start.
    if (!m_isPeer) m_context.reset();
    TLpIOHandlerStack::CloseHandler();
}

bool TLpSSLIOHandlerSocketOpenSSL::WaitReadable(int timeoutMs) {
    // Bytes already decrypted inside OpenSSL cannot be seen by a socket poll, so they count as
    // readable first.
    if (m_tlsActive && m_session && m_session->SSL() != nullptr) {
        const TLpOpenSSLApi& a = OpenSSLApi();
        if (a.SSL_pending != nullptr && a.SSL_pending(m_session->SSL()) > 0) return true;
    }
    return TLpIOHandlerStack::WaitReadable(timeoutMs);
}

void TLpSSLIOHandlerSocketOpenSSL::ReportStatusInfo(const std::string& text) {
    if (OnStatusInfo) OnStatusInfo(text);
}

// Called from the info callback under its lock. OnStatusInfo receives the state wrapped as SSL
// status: "<state>", and OnStatusInfoEx also receives the where flags, ret and the WhereText name.
void TLpSSLIOHandlerSocketOpenSSL::DoStatusInfo(TLpSSLSocket* session, int where, int ret) {
    const char* state = OpenSSLApi().SSL_state_string_long(session->SSL());
    const std::string text = state != nullptr ? state : "";
    ReportStatusInfo("SSL status: \"" + text + "\"");
    if (OnStatusInfoEx) OnStatusInfoEx(this, session, where, ret, WhereText(where), text);
}

std::string TLpSSLIOHandlerSocketOpenSSL::DoGetPassword(bool isWrite) {
    // OnGetPasswordEx wins when both are assigned; with neither, the password is empty.
    std::string password;
    if (OnGetPasswordEx) {
        OnGetPasswordEx(this, password, isWrite);
    } else if (OnGetPassword) {
        OnGetPassword(password);
    }
    return password;
}

bool TLpSSLIOHandlerSocketOpenSSL::DoVerifyPeer(TLpX509* certificate, bool ok, int depth,
                                                int error) {
    // Without OnVerifyPeer, OpenSSL's verdict stands.
    return OnVerifyPeer ? OnVerifyPeer(certificate, ok, depth, error) : ok;
}

int TLpSSLIOHandlerSocketOpenSSL::TlsReceive(uint8_t* data, int length) {
    if (!m_session || m_session->SSL() == nullptr) throw ELpOSSLCreatingSessionError();
    const TLpOpenSSLApi& a = OpenSSLApi();
    SSL* ssl = m_session->SSL();
    for (;;) {
        // The error queue and errno are cleared before each call, so SSL_get_error and the later
        // ErrorCodeOf see only this call's failure.
        if (a.ERR_clear_error != nullptr) a.ERR_clear_error();
        errno = 0;
        int result = a.SSL_read(ssl, data, length);
        // Otherwise result may be rewritten: 0 for a clean TLS close, -1 after a time-out.
        if (result > 0) return result;
        // A record that comes in pieces is waited for only as long as the read under way may
        // still wait (its reply's deadline).
        if (!SocketReadyAgain(result)) return result;
    }
}

int TLpSSLIOHandlerSocketOpenSSL::TlsSend(const uint8_t* data, int length) {
    if (!m_session || m_session->SSL() == nullptr) throw ELpOSSLCreatingSessionError();
    const TLpOpenSSLApi& a = OpenSSLApi();
    SSL* ssl = m_session->SSL();
    int total = 0;
    while (total < length) {
        if (a.ERR_clear_error != nullptr) a.ERR_clear_error();
        errno = 0;
        int result = a.SSL_write(ssl, data + total, length - total);
        // Successes add up until the whole buffer is sent; a failure returns the failing result.
        if (result > 0) {
            total += result;
            continue;
        }
        // Within what is left of the write budget (SendNow keeps it).
        if (!SocketReadyAgain(result)) return result;
    }
    return total;
}

// result is read and may be rewritten. A want-read or want-write waits for that direction and
// returns true so the call is retried; running out of time sets m_socketTimedOut for ErrorCodeOf
// and turns result into -1.
bool TLpSSLIOHandlerSocketOpenSSL::SocketReadyAgain(int& result) {
    const int code = OpenSSLApi().SSL_get_error(m_session->SSL(), result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // The socket is non-blocking under TLS.
        if (WaitForSocket(m_binding->Handle(), code == SSL_ERROR_WANT_WRITE, WaitLeftMs()))
            return true;
        m_socketTimedOut = true;
        result = -1;
        return false;
    }
    // The peer's close_notify becomes 0, the same end-of-stream a plain recv reports.
    if (code == SSL_ERROR_ZERO_RETURN) result = 0;
    return false;
}

int TLpSSLIOHandlerSocketOpenSSL::ReceiveFromSocket(uint8_t* data, int length) {
    if (m_tlsActive) return TlsReceive(data, length);
    return TLpIOHandlerStack::ReceiveFromSocket(data, length);
}

int TLpSSLIOHandlerSocketOpenSSL::SendToSocket(const uint8_t* data, int length) {
    if (m_tlsActive) return TlsSend(data, length);
    return TLpIOHandlerStack::SendToSocket(data, length);
}

bool TLpSSLIOHandlerSocketOpenSSL::SocketAvailable() {
    return TLpIOHandlerStack::SocketAvailable();
}

int TLpSSLIOHandlerSocketOpenSSL::ErrorCodeOf(int callResult) {
    if (!m_tlsActive) return TLpIOHandlerStack::ErrorCodeOf(callResult);
    // A time-out from SocketReadyAgain is reported once as kTimedOut and then forgotten.
    if (m_socketTimedOut) {
        m_socketTimedOut = false;
        return lpsock::kTimedOut;
    }
    if (!m_session || m_session->SSL() == nullptr) return TLpIOHandlerStack::ErrorCodeOf(-1);
    const int code = OpenSSLApi().SSL_get_error(m_session->SSL(), callResult);
    if (code == SSL_ERROR_NONE) return 0;
    // A system-call failure is left to the base class's reading of the socket error; any other
    // OpenSSL error raises instead of returning.
    if (code == SSL_ERROR_SYSCALL) return TLpIOHandlerStack::ErrorCodeOf(-1);
    RaiseSSLError<ELpOpenSSLAPISSLError>(m_session->SSL(), callResult, "");
}

void TLpSSLIOHandlerSocketOpenSSL::RaiseSocketFailure(int code) {
    // Connection aborted, reset and shutdown keep their plain socket meaning even under TLS.
    const bool passThrough = code == lpsock::kConnectionAborted ||
                             code == lpsock::kConnectionReset || code == lpsock::kShutdown;
    // Socket error numbers (a TLS write that timed out gives 10060) keep their socket text;
    // OpenSSL has nothing to add to them.
    if (m_tlsActive && !passThrough && code < 10000 && m_session && m_session->SSL() != nullptr) {
        RaiseSSLError<ELpOpenSSLAPISSLError>(m_session->SSL(), code, "");
    }
    TLpIOHandlerStack::RaiseSocketFailure(code);
}

}  // namespace larkpost
