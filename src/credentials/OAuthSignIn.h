// Signing in to an OAuth 2.0 provider as a mail client does: the authorization-code flow with
// PKCE (RFC 7636) through a one-shot listener on loopback and the system browser (RFC 8252), or
// the device authorization grant (RFC 8628) for a machine without a browser.
#pragma once

#include <functional>
#include <string>

#include "credentials/OAuthProvider.h"

namespace larkpost {

// The application a user or an administrator registered with the provider.
struct TLpOAuthClient {
    std::string ClientID;
    std::string ClientSecret;  // empty for a public client
    std::string Scope;         // empty: the provider's default
    std::string LoginHint;     // the user name, so the provider suggests the right account
};

// How a sign-in talks to its user: lines to show, the browser to open, and a way to stop.
struct TLpSignInIO {
    std::function<void(const std::string&)> Say;
    // Opens the address in a browser; the address is said too, for a browser elsewhere.
    std::function<void(const std::string&)> OpenBrowser;
    std::function<bool()> Cancelled = [] { return false; };
    // How long to wait for the user, in seconds.
    int WaitSeconds = 300;
};

// The sign-in was stopped by its user, or the wait ran out.
class ELpSignInStopped : public ELpOAuthError {
public:
    using ELpOAuthError::ELpOAuthError;
    const char* ClassName() const noexcept override { return "ELpSignInStopped"; }
};

// The authorization-code flow; returns the token endpoint's answer.
TLpTokenAnswer SignInWithBrowser(const TLpOAuthEndpoints& endpoints, const TLpOAuthClient& client,
                                 const TLpHttpClient& http, const TLpSignInIO& io);

// The device authorization grant; returns the token endpoint's answer.
TLpTokenAnswer SignInWithDevice(const TLpOAuthEndpoints& endpoints, const TLpOAuthClient& client,
                                const TLpHttpClient& http, const TLpSignInIO& io);

// Starts xdg-open on the address without waiting for the browser; false when it cannot start.
bool OpenWithXdgOpen(const std::string& url);

// What one request to the loopback redirect carried.
struct TLpRedirectRequest {
    enum TKind {
        rrIgnored,  // not the answer to this sign-in: another path or state, a favicon, garbage
        rrCode,     // the code to exchange for tokens
        rrRefused,  // the provider's error answer, for this sign-in
    };
    TKind Kind = rrIgnored;
    std::string Code;
    std::string Error;  // "access_denied: The user said no" (printable text only)
};

// The longest request the loopback listener reads; what lies beyond is never looked at.
inline constexpr size_t kMaxRedirectRequest = 16384;

// Reads what a browser sent to the loopback listener: "GET /?code=…&state=… HTTP/1.1", its
// request line complete. Only an answer that carries this sign-in's state counts (RFC 6749,
// 10.12), so another local program cannot end or steer the sign-in.
TLpRedirectRequest ReadRedirectRequest(const std::string& request, const std::string& state);

// PKCE (RFC 7636, 4.1 and 4.2): a verifier of 43 characters and its S256 challenge.
std::string NewCodeVerifier();
std::string CodeChallengeS256(const std::string& verifier);

}  // namespace larkpost
