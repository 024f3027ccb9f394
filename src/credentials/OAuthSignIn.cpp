#include "credentials/OAuthSignIn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <botan/base64.h>
#include <botan/hash.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace larkpost {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string Base64Url(const uint8_t* bytes, size_t length) {
    std::string text = Botan::base64_encode(bytes, length);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

std::string RandomToken(size_t bytes) {
    std::vector<uint8_t> buffer(bytes);
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(buffer.data() + got, bytes - got, 0);
        if (n <= 0) throw ELpOAuthError("No random numbers from the system for the sign-in.");
        got += static_cast<size_t>(n);
    }
    return Base64Url(buffer.data(), buffer.size());
}

std::string Text(const json& document, const char* name) {
    const auto it = document.find(name);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Number(const json& document, const char* name, int64_t fallback) {
    const auto it = document.find(name);
    if (it == document.end()) return fallback;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) return std::atoll(it->get<std::string>().c_str());
    return fallback;
}

void AddClientFields(TLpFormFields& fields, const TLpOAuthClient& client) {
    fields.emplace_back("client_id", client.ClientID);
    if (!client.ClientSecret.empty()) fields.emplace_back("client_secret", client.ClientSecret);
}

std::string ScopeOf(const TLpOAuthEndpoints& endpoints, const TLpOAuthClient& client) {
    return client.Scope.empty() ? endpoints.DefaultScope : client.Scope;
}

