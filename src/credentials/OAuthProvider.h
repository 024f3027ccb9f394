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

// What the device authorization endpoint gave (RFC 8628, 3.2).
struct TLpDeviceAuthorization {
    std::string DeviceCode;
    std::string UserCode;
    std::string VerificationUri;          // Google names it verification_url
    std::string VerificationUriComplete;  // empty when not given
    int64_t Interval = 5;                 // seconds between polls, 1 to 300
    int64_t ExpiresIn = 0;                // seconds; 0 when not said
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

// Reads the token endpoint's answer to a request, as RequestToken does: the token, or what it
// raises. A status of 500 or more raises ELpOAuthProviderUnreachable.
TLpTokenAnswer ReadTokenAnswer(const TLpHttpResponse& response, const std::string& tokenEndpoint,
                               const std::string& what);

// Reads a discovery document fetched from `url` for the issuer `issuer` (the provider setting):
// it must be a JSON object naming that issuer and a token endpoint, every endpoint https (or http
// on loopback). Raises ELpOAuthError or ELpOAuthSettingError.
TLpOAuthEndpoints ReadDiscoveryDocument(const TLpHttpResponse& response, const std::string& url,
                                        const std::string& issuer);

// Reads the device authorization endpoint's answer; its codes and address are shown to the user,
// so each must be printable text. Raises ELpOAuthError (ELpOAuthProviderUnreachable from 500 on).
TLpDeviceAuthorization ReadDeviceAuthorization(const TLpHttpResponse& response, const std::string& endpoint);

// One poll of the device grant at the token endpoint (RFC 8628, 3.5): Pending and SlowDown mean
// ask again, Token that the answer holds the tokens. access_denied, expired_token and every other
// refusal raise (ELpOAuthError).
enum class TLpDevicePoll { Pending, SlowDown, Token };
TLpDevicePoll ReadDevicePoll(const TLpHttpResponse& response, const std::string& tokenEndpoint,
                             TLpTokenAnswer& token);

// The provider's error answer in words: "invalid_grant: Grant request is invalid", or what came
// instead (DescribeAnswer).
std::string ProviderError(const TLpHttpResponse& response);

// An answer that is no OAuth 2.0 answer, in words: "HTTP status 302, a redirect to https://…",
// "HTTP status 200, text/html instead of JSON", "HTTP status 404".
std::string DescribeAnswer(const TLpHttpResponse& response);


}  // namespace larkpost
