/*
 * Runs the two interactive OAuth 2.0 sign-ins and returns the token endpoint's answer. The browser
 * flow opens a loopback listener first, because redirect_uri needs its port, then builds an
 * authorization URL with a PKCE S256 challenge and a random state. WaitForCode then waits for a
 * redirect whose state matches, and the code is exchanged using the same redirect_uri plus the
 * verifier. The device flow asks for a device code, shows it, and polls the token endpoint at the
 * provider's interval. Both flows end through ThrowIfStopped when io.Cancelled says so or
 * io.WaitSeconds runs out.
 */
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

// Declared for posix_spawnp, which hands the current environment to xdg-open.
extern char** environ;

namespace larkpost {
namespace {

using Clock = std::chrono::steady_clock;

// Standard base64 turned into the unpadded URL-safe alphabet of RFC 4648, 5. 32 bytes give 44
// characters ending in one '=', so 43 after trimming; 16 bytes give 22.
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
    // getrandom may return fewer bytes than asked, so it is called until the buffer is full. An
    // error or a zero return raises rather than leave bytes unset.
    while (got < bytes) {
        const ssize_t n = getrandom(buffer.data() + got, bytes - got, 0);
        if (n <= 0) throw ELpOAuthError("No random numbers from the system for the sign-in.");
        got += static_cast<size_t>(n);
    }
    return Base64Url(buffer.data(), buffer.size());
}

// client_secret is sent only when one is configured, so a public client posts client_id alone.
void AddClientFields(TLpFormFields& fields, const TLpOAuthClient& client) {
    fields.emplace_back("client_id", client.ClientID);
    if (!client.ClientSecret.empty()) fields.emplace_back("client_secret", client.ClientSecret);
}

// A client scope replaces the default entirely; the two are never merged.
std::string ScopeOf(const TLpOAuthEndpoints& endpoints, const TLpOAuthClient& client) {
    return client.Scope.empty() ? endpoints.DefaultScope : client.Scope;
}

// The one-shot listener of the loopback redirect: 127.0.0.1 on a free port, and ::1 on the same
// port where the provider redirects to "localhost" (a browser may take either).
class TLoopbackListener {
public:
    // The zeroed address has port 0, so the kernel picks a free port, which getsockname reads
    // back. The IPv6 socket must bind that same number so that one redirect_uri serves both
    // addresses.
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
        // An IPv6 failure is not fatal; only the IPv4 socket is required.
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
    // Copying is deleted because two copies would close the same descriptors.
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    int Port() const { return m_port; }

    // The listening sockets, to poll for new connections.
    std::vector<pollfd> PollSet() const {
        // The IPv4 socket always comes first, and WaitForCode relies on the listeners preceding
        // the connection entries in the poll set.
        std::vector<pollfd> set = {{m_v4, POLLIN, 0}};
        if (m_v6 >= 0) set.push_back({m_v6, POLLIN, 0});
        return set;
    }

private:
    int m_v4 = -1;
    int m_v6 = -1;
    int m_port = 0;
};

// Writes a complete HTML reply and leaves closing the socket to the caller. Only 200 and 404 are
// passed, so any other status reads "Not Found". The title goes into the page as given, so callers
// pass only fixed titles and escape provider text with HtmlText.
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
        // MSG_NOSIGNAL turns a browser that has already hung up into an error return instead of
        // SIGPIPE. A partial send is continued, and any failure simply stops writing.
        const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
}

// Escapes the characters that could open a tag or an entity, or end a double-quoted attribute;
// this is enough for text placed between tags.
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

// Cancellation is checked before the deadline, so a cancel that comes after the time-out still
// reports "Sign-in cancelled.".
void ThrowIfStopped(const TLpSignInIO& io, Clock::time_point deadline) {
    if (io.Cancelled && io.Cancelled()) throw ELpSignInStopped("Sign-in cancelled.");
    if (Clock::now() >= deadline)
        throw ELpSignInStopped("No sign-in within " + std::to_string(io.WaitSeconds) +
                               " seconds; nothing was changed.");
}

