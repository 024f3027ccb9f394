// The token file between sends: when the cached access token is used and when it is refreshed,
// a rotated refresh token replacing the old, a spent grant, and damaged or foreign files. The
// token endpoint is a fake on loopback; no keyring answers (libsecret is looked for in a folder
// that does not exist), so the refresh token lives in the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "FakeHttpServer.h"
#include "app/TempDir.h"
#include "credentials/OAuthTokens.h"

namespace larkpost {
namespace {

using json = nlohmann::json;

// Before the first keyring call of this process: the loader reads it once.
const bool kNoKeyring = [] { return ::setenv("LARKPOST_LIBSECRET_DIR", "/nonexistent-larkpost-libsecret", 1) == 0; }();

// Fixed clock that every test starts from; entries store expires_at as this plus the seconds left,
// so stored expiries such as kNow + 600 can be checked exactly.
const int64_t kNow = 1'800'000'000;

// Returns the permission bits of the file (the 07777 mask keeps the special bits too), or 0 when
// stat fails, so a missing file never passes a check for 0600.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets its own temporary state folder and its own loopback token server. The server
// reads the reply and status fields when a request arrives, so a test can change them between
// calls. The context's clock reads the now field and its log appends to log.
class TokenCache : public ::testing::Test {
protected:
    TokenCache() {
        // The expected messages name the nonexistent libsecret folder, so every test fails if that
        // variable could not be set.
        EXPECT_TRUE(kNoKeyring);
        account.Provider = server.Base();
        account.Client.ClientID = "larkpost";
        account.Host = "smtp.example.test";
        account.Port = 587;
        account.User = "ann@example.test";
        context.StateDir = dir.Dir();
        context.TimeoutSeconds = 5;
        // Captures this rather than a copy of now, so a test moves the clock by assigning to now,
        // as now += 600 does below.
        context.Now = [this] { return now; };
        context.Log = [this](const std::string& line) { log.push_back(line); };
    }

    // The full path of the token file inside the temporary folder; log lines and error messages
    // quote this path.
    std::string File() const { return dir.File(kTokenFileName); }

    // An entry of this account as a sign-in leaves it (the refresh token in the file).
    json Entry(int64_t expiresIn, int64_t lifetime = 3600) const {
        // expires_at is counted from the current now, so Entry(-1) is already expired and
        // Entry(3000) has 3000 seconds left; the token endpoint points at this fixture's fake
        // server.
        return {{"host", account.Host}, {"port", account.Port}, {"user", account.User},
                {"provider", account.Provider}, {"client_id", "larkpost"},
                {"token_endpoint", server.Base() + "/token"}, {"access_token", "cached"},
                {"lifetime", lifetime}, {"expires_at", now + expiresIn}, {"refresh_token", "rt1"}};
    }
    // Replaces the whole file with an object whose "accounts" list is the given array.
    void WriteEntries(const json& entries) const { dir.Write(kTokenFileName, json{{"accounts", entries}}.dump()); }
    // Reads back the first stored account; it is only valid after a write that left at least one
    // entry.
    json Stored() const { return json::parse(dir.Read(kTokenFileName))["accounts"][0]; }

    // Returns "ClassName: Message" of the ELpException thrown for the account, or "" if a token
    // came back, so an unexpected success shows up as a mismatch against the expected text.
    std::string Failure() {
        try {
            AccessTokenFor(account, context, false);
        } catch (const ELpException& e) {
            return std::string(e.ClassName()) + ": " + e.Message();
        }
        return "";
    }

