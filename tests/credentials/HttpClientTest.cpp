// Requests to a provider that misbehaves, on loopback: each ends, with the address and the cause.
#include <gtest/gtest.h>

#include <chrono>

#include "FakeHttpServer.h"
#include "credentials/HttpClient.h"

namespace larkpost {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the request and returns the class name and message of the ELpException it raised, joined by
// ": ". It returns an empty string when the request ends normally. Exceptions of any other type
// pass through and fail the test.
template <typename F>
std::string Failure(F&& request) {
    try {
        request();
    } catch (const ELpException& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
    return "";
}

// The server never answers. With a one-second limit the client must raise an unreachable-provider
// error, and the message must name the full address and the limit.
TEST(HttpClient, AStalledProviderEndsAtTheDeadline) {
    FakeHttpServer server([](const FakeHttpRequest&) {
        FakeHttpReply r;
        r.Stall = true;
        return r;
    });
    const auto started = Clock::now();
    EXPECT_EQ(Failure([&] { TLpHttpClient(1).PostForm(server.Base() + "/token", {{"a", "b"}}); }),
              "ELpOAuthProviderUnreachable: The OAuth 2.0 provider at " + server.Base() +
                  "/token gave no answer within 1 second");
    // The bound is three times the one-second limit, so a slow machine still passes. A client that
    // kept waiting on the stall would still be caught.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    // No limit in the settings is still a limit here.
    EXPECT_EQ(TLpHttpClient(0).TimeoutSeconds(), kDefaultRequestSeconds);
}

// The client has a 30-second limit but a cancel check that turns true after 200 ms. Ending under
// 1.5 s shows the check is consulted while the request waits, not only when the limit runs out.
TEST(HttpClient, CancelledWhileTheProviderStalls) {
    FakeHttpServer server([](const FakeHttpRequest&) {
        FakeHttpReply r;
        r.Stall = true;
        return r;
    });
    const auto started = Clock::now();
    const TLpHttpClient http(30, [&] { return Clock::now() - started > std::chrono::milliseconds(200); });
    EXPECT_EQ(Failure([&] { http.Get(server.Base() + "/.well-known/openid-configuration"); }),
              "ELpHttpCancelled: The request to " + server.Base() + "/.well-known/openid-configuration was cancelled.");
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
}

// Only /token answers with a redirect. A followed Location would add a second recorded request, so
// exactly one request shows nothing was followed.
TEST(HttpClient, RedirectsAreReportedNotFollowed) {
    FakeHttpServer server([](const FakeHttpRequest& r) {
        FakeHttpReply reply;
        reply.Status = 302;
        reply.ContentType = "text/html";
        reply.Headers = {"Location: http://127.0.0.1:9/elsewhere"};
        return r.Target == "/token" ? reply : FakeHttpReply::Json(200, "{}");
    });
    // An empty form is still posted and the 302 comes back as a response, not as an exception.
    const TLpHttpResponse r = TLpHttpClient(5).PostForm(server.Base() + "/token", {});
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Location, "http://127.0.0.1:9/elsewhere");
    EXPECT_EQ(r.ContentType, "text/html");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpClient, AnAnswerPastAMegabyteIsRefused) {
    FakeHttpServer server([](const FakeHttpRequest&) {
        // 10 << 20 is 10485760 bytes of spaces, ten times the one-MiB cap named in the expected
        // message.
        FakeHttpReply r = FakeHttpReply::Json(200, std::string(10 << 20, ' '));
        return r;
    });
    EXPECT_EQ(Failure([&] { TLpHttpClient(10).Get(server.Base() + "/"); }),
              "ELpOAuthProviderUnreachable: The OAuth 2.0 provider at " + server.Base() +
                  "/ answered with more than 1 MiB, which is no OAuth 2.0 answer (HTTP status 200)");
}

TEST(HttpClient, NobodyListening) {
    FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpReply::Json(200, "{}"); });
    // Uses port 1, or port 2 when the fake server itself holds port 1. The address is then on
    // loopback but has no listener.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port() == 1 ? 2 : 1) + "/token";
    // Only the prefix is compared, via rfind at position 0, because the cause in parentheses comes
    // from the system and varies.
    EXPECT_EQ(Failure([&] { TLpHttpClient(5).Get(url); }).rfind("ELpOAuthProviderUnreachable: Could not reach the OAuth 2.0 "
                                                                "provider at " + url + " (", 0),
              0u);
    // Plain http off loopback is refused as a setting error before any connection is tried, not
    // reported as an unreachable provider.
    EXPECT_EQ(Failure([] { TLpHttpClient(5).Get("http://example.test/token"); }),
              "ELpOAuthSettingError: The OAuth 2.0 address \"http://example.test/token\" is not https: OAuth 2.0 "
              "addresses must be https (http only on 127.0.0.1, ::1 or localhost).");
}

}  // namespace
}  // namespace larkpost
