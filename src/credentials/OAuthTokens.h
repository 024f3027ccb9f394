// The tokens of an OAuth 2.0 sign-in between sends: the refresh token in the desktop keyring, the
// access token with its expiry in a file of the owner's alone, and the refresh that keeps the
// access token fresh.
//
// Where the access token lives: a 0600 file under the state folder (Larkpost_OAuth.json), not
// the keyring. An unattended run often finds no keyring, or a locked one, yet may still use a
// token that is valid for the next hour; an hourly write would churn the keyring (and on some
// desktops ask its user); and an access token lives about an hour, so little is kept that a
// thief could use for long. The refresh token, which lasts, goes to the keyring; only when no
// keyring answers does it stay in the same file, and a log line says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "credentials/Keyring.h"
#include "credentials/OAuthSignIn.h"

namespace larkpost {

// One account: the provider and client it signed in with, and the server and user it is for.
struct TLpOAuthAccount {
    std::string Provider;  // "google", "microsoft" or an issuer URL
    TLpOAuthClient Client;
    std::string Host;
    int Port = 0;
    std::string User;
};

// What a run lends the credential code: where to keep the file, whether a person is there to
// answer the keyring, how long a request may take, and where its log lines go.
struct TLpCredentialContext {
    std::string StateDir;  // with a trailing "/"
    bool Interactive = false;
    int TimeoutSeconds = 30;
    std::function<void(const std::string&)> Log = [](const std::string&) {};
    std::function<int64_t()> Now;  // seconds since the epoch; the system clock when empty
};

// The file, in StateDir.
inline constexpr const char* kTokenFileName = "Larkpost_OAuth.json";

// Signs in with the browser (device false) or the device flow, keeps the refresh token and the
// access token, and returns where the refresh token went ("the keyring" or the file's path).
std::string SignIn(const TLpOAuthAccount& account, const TLpCredentialContext& context, bool device,
                   const TLpSignInIO& io);

// An access token for a send: the cached one while it has time left, else a refreshed one (a
// rotated refresh token replacing the old). forceRefresh: the server refused the cached token.
// Raises ELpOAuthSignInNeeded when only a new sign-in helps, ELpOAuthProviderUnreachable when
// the provider cannot be reached, ELpOAuthError for other refusals.
std::string AccessTokenFor(const TLpOAuthAccount& account, const TLpCredentialContext& context,
                           bool forceRefresh);

// The margin before expiry at which a token is refreshed: 30 seconds, or a third of its lifetime
// when that is shorter, so that a short-lived token is still used at all.
int64_t RefreshMargin(int64_t lifetime);

}  // namespace larkpost
