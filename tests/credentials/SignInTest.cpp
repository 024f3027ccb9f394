// The browser sign-in's loopback redirect: what a request to it may carry, and the listener
// itself driven by a scripted browser on loopback, with a fake token endpoint.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "FakeHttpServer.h"
#include "credentials/HttpClient.h"
#include "credentials/OAuthSignIn.h"

namespace larkpost {
namespace {

// Only a GET of "/" in origin form with an HTTP version counts, and only when its first state
// parameter equals this sign-in's state. Values are percent- and plus-decoded, and an empty code
// is ignored. A refusal reports error and description joined by ": ", with control bytes shown as
// '?'.
TEST(RedirectRequest, OnlyTheAnswerWithThisSignInsStateCounts) {
    const std::string state = "st4te";
    using K = TLpRedirectRequest;
    struct Case {
        const char* name;
        std::string request;
        K::TKind kind;
        std::string value;  // the code, or the error
    };
    const Case cases[] = {
        {"the answer", "GET /?code=c0de&state=st4te HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", K::rrCode, "c0de"},
        {"in any order, encoded", "GET /?state=st4te&scope=a+b&code=c%26d%3D HTTP/1.1\r\n\r\n", K::rrCode, "c&d="},
        {"another sign-in's state", "GET /?code=c0de&state=other HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"no state", "GET /?code=c0de HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"the state twice: the first counts", "GET /?state=other&state=st4te&code=c HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"an empty code", "GET /?code=&state=st4te HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"refused", "GET /?error=access_denied&error_description=The+user+said+no&state=st4te HTTP/1.1\r\n\r\n",
         K::rrRefused, "access_denied: The user said no"},
        {"refused, escapes made harmless", "GET /?error=x%1b%5b2J&state=st4te HTTP/1.1\r\n\r\n", K::rrRefused, "x?[2J"},
        {"a refusal for another sign-in", "GET /?error=access_denied&state=other HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"a refusal without state", "GET /?error=access_denied HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"another path", "GET /favicon.ico HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"another path with the answer", "GET /x?code=c0de&state=st4te HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"a POST", "POST /?code=c0de&state=st4te HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"absolute form", "GET http://127.0.0.1/?code=c0de&state=st4te HTTP/1.1\r\n\r\n", K::rrIgnored, ""},
        {"no version", "GET /?code=c0de&state=st4te\r\n\r\n", K::rrIgnored, ""},
        {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), K::rrIgnored, ""},
        {"nothing", "", K::rrIgnored, ""},
        {"a request line cut short at the limit",
         "GET /?code=c0de&state=st4te&pad=" + std::string(kMaxRedirectRequest, 'a'), K::rrIgnored, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TLpRedirectRequest r = ReadRedirectRequest(c.request, state);
        EXPECT_EQ(r.Kind, c.kind);
        // Refusals compare Error and everything else compares Code, which stays empty on ignored
        // requests.
        EXPECT_EQ(r.Kind == K::rrRefused ? r.Error : r.Code, c.value);
    }
    // An empty expected state matches nothing, not even a request whose state is also empty.
    EXPECT_EQ(ReadRedirectRequest("GET /?code=c0de&state= HTTP/1.1\r\n\r\n", "").Kind, K::rrIgnored);
}

// A connection to the listener from the scripted browser.
int Connect(int port) {
    // Returns a connected descriptor, or -1 with the socket already closed when nothing listens.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes and returns the status line of the answer ("" when none came in 5 seconds).
std::string Ask(int port, const std::string& bytes) {
    const int fd = Connect(port);
    // "(refused)" marks a port with no listener, which the one-shot check at the end of the first
    // fixture test relies on.
    if (fd < 0) return "(refused)";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads in 100 ms polls until the peer closes or 5 s pass. A listener that never answers gives
    // an empty status line instead of hanging the test.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Returns the status line, plus " signed in" when the page holds "Larkpost: signed in", for
    // example "HTTP/1.1 200 OK signed in".
    return answer.substr(0, answer.find("\r\n")) + (answer.find("Larkpost: signed in") != std::string::npos ? " signed in" : "");
}

// What the scripted browser takes from the authorization URL.
struct Browser {
    int Port = 0;
    std::string State;
    std::string Challenge;
    std::string RedirectUri;
};

Browser Read(const std::string& url) {
    TLpUrlParts parts;
    EXPECT_TRUE(ParseUrl(url, parts)) << url;
    Browser b;
    b.State = parts.Query["state"];
    b.Challenge = parts.Query["code_challenge"];
    b.RedirectUri = parts.Query["redirect_uri"];
    TLpUrlParts redirect;
    EXPECT_TRUE(ParseUrl(b.RedirectUri, redirect));
    b.Port = std::stoi(b.RedirectUri.substr(b.RedirectUri.rfind(':') + 1));
    EXPECT_EQ(parts.Query["code_challenge_method"], "S256");
    return b;
}

class BrowserSignIn : public ::testing::Test {
protected:
    // The token endpoint is the fake server below, so the code exchange stays on loopback.
    // OpenBrowser fulfils the promise that hands the URL to the browser thread. A promise can be
    // set only once, so a test that opens the browser twice must replace this hook.
    BrowserSignIn() {
        endpoints.Issuer = "the test provider";
        // Never fetched: the scripted browser stands in for what the provider's pages would do.
        endpoints.Authorization = "http://127.0.0.1:9/authorize";
        endpoints.Token = tokens.Base() + "/token";
        endpoints.DefaultScope = "smtp";
        client.ClientID = "larkpost";
        io.Say = [](const std::string&) {};
        io.OpenBrowser = [this](const std::string& url) { opened.set_value(url); };
        io.WaitSeconds = 20;
    }

    // Every request gets the same token answer, and the server records each request so tests can
    // check what was posted.
    FakeHttpServer tokens{[](const FakeHttpRequest&) {
        return FakeHttpReply::Json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60})");
    }};
    TLpOAuthEndpoints endpoints;
    TLpOAuthClient client;
    TLpSignInIO io;
    std::promise<std::string> opened;
    // The HTTP client used for the code exchange, with a 10-second limit.
    TLpHttpClient http{10};
};

// Strays get a 404 while the listener keeps waiting. An idle connection opened first must not keep
// the others from being read. The whole sign-in must end under 5 s.
TEST_F(BrowserSignIn, StraysAndIdleConnectionsDoNotHoldUpTheAnswer) {
    std::future<std::string> url = opened.get_future();
    std::vector<std::string> seen;
    int idle = -1;
    Browser b;
    std::thread browser([&] {
        b = Read(url.get());
        // A browser's pre-connection that never sends: read beside the others, not before them.
        idle = Connect(b.Port);
        seen.push_back(Ask(b.Port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        seen.push_back(Ask(b.Port, "GET /?code=forged&state=guessed HTTP/1.1\r\n\r\n"));
        // kMaxRedirectRequest bytes of 'A' fill the read limit without a request line and still
        // get a 404.
        seen.push_back(Ask(b.Port, std::string(kMaxRedirectRequest, 'A')));
        seen.push_back(Ask(b.Port, "GET /?code=the-code&state=" + b.State + " HTTP/1.1\r\n\r\n"));
    });
    const auto started = std::chrono::steady_clock::now();
    // Returns once the browser thread sends the code with the right state, or raises when the
    // 20-second wait ends.
    const TLpTokenAnswer token = SignInWithBrowser(endpoints, client, http, io);
    browser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(idle);
    EXPECT_EQ(seen, (std::vector<std::string>{"HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found",
                                              "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK signed in"}));
    EXPECT_EQ(token.AccessToken, "at");
    EXPECT_EQ(token.RefreshToken, "rt");
    EXPECT_EQ(b.RedirectUri, "http://127.0.0.1:" + std::to_string(b.Port) + "/");

    // The code went to the token endpoint with the verifier whose S256 the browser was given.
    const auto requests = tokens.Requests();
    ASSERT_EQ(requests.size(), 1u);
    TLpUrlParts form;
    // Prefixing a loopback URL lets ParseUrl decode the posted form body as a query string.
    ASSERT_TRUE(ParseUrl("http://127.0.0.1/?" + requests[0].Body, form));
    EXPECT_EQ(form.Query["grant_type"], "authorization_code");
    EXPECT_EQ(form.Query["code"], "the-code");
    EXPECT_EQ(form.Query["redirect_uri"], b.RedirectUri);
    EXPECT_EQ(form.Query["client_id"], "larkpost");
    // Hashing the posted verifier must give the challenge the browser saw, which ties the exchange
    // to this authorization request.
    EXPECT_EQ(CodeChallengeS256(form.Query["code_verifier"]), b.Challenge);

    // One-shot: nothing listens once the sign-in is over.
    EXPECT_EQ(Ask(b.Port, "GET /?code=again&state=" + b.State + " HTTP/1.1\r\n\r\n"), "(refused)");
}

// A refusal with the right state ends the sign-in with ELpOAuthError. The browser still gets a 200
// page, and no exchange reaches the token endpoint.
TEST_F(BrowserSignIn, TheProvidersRefusalEndsTheSignIn) {
    std::future<std::string> url = opened.get_future();
    std::string page;
    std::thread browser([&] {
        const Browser b = Read(url.get());
        page = Ask(b.Port, "GET /?error=access_denied&error_description=The+user+said+no&state=" + b.State +
                               " HTTP/1.1\r\n\r\n");
    });
    try {
        SignInWithBrowser(endpoints, client, http, io);
        ADD_FAILURE() << "signed in";
    } catch (const ELpOAuthError& e) {
        EXPECT_EQ(e.Message(), "The provider refused the sign-in (access_denied: The user said no).");
    }
    browser.join();
    EXPECT_EQ(page, "HTTP/1.1 200 OK");
    EXPECT_TRUE(tokens.Requests().empty());
}

// In the cancel case the wait is 60 s and the check turns true after 300 ms, so the call must end
// under 600 ms. In the timeout case the wait is 2 s and the call must end under 2300 ms.
TEST_F(BrowserSignIn, CancelledOrOutOfTimeWithinAFifthOfASecond) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "out of time");
        // Nothing ever connects and the promise is never set, so only the cancel check or the wait
        // limit can end the call.
        io.OpenBrowser = [](const std::string&) {};
        io.WaitSeconds = cancel ? 60 : 2;
        const auto started = std::chrono::steady_clock::now();
        io.Cancelled = [&] { return cancel && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300); };
        try {
            SignInWithBrowser(endpoints, client, http, io);
            ADD_FAILURE() << "signed in";
        } catch (const ELpSignInStopped& e) {
            EXPECT_EQ(e.Message(), cancel ? "Sign-in cancelled." : "No sign-in within 2 seconds; nothing was changed.");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(cancel ? 600 : 2300));
    }
}

}  // namespace
}  // namespace larkpost