// One browser connection to the listener, read until its request is whole.
struct TPending {
    int Fd;
    std::string Data;
    // Set 10 seconds after accept; past it, the request is judged as far as it got.
    Clock::time_point Deadline;
};

// A request counts as whole at the blank line that ends its headers, or once it reaches
// kMaxRedirectRequest bytes. Any body is never read.
bool RequestWhole(const std::string& data) {
    return data.find("\r\n\r\n") != std::string::npos || data.size() >= kMaxRedirectRequest;
}

// Waits for the redirect that carries the code. Connections are read side by side, so a browser's
// idle pre-connection (or another program's) cannot hold up the answer; anything that is not the
// answer gets a 404 and the wait goes on.
std::string WaitForCode(const TLoopbackListener& listener, const std::string& state, const TLpSignInIO& io) {
    const auto deadline = Clock::now() + std::chrono::seconds(io.WaitSeconds);
    std::vector<TPending> pending;
    // Closes every open browser connection, both when the answer is found and on any exception, so
    // no descriptor outlives the call.
    const auto closeAll = [&pending] {
        for (const TPending& p : pending) ::close(p.Fd);
        pending.clear();
    };
    try {
        for (;;) {
            ThrowIfStopped(io, deadline);
            std::vector<pollfd> fds = listener.PollSet();
            const size_t listeners = fds.size();
            // Connections are appended in the same order as pending, so fds[listeners + i] belongs
            // to pending[i].
            for (const TPending& p : pending) fds.push_back({p.Fd, POLLIN, 0});
            // The 200 ms timeout bounds how long a cancel or the deadline can go unnoticed. EINTR
            // just starts another round.
            if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
                throw ELpOAuthError("Could not wait for the sign-in's answer on 127.0.0.1 port " +
                                    std::to_string(listener.Port()) + ".");
            // Read what came, oldest connection first; those still incomplete wait for more.
            std::vector<TPending> waiting;
            for (size_t i = 0; i < pending.size(); ++i) {
                TPending& p = pending[i];
                bool ended = false;
                if (fds[listeners + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[4096];
                    // At most kMaxRedirectRequest bytes are kept per connection. The accepted
                    // sockets are non-blocking, so EAGAIN only means nothing more has come yet.
                    const size_t room = kMaxRedirectRequest - std::min(p.Data.size(), kMaxRedirectRequest);
                    const ssize_t n = ::read(p.Fd, buffer, std::min(room, sizeof buffer));
                    if (n > 0) p.Data.append(buffer, static_cast<size_t>(n));
                    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) ended = true;
                }
                // A connection keeps waiting while it is open, incomplete and inside its own 10
                // seconds; otherwise it is judged now, whole or not.
                if (!ended && !RequestWhole(p.Data) && Clock::now() < p.Deadline) {
                    waiting.push_back(std::move(p));
                    continue;
                }
                const TLpRedirectRequest r = ReadRedirectRequest(p.Data, state);
                if (r.Kind == TLpRedirectRequest::rrCode) {
                    Answer(p.Fd, 200, "Larkpost: signed in", "You may close this window and go back to Larkpost.");
                } else if (r.Kind == TLpRedirectRequest::rrRefused) {
                    Answer(p.Fd, 200, "Larkpost: not signed in", "The provider said: " + HtmlText(r.Error));
                } else if (!ended || !p.Data.empty()) {
                    Answer(p.Fd, 404, "Not found", "This address only takes the answer to the sign-in Larkpost started.");
                }
                ::close(p.Fd);
                // This was not the answer, so the loop moves on to the next connection and the
                // wait goes on.
                if (r.Kind == TLpRedirectRequest::rrIgnored) continue;
                // The answer: every other connection is let go.
                for (size_t j = i + 1; j < pending.size(); ++j) waiting.push_back(std::move(pending[j]));
                pending = std::move(waiting);
                closeAll();
                if (r.Kind == TLpRedirectRequest::rrCode) return r.Code;
                // A refusal ends the wait for good; r.Error was already shortened by ProviderText.
                throw ELpOAuthError("The provider refused the sign-in (" + r.Error + ").");
            }
            // Connections judged and closed this round drop out; only the waiting ones remain.
            pending = std::move(waiting);
            for (size_t i = 0; i < listeners; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                // New connections are accepted only after the existing ones were read, and they
                // are polled from the next round on.
                const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) continue;
                // A flood of idle connections drops the oldest, never the listener.
                if (pending.size() >= 16) {
                    ::close(pending.front().Fd);
                    // With 16 connections already pending, a 17th first closes and erases the
                    // oldest one.
                    pending.erase(pending.begin());
                }
                pending.push_back({fd, {}, Clock::now() + std::chrono::seconds(10)});
            }
        }
    } catch (...) {
        // Covers stops, poll failures and exceptions from reading, so every open connection is
        // closed before the exception leaves.
        closeAll();
        throw;
    }
}

}  // namespace

