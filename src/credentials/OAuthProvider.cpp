#include "credentials/OAuthProvider.h"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace larkpost {
namespace {

using json = nlohmann::json;

std::string Text(const json& document, const char* name) {
    const auto it = document.find(name);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Google's and Microsoft's documented endpoints and their SMTP scopes.
TLpOAuthEndpoints Preset(const std::string& provider) {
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
    if (path == "/") path.clear();
    return issuer.substr(0, pathStart) + "/.well-known/oauth-authorization-server" + path;
}

std::string WithoutTrailingSlash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

bool IsPresetProvider(const std::string& provider) {
    return strcasecmp(provider.c_str(), "google") == 0 || strcasecmp(provider.c_str(), "microsoft") == 0;
}

std::string ProviderError(const TLpHttpResponse& response) {
    const json answer = json::parse(response.Body, nullptr, false);
    if (answer.is_object()) {
        const std::string error = Text(answer, "error");
        const std::string description = Text(answer, "error_description");
        if (!error.empty()) return description.empty() ? error : error + ": " + description;
    }
    return "HTTP status " + std::to_string(response.Status);
}

TLpOAuthEndpoints ResolveEndpoints(const std::string& provider, const TLpHttpClient& http) {
    if (provider.empty())
        throw ELpOAuthSettingError(
            "No OAuth 2.0 provider is set: give /PROVIDER GOOGLE, MICROSOFT or the issuer's "
            "address (key OAuthProvider).");
    if (IsPresetProvider(provider)) return Preset(provider);
    CheckProviderUrl(provider, "OAuth 2.0 provider");

    // OpenID Connect first (most providers), then the plain OAuth 2.0 metadata of RFC 8414.
    const std::string base = WithoutTrailingSlash(provider);
    const std::string candidates[] = {base + "/.well-known/openid-configuration",
                                      AuthorizationServerMetadataUrl(base)};
    std::string tried;
    for (const std::string& url : candidates) {
        const TLpHttpResponse response = http.Get(url);
        if (response.Status != 200) {
            tried += (tried.empty() ? "" : ", ") + url + " (HTTP status " + std::to_string(response.Status) + ")";
            continue;
        }
        const json document = json::parse(response.Body, nullptr, false);
        if (!document.is_object())
            throw ELpOAuthError("The discovery document at " + url + " is no JSON object.");
        // RFC 8414, 3.3: a document for another issuer is not to be used.
        if (WithoutTrailingSlash(Text(document, "issuer")) != base)
            throw ELpOAuthError("The discovery document at " + url + " names the issuer \"" +
                                Text(document, "issuer") + "\", not " + provider + ".");
        TLpOAuthEndpoints e;
        e.Issuer = provider;
        e.Authorization = Text(document, "authorization_endpoint");
        e.Token = Text(document, "token_endpoint");
        e.DeviceAuthorization = Text(document, "device_authorization_endpoint");
        e.DefaultScope = "openid offline_access";
        if (e.Token.empty())
            throw ELpOAuthError("The discovery document at " + url + " names no token endpoint.");
        CheckProviderUrl(e.Token, "token endpoint of " + provider);
        if (!e.Authorization.empty()) CheckProviderUrl(e.Authorization, "authorization endpoint of " + provider);
        if (!e.DeviceAuthorization.empty())
            CheckProviderUrl(e.DeviceAuthorization, "device authorization endpoint of " + provider);
        return e;
    }
    throw ELpOAuthError("The OAuth 2.0 provider " + provider + " publishes no discovery document: " + tried + ".");
}

TLpTokenAnswer RequestToken(const TLpHttpClient& http, const std::string& tokenEndpoint,
                            const TLpFormFields& fields, const std::string& what) {
    const TLpHttpResponse response = http.PostForm(tokenEndpoint, fields);
    // A provider that is down behind a working proxy answers 5xx: as passing as no answer.
    if (response.Status >= 500)
        throw ELpOAuthProviderUnreachable("The OAuth 2.0 provider at " + tokenEndpoint +
                                          " could not " + what + " (HTTP status " +
                                          std::to_string(response.Status) + ")");
    const json answer = json::parse(response.Body, nullptr, false);
    if (response.Status != 200 || !answer.is_object() || Text(answer, "access_token").empty()) {
        const std::string reason = ProviderError(response);
        if (answer.is_object() && Text(answer, "error") == "invalid_grant")
            throw ELpOAuthSignInNeeded("The OAuth 2.0 provider at " + tokenEndpoint + " refused to " +
                                       what + " (" + reason + ")");
        throw ELpOAuthError("The OAuth 2.0 provider at " + tokenEndpoint + " refused to " + what +
                            " (" + reason + ")");
    }
    TLpTokenAnswer token;
    token.AccessToken = Text(answer, "access_token");
    token.RefreshToken = Text(answer, "refresh_token");
    token.Scope = Text(answer, "scope");
    const auto expires = answer.find("expires_in");
    if (expires != answer.end()) {
        // Some providers send the number as a string.
        if (expires->is_number_integer()) token.ExpiresIn = expires->get<int64_t>();
        else if (expires->is_string()) token.ExpiresIn = std::atoll(expires->get<std::string>().c_str());
    }
    return token;
}

}  // namespace larkpost