    // What the token endpoint answers next; the refresh grant it was sent is kept in Requests().
    std::string reply = R"({"access_token":"fresh","refresh_token":"rt2","expires_in":600})";
    // HTTP status of the next answer; a test sets 400 to make the refresh fail.
    int status = 200;
    // Answers every request the same way whatever its target, and is declared after reply and
    // status so that both are set before it is built.
    FakeHttpServer server{[this](const FakeHttpRequest&) { return FakeHttpReply::Json(status, reply); }};
    TTempDir dir;
    TLpOAuthAccount account;
    TLpCredentialContext context;
    int64_t now = kNow;
    std::vector<std::string> log;
};

// The margin is 30 seconds, or a third of the lifetime in whole seconds when that is less, and
// never below 0. So 60 gives 20, both 91 and 90 give 30, 2 gives 0 because 2 / 3 truncates, and 0
// or a negative lifetime gives 0.
TEST(RefreshMargin, ThirtySecondsOrAThirdOfTheLifetime) {
    const std::pair<int64_t, int64_t> cases[] = {{3600, 30}, {91, 30}, {90, 30}, {60, 20}, {6, 2}, {2, 0}, {0, 0}, {-5, 0}};
    for (const auto& [lifetime, margin] : cases) EXPECT_EQ(RefreshMargin(lifetime), margin) << lifetime;
}

// A cached token is used only while more seconds are left than the margin. With exactly the margin
// left it is refreshed: lifetime 3600 with 30 seconds left refreshes, since the margin is 30.
TEST_F(TokenCache, CachedTokenUsedUntilTheMarginBeforeItsExpiry) {
    struct Case {
        int64_t lifetime;
        int64_t left;
        bool cached;
    };
    const Case cases[] = {
        {3600, 31, true}, {3600, 30, false}, {60, 21, true}, {60, 20, false},
        {6, 3, true},     {6, 2, false},     {3600, -10, false}, {3600, 100000, true},
    };
    // Running total of expected requests, since the fake server keeps every request across the
    // loop.
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("lifetime " + std::to_string(c.lifetime) + ", left " + std::to_string(c.left));
        // Rewritten in each case, because a refresh stores "fresh" with a new expiry that the next
        // case would otherwise read.
        WriteEntries(json::array({Entry(c.left, c.lifetime)}));
        EXPECT_EQ(AccessTokenFor(account, context, false), c.cached ? "cached" : "fresh");
        requests += c.cached ? 0 : 1;
        EXPECT_EQ(server.Requests().size(), requests);
    }
    // A token the server refused is refreshed whatever time it has left.
    WriteEntries(json::array({Entry(3000)}));
    // With the last argument true, the 3000 seconds left do not matter and one more request goes
    // out.
    EXPECT_EQ(AccessTokenFor(account, context, true), "fresh");
    // An entry without a lifetime is taken as an hour's token: 30 seconds of margin.
    json bare = Entry(31);
    bare.erase("lifetime");
    WriteEntries(json::array({bare}));
    // 31 seconds left is one more than that margin, so the token comes from the file without a
    // request.
    EXPECT_EQ(AccessTokenFor(account, context, false), "cached");
}

TEST_F(TokenCache, RotatedRefreshTokenReplacesTheOldAndTheFileStaysPrivate) {
    WriteEntries(json::array({Entry(-1)}));
    ::chmod(File().c_str(), 0644);
    // The entry expired a second ago, so this call refreshes and rewrites the file that was made
    // world-readable just above.
    EXPECT_EQ(AccessTokenFor(account, context, false), "fresh");
    // The refresh grant is form-encoded and carries the stored refresh token rt1 and the account's
    // client ID.
    EXPECT_NE(server.Requests().at(0).Body.find("grant_type=refresh_token&refresh_token=rt1&client_id=larkpost"),
              std::string::npos)
        << server.Requests().at(0).Body;
    json stored = Stored();
    EXPECT_EQ(stored["refresh_token"], "rt2");
    EXPECT_EQ(stored["access_token"], "fresh");
    EXPECT_EQ(stored["lifetime"], 600);
    // The new expiry is the clock plus expires_in: 1,800,000,000 + 600.
    EXPECT_EQ(stored["expires_at"], kNow + 600);
    // Writing the file sets it back to owner-only, and the lock file beside it is created
    // owner-only as well.
    EXPECT_EQ(ModeOf(File()), 0600u);
    EXPECT_EQ(ModeOf(File() + ".lock"), 0600u);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "The provider sent a new refresh token; it replaces the old one in " + File() + "."),
              log.end());

    // Next time the new one goes out; an answer without one keeps it.
    now += 600;
    // An answer with no refresh_token field.
    reply = R"({"access_token":"fresher","expires_in":600})";
    // The clock has moved 600 seconds, so the stored token has 0 seconds left. That is below the
    // 30-second margin its 600-second lifetime gives, so it is refreshed again.
    EXPECT_EQ(AccessTokenFor(account, context, false), "fresher");
    EXPECT_NE(server.Requests().at(1).Body.find("refresh_token=rt2"), std::string::npos);
    // rt2 stays stored, since the answer carried no replacement.
    EXPECT_EQ(Stored()["refresh_token"], "rt2");
}

