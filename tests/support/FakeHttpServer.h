// A small HTTP/1.1 server on a loopback ephemeral port for the OAuth 2.0 tests: each request is
// read whole (head and Content-Length body), recorded, and answered by the test's handler; an
// answer may also stall (send nothing until the client gives up) or be of any size. One
// connection at a time, closed after each answer, on a thread of its own that never asserts.
//
//   FakeHttpServer server([](const FakeHttpRequest& r) {
//       return FakeHttpReply::Json(200, R"({"access_token":"at"})");
//   });
//   ... "http://127.0.0.1:" + std::to_string(server.Port()) + "/token" ...
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkpost {

struct FakeHttpRequest {
    std::string Method;
    std::string Target;  // "/token?x=1"
    std::string Head;    // the whole head, request line included
    std::string Body;
};

struct FakeHttpReply {
    int Status = 200;
    std::string ContentType = "application/json";
    std::string Body;
    std::vector<std::string> Headers;  // further "Name: value" lines
    bool Stall = false;                // answer nothing; hold the connection until it is closed

    static FakeHttpReply Json(int status, std::string body) {
        FakeHttpReply r;
        r.Status = status;
        r.Body = std::move(body);
        return r;
    }
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeHttpReply(const FakeHttpRequest&)>;

    explicit FakeHttpServer(Handler handler);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int Port() const { return m_port; }
    // "http://127.0.0.1:<port>"
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<FakeHttpRequest> Requests() const;

private:
    void Serve();
    void Answer(int fd);

    Handler m_handler;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<FakeHttpRequest> m_requests;
    std::thread m_thread;
};

}  // namespace larkpost