// Expects a request line such as "GET /?state=abc&code=xyz HTTP/1.1", whose target runs from index
// 4 to the next space, here "/?state=abc&code=xyz". Any other shape leaves r at its default kind.
TLpRedirectRequest ReadRedirectRequest(const std::string& request, const std::string& state) {
    TLpRedirectRequest r;
    const size_t lineEnd = request.find("\r\n");
    if (lineEnd == std::string::npos || request.compare(0, 5, "GET /") != 0) return r;
    const std::string line = request.substr(0, lineEnd);
    const size_t targetEnd = line.find(' ', 4);
    if (targetEnd == std::string::npos || line.compare(targetEnd, 6, " HTTP/") != 0) return r;
    const std::string target = line.substr(4, targetEnd - 4);
    TLpUrlParts parts;
    // The loopback prefix lets ParseUrl split the target. Only the root path, the one in
    // redirect_uri, is accepted.
    if (!ParseUrl("http://127.0.0.1" + target, parts) || parts.Path != "/") return r;
    const auto get = [&](const char* name) {
        const auto it = parts.Query.find(name);
        return it == parts.Query.end() ? std::string() : it->second;
    };
    // An empty expected state never matches. A request with a missing or wrong state is not the
    // answer, even if it carries a code or an error.
    if (state.empty() || get("state") != state) return r;
    // When both are present, an error wins over a code.
    if (!get("error").empty()) {
        r.Kind = TLpRedirectRequest::rrRefused;
        const std::string description = get("error_description");
        r.Error = ProviderText(get("error"), 60) + (description.empty() ? "" : ": " + ProviderText(description));
        return r;
    }
    r.Code = get("code");
    // A matching state with neither a code nor an error still leaves r at its default kind.
    if (!r.Code.empty()) r.Kind = TLpRedirectRequest::rrCode;
    return r;
}

std::string NewCodeVerifier() {
    // 32 random bytes give a 43-character verifier, the shortest that RFC 7636 allows.
    return RandomToken(32);
}

std::string CodeChallengeS256(const std::string& verifier) {
    // S256 of RFC 7636: the unpadded base64url of the verifier's SHA-256 digest, which comes to 43
    // characters.
    auto sha256 = Botan::HashFunction::create_or_throw("SHA-256");
    sha256->update(verifier);
    const auto digest = sha256->final();
    return Base64Url(digest.data(), digest.size());
}

