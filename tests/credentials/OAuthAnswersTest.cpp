// What providers answer, read without a network: token answers, discovery documents, the device
// grant's answers, and the rule that keeps OAuth 2.0 addresses on https (http only on loopback).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "credentials/OAuthProvider.h"
#include "credentials/OAuthSignIn.h"

namespace larkpost {
namespace {

// Loopback http passes the https rule, so this address is accepted, and every expected message
// below embeds it verbatim.
const std::string kToken = "http://127.0.0.1:8080/token";

// Builds a response shaped like what the HTTP client returns. The content type defaults to JSON
// and Location to empty, so a case only states what differs.
TLpHttpResponse Answer(long status, std::string body, std::string contentType = "application/json",
                       std::string location = "") {
    TLpHttpResponse r;
    r.Status = status;
    r.Body = std::move(body);
    r.ContentType = std::move(contentType);
    r.Location = std::move(location);
    return r;
}

// The class name and message of what reading the answer raised, or "" when it raised nothing.
template <typename F>
std::string Failure(F&& read) {
    // Exceptions of types other than ELpException pass through and fail the test rather than
    // becoming a message.
    try {
        read();
    } catch (const ELpException& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "";
}

// Each body goes through ReadTokenAnswer. The access token must always read as "at", and
// refresh_token and expires_in must come out as given however the provider typed them.
TEST(TokenAnswer, FieldsOfAGoodAnswerWhateverTypesTheProviderChose) {
    struct Case {
        const char* name;
        const char* body;
        const char* refresh;
        int64_t expiresIn;
    };
    // A numeric string is parsed and a fraction is truncated (3599.7 to 3599). Negatives,
    // non-numbers and booleans become 0, meaning not said. Values past ten years clamp to
    // 315360000 = 10 × 365 × 86400 seconds, both for the int64 maximum and for 1e300, which no
    // integer holds. A refresh_token that is not a string reads as empty.
    const Case cases[] = {
        {"all of them", R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expires_in":3599})", "rt", 3599},
        {"seconds in a string", R"({"access_token":"at","expires_in":"3599"})", "", 3599},
        {"a fraction", R"({"access_token":"at","expires_in":3599.7})", "", 3599},
        {"negative: not said", R"({"access_token":"at","expires_in":-5})", "", 0},
        {"no number", R"({"access_token":"at","expires_in":"soon"})", "", 0},
        {"a boolean", R"({"access_token":"at","expires_in":true})", "", 0},
        {"past any token's life: ten years", R"({"access_token":"at","expires_in":9223372036854775807})", "", 315360000},
        {"too large for any integer", R"({"access_token":"at","expires_in":1e300})", "", 315360000},
        {"refresh token of the wrong type: the old one stays", R"({"access_token":"at","refresh_token":42})", "", 0},
    };
    // SCOPED_TRACE tags any mismatch with the case name, since every case shares the same EXPECT
    // lines.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument is the action phrase that failure messages splice in, for example
        // "refused to refresh the access token".
        const TLpTokenAnswer t = ReadTokenAnswer(Answer(200, c.body), kToken, "refresh the access token");
        EXPECT_EQ(t.AccessToken, "at");
        EXPECT_EQ(t.RefreshToken, c.refresh);
        EXPECT_EQ(t.ExpiresIn, c.expiresIn);
    }
}

// invalid_grant asks for a new sign-in at any status, even 200. Other OAuth errors and unusable
// bodies are ELpOAuthError. A 500 status is classed as an unreachable provider.
TEST(TokenAnswer, RefusalsAndNonAnswersNameTheEndpointAndWhatCame) {
    const std::string what = "refresh the access token";
    struct Case {
        const char* name;
        TLpHttpResponse response;
        std::string failure;
    };
    // Holds a CR, an LF, colour escape sequences and 500 bytes of padding. In the expected message
    // each control byte shows as '?', and the description stops after 200 characters: 23 before
    // the x's plus 177 x's, then "...".
    const std::string hostileText = "line one\r\n\x1b[31mred\x1b[0m " + std::string(500, 'x');
    // A redirect's message names the status and the Location. A non-JSON answer names the status
    // and its content type, or "an empty body". A 404 names only the status. A missing access
    // token and one of the wrong type give the same message.
    const Case cases[] = {
        {"the grant is spent", Answer(400, R"({"error":"invalid_grant","error_description":"Grant request is invalid"})"),
         "ELpOAuthSignInNeeded: The OAuth 2.0 provider at " + kToken +
             " refused to refresh the access token (invalid_grant: Grant request is invalid)"},
        {"invalid_grant with status 200", Answer(200, R"({"error":"invalid_grant"})"),
         "ELpOAuthSignInNeeded: The OAuth 2.0 provider at " + kToken +
             " refused to refresh the access token (invalid_grant)"},
        {"another refusal is no call to sign in", Answer(401, R"({"error":"invalid_client"})"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken + " refused to refresh the access token (invalid_client)"},
        {"a redirect is not followed", Answer(302, "", "text/html", "https://login.example.test/token"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
             " did not refresh the access token: it answered with HTTP status 302, a redirect to "
             "https://login.example.test/token"},
        {"a web page", Answer(200, "<html><body>Sign in to the hotel wifi</body></html>", "text/html; charset=utf-8"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
             " did not refresh the access token: it answered with HTTP status 200, text/html instead of JSON"},
        {"nothing at all", Answer(200, "", ""),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
             " did not refresh the access token: it answered with HTTP status 200, an empty body instead of JSON"},
        {"JSON but no object", Answer(200, R"(["access_token","at"])"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
             " did not refresh the access token: it answered with HTTP status 200, a JSON value that is no object"},
        {"no access token", Answer(200, R"({"token_type":"Bearer","expires_in":3600})"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken + " did not refresh the access token: its answer holds no access token"},
        {"an access token of the wrong type", Answer(200, R"({"access_token":12345})"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken + " did not refresh the access token: its answer holds no access token"},
        {"a 404 page", Answer(404, "Not Found", "text/plain"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
             " did not refresh the access token: it answered with HTTP status 404"},
        {"the provider is down: passing", Answer(500, "<html>oops</html>", "text/html"),
         "ELpOAuthProviderUnreachable: The OAuth 2.0 provider at " + kToken +
             " could not refresh the access token (HTTP status 500)"},
        {"escape sequences and a novel in the description",
         Answer(400, R"({"error":"invalid_request","error_description":)" + nlohmann::json(hostileText).dump() + "}"),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
             " refused to refresh the access token (invalid_request: line one???[31mred?[0m " +
             std::string(177, 'x') + "...)"},
    };
    // Each case only checks the message, so the class name in front decides how callers will treat
    // the answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Failure([&] { ReadTokenAnswer(c.response, kToken, what); }), c.failure);
    }
}

// Concatenates the piece the given number of times. With "1," and 200000 it builds a 400000-byte
// array body.
std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each body must end in one fixed message, or in no failure at all when it is readable, rather
// than in a crash.
TEST(TokenAnswer, HostileJsonEndsInAMessageNotACrash) {
    // Deep enough to overflow the stack of any parser or destructor that recursed per level.
    const size_t deep = 100000;
    // Shared message for every body that does not parse. The action phrase "x" passed below
    // appears after "did not".
    const std::string notJson = "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
                                " did not x: it answered with HTTP status 200, a body that is no valid JSON";
    struct Case {
        const char* name;
        std::string body;
        std::string failure;
    };
    // Unbalanced brackets, invalid UTF-8, an embedded NUL and a truncated object all fail as no
    // valid JSON. Balanced deep nesting parses and fails only for not being an object. A wide
    // array beside the token and a repeated key are both accepted. The NUL case passes an explicit
    // length of 22 so the bytes after the NUL stay in the string.
    const Case cases[] = {
        {"open brackets only", std::string(2 * deep, '['), notJson},
        {"nested a hundred thousand deep", std::string(deep, '[') + std::string(deep, ']'),
         "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
             " did not x: it answered with HTTP status 200, a JSON value that is no object"},
        {"a wide array beside the token", "{\"access_token\":\"at\",\"x\":[" + Repeat("1,", 200000) + "1]}", ""},
        {"bytes that are no UTF-8", "{\"access_token\":\"\xff\xfe\"}", notJson},
        {"a NUL in a string", std::string("{\"access_token\":\"a\0b\"}", 22), notJson},
        {"the token twice", R"({"access_token":"one","access_token":"two"})", ""},
        {"cut short", R"({"access_token":"at","expires_in":36)", notJson},
    };
    // The expected failure is "" for the readable bodies, so passing also shows that nothing was
    // raised.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Failure([&] { ReadTokenAnswer(Answer(200, c.body), kToken, "x"); }), c.failure);
    }
}

// The document's issuer ends in a slash and the configured one does not, yet they match. The
// endpoints it names are taken as given.
TEST(DiscoveryDocument, EndpointsOfAGoodDocument) {
    const std::string issuer = "https://id.example.test/tenant";
    // The discovery address is the issuer followed by the well-known path, and the issuer is
    // passed separately for the comparison.
    const TLpOAuthEndpoints e = ReadDiscoveryDocument(
        Answer(200, R"({"issuer":"https://id.example.test/tenant/",
                        "authorization_endpoint":"https://id.example.test/tenant/auth",
                        "token_endpoint":"https://tokens.example.test/token",
                        "device_authorization_endpoint":"https://id.example.test/tenant/device"})"),
        issuer + "/.well-known/openid-configuration", issuer);
    // The reader keeps the configured issuer, not the document's slash-ended form.
    EXPECT_EQ(e.Issuer, issuer);
    EXPECT_EQ(e.Authorization, "https://id.example.test/tenant/auth");
    // Another host over https is fine: Google's tokens come from another name than its page.
    EXPECT_EQ(e.Token, "https://tokens.example.test/token");
    EXPECT_EQ(e.DeviceAuthorization, "https://id.example.test/tenant/device");
    // The document names no scope, so the reader supplies this default.
    EXPECT_EQ(e.DefaultScope, "openid offline_access");
}

TEST(DiscoveryDocument, DocumentsThatCannotBeUsed) {
    const std::string issuer = "http://127.0.0.1:8080";
    const std::string url = issuer + "/.well-known/openid-configuration";
    // An issuer and authorization endpoint that pass every check. Cases splice further fields
    // after them inside braces.
    const std::string good = R"("issuer":"http://127.0.0.1:8080","authorization_endpoint":"http://127.0.0.1:8080/auth")";
    struct Case {
        const char* name;
        TLpHttpResponse response;
        std::string failure;
    };
    const Case cases[] = {
        {"a web page", Answer(200, "<html></html>", "text/html"),
         "ELpOAuthError: The discovery document at " + url + " is no JSON object (HTTP status 200, text/html instead of JSON)."},
        {"another issuer's document", Answer(200, R"({"issuer":"https://evil.example.test","token_endpoint":"https://evil.example.test/t"})"),
         "ELpOAuthError: The discovery document at " + url + " names the issuer \"https://evil.example.test\", not " + issuer + "."},
        {"no issuer", Answer(200, R"({"token_endpoint":"http://127.0.0.1:8080/token"})"),
         "ELpOAuthError: The discovery document at " + url + " names the issuer \"\", not " + issuer + "."},
        {"no token endpoint", Answer(200, "{" + good + "}"),
         "ELpOAuthError: The discovery document at " + url + " names no token endpoint."},
        {"a token endpoint of the wrong type", Answer(200, "{" + good + R"(,"token_endpoint":["http://127.0.0.1:8080/token"]})"),
         "ELpOAuthError: The discovery document at " + url + " names no token endpoint."},
        {"a token endpoint in clear on another host", Answer(200, "{" + good + R"(,"token_endpoint":"http://tokens.example.test/token"})"),
         "ELpOAuthSettingError: The token endpoint of " + issuer +
             " \"http://tokens.example.test/token\" is not https: OAuth 2.0 addresses must be https (http only on "
             "127.0.0.1, ::1 or localhost)."},
        {"a sign-in page in clear on a name that only begins like loopback",
         Answer(200, R"({"issuer":"http://127.0.0.1:8080","token_endpoint":"http://127.0.0.1:8080/token",
                         "authorization_endpoint":"http://127.0.0.1.example.test/auth"})"),
         "ELpOAuthSettingError: The authorization endpoint of " + issuer +
             " \"http://127.0.0.1.example.test/auth\" is not https: OAuth 2.0 addresses must be https (http only on "
             "127.0.0.1, ::1 or localhost)."},
        {"a device endpoint of another scheme",
         Answer(200, "{" + good + R"(,"token_endpoint":"http://127.0.0.1:8080/token","device_authorization_endpoint":"ftp://127.0.0.1/d"})"),
         "ELpOAuthSettingError: The device authorization endpoint of " + issuer +
             " \"ftp://127.0.0.1/d\" is not https: OAuth 2.0 addresses must be https (http only on "
             "127.0.0.1, ::1 or localhost)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same url and issuer go to every case, so only the body and status vary.
        EXPECT_EQ(Failure([&] { ReadDiscoveryDocument(c.response, url, issuer); }), c.failure);
    }
}

// Every field is read as given, and an interval sent as the string "7" reads as the number 7.
TEST(DeviceAuthorization, FieldsAndTheirBounds) {
    const std::string endpoint = "http://127.0.0.1:8080/device";
    const TLpDeviceAuthorization d = ReadDeviceAuthorization(
        Answer(200, R"({"device_code":"dc","user_code":"WDJB-MJHT","verification_uri":"https://example.test/device",
                        "verification_uri_complete":"https://example.test/device?user_code=WDJB-MJHT",
                        "interval":"7","expires_in":1800})"),
        endpoint);
    EXPECT_EQ(d.DeviceCode, "dc");
    EXPECT_EQ(d.UserCode, "WDJB-MJHT");
    EXPECT_EQ(d.VerificationUri, "https://example.test/device");
    EXPECT_EQ(d.VerificationUriComplete, "https://example.test/device?user_code=WDJB-MJHT");
    // The interval came as a JSON string and is still read as a number.
    EXPECT_EQ(d.Interval, 7);
    EXPECT_EQ(d.ExpiresIn, 1800);

    // Google's name for the address; an interval out of bounds.
    const auto google = ReadDeviceAuthorization(
        Answer(200, R"({"device_code":"dc","user_code":"ABC","verification_url":"https://www.google.com/device","interval":99999})"),
        endpoint);
    // The key verification_url is read into VerificationUri when verification_uri is absent.
    EXPECT_EQ(google.VerificationUri, "https://www.google.com/device");
    // 99999 is clamped down to 300, and the absent expires_in reads as 0.
    EXPECT_EQ(google.Interval, 300);
    EXPECT_EQ(google.ExpiresIn, 0);
    // An interval of 0 comes out as 5.
    EXPECT_EQ(ReadDeviceAuthorization(Answer(200, R"({"device_code":"d","user_code":"u","verification_uri":"https://x.test","interval":0})"),
                                      endpoint).Interval,
              5);
}

// A missing user_code or verification_uri is refused by name. Codes with control bytes are refused
// and shown with each such byte as '?'. OAuth error answers and non-JSON bodies are refusals, and
// a 503 is an unreachable provider.
TEST(DeviceAuthorization, AnswersThatCannotBeShownOrUsed) {
    const std::string endpoint = "http://127.0.0.1:8080/device";
    struct Case {
        const char* name;
        TLpHttpResponse response;
        std::string failure;
    };
    const Case cases[] = {
        {"no user code", Answer(200, R"({"device_code":"dc","verification_uri":"https://x.test"})"),
         "ELpOAuthError: The OAuth 2.0 provider at " + endpoint + " started a device sign-in without a user_code."},
        {"no address", Answer(200, R"({"device_code":"dc","user_code":"u"})"),
         "ELpOAuthError: The OAuth 2.0 provider at " + endpoint + " started a device sign-in without a verification_uri."},
        {"escape sequences for the terminal",
         Answer(200, R"({"device_code":"dc","user_code":"\u001b]0;owned\u0007","verification_uri":"https://x.test"})"),
         "ELpOAuthError: The OAuth 2.0 provider at " + endpoint +
             " sent a device code or address that is no printable text (\"?]0;owned?\")."},
        {"a refusal", Answer(400, R"({"error":"unauthorized_client","error_description":"no device grant"})"),
         "ELpOAuthError: The OAuth 2.0 provider at " + endpoint +
             " refused the device sign-in (unauthorized_client: no device grant)"},
        {"a web page", Answer(200, "<html></html>", "text/html"),
         "ELpOAuthError: The OAuth 2.0 provider at " + endpoint +
             " refused the device sign-in (HTTP status 200, text/html instead of JSON)"},
        {"down", Answer(503, ""),
         "ELpOAuthProviderUnreachable: The OAuth 2.0 provider at " + endpoint +
             " could not start the device sign-in (HTTP status 503)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Failure([&] { ReadDeviceAuthorization(c.response, endpoint); }), c.failure);
    }
}

// authorization_pending and slow_down come back as enum values rather than exceptions. A 200 with
// a token returns Token and fills the TLpTokenAnswer passed in.
TEST(DevicePoll, EachAnswerOfTheTokenEndpoint) {
    TLpTokenAnswer token;
    EXPECT_EQ(ReadDevicePoll(Answer(400, R"({"error":"authorization_pending"})"), kToken, token), TLpDevicePoll::Pending);
    EXPECT_EQ(ReadDevicePoll(Answer(400, R"({"error":"slow_down"})"), kToken, token), TLpDevicePoll::SlowDown);
    EXPECT_EQ(ReadDevicePoll(Answer(200, R"({"access_token":"at","refresh_token":"rt"})"), kToken, token),
              TLpDevicePoll::Token);
    EXPECT_EQ(token.RefreshToken, "rt");
    // access_denied and expired_token raise ELpOAuthError, and each message says nothing was
    // changed.
    EXPECT_EQ(Failure([&] { ReadDevicePoll(Answer(400, R"({"error":"access_denied"})"), kToken, token); }),
              "ELpOAuthError: The sign-in was declined on the page of the OAuth 2.0 provider at " + kToken +
                  " (access_denied); nothing was changed.");
    EXPECT_EQ(Failure([&] { ReadDevicePoll(Answer(400, R"({"error":"expired_token"})"), kToken, token); }),
              "ELpOAuthError: The device code of the OAuth 2.0 provider at " + kToken +
                  " expired before the sign-in was completed (expired_token); nothing was changed.");
    // A non-JSON body during polling names the status and the content type.
    EXPECT_EQ(Failure([&] { ReadDevicePoll(Answer(200, "<html></html>", "text/html"), kToken, token); }),
              "ELpOAuthError: The OAuth 2.0 provider at " + kToken +
                  " did not finish the device sign-in: it answered with HTTP status 200, text/html instead of JSON");
}

// Checks the S256 challenge against a fixed verifier and challenge pair. It then draws 20
// verifiers, each 43 characters long and made only of letters, digits and "-._~".
TEST(Pkce, PublishedVectorAndFreshVerifiers) {
    // RFC 7636, Appendix B.
    EXPECT_EQ(CodeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Collecting the verifiers in a set shows whether any draw repeated.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string v = NewCodeVerifier();
        EXPECT_EQ(v.size(), 43u);
        EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                  std::string::npos)
            << v;
        seen.insert(v);
    }
    // A size of 20 means all 20 verifiers were distinct.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(ProviderUrl, HttpsEverywhereHttpOnlyOnLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://login.example.test/token", true},
        {"HTTPS://login.example.test/token", true},
        {"http://127.0.0.1:8080/token", true},
        {"http://127.9.8.7/token", true},
        {"http://[::1]:8080/token", true},
        {"http://localhost:8080/token", true},
        {"http://LOCALHOST/token", true},
        {"http://example.test/token", false},
        {"http://127.0.0.1.example.test/token", false},
        {"http://localhost.evil/token", false},
        {"http://localhost.evil.test/token", false},
        {"http://[::ffff:8.8.8.8]/token", false},
        {"http://128.0.0.1/token", false},
        // The host is what follows the user information, not what precedes the "@".
        {"http://127.0.0.1@evil.test/token", false},
        {"http://localhost:80@evil.test/token", false},
        {"http://127.0.0.1:8080%40evil.test/token", false},
        {"http://evil.test#@127.0.0.1/token", false},
        {"http://evil.test?@127.0.0.1/token", false},
        {"ftp://127.0.0.1/token", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"127.0.0.1/token", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The label "token endpoint" is the one that appears in the messages checked below.
        EXPECT_EQ(Failure([&] { CheckProviderUrl(c.url, "token endpoint"); }).empty(), c.allowed);
    }
    // An address from a document is shown as text, never as the terminal's escape sequences.
    EXPECT_EQ(Failure([] { CheckProviderUrl("http://evil.test/\x1b]0;owned\x07", "token endpoint"); }),
              "ELpOAuthSettingError: The token endpoint \"http://evil.test/?]0;owned?\" is no web address.");
    // A space in the host also makes the address no web address, even over https.
    EXPECT_EQ(Failure([] { CheckProviderUrl("https://bad host.test/", "token endpoint"); }),
              "ELpOAuthSettingError: The token endpoint \"https://bad host.test/\" is no web address.");
    // The second argument is only the label in the message, here "OAuth 2.0 provider".
    EXPECT_EQ(Failure([] { CheckProviderUrl("http://mail.example.test", "OAuth 2.0 provider"); }),
              "ELpOAuthSettingError: The OAuth 2.0 provider \"http://mail.example.test\" is not https: OAuth 2.0 "
              "addresses must be https (http only on 127.0.0.1, ::1 or localhost).");
}

}  // namespace
}  // namespace larkpost
