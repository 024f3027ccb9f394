#include "FakeHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace larkpost {

namespace {

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        // Status codes not listed above still get a reason phrase, so the status line stays well
        // formed.
        default: return "Status";
    }
}

// Waits up to ms for the socket to be readable (or closed by the peer).
bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A send error or peer close ends the write quietly; MSG_NOSIGNAL keeps a closed peer from
        // raising SIGPIPE.
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : m_handler(std::move(handler)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listener, 8) != 0)
        throw std::runtime_error("FakeHttpServer: cannot listen on 127.0.0.1");
    socklen_t size = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &size);
    // The port is left at zero before bind, so the kernel picks it and getsockname reads it back.
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

FakeHttpServer::~FakeHttpServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

std::vector<FakeHttpRequest> FakeHttpServer::Requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void FakeHttpServer::Serve() {
    while (!m_stop) {
        if (!Readable(m_listener, 50)) continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Answer(fd);
        ::close(fd);
    }
}

void FakeHttpServer::Answer(int fd) {
    // The head, then as much body as Content-Length says; every wait bounded.
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t headEnd = std::string::npos;
    size_t want = 0;
    while (std::chrono::steady_clock::now() < deadline && !m_stop) {
        // Stops once the blank line plus want body bytes are buffered; any extra bytes are kept in
        // the body.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
        if (!Readable(fd, 50)) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A peer that closes or errors before the request is complete leaves no recorded request
        // and gets no reply.
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
                const size_t at = data.find(name);
                // Only these two spellings are matched; 17 skips the name, e.g.
                // "\r\nContent-Length: 12" parses 12.
                if (at != std::string::npos && at < headEnd) want = std::strtoul(data.c_str() + at + 17, nullptr, 10);
            }
        }
    }
    if (headEnd == std::string::npos) return;
    FakeHttpRequest request;
    // The head keeps the last header line's CRLF but not the blank line.
    request.Head = data.substr(0, headEnd + 2);
    request.Body = data.substr(headEnd + 4);
    const std::string line = request.Head.substr(0, request.Head.find("\r\n"));
    const size_t space = line.find(' ');
    request.Method = line.substr(0, space);
    // The target lies between the first and last space: "GET /a HTTP/1.1" gives space 3, rfind 6,
    // so "/a".
    request.Target = line.substr(space + 1, line.rfind(' ') - space - 1);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
    }
    const FakeHttpReply reply = m_handler(request);
    // A stalled reply sends nothing and holds the connection open to test client timeouts.
    if (reply.Stall) {
        // Until the client closes (its deadline) or the server stops.
        while (!m_stop) {
            if (!Readable(fd, 50)) continue;
            char buffer[256];
            if (::read(fd, buffer, sizeof buffer) <= 0) return;
        }
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + Reason(reply.Status) + "\r\n";
    if (!reply.ContentType.empty()) head += "Content-Type: " + reply.ContentType + "\r\n";
    for (const std::string& h : reply.Headers) head += h + "\r\n";
    // Connection: close matches Serve closing the socket after each answer.
    head += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(fd, head);
    SendAll(fd, reply.Body);
}

}  // namespace larkpost