bool OpenWithXdgOpen(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard streams go to /dev/null, so xdg-open and the browser neither write to
    // the terminal nor read its input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The URL is passed as one argument with no shell in between, so its ? and & reach xdg-open
    // untouched.
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH; a non-zero result means xdg-open could not be started.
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
    // A discovered provider may list no authorization endpoint, so the message points to the
    // device sign-in.
    if (endpoints.Authorization.empty())
        throw ELpOAuthError("The OAuth 2.0 provider " + endpoints.Issuer +
                            " names no authorization endpoint: sign in with /SIGNIN DEVICE.");
    const TLoopbackListener listener(endpoints.RedirectHost == "localhost");
    const std::string redirect =
        "http://" + endpoints.RedirectHost + ":" + std::to_string(listener.Port()) + "/";
    const std::string verifier = NewCodeVerifier();
    // The state ties the redirect to this sign-in; WaitForCode does not take a request without it
    // as the answer.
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
    // prompt=consent goes with Google's offline parameters, or with any scope asking for
    // offline_access, such as Microsoft's default scope.
    if (endpoints.OfflineAccessParameters || scope.find("offline_access") != std::string::npos)
        query.emplace_back("prompt", "consent");
    // The query is joined with "&" when the endpoint already has one.
    const std::string url = endpoints.Authorization +
                            (endpoints.Authorization.find('?') == std::string::npos ? "?" : "&") +
                            FormEncode(query);

    io.Say("Sign in to " + endpoints.Issuer + " in the browser. If no browser opens, visit this address:");
    io.Say("  " + url);
    // Shown in whole minutes by integer division: a WaitSeconds of 300 shows 5, and 90 shows 1.
    io.Say("Waiting for the sign-in (at most " + std::to_string(io.WaitSeconds / 60) + " minutes)...");
    // OpenBrowser is optional; the address printed above works without it.
    if (io.OpenBrowser) io.OpenBrowser(url);
    const std::string code = WaitForCode(listener, state, io);

    // The exchange repeats the exact redirect_uri and sends the verifier whose challenge went into
    // the URL, since the provider checks both.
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
    // Only the scope and the client fields go to the device endpoint.
    TLpFormFields request = {{"scope", ScopeOf(endpoints, client)}};
    AddClientFields(request, client);
    const TLpDeviceAuthorization device =
        ReadDeviceAuthorization(http.PostForm(endpoints.DeviceAuthorization, request), endpoints.DeviceAuthorization);

    io.Say("To sign in, visit " + device.VerificationUri + " on any device and enter the code " + device.UserCode);
    if (!device.VerificationUriComplete.empty()) io.Say("  (or open " + device.VerificationUriComplete + ")");
    io.Say("Waiting for the sign-in...");

    TLpSignInIO limited = io;
    // The wait is cut to the device code's life when the provider gave one: a WaitSeconds of 900
    // and an expires_in of 600 make 600 seconds.
    if (device.ExpiresIn > 0) limited.WaitSeconds = static_cast<int>(std::min<int64_t>(io.WaitSeconds, device.ExpiresIn));
    // One deadline covers all polls; slow_down never extends it.
    const auto deadline = Clock::now() + std::chrono::seconds(limited.WaitSeconds);
    int64_t interval = device.Interval;
    for (;;) {
        // Each poll comes one full interval after the previous answer, the first poll included,
        // with a stop check every 100 ms.
        const auto next = Clock::now() + std::chrono::seconds(interval);
        while (Clock::now() < next) {
            ThrowIfStopped(limited, deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        TLpFormFields poll = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                              {"device_code", device.DeviceCode}};
        AddClientFields(poll, client);
        // ReadDevicePoll fills token only when it reports Token.
        TLpTokenAnswer token;
        switch (ReadDevicePoll(http.PostForm(endpoints.Token, poll), endpoints.Token, token)) {
            case TLpDevicePoll::Token:
                return token;
            case TLpDevicePoll::SlowDown:
                // RFC 8628, 3.5: every slow_down adds 5 seconds to the interval for good.
                interval = std::min<int64_t>(interval + 5, 300);
                break;
            case TLpDevicePoll::Pending:
                // Pending keeps the interval. A refusal or an expired code raises from
                // ReadDevicePoll and ends the loop.
                break;
        }
    }
}

}  // namespace larkpost