TEST_F(TokenCache, SpentGrantClearsThisAccountsTokensAndNoOther) {
    // The other user's entry differs from the first only in its user, and both entries are
    // expired.
    json other = Entry(-1);
    other["user"] = "bob@example.test";
    WriteEntries(json::array({Entry(-1), other}));
    status = 400;
    reply = R"({"error":"invalid_grant","error_description":"grant request is invalid"})";
    // The provider's error code and description are nested inside the refresh failure, which is
    // nested inside the sign-in message.
    EXPECT_EQ(Failure(), "ELpOAuthSignInNeeded: The OAuth 2.0 sign-in for ann@example.test at smtp.example.test port 587 "
                         "is no longer valid (The OAuth 2.0 provider at " + server.Base() +
                         "/token refused to refresh the access token (invalid_grant: grant request is invalid)): sign "
                         "in again with larkpost /SIGNIN (or Sign in\u2026 in the window).");
    // The first account's entry stays in the file without either token, while the other user's
    // entry is left exactly as written.
    const json accounts = json::parse(dir.Read(kTokenFileName))["accounts"];
    EXPECT_FALSE(accounts[0].contains("refresh_token"));
    EXPECT_FALSE(accounts[0].contains("access_token"));
    EXPECT_EQ(accounts[1], other);

    // Nothing left to try: the next send asks for a sign-in without asking the provider.
    EXPECT_EQ(Failure().rfind("ELpOAuthSignInNeeded: No OAuth 2.0 refresh token for ann@example.test at "
                              "smtp.example.test port 587 (no keyring answered: libsecret could not be loaded (", 0),
              0u);
    // Only the first failure reached the token endpoint; the second was decided from the file
    // alone.
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(TokenCache, DamagedOrForeignFilesAreNeitherFatalNorWrittenOver) {
    // A valid file, whose first half serves as the cut-short case.
    const std::string good = json{{"accounts", json::array({Entry(3000)})}}.dump();
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;  // "" when the file is ours, only its entry unusable
    };
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() / 2), "no JSON; cut short or damaged"},
        {"binary", std::string("\x00\xff\x13\x37", 4), "no JSON; cut short or damaged"},
        {"a web page", "<html>", "no JSON; cut short or damaged"},
        {"a list", "[1,2,3]", "JSON without its list of accounts"},
        {"accounts not a list", R"({"accounts":{"ann":1}})", "JSON without its list of accounts"},
        {"fields of the wrong types",
         R"({"accounts":[7,{"host":"smtp.example.test","port":587,"user":"ann@example.test","provider":5,
             "client_id":null,"access_token":["cached"],"expires_at":"later","refresh_token":{}},
             {"host":"smtp.example.test","port":"587","user":"ann@example.test"}]})",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that each case's log check sees only that case's lines.
        log.clear();
        dir.Write(kTokenFileName, c.bytes);
        // Every case ends in the same message: with no usable entry and no keyring, no refresh
        // token is found.
        EXPECT_EQ(Failure(), "ELpOAuthSignInNeeded: No OAuth 2.0 refresh token for ann@example.test at smtp.example.test "
                             "port 587 (no keyring answered: libsecret could not be loaded "
                             "(/nonexistent-larkpost-libsecret/libsecret-1.so.0: cannot open shared object file: No "
                             "such file or directory), and " + File() + " holds none): sign in again with larkpost "
                             "/SIGNIN (or Sign in\u2026 in the window).");
        // Reading never rewrites the file; its bytes stay as they were.
        EXPECT_EQ(dir.Read(kTokenFileName), c.bytes);
        const std::string said = File() + " is no token file of Larkpost's (" + c.why + "); it will be kept as " +
                                 File() + ".bad when a new one is written.";
        // The log line is expected only where why is non-empty. The last case parses as an
        // accounts list, so nothing is logged even though none of its entries is usable.
        EXPECT_EQ(std::find(log.begin(), log.end(), said) != log.end(), *c.why != '\0');
    }
    // No case got as far as a refresh request.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TokenCache, SignInOverADamagedFileKeepsItAsideAndWritesAPrivateOne) {
    // The device grant against the fake: discovery, the code, then the tokens at the first poll.
    FakeHttpServer provider([&](const FakeHttpRequest& r) {
        // The discovery document points both endpoints back at this same server.
        if (r.Target == "/.well-known/openid-configuration")
            return FakeHttpReply::Json(200, json{{"issuer", account.Provider},
                                                 {"token_endpoint", account.Provider + "/token"},
                                                 {"device_authorization_endpoint", account.Provider + "/device"}}
                                                .dump());
        // A device code to poll for, with a one-second interval.
        if (r.Target == "/device")
            return FakeHttpReply::Json(200, R"({"device_code":"dc","user_code":"ABCD","verification_uri":"https://x.test/d","interval":1})");
        // Every other target, which here is the token poll, answers with tokens at once.
        return FakeHttpReply::Json(200, R"({"access_token":"signed-in","refresh_token":"rt-new","expires_in":900})");
    });
    // The account now names the second server, so the fixture's own token server takes no part in
    // this test.
    account.Provider = provider.Base();
    // JSON cut off in the middle of a string.
    const std::string damaged = R"({"accounts":[{"host":"smtp.example.test","port":587,"user":"ann@exa)";
    dir.Write(kTokenFileName, damaged);
    TLpSignInIO io;
    std::vector<std::string> said;
    io.Say = [&](const std::string& line) { said.push_back(line); };
    // SignIn returns the path of the token file it wrote.
    EXPECT_EQ(SignIn(account, context, true, io), File());
    EXPECT_EQ(said.at(0), "To sign in, visit https://x.test/d on any device and enter the code ABCD");
    // The damaged bytes are moved aside unchanged to a .bad file, which is owner-only like the new
    // token file.
    EXPECT_EQ(dir.Read(std::string(kTokenFileName) + ".bad"), damaged);
    EXPECT_EQ(ModeOf(File() + ".bad"), 0600u);
    EXPECT_EQ(ModeOf(File()), 0600u);
    const json stored = Stored();
    EXPECT_EQ(stored["refresh_token"], "rt-new");
    EXPECT_EQ(stored["access_token"], "signed-in");
    // The stored token endpoint is the one that discovery named.
    EXPECT_EQ(stored["token_endpoint"], provider.Base() + "/token");
    // The clock has not moved and the token's lifetime is 900 seconds, far more than the 30-second
    // margin, so the signed-in token is used as stored.
    EXPECT_EQ(AccessTokenFor(account, context, false), "signed-in");
}

}  // namespace
}  // namespace larkpost
