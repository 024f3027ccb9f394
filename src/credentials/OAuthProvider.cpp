/*
 * Turns the OAuth 2.0 provider setting into endpoints, and turns the HTTP answers of those
 * endpoints into tokens, device codes or exceptions. ResolveEndpoints returns a preset, or fetches
 * up to two discovery addresses and hands the first 200 answer to ReadDiscoveryDocument.
 * RequestToken posts a grant and reads the answer with ReadTokenAnswer, which ReadDevicePoll also
 * uses once a poll is no longer pending. Every reader parses the body with exceptions off and
 * decides by the status and the "error" member: 5xx gives ELpOAuthProviderUnreachable,
 * invalid_grant gives ELpOAuthSignInNeeded, and other refusals give ELpOAuthError.
 */
#include "credentials/OAuthProvider.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace larkpost {
namespace {

using json = nlohmann::json;

// Returns the member only when it is a JSON string; a missing member, a number or null all give
// "", which callers treat as absent.
std::string Text(const json& document, const char* name) {
    const auto it = document.find(name);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number of seconds as providers send it: an integer, a fraction, or digits in a string (some
// send that); `fallback` for anything else. Kept within [0, limit], so that adding it to a time
// cannot overflow.
int64_t Seconds(const json& document, const char* name, int64_t fallback, int64_t limit) {
    // Worked cases: 3600 or "3600" gives 3600, and 3599.9 is truncated to 3599. "3600s" stops
    // strtod at 's' and gives fallback, and 1e12 gives limit.
    const auto it = document.find(name);
    if (it == document.end()) return fallback;
    double value = 0;
    if (it->is_number()) {
        value = it->get<double>();
    } else if (it->is_string()) {
        const std::string text = it->get<std::string>();
        char* end = nullptr;
        value = std::strtod(text.c_str(), &end);
        if (text.empty() || end == nullptr || *end != '\0') return fallback;
    } else {
        return fallback;
    }
    // Zero and negative values also give fallback, so a provider's 0 reads the same as "not said".
    if (!(value > 0)) return fallback;  // also NaN
    return value >= static_cast<double>(limit) ? limit : static_cast<int64_t>(value);
}

// A lifetime far past any token's: ten years.
constexpr int64_t kLongestLifetime = 10LL * 365 * 24 * 3600;

// Bytes of 0x80 and up fail whether char is signed (negative, so below 0x20) or unsigned (above
// 0x7E), so any non-ASCII text is refused along with control characters. An empty string passes.
bool PrintableAscii(const std::string& text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Google's and Microsoft's documented endpoints and their SMTP scopes.
TLpOAuthEndpoints Preset(const std::string& provider) {
    // Called only after IsPresetProvider, so any name that is not "google" in some case is taken
    // as Microsoft. Google alone sets OfflineAccessParameters; Microsoft asks for offline_access
    // in its scope and uses the "localhost" redirect name instead of the default 127.0.0.1.
    TLpOAuthEndpoints e;
    if (strcasecmp(provider.c_str(), "google") == 0) {
        e.Issuer = "google";
        e.Authorization = "https://accounts.google.com/o/oauth2/v2/auth";
        e.Token = "https://oauth2.googleapis.com/token";
        e.DeviceAuthorization = "https://oauth2.googleapis.com/device/code";
        e.DefaultScope = "https://mail.google.com/";
        e.OfflineAccessParameters = true;
        return e;
    }
    e.Issuer = "microsoft";
    e.Authorization = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
    e.Token = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
    e.DeviceAuthorization = "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode";
    e.DefaultScope = "https://outlook.office.com/SMTP.Send offline_access";
    // Microsoft's "Mobile and desktop applications" platform registers http://localhost.
    e.RedirectHost = "localhost";
    return e;
}

// RFC 8414, 3: the well-known name goes between the host and the issuer's path.
std::string AuthorizationServerMetadataUrl(const std::string& issuer) {
    const size_t scheme = issuer.find("://");
    const size_t pathStart = scheme == std::string::npos ? std::string::npos : issuer.find('/', scheme + 3);
    if (pathStart == std::string::npos) return issuer + "/.well-known/oauth-authorization-server";
    std::string path = issuer.substr(pathStart);
    // A lone "/" path is dropped so that the result does not end in a slash.
    if (path == "/") path.clear();
    return issuer.substr(0, pathStart) + "/.well-known/oauth-authorization-server" + path;
}

std::string WithoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

bool IsPresetProvider(const std::string& provider) {
    // strcasecmp ignores case, so "Google" and "MICROSOFT" match; any other value is treated as an
    // issuer address.
    return strcasecmp(provider.c_str(), "google") == 0 || strcasecmp(provider.c_str(), "microsoft") == 0;
}

std::string DescribeAnswer(const TLpHttpResponse& response) {
    // Checks go from most to least specific. A 3xx with a Location names its target, and any other
    // status of 300 or more gives the bare status. Only answers below 300 are examined for a body
    // that is empty, not JSON, or JSON but not an object. A 200 with a JSON object gives just the
    // status, since nothing in it needs describing.
    std::string text = "HTTP status " + std::to_string(response.Status);
    if (response.Status >= 300 && response.Status < 400 && !response.Location.empty())
        return text + ", a redirect to " + ProviderText(response.Location);
    if (response.Status >= 300) return text;
    if (response.Body.empty()) return text + ", an empty body instead of JSON";
    const json answer = json::parse(response.Body, nullptr, false);
    if (answer.is_object()) return text;
    if (!answer.is_discarded()) return text + ", a JSON value that is no object";
    // Takes the media type without its parameters and trailing spaces, so "text/html;
    // charset=utf-8" becomes "text/html". A type that mentions json, or no type at all, means the
    // body itself is malformed, so the type is not quoted.
    std::string type = response.ContentType.substr(0, response.ContentType.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    if (type.empty() || type.find("json") != std::string::npos) return text + ", a body that is no valid JSON";
    return text + ", " + ProviderText(type, 60) + " instead of JSON";
}

std::string ProviderError(const TLpHttpResponse& response) {
    const json answer = json::parse(response.Body, nullptr, false);
    // Only a string "error" member counts, and the description is appended after a colon when
    // present. An object without "error", or any other body, falls back to DescribeAnswer.
    if (answer.is_object()) {
        const std::string error = ProviderText(Text(answer, "error"), 60);
        const std::string description = ProviderText(Text(answer, "error_description"));
        if (!error.empty()) return description.empty() ? error : error + ": " + description;
    }
    return DescribeAnswer(response);
}

TLpOAuthEndpoints ReadDiscoveryDocument(const TLpHttpResponse& response, const std::string& url,
                                        const std::string& issuer) {
    // A body that is not JSON parses to a discarded value, which is not an object, so it is
    // reported here rather than thrown by the parser.
    const json document = json::parse(response.Body, nullptr, false);
    if (!document.is_object())
        throw ELpOAuthError("The discovery document at " + url + " is no JSON object (" +
                            DescribeAnswer(response) + ").");
    // RFC 8414, 3.3: a document for another issuer is not to be used.
    const std::string base = WithoutTrailingSlash(issuer);
    if (WithoutTrailingSlash(Text(document, "issuer")) != base)
        throw ELpOAuthError("The discovery document at " + url + " names the issuer \"" +
                            ProviderText(Text(document, "issuer")) + "\", not " + issuer + ".");
    TLpOAuthEndpoints e;
    e.Issuer = issuer;
    e.Authorization = Text(document, "authorization_endpoint");
    e.Token = Text(document, "token_endpoint");
    e.DeviceAuthorization = Text(document, "device_authorization_endpoint");
    // Discovered providers get an OpenID scope; ScopeOf uses it only when the client sets no
    // scope.
    e.DefaultScope = "openid offline_access";
    // Only the token endpoint is required. The authorization and device endpoints may stay empty,
    // and each sign-in flow refuses to start when the endpoint it needs is missing.
    if (e.Token.empty())
        throw ELpOAuthError("The discovery document at " + url + " names no token endpoint.");
    // Another host is fine (Google's tokens come from another name than its sign-in page), but
    // only over https: a token or code must never cross the network in clear.
    CheckProviderUrl(e.Token, "token endpoint of " + issuer);
    if (!e.Authorization.empty()) CheckProviderUrl(e.Authorization, "authorization endpoint of " + issuer);
    if (!e.DeviceAuthorization.empty())
        CheckProviderUrl(e.DeviceAuthorization, "device authorization endpoint of " + issuer);
    return e;
}

TLpOAuthEndpoints ResolveEndpoints(const std::string& provider, const TLpHttpClient& http) {
    if (provider.empty())
        throw ELpOAuthSettingError(
            "No OAuth 2.0 provider is set: give /PROVIDER GOOGLE, MICROSOFT or the issuer's "
            "address (key OAuthProvider).");
    if (IsPresetProvider(provider)) return Preset(provider);
    // The issuer address itself is checked by CheckProviderUrl before any request is made.
    CheckProviderUrl(provider, "OAuth 2.0 provider");

    // OpenID Connect first (most providers), then the plain OAuth 2.0 metadata of RFC 8414.
    const std::string base = WithoutTrailingSlash(provider);
    const std::string candidates[] = {base + "/.well-known/openid-configuration",
                                      AuthorizationServerMetadataUrl(base)};
    std::string tried;
    bool serverTrouble = false;
    // A 200 on the first address ends the search, even if ReadDiscoveryDocument then rejects its
    // document. Only a non-200 answer moves on to the RFC 8414 address, and each failed address is
    // recorded with its answer for the message.
    for (const std::string& url : candidates) {
        const TLpHttpResponse response = http.Get(url);
        if (response.Status == 200) return ReadDiscoveryDocument(response, url, provider);
        // Any 5xx among the tries makes the final error ELpOAuthProviderUnreachable, for example a
        // 503 on the first address followed by a 404 on the second.
        serverTrouble = serverTrouble || response.Status >= 500;
        tried += (tried.empty() ? "" : ", ") + url + " (" + DescribeAnswer(response) + ")";
    }
    // A provider that is down answers 5xx through its proxy: as passing as no answer.
    if (serverTrouble)
        throw ELpOAuthProviderUnreachable("The OAuth 2.0 provider " + provider +
                                          " could not serve its discovery document: " + tried);
    throw ELpOAuthError("The OAuth 2.0 provider " + provider + " publishes no discovery document: " + tried + ".");
}

TLpTokenAnswer ReadTokenAnswer(const TLpHttpResponse& response, const std::string& tokenEndpoint,
                               const std::string& what) {
    // A provider that is down behind a working proxy answers 5xx: as passing as no answer.
    if (response.Status >= 500)
        throw ELpOAuthProviderUnreachable("The OAuth 2.0 provider at " + tokenEndpoint +
                                          " could not " + what + " (" + DescribeAnswer(response) + ")");
    // The 5xx check runs before the body is read, so a 502 carrying an error JSON still counts as
    // unreachable.
    const json answer = json::parse(response.Body, nullptr, false);
    const std::string error = answer.is_object() ? Text(answer, "error") : std::string();
    // An "error" member decides even under a 200 status. invalid_grant is singled out because only
    // a new sign-in cures it.
    if (!error.empty()) {
        const std::string text = "The OAuth 2.0 provider at " + tokenEndpoint + " refused to " + what +
                                 " (" + ProviderError(response) + ")";
        if (error == "invalid_grant") throw ELpOAuthSignInNeeded(text);
        throw ELpOAuthError(text);
    }
    // With no error member, anything but a 200 with a JSON object is put into words by
    // DescribeAnswer, such as a 302 to a login page.
    if (response.Status != 200 || !answer.is_object())
        throw ELpOAuthError("The OAuth 2.0 provider at " + tokenEndpoint + " did not " + what +
                            ": it answered with " + DescribeAnswer(response));
    TLpTokenAnswer token;
    token.AccessToken = Text(answer, "access_token");
    if (token.AccessToken.empty())
        throw ELpOAuthError("The OAuth 2.0 provider at " + tokenEndpoint + " did not " + what +
                            ": its answer holds no access token");
    // refresh_token, scope and expires_in are optional, with "" and 0 meaning not sent. The
    // lifetime is clamped to ten years.
    token.RefreshToken = Text(answer, "refresh_token");
    token.Scope = Text(answer, "scope");
    token.ExpiresIn = Seconds(answer, "expires_in", 0, kLongestLifetime);
    return token;
}

TLpTokenAnswer RequestToken(const TLpHttpClient& http, const std::string& tokenEndpoint,
                            const TLpFormFields& fields, const std::string& what) {
    // There is no try block here, so anything PostForm throws passes through unchanged.
    return ReadTokenAnswer(http.PostForm(tokenEndpoint, fields), tokenEndpoint, what);
}

TLpDeviceAuthorization ReadDeviceAuthorization(const TLpHttpResponse& response, const std::string& endpoint) {
    if (response.Status >= 500)
        throw ELpOAuthProviderUnreachable("The OAuth 2.0 provider at " + endpoint +
                                          " could not start the device sign-in (" + DescribeAnswer(response) + ")");
    const json answer = json::parse(response.Body, nullptr, false);
    // Unlike the token reader, this treats every non-200 status below 500, every non-object body
    // and every error member as a refusal, reported through ProviderError.
    if (response.Status != 200 || !answer.is_object() || !Text(answer, "error").empty())
        throw ELpOAuthError("The OAuth 2.0 provider at " + endpoint + " refused the device sign-in (" +
                            ProviderError(response) + ")");
    TLpDeviceAuthorization d;
    d.DeviceCode = Text(answer, "device_code");
    d.UserCode = Text(answer, "user_code");
    d.VerificationUri = Text(answer, "verification_uri");
    // Falls back to verification_url when verification_uri is missing or is not a string.
    if (d.VerificationUri.empty()) d.VerificationUri = Text(answer, "verification_url");
    d.VerificationUriComplete = Text(answer, "verification_uri_complete");
    // The three members the user needs must all be present; the first empty one names the refusal.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"device_code", &d.DeviceCode},
                                      {"user_code", &d.UserCode}, {"verification_uri", &d.VerificationUri}})
        if (value->empty())
            throw ELpOAuthError("The OAuth 2.0 provider at " + endpoint +
                                " started a device sign-in without a " + name + ".");
    // What the terminal shows must be text, not escape sequences a hostile answer slipped in.
    for (const std::string* shown : {&d.UserCode, &d.VerificationUri, &d.VerificationUriComplete})
        if (!PrintableAscii(*shown) || shown->size() > 2048)
            throw ELpOAuthError("The OAuth 2.0 provider at " + endpoint +
                                " sent a device code or address that is no printable text (\"" +
                                ProviderText(*shown, 60) + "\").");
    // Defaults to 5 when absent or invalid, then is kept within 1 to 300. "0.5" truncates to 0 and
    // is raised to 1, and 900 becomes 300.
    d.Interval = std::max<int64_t>(Seconds(answer, "interval", 5, 300), 1);
    d.ExpiresIn = Seconds(answer, "expires_in", 0, kLongestLifetime);
    return d;
}

TLpDevicePoll ReadDevicePoll(const TLpHttpResponse& response, const std::string& tokenEndpoint,
                             TLpTokenAnswer& token) {
    // The error checks run before any status check, so a pending or slow_down body is honoured
    // whatever its status. All other answers go to ReadTokenAnswer, which applies the 5xx,
    // invalid_grant and refusal rules.
    const json answer = json::parse(response.Body, nullptr, false);
    const std::string error = answer.is_object() ? Text(answer, "error") : std::string();
    // RFC 8628, 3.5: pending and slow_down mean ask again (slow_down: 5 seconds later).
    if (error == "authorization_pending") return TLpDevicePoll::Pending;
    if (error == "slow_down") return TLpDevicePoll::SlowDown;
    if (error == "access_denied")
        throw ELpOAuthError("The sign-in was declined on the page of the OAuth 2.0 provider at " +
                            tokenEndpoint + " (access_denied); nothing was changed.");
    if (error == "expired_token")
        throw ELpOAuthError("The device code of the OAuth 2.0 provider at " + tokenEndpoint +
                            " expired before the sign-in was completed (expired_token); nothing was changed.");
    // A successful poll writes the tokens into the caller's token and reports Token; whenever this
    // raises, token is left as it was.
    token = ReadTokenAnswer(response, tokenEndpoint, "finish the device sign-in");
    return TLpDevicePoll::Token;
}

}  // namespace larkpost
