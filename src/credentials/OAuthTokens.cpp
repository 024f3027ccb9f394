/*
 * Keeps the OAuth 2.0 tokens of each account between sends. SignIn runs a browser or device flow
 * and stores what the provider answered, and AccessTokenFor hands back the cached access token or
 * refreshes it. Both open one TTokenFile per call, which takes the lock, reads the JSON, gives out
 * the account's entry to change, and must be saved before it goes out of scope, or the changes are
 * lost. The refresh token goes through KeepRefreshToken to the keyring, or stays in the entry when
 * the keyring refuses it, and FindRefreshToken reads it back from either place.
 */
#include "credentials/OAuthTokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/FileWrite.h"

namespace larkpost {
namespace {

using json = nlohmann::json;

// A caller's Now fixes the clock; otherwise the system clock's whole seconds since the epoch are
// used.
int64_t NowOf(const TLpCredentialContext& context) {
    if (context.Now) return context.Now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string Who(const TLpOAuthAccount& a) {
    return a.User + " at " + a.Host + " port " + std::to_string(a.Port);
}

std::string SignInAgain() {
    return "sign in again with larkpost /SIGNIN (or Sign in\u2026 in the window)";
}

// Below 120 seconds the exact count is shown, above it whole minutes rounded down: 1 gives "1
// second", 90 gives "90 seconds", 150 gives "2 minutes".
std::string Duration(int64_t seconds) {
    if (seconds < 120) return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    return std::to_string(seconds / 60) + " minutes";
}

// A field of an entry, or the fallback when it is missing or of another type: the file is the
// user's, and an edited or damaged one must not end a send with a JSON library's complaint.
std::string TextOf(const json& entry, const char* name) {
    const auto it = entry.find(name);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON integer counts, so 3600.5 or "3600" yields the fallback.
int64_t NumberOf(const json& entry, const char* name, int64_t fallback) {
    const auto it = entry.find(name);
    return it != entry.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

// The token file, read and written whole under a lock that keeps two runs from refreshing (and
// so rotating) one refresh token at the same time.
class TTokenFile {
public:
    // The lock is taken before the file is read, so the whole read, change and Save happens under
    // it; the descriptor stays open until the destructor closes it.
    explicit TTokenFile(const TLpCredentialContext& context)
        : m_path(context.StateDir + kTokenFileName) {
        MakeFolder(context.StateDir);
        // When the lock file cannot be opened, m_lock stays -1 and the run goes on without a lock
        // and without a log line.
        m_lock = ::open((m_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Bounded: the holder's own requests end within their deadline.
        const int waitSeconds = (context.TimeoutSeconds > 0 ? context.TimeoutSeconds : kDefaultRequestSeconds) + 5;
        // With TimeoutSeconds 30 the wait is 35 seconds; with 0 or less it is
        // kDefaultRequestSeconds plus 5.
        if (m_lock >= 0 && !LockFileExclusive(m_lock, waitSeconds * 1000))
            context.Log("Another run kept " + m_path + " locked for " + std::to_string(waitSeconds) +
                        " seconds; this one goes on without the lock.");
        std::ifstream in(m_path, std::ios::binary);
        if (!in) {
            m_document = json::object();
        } else {
            std::stringstream text;
            text << in.rdbuf();
            // Parsing without exceptions yields a discarded value instead of throwing; an empty
            // file counts as an empty object.
            m_document = text.str().empty() ? json::object() : json::parse(text.str(), nullptr, false);
            std::string why;
            if (m_document.is_discarded()) why = "no JSON; cut short or damaged";
            else if (!m_document.is_object() || !m_document.contains("accounts") || !m_document["accounts"].is_array())
                why = "JSON without its list of accounts";
            if (!why.empty()) {
                // Never written over: whatever it holds stays for its owner to look at.
                m_setAside = true;
                m_document = json::object();
                context.Log(m_path + " is no token file of Larkpost's (" + why + "); it will be kept as " +
                            m_path + ".bad when a new one is written.");
            }
        }
        // Covers a missing file, an empty file and a set-aside one, which all start as {} and get
        // an empty "accounts" list here.
        if (!m_document.contains("accounts")) m_document["accounts"] = json::array();
    }
    ~TTokenFile() {
        if (m_lock >= 0) ::close(m_lock);
    }
    TTokenFile(const TTokenFile&) = delete;
    TTokenFile& operator=(const TTokenFile&) = delete;

    const std::string& Path() const { return m_path; }

    // The account's entry, made when missing.
    json& Entry(const TLpOAuthAccount& a) {
        // A match needs host, user and an integer port, so an entry whose port is written as a
        // string never matches and a new one is appended; of duplicates, the first wins. The
        // reference points into the accounts array and stays valid only while that array does not
        // grow.
        for (json& e : m_document["accounts"])
            if (e.is_object() && TextOf(e, "host") == a.Host && NumberOf(e, "port", -1) == a.Port &&
                TextOf(e, "user") == a.User)
                return e;
        m_document["accounts"].push_back({{"host", a.Host}, {"port", a.Port}, {"user", a.User}});
        return m_document["accounts"].back();
    }

    // Written whole, 0600, replacing the old file at once.
    void Save() {
        // A damaged file is renamed to .bad before the first write; ENOENT means it is already
        // gone and counts as done, and any other failure throws before anything is written.
        if (m_setAside) {
            const std::string aside = m_path + ".bad";
            if (::rename(m_path.c_str(), aside.c_str()) != 0 && errno != ENOENT)
                throw ELpOAuthError("The damaged token file " + m_path + " could not be kept as " + aside +
                                    " (" + std::strerror(errno) + "); nothing was written over it.");
            ::chmod(aside.c_str(), 0600);
            // Cleared so a later Save on the same object does not rename the freshly written file.
            m_setAside = false;
        }
        ReplaceFileAtomically(m_path, m_document.dump(2) + "\n", kPrivateFileMode);
        // A file from before keeps its mode through the replace; tokens are the owner's alone.
        ::chmod(ResolveFinalPath(m_path).c_str(), 0600);
    }

private:
    static void MakeFolder(const std::string& dir) {
        // Makes each prefix that ends before a "/", then the whole path, skipping the root:
        // "/a/b/" gives mkdir of "/a", "/a/b" and "/a/b/". Errors such as an existing folder are
        // ignored.
        for (size_t at = 1; at <= dir.size(); ++at) {
            if (at < dir.size() && dir[at] != '/') continue;
            ::mkdir(dir.substr(0, at).c_str(), 0700);
        }
    }

    std::string m_path;
    int m_lock = -1;
    bool m_setAside = false;
    json m_document;
};

// Whether the entry belongs to this provider and client: another client's tokens are no good.
bool SameClient(const json& entry, const TLpOAuthAccount& a) {
    // An entry written for another provider or client ID counts as holding no usable access token,
    // refresh token or token endpoint.
    return TextOf(entry, "provider") == a.Provider && TextOf(entry, "client_id") == a.Client.ClientID;
}

// The keyring key names server and user only, so a sign-in with another client replaces this
// account's stored refresh token.
TLpSecretKey RefreshKey(const TLpOAuthAccount& a) {
    return {a.Host, a.Port, a.User, TLpSecretKind::RefreshToken};
}

std::string KeyringTrouble(const TLpKeyringResult& r) {
    if (r.Status == TLpKeyringResult::ksLocked) return "the keyring is locked";
    if (r.Status == TLpKeyringResult::ksNoKeyring) return "no keyring answered: " + r.Reason;
    return "the keyring failed: " + r.Reason;
}

// The refresh token goes to the keyring; only when none takes it does it stay in the file.
// Returns where it went.
std::string KeepRefreshToken(const TLpOAuthAccount& a, const TLpCredentialContext& context,
                             TTokenFile& file, json& entry, const std::string& token) {
    const TLpKeyringResult r = KeyringStore(RefreshKey(a), "Larkpost OAuth 2.0 refresh token for " + Who(a),
                                            token, context.Interactive);
    // The file's copy is erased because FindRefreshToken looks at the file first; a stale copy
    // there would shadow the newer one in the keyring.
    if (r.Status == TLpKeyringResult::ksStored) {
        entry.erase("refresh_token");
        return "the keyring";
    }
    // The file copy is written only by the next Save, so a caller must save after this.
    entry["refresh_token"] = token;
    context.Log("The refresh token for " + Who(a) + " is kept in " + file.Path() +
                " (readable by you alone), since " + KeyringTrouble(r) + ".");
    return file.Path();
}

void KeepAccessToken(json& entry, const TLpTokenAnswer& token, int64_t now) {
    entry["access_token"] = token.AccessToken;
    // Without a lifetime the token is taken as good for an hour, the common one; a refused token
    // is refreshed anyway.
    const int64_t lifetime = token.ExpiresIn > 0 ? token.ExpiresIn : 3600;
    entry["lifetime"] = lifetime;
    entry["expires_at"] = now + lifetime;
}

// The refresh token: the file's (there only because the keyring could not take it, so the
// newest), else the keyring's. Raises ELpOAuthSignInNeeded when there is none.
std::string FindRefreshToken(const TLpOAuthAccount& a, const TLpCredentialContext& context,
                             TTokenFile& file, const json& entry) {
    // The file copy counts only for the same provider and client.
    if (SameClient(entry, a) && !TextOf(entry, "refresh_token").empty()) return TextOf(entry, "refresh_token");
    const TLpKeyringResult r = KeyringLookup(RefreshKey(a), context.Interactive);
    if (r.Status == TLpKeyringResult::ksFound && !r.Secret.empty()) return r.Secret;
    std::string why;
    // A plain ksNotFound means no sign-in yet and gets the short "sign in first" message; any
    // other status is logged and explained in the error.
    if (r.Status != TLpKeyringResult::ksNotFound) {
        why = " (" + KeyringTrouble(r) + (r.Status == TLpKeyringResult::ksLocked && !context.Interactive
                                              ? ", and an unattended run does not ask to unlock it"
                                              : "") + ", and " + file.Path() + " holds none)";
        context.Log("The refresh token for " + Who(a) + " could not be looked up in the keyring: " +
                    KeyringTrouble(r) + ".");
    }
    throw ELpOAuthSignInNeeded("No OAuth 2.0 refresh token for " + Who(a) + why + ": " +
                               (why.empty() ? "sign in first with larkpost /SIGNIN (or Sign in\u2026 in the window)"
                                            : SignInAgain()) + ".");
}

}  // namespace

// Lifetime 3600 gives min(30, 1200) = 30; lifetime 60 gives 20; 0 or a negative lifetime gives 0.
int64_t RefreshMargin(int64_t lifetime) {
    return std::min<int64_t>(30, std::max<int64_t>(lifetime, 0) / 3);
}

std::string SignIn(const TLpOAuthAccount& account, const TLpCredentialContext& context, bool device,
                   const TLpSignInIO& io) {
    // Checked before any network request or browser is started.
    if (account.Client.ClientID.empty())
        throw ELpOAuthSettingError("No OAuth 2.0 client ID is set: give /CLIENTID (key OAuthClientID), "
                                   "the ID of the application registered with the provider.");
    // The user's stop reaches the HTTP requests too, not just the waits.
    const TLpHttpClient http(context.TimeoutSeconds, io.Cancelled);
    const TLpOAuthEndpoints endpoints = ResolveEndpoints(account.Provider, http);
    const TLpTokenAnswer token = device ? SignInWithDevice(endpoints, account.Client, http, io)
                                        : SignInWithBrowser(endpoints, account.Client, http, io);
    // Checked before the token file is opened, so a sign-in without a refresh token changes
    // nothing on disk; the file and its lock are taken only after the user has finished.
    if (token.RefreshToken.empty())
        throw ELpOAuthError("The provider signed " + account.User +
                            " in but gave no refresh token, so later sends could not renew the access "
                            "token: ask for offline access in the scope (offline_access).");
    TTokenFile file(context);
    json& entry = file.Entry(account);
    entry["provider"] = account.Provider;
    entry["client_id"] = account.Client.ClientID;
    entry["token_endpoint"] = endpoints.Token;
    KeepAccessToken(entry, token, NowOf(context));
    // Called before Save so that either the erased or the kept file copy is what gets written.
    const std::string where = KeepRefreshToken(account, context, file, entry, token.RefreshToken);
    file.Save();
    context.Log("Signed in to " + endpoints.Issuer + " for " + Who(account) + "; the refresh token is kept in " +
                where + ".");
    return where;
}

std::string AccessTokenFor(const TLpOAuthAccount& account, const TLpCredentialContext& context,
                           bool forceRefresh) {
    TTokenFile file(context);
    json& entry = file.Entry(account);
    const int64_t now = NowOf(context);
    // The cache is used only when nothing forces a refresh and the entry is this client's with a
    // token. With lifetime 3600, 31 seconds left keeps the cached token and 30 refreshes it; a
    // missing expires_at reads as 0 and always refreshes.
    if (!forceRefresh && SameClient(entry, account) && !TextOf(entry, "access_token").empty()) {
        const int64_t expiresAt = NumberOf(entry, "expires_at", 0);
        if (expiresAt > now && expiresAt - now > RefreshMargin(NumberOf(entry, "lifetime", 3600))) {
            context.Log("OAuth 2.0 access token taken from the cache (expires in " + Duration(expiresAt - now) + ").");
            return TextOf(entry, "access_token");
        }
    }
    const std::string refreshToken = FindRefreshToken(account, context, file, entry);
    // No cancel check here, since a send has no sign-in IO.
    const TLpHttpClient http(context.TimeoutSeconds);
    // A stored endpoint spares a discovery request; another client's stored endpoint is not used.
    std::string tokenEndpoint = SameClient(entry, account) ? TextOf(entry, "token_endpoint") : "";
    if (tokenEndpoint.empty()) tokenEndpoint = ResolveEndpoints(account.Provider, http).Token;
    // The endpoint is checked whichever source it came from, the user-editable file included.
    CheckProviderUrl(tokenEndpoint, "token endpoint");

    TLpFormFields fields = {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken},
                            {"client_id", account.Client.ClientID}};
    // The secret is sent only for a confidential client, one with a secret set.
    if (!account.Client.ClientSecret.empty()) fields.emplace_back("client_secret", account.Client.ClientSecret);
    TLpTokenAnswer token;
    // Only ELpOAuthSignInNeeded is caught; any other failure propagates with the entry left as it
    // was and nothing saved.
    try {
        token = RequestToken(http, tokenEndpoint, fields, "refresh the access token");
    } catch (const ELpOAuthSignInNeeded& e) {
        // The token is spent: no later run should try it again.
        entry.erase("access_token");
        entry.erase("refresh_token");
        file.Save();
        throw ELpOAuthSignInNeeded("The OAuth 2.0 sign-in for " + Who(account) + " is no longer valid (" +
                                   e.Message() + "): " + SignInAgain() + ".");
    }
    // Rewritten so that an entry left by another client now belongs to this one.
    entry["provider"] = account.Provider;
    entry["client_id"] = account.Client.ClientID;
    entry["token_endpoint"] = tokenEndpoint;
    // Expiry counts from `now`, taken before the request, so the stored expiry falls slightly
    // before the provider's.
    KeepAccessToken(entry, token, now);
    context.Log("OAuth 2.0 access token refreshed at " + tokenEndpoint + " (expires in " +
                Duration(entry["lifetime"].get<int64_t>()) + ").");
    // Rotation (RFC 6749, 6; OAuth 2.1): the old refresh token is spent once a new one comes.
    if (!token.RefreshToken.empty() && token.RefreshToken != refreshToken) {
        const std::string where = KeepRefreshToken(account, context, file, entry, token.RefreshToken);
        context.Log("The provider sent a new refresh token; it replaces the old one in " + where + ".");
    }
    // One Save writes the new access token and any rotated refresh token together.
    file.Save();
    return token.AccessToken;
}

}  // namespace larkpost
