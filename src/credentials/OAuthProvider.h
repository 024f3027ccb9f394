// An OAuth 2.0 provider's endpoints, from a preset (Google, Microsoft 365) or from its issuer's
// discovery document (RFC 8414, OpenID Connect Discovery 1.0), and the token endpoint's requests
// and answers (RFC 6749, 8628).
#pragma once

#include <cstdint>
#include <string>

#include "credentials/HttpClient.h"

namespace larkpost {

// The provider refused a grant or answered with something that is no token: the message says
// which error it gave (RFC 6749, 5.2) and what the user can do.
class ELpOAuthError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpOAuthError"; }
};

// The refresh token is gone, expired or revoked, or there never was one: only a new sign-in helps.
class ELpOAuthSignInNeeded : public ELpOAuthError {
public:
    using ELpOAuthError::ELpOAuthError;
    const char* ClassName() const noexcept override { return "ELpOAuthSignInNeeded"; }
};

struct TLpOAuthEndpoints {
    std::string Issuer;                 // the preset's name or the issuer URL, as configured
    std::string Authorization;          // authorization_endpoint
    std::string Token;                  // token_endpoint
    std::string DeviceAuthorization;    // device_authorization_endpoint; empty: none
    std::string DefaultScope;           // used when no scope is set
    std::string RedirectHost = "127.0.0.1";  // the loopback name the provider accepts
    bool OfflineAccessParameters = false;    // Google: access_type=offline, prompt=consent
};

// What the token endpoint gave.
struct TLpTokenAnswer {
    std::string AccessToken;
    std::string RefreshToken;  // empty when the provider kept the old one
    int64_t ExpiresIn = 0;     // seconds; 0 when not said
    std::string Scope;
};

// "google" and "microsoft" (any case) name presets.
bool IsPresetProvider(const std::string& provider);

// The endpoints for the provider setting: a preset's, or those the issuer's discovery document
// lists (checked against the https rule). Raises ELpOAuthSettingError, ELpOAuthProviderUnreachable
// or ELpOAuthError.
TLpOAuthEndpoints ResolveEndpoints(const std::string& provider, const TLpHttpClient& http);

// Posts a grant to the token endpoint and reads the answer. A refusal raises ELpOAuthError, and
// ELpOAuthSignInNeeded when the grant itself is no longer good (invalid_grant); `what` names the
// request in messages ("refresh the access token").
TLpTokenAnswer RequestToken(const TLpHttpClient& http, const std::string& tokenEndpoint,
                            const TLpFormFields& fields, const std::string& what);

// The provider's error answer in words: "invalid_grant: Grant request is invalid" or the status.
std::string ProviderError(const TLpHttpResponse& response);

}  // namespace larkpost