// The one-shot listener of the loopback redirect: 127.0.0.1 on a free port, and ::1 on the same
// port where the provider redirects to "localhost" (a browser may take either).
class TLoopbackListener {
public:
    explicit TLoopbackListener(bool alsoIPv6) {
        m_v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_v4 < 0 || ::bind(m_v4, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_v4, 4) != 0)
            throw ELpOAuthError("Could not listen on 127.0.0.1 for the sign-in's answer.");
        socklen_t size = sizeof a;
        ::getsockname(m_v4, reinterpret_cast<sockaddr*>(&a), &size);
        m_port = ntohs(a.sin_port);
        if (!alsoIPv6) return;
        m_v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(m_port);
        int only = 1;
        if (m_v6 >= 0) ::setsockopt(m_v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        if (m_v6 >= 0 && (::bind(m_v6, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 ||
                          ::listen(m_v6, 4) != 0)) {
            ::close(m_v6);
            m_v6 = -1;  // no IPv6 loopback here: 127.0.0.1 serves alone
        }
    }
    ~TLoopbackListener() {
        if (m_v4 >= 0) ::close(m_v4);
        if (m_v6 >= 0) ::close(m_v6);
    }
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    int Port() const { return m_port; }

    // The next connection, or -1 when none came within waitMs.
    int Accept(int waitMs) const {
        pollfd p[2] = {{m_v4, POLLIN, 0}, {m_v6, POLLIN, 0}};
        const int n = m_v6 >= 0 ? 2 : 1;
        if (::poll(p, n, waitMs) <= 0) return -1;
        for (int i = 0; i < n; ++i)
            if (p[i].revents & POLLIN) return ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        return -1;
    }

private:
    int m_v4 = -1;
    int m_v6 = -1;
    int m_port = 0;
};

// The request line of what the browser sent: "GET /?code=…&state=… HTTP/1.1". Only that line
// matters; the rest of the request is read and dropped up to its blank line (or 16 KiB).
std::string ReadRequestTarget(int fd) {
    std::string request;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[2048];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    const size_t lineEnd = request.find("\r\n");
    const std::string line = request.substr(0, lineEnd);
    if (line.rfind("GET ", 0) != 0) return {};
    const size_t targetEnd = line.find(' ', 4);
    return line.substr(4, targetEnd == std::string::npos ? std::string::npos : targetEnd - 4);
}

void Answer(int fd, int status, const std::string& title, const std::string& text) {
    const std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                             "</title></head><body style=\"font-family:sans-serif;margin:3em\"><h1>" +
                             title + "</h1><p>" + text + "</p></body></html>\n";
    const std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    const std::string all = head + body;
    size_t sent = 0;
    while (sent < all.size()) {
        const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

std::string HtmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

void ThrowIfStopped(const TLpSignInIO& io, Clock::time_point deadline) {
    if (io.Cancelled && io.Cancelled()) throw ELpSignInStopped("Sign-in cancelled.");
    if (Clock::now() >= deadline)
        throw ELpSignInStopped("No sign-in within " + std::to_string(io.WaitSeconds) +
                               " seconds; nothing was changed.");
}

// Waits for the redirect that carries the code; other requests (a favicon) get a 404.
std::string WaitForCode(const TLoopbackListener& listener, const std::string& state, const TLpSignInIO& io) {
    const auto deadline = Clock::now() + std::chrono::seconds(io.WaitSeconds);
    for (;;) {
        ThrowIfStopped(io, deadline);
        const int fd = listener.Accept(200);
        if (fd < 0) continue;
        const std::string target = ReadRequestTarget(fd);
        TLpUrlParts parts;
        if (target.empty() || target[0] != '/' || !ParseUrl("http://127.0.0.1" + target, parts) ||
            parts.Path != "/") {
            Answer(fd, 404, "Not found", "This address only takes the answer of a sign-in.");
            ::close(fd);
            continue;
        }
        const auto get = [&](const char* name) {
            const auto it = parts.Query.find(name);
            return it == parts.Query.end() ? std::string() : it->second;
        };
        // RFC 6749, 10.12: an answer that does not carry our state is not the answer to our request.
        if (get("state") != state) {
            Answer(fd, 404, "Not found", "This is not the answer to the sign-in Larkpost started.");
            ::close(fd);
            continue;
        }
        if (!get("error").empty()) {
            const std::string why = get("error") + (get("error_description").empty() ? "" : ": " + get("error_description"));
            Answer(fd, 200, "Larkpost: not signed in", "The provider said: " + HtmlText(why));
            ::close(fd);
            throw ELpOAuthError("The provider refused the sign-in (" + why + ").");
        }
        const std::string code = get("code");
        if (code.empty()) {
            Answer(fd, 404, "Not found", "The answer carries no code.");
            ::close(fd);
            continue;
        }
        Answer(fd, 200, "Larkpost: signed in", "You may close this window and go back to Larkpost.");
        ::close(fd);
        return code;
    }
}

}  // namespace

std::string NewCodeVerifier() {
    return RandomToken(32);
}

std::string CodeChallengeS256(const std::string& verifier) {
    auto sha256 = Botan::HashFunction::create_or_throw("SHA-256");
    sha256->update(verifier);
    const auto digest = sha256->final();
    return Base64Url(digest.data(), digest.size());
}

bool OpenWithXdgOpen(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    // Not waited for: some browsers keep xdg-open until they are closed. A thread of its own
    // collects it, so no zombie is left for the run's length.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

TLpTokenAnswer SignInWithBrowser(const TLpOAuthEndpoints& endpoints, const TLpOAuthClient& client,
                                 const TLpHttpClient& http, const TLpSignInIO& io) {
    if (endpoints.Authorization.empty())
        throw ELpOAuthError("The OAuth 2.0 provider " + endpoints.Issuer +
                            " names no authorization endpoint: sign in with /SIGNIN DEVICE.");
    const TLoopbackListener listener(endpoints.RedirectHost == "localhost");
    const std::string redirect =
        "http://" + endpoints.RedirectHost + ":" + std::to_string(listener.Port()) + "/";
    const std::string verifier = NewCodeVerifier();
    const std::string state = RandomToken(16);
    const std::string scope = ScopeOf(endpoints, client);
    TLpFormFields query = {
        {"response_type", "code"},
        {"client_id", client.ClientID},
        {"redirect_uri", redirect},
        {"scope", scope},
        {"state", state},
        {"code_challenge", CodeChallengeS256(verifier)},
        {"code_challenge_method", "S256"},
    };
    if (!client.LoginHint.empty()) query.emplace_back("login_hint", client.LoginHint);
    // A refresh token is given only with the user's consent to offline use.
    if (endpoints.OfflineAccessParameters) query.emplace_back("access_type", "offline");
    if (endpoints.OfflineAccessParameters || scope.find("offline_access") != std::string::npos)
        query.emplace_back("prompt", "consent");
    const std::string url = endpoints.Authorization +
                            (endpoints.Authorization.find('?') == std::string::npos ? "?" : "&") +
                            FormEncode(query);

    io.Say("Sign in to " + endpoints.Issuer + " in the browser. If no browser opens, visit this address:");
    io.Say("  " + url);
    io.Say("Waiting for the sign-in (at most " + std::to_string(io.WaitSeconds / 60) + " minutes)...");
    if (io.OpenBrowser) io.OpenBrowser(url);
    const std::string code = WaitForCode(listener, state, io);

    TLpFormFields fields = {
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", redirect},
        {"code_verifier", verifier},
    };
    AddClientFields(fields, client);
    return RequestToken(http, endpoints.Token, fields, "exchange the sign-in's code for tokens");
}

TLpTokenAnswer SignInWithDevice(const TLpOAuthEndpoints& endpoints, const TLpOAuthClient& client,
                                const TLpHttpClient& http, const TLpSignInIO& io) {
    if (endpoints.DeviceAuthorization.empty())
        throw ELpOAuthError("The OAuth 2.0 provider " + endpoints.Issuer +
                            " offers no device sign-in (no device authorization endpoint).");
    TLpFormFields request = {{"scope", ScopeOf(endpoints, client)}};
    AddClientFields(request, client);
    const TLpHttpResponse response = http.PostForm(endpoints.DeviceAuthorization, request);
    const json answer = json::parse(response.Body, nullptr, false);
    if (response.Status != 200 || !answer.is_object() || Text(answer, "device_code").empty())
        throw ELpOAuthError("The OAuth 2.0 provider at " + endpoints.DeviceAuthorization +
                            " refused the device sign-in (" + ProviderError(response) + ")");
    const std::string deviceCode = Text(answer, "device_code");
    const std::string userCode = Text(answer, "user_code");
    // Google names it verification_url.
    std::string uri = Text(answer, "verification_uri");
    if (uri.empty()) uri = Text(answer, "verification_url");
    const std::string complete = Text(answer, "verification_uri_complete");
    int64_t interval = std::max<int64_t>(Number(answer, "interval", 5), 1);
    const int64_t expiresIn = Number(answer, "expires_in", io.WaitSeconds);

    io.Say("To sign in, visit " + uri + " on any device and enter the code " + userCode);
    if (!complete.empty()) io.Say("  (or open " + complete + ")");
    io.Say("Waiting for the sign-in...");

    TLpSignInIO limited = io;
    limited.WaitSeconds = static_cast<int>(std::min<int64_t>(io.WaitSeconds, expiresIn));
    const auto deadline = Clock::now() + std::chrono::seconds(limited.WaitSeconds);
    for (;;) {
        const auto next = Clock::now() + std::chrono::seconds(interval);
        while (Clock::now() < next) {
            ThrowIfStopped(limited, deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        TLpFormFields poll = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                              {"device_code", deviceCode}};
        AddClientFields(poll, client);
        const TLpHttpResponse r = http.PostForm(endpoints.Token, poll);
        const json a = json::parse(r.Body, nullptr, false);
        const std::string error = a.is_object() ? Text(a, "error") : std::string();
        // RFC 8628, 3.5: pending and slow_down mean ask again (slow_down: 5 seconds later).
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            interval += 5;
            continue;
        }
        if (error == "access_denied") throw ELpOAuthError("The sign-in was declined on the provider's page.");
        if (error == "expired_token")
            throw ELpSignInStopped("The code " + userCode + " expired before the sign-in; nothing was changed.");
        if (r.Status == 200 && a.is_object() && !Text(a, "access_token").empty()) {
            TLpTokenAnswer token;
            token.AccessToken = Text(a, "access_token");
            token.RefreshToken = Text(a, "refresh_token");
            token.Scope = Text(a, "scope");
            token.ExpiresIn = Number(a, "expires_in", 0);
            return token;
        }
        throw ELpOAuthError("The OAuth 2.0 provider at " + endpoints.Token + " refused the device sign-in (" +
                            ProviderError(r) + ")");
    }
}

}  // namespace larkpost
