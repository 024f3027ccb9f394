// TCP connect, resolve, status events, socket errors, read time-outs and orderly close, against
// the scripted fake server on loopback.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "ClientFixture.h"
#include "net/Exceptions.h"
#include "net/Stack.h"
#include "support/ScriptedSmtpServer.h"

namespace larkpost {
namespace {

using Events = std::vector<std::string>;

// Each case runs a full greeting-and-QUIT exchange and then compares the whole event log. A host
// name gets a "Resolving hostname" event that keeps its spelling, while an IPv4 literal goes
// straight to "Connecting to". The shared tail checks the order of the rest: the intercept hears
// the connect before "Connected.", and OnDisconnected comes between the intercept's disconnect and
// "Disconnected.".
TEST(Connection, ReportsResolvingOnlyForNamesAndConnectingWithTheAddress) {
    struct Case {
        const char* host;
        Events before;  // what comes before "Connected."
    };
    const Case cases[] = {
        {"localhost", {"Resolving hostname localhost.", "Connecting to 127.0.0.1."}},
        {"LocalHost", {"Resolving hostname LocalHost.", "Connecting to 127.0.0.1."}},
        {"127.0.0.1", {"Connecting to 127.0.0.1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Each case gets its own server, so one host's script cannot run into the next. The script
        // expects the greeting, then QUIT from the client, then the 221 reply, and Finish must
        // return "" at the end of the case.
        ScriptedSmtpServer server({S("220 mx.test ready\r\n"), C("QUIT\r\n"), S("221 bye\r\n")});
        RecordingClient rc(server.Port(), c.host);
        rc.client.EstablishConnection();
        EXPECT_EQ(rc.client.AwaitReply(220), 220);
        EXPECT_EQ(rc.client.IssueCommand("QUIT", 221), 221);
        rc.client.CloseConnection();
        // The expected log is the per-case prefix followed by the seven events that every case
        // shares.
        Events expected = c.before;
        for (const char* e : {"intercept connect", "Connected.", "OnConnected", "Disconnecting.",
                              "intercept disconnect", "OnDisconnected", "Disconnected."})
            expected.push_back(e);
        EXPECT_EQ(rc.events, expected);
        EXPECT_FALSE(rc.client.IsConnected());
        EXPECT_EQ(server.Finish(), "");
    }
}

// Every address of the host, IPv4 and IPv6, in the resolver's order: the resolver hook stands in
// for the hosts file and records the names it was asked for. The test process runs in the C
// locale, so a non-ASCII name reaches the resolver in its IDNA form without the locale's help.
struct FakeResolver {
    // Maps a host name to the addresses the hook hands back, in that order; a name missing from
    // the map makes the hook return EAI_NONAME.
    std::map<std::string, std::vector<TLpSocketAddress>> names;
    // Each lookup appends the name it was asked for, with " (one family)" added when the family
    // was anything but AF_UNSPEC, so a test can tell an all-families lookup from a narrowed one.
    std::vector<std::string> asked;
    FakeResolver() {
        // The hook is set through a static TLpStack call and cleared in the destructor, so it
        // applies to every client built while this object lives. Each loop iteration must
        // therefore destroy its FakeResolver before the next one installs a new hook.
        TLpStack::SetResolverHook(
            [this](const std::string& name, int family, std::vector<TLpSocketAddress>& out) {
                asked.push_back(name + (family == AF_UNSPEC ? "" : " (one family)"));
                auto it = names.find(name);
                if (it == names.end()) return EAI_NONAME;
                // The stored list is handed over in its stored order, and the tests rely on that
                // order to predict the sequence of "Connecting to" events.
                out = it->second;
                return 0;
            });
    }
    ~FakeResolver() { TLpStack::SetResolverHook(nullptr); }
};

TEST(Connection, TriesEachAddressOfTheHostAndTakesLiteralsAsTheyAre) {
    struct Case {
        const char* name;
        std::string host;
        // When set, the fake server listens on the IPv6 loopback instead of the IPv4 one.
        bool serverOnIPv6;
        Events before;  // what comes before "Connected."
        // The names the resolver should have been asked for; this stays empty for literals, which
        // must never reach the resolver.
        std::vector<std::string> asked;
    };
    const Events v4 = {"Connecting to 127.0.0.1."};
    // IPv6 addresses are reported written out with all eight groups, even when the host was given
    // as "::1" or "[::1]".
    const Events v6 = {"Connecting to 0:0:0:0:0:0:0:1."};
    const Case cases[] = {
        {"first address refuses, second accepts", "two.test", false,
         {"Resolving hostname two.test.", "Connecting to 127.0.0.2.", "Connecting to 127.0.0.1."},
         {"two.test"}},
        {"IPv6 address refuses, IPv4 accepts", "dual.test", false,
         {"Resolving hostname dual.test.", "Connecting to 0:0:0:0:0:0:0:1.",
          "Connecting to 127.0.0.1."},
         {"dual.test"}},
        {"IPv6 only", "v6only.test", true,
         {"Resolving hostname v6only.test.", "Connecting to 0:0:0:0:0:0:0:1."}, {"v6only.test"}},
        {"non-ASCII name", "b\xC3\xBC" "cher.example", false,
         {"Resolving hostname b\xC3\xBC" "cher.example.", "Connecting to 127.0.0.1."},
         {"xn--bcher-kva.example"}},
        {"IPv6 literal", "::1", true, v6, {}},
        {"IPv6 literal in brackets", "[::1]", true, v6, {}},
        {"IPv6 literal written out", "0:0:0:0:0:0:0:1", true, v6, {}},
        {"IPv4 literal", "127.0.0.1", false, v4, {}},
        {"IPv4 literal, blank before", " 127.0.0.1", false, v4, {}},
        {"IPv4 literal, blank after", "127.0.0.1 ", false, v4, {}},
        {"IPv4 literal, leading zeros", "127.000.000.001", false, v4, {}},
        {"IPv4 literal, plus sign", "+127.0.0.1", false, v4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResolver resolver;
        // The table is filled anew each time because every case starts with an empty FakeResolver.
        resolver.names["two.test"] = {{Lp_IPv4, "127.0.0.2"}, {Lp_IPv4, "127.0.0.1"}};
        resolver.names["dual.test"] = {{Lp_IPv6, "0:0:0:0:0:0:0:1"}, {Lp_IPv4, "127.0.0.1"}};
        resolver.names["v6only.test"] = {{Lp_IPv6, "0:0:0:0:0:0:0:1"}};
        resolver.names["xn--bcher-kva.example"] = {{Lp_IPv4, "127.0.0.1"}};
        ScriptedSmtpServerOptions options;
        options.ipv6 = c.serverOnIPv6;
        ScriptedSmtpServer server({S("220 mx.test ready\r\n"), C("QUIT\r\n"), S("221 bye\r\n")},
                                  options);
        RecordingClient rc(server.Port(), c.host);
        rc.client.EstablishConnection();
        EXPECT_EQ(rc.client.AwaitReply(220), 220);
        EXPECT_EQ(rc.client.IssueCommand("QUIT", 221), 221);
        rc.client.CloseConnection();
        Events expected = c.before;
        expected.push_back("intercept connect");
        expected.push_back("Connected.");
        // Only the prefix up to "Connected." is compared, since the tail is already covered by the
        // first test. For example, "two.test" gives 3 events before plus 2, so the first 5 logged
        // events are kept. The min keeps a shorter log whole, so a log that is too short still
        // fails the comparison.
        rc.events.resize(std::min(rc.events.size(), expected.size()));
        EXPECT_EQ(rc.events, expected);
        // For literals this checks that the resolver heard nothing at all.
        EXPECT_EQ(resolver.asked, c.asked);
        EXPECT_EQ(server.Finish(), "");
    }
}

// Nothing listens on UnusedPort, so both the IPv4 and the IPv6 address are refused. The exception
// carries code 10061 with the "Connection refused." text. The log shows both attempts and then
// only the intercept's disconnect, with no "Connected." or OnDisconnected.
TEST(Connection, WhenEveryAddressFailsTheLastOnesErrorIsReported) {
    FakeResolver resolver;
    resolver.names["down.test"] = {{Lp_IPv4, "127.0.0.2"}, {Lp_IPv6, "0:0:0:0:0:0:0:1"}};
    RecordingClient rc(ScriptedSmtpServer::UnusedPort(), "down.test");
    try {
        rc.client.EstablishConnection();
        ADD_FAILURE() << "connected";
    } catch (const ELpSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), 10061);
        EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    }
    EXPECT_EQ(rc.events, (Events{"Resolving hostname down.test.", "Connecting to 127.0.0.2.",
                                 "Connecting to 0:0:0:0:0:0:0:1.", "intercept disconnect"}));
    EXPECT_FALSE(rc.client.IsConnected());
}

// A name that cannot be converted to its IDNA form fails with ELpInvalidHostName before any
// lookup, so resolver.asked stays empty. The message quotes the host as given.
TEST(Connection, AHostNameWithoutAnIdnaFormIsNamedInTheError) {
    struct Case {
        const char* name;
        std::string host;
    };
    const Case cases[] = {
        {"not UTF-8", "b\xFC" "cher.example"},
        {"label longer than 63 once converted", "\xC3\xBC" + std::string(70, 'a') + ".example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResolver resolver;
        // Port 25 is never reached, because the name conversion fails before any socket is opened.
        RecordingClient rc(25, c.host);
        try {
            rc.client.EstablishConnection();
            ADD_FAILURE() << "connected";
        } catch (const ELpInvalidHostName& e) {
            EXPECT_EQ(e.what(), "Cannot look up the host \"" + c.host +
                                    "\": the name has no valid international (IDNA) form.");
            EXPECT_STREQ(e.ClassName(), "ELpInvalidHostName");
        }
        EXPECT_TRUE(resolver.asked.empty());
        EXPECT_FALSE(rc.client.IsConnected());
    }
}

// Both failures throw ELpSocketError with the code and text listed in the case. The handler is
// left unopened, and the only close reported is the intercept's.
TEST(Connection, RefusedAndUnresolvableHostsGiveTheSocketErrorTexts) {
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"nothing listens", "127.0.0.1", ScriptedSmtpServer::UnusedPort(), 10061,
         "Socket Error # 10061\r\nConnection refused."},
        {"no such name", "no-such-host.invalid", 25, 11001,
         "Socket Error # 11001\r\nHost not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient rc(c.port, c.host);
        try {
            rc.client.EstablishConnection();
            ADD_FAILURE() << "connected";
        } catch (const ELpSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), c.code);
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_STREQ(e.ClassName(), "ELpSocketError");
        }
        EXPECT_FALSE(rc.client.IsConnected());
        EXPECT_FALSE(rc.handler.Opened());
        // The failed connect closed the handler (the intercept heard of it) and nothing else.
        EXPECT_EQ(rc.events.back(), "intercept disconnect");
        // The log is cleared before closing, so the empty check below proves that CloseConnection
        // after a failed connect logs nothing at all.
        rc.events.clear();
        rc.client.CloseConnection();
        EXPECT_TRUE(rc.events.empty());
    }
}

// The checks come in this order: the host is required first, then the port, and once a connection
// is live a second EstablishConnection throws ELpAlreadyConnected instead of reconnecting.
TEST(Connection, RequiresHostAndPortAndRefusesASecondConnect) {
    TLpIOHandlerStack handler;
    TLpTCPClient client;
    client.SetIOHandler(&handler);
    try {
        client.EstablishConnection();
        ADD_FAILURE();
    } catch (const ELpHostRequired& e) {
        EXPECT_STREQ(e.what(), "A Host is required");
    }
    client.SetHost("127.0.0.1");
    try {
        client.EstablishConnection();
        ADD_FAILURE();
    } catch (const ELpPortRequired& e) {
        EXPECT_STREQ(e.what(), "A Port is required");
    }
    // The server stays silent after its greeting, so the connection is still open when the second
    // connect is attempted.
    ScriptedSmtpServer server({S("220 hi\r\n"), Silent(2000)});
    client.SetPort(server.Port());
    client.EstablishConnection();
    try {
        client.EstablishConnection();
        ADD_FAILURE();
    } catch (const ELpAlreadyConnected& e) {
        EXPECT_STREQ(e.what(), "Already connected.");
    }
    client.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// With no IO handler set, IssueCommand and AwaitReply both throw ELpNotConnected rather than
// failing on a null handler.
TEST(Connection, CommandsWithoutHandlerAreNotConnected) {
    TLpTCPClient client;
    EXPECT_FALSE(client.IsConnected());
    try {
        client.IssueCommand("NOOP", 250);
        ADD_FAILURE();
    } catch (const ELpNotConnected& e) {
        EXPECT_STREQ(e.what(), "Not Connected");
    }
    EXPECT_THROW(client.AwaitReply(-1), ELpNotConnected);
    client.CloseConnection();  // never opened: nothing happens
}

TEST(Connection, ReadTimeoutGivesEmptyLineOrReadTimedOut) {
    // The server sends only a "220-" continuation line and then stays silent, so the reply can
    // never end and the 300 ms read time-out must fire.
    ScriptedSmtpServer server({S("220-first part of the greeting\r\n"), Silent(3000)});
    RecordingClient rc(server.Port(), "127.0.0.1", 300);
    rc.client.EstablishConnection();
    auto start = std::chrono::steady_clock::now();
    try {
        rc.client.AwaitReply(220);
        ADD_FAILURE() << "no time-out";
    } catch (const ELpReadTimeout& e) {
        EXPECT_STREQ(e.what(), "Read timed out.");
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The 250 ms lower bound leaves 50 ms of slack below the 300 ms time-out for timer
    // granularity.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    // ReadLine itself returns "" and says so.
    EXPECT_EQ(rc.io().ReadLine(), "");
    EXPECT_TRUE(rc.io().ReadLineTimedOut());
    rc.client.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// Both 0 and -1 mean no limit: the greeting comes only after a 700 ms delay and AwaitReply still
// returns 220.
TEST(Connection, ZeroAndMinusOneReadTimeoutWaitWithoutLimit) {
    for (int timeout : {0, -1}) {
        SCOPED_TRACE(timeout);
        ScriptedSmtpServer server({Delay(700), S("220 late but fine\r\n")});
        RecordingClient rc(server.Port(), "127.0.0.1", timeout);
        rc.client.EstablishConnection();
        EXPECT_EQ(rc.client.AwaitReply(220), 220);
        rc.client.CloseConnection();
        EXPECT_EQ(server.Finish(), "");
    }
}

TEST(Connection, AReplyMustBeWholeWithinTheReadTimeOut) {
    // 24 bytes, 3 at a time, 250 ms apart: 1.75 s in all. Every piece comes well inside the
    // time-out, but the reply as a whole has one deadline.
    struct Case { const char* name; int timeoutMs; bool whole; };
    const Case cases[] = {{"deadline past the reply", 3000, true},
                          {"deadline inside the reply", 600, false}};
    // With the 3000 ms time-out, the whole reply arrives before the deadline and its text is
    // parsed. With 600 ms, the single deadline for the reply expires while pieces are still
    // arriving.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server({SDrip("220 slowly but steadily\r\n", 3, 250)});
        RecordingClient rc(server.Port(), "127.0.0.1", c.timeoutMs);
        rc.client.EstablishConnection();
        const auto start = std::chrono::steady_clock::now();
        if (c.whole) {
            EXPECT_EQ(rc.client.AwaitReply(220), 220);
            EXPECT_EQ(rc.client.LastReply().Text(),
                      std::vector<std::string>{"slowly but steadily"});
        } else {
            try {
                rc.client.AwaitReply(220);
                ADD_FAILURE() << "no time-out";
            } catch (const ELpReadTimeout& e) {
                EXPECT_STREQ(e.what(), "Read timed out.");
            }
            const auto took = std::chrono::steady_clock::now() - start;
            // The 590 ms bound gives 10 ms of slack under the 600 ms time-out. The 1500 ms upper
            // bound comes before the whole reply could have arrived, so only the deadline on the
            // reply as a whole, not a per-read one, can explain the throw.
            EXPECT_GE(took, std::chrono::milliseconds(590));
            EXPECT_LT(took, std::chrono::milliseconds(1500));  // before the reply would end
        }
        rc.client.CloseConnection(false);
        // The result of Finish is not checked in either case.
        server.Finish();
    }
}

TEST(Connection, BufferedLinesStayReadableAfterThePeerClosed) {
    // The server sends a three-line reply and closes at once; the 200 ms sleep gives both the data
    // and the close time to arrive.
    ScriptedSmtpServer server({S("250-a\r\n250-b\r\n250 c\r\n"), CloseNow()});
    RecordingClient rc(server.Port());
    rc.client.EstablishConnection();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The first poll takes the lines in, the second sees the close: still connected while
    // unread lines remain.
    EXPECT_TRUE(rc.client.IsConnected());
    EXPECT_TRUE(rc.client.IsConnected());
    // The log is cleared here, so the counts at the end cover only the reads and the close that
    // follow.
    rc.events.clear();
    EXPECT_EQ(rc.io().ReadLine(), "250-a");
    EXPECT_EQ(rc.io().ReadLine(), "250-b");
    EXPECT_EQ(rc.io().ReadLine(), "250 c");
    try {
        // Once the buffered lines are used up, reading throws ELpConnClosedGracefully, and a
        // second read throws the same again.
        rc.io().ReadLine();
        ADD_FAILURE() << "read past the close";
    } catch (const ELpConnClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
    }
    EXPECT_THROW(rc.io().ReadLine(), ELpConnClosedGracefully);
    EXPECT_FALSE(rc.client.IsConnected());
    // The handler reported its close once when it noticed; a later CloseConnection adds nothing.
    rc.client.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
    // At most one "Disconnected." may follow the clear, and OnDisconnected must not appear at all.
    int disconnected = 0;
    for (const auto& e : rc.events) disconnected += e == "Disconnected.";
    EXPECT_LE(disconnected, 1);
    EXPECT_EQ(std::count(rc.events.begin(), rc.events.end(), "OnDisconnected"), 0);
}

TEST(Connection, ConnectTimeoutEndsAConnectThatHangs) {
    // A listener whose backlog is full drops further SYNs, so a connect to it waits.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 still lets the kernel queue a few connections, so clients keep connecting
    // until one hangs and hits its connect time-out.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    uint16_t port = ntohs(addr.sin_port);
    // Successful connections are kept open in this vector so the backlog stays full. The listener
    // never accepts any of them.
    std::vector<std::unique_ptr<RecordingClient>> fillers;
    bool hung = false;
    // The loop stops at the first time-out and tries at most 8 clients.
    for (int i = 0; i < 8 && !hung; ++i) {
        auto rc = std::make_unique<RecordingClient>(port);
        rc->client.SetConnectTimeout(400);
        auto start = std::chrono::steady_clock::now();
        try {
            rc->client.EstablishConnection();
            fillers.push_back(std::move(rc));
        } catch (const ELpConnectTimeout& e) {
            EXPECT_STREQ(e.what(), "Connect timed out.");
            auto elapsed = std::chrono::steady_clock::now() - start;
            // The 350 ms bound leaves 50 ms of slack below the 400 ms connect time-out.
            EXPECT_GE(elapsed, std::chrono::milliseconds(350));
            EXPECT_FALSE(rc->client.IsConnected());
            hung = true;
        }
    }
    EXPECT_TRUE(hung) << "the backlog never filled";
    // The filler clients are closed before the listening socket.
    fillers.clear();
    ::close(fd);
}

// A connect time-out does not hide a refusal: the error still arrives as ELpSocketError 10061
// rather than ELpConnectTimeout.
TEST(Connection, ConnectTimeoutStillReportsRefusal) {
    RecordingClient rc(ScriptedSmtpServer::UnusedPort());
    rc.client.SetConnectTimeout(2000);
    try {
        rc.client.EstablishConnection();
        ADD_FAILURE();
    } catch (const ELpSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), 10061);
        EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
    }
}

TEST(Connection, BindingToAnOccupiedPortFails) {
    ScriptedSmtpServer server({S("220 hi\r\n"), Silent(1500)});
    RecordingClient first(server.Port());
    first.client.EstablishConnection();
    // This is the local port the first connection is using, which the second client then tries to
    // bind.
    uint16_t taken = first.handler.Binding()->Port();
    RecordingClient second(server.Port());
    second.client.SetBoundIP("127.0.0.1");
    second.client.SetBoundPort(taken);
    try {
        second.client.EstablishConnection();
        ADD_FAILURE();
    } catch (const ELpCouldNotBindSocket& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    // With the bound port reset to 0, the min and max range is used. A minimum above the maximum
    // throws ELpInvalidPortRange, which names the two values in the order they were set.
    second.client.SetBoundPort(0);
    second.client.SetBoundPortMin(2000);
    second.client.SetBoundPortMax(1000);
    try {
        second.client.EstablishConnection();
        ADD_FAILURE();
    } catch (const ELpInvalidPortRange& e) {
        EXPECT_STREQ(e.what(), "Invalid Port Range (2000 - 1000)");
    }
    // A range holding only the occupied port gives ELpCanNotBindPortInRange, with that port as
    // both bounds.
    second.client.SetBoundPortMin(taken);
    second.client.SetBoundPortMax(taken);
    try {
        second.client.EstablishConnection();
        ADD_FAILURE();
    } catch (const ELpCanNotBindPortInRange& e) {
        EXPECT_EQ(e.what(), "Can not bind in port range (" + std::to_string(taken) + " - " +
                                std::to_string(taken) + ")");
    }
    first.client.CloseConnection();
    EXPECT_EQ(server.Finish(), "");
}

// A client and its handler must share one intercept. Giving a client with intercept b a handler
// already holding a throws. A client with no intercept adopts the handler, and then rejects b but
// accepts a, which the handler keeps.
TEST(Connection, InterceptsMustAgreeBetweenConnectionAndHandler) {
    TLpConnectionIntercept a, b;
    TLpIOHandlerStack handler;
    handler.SetIntercept(&a);
    TLpTCPClient client;
    client.SetIntercept(&b);
    try {
        client.SetIOHandler(&handler);
        ADD_FAILURE();
    } catch (const ELpException& e) {
        EXPECT_STREQ(e.what(), "The IOHandler already has a different Intercept assigned");
    }
    TLpTCPClient other;
    other.SetIOHandler(&handler);
    EXPECT_THROW(other.SetIntercept(&b), ELpException);
    other.SetIntercept(&a);
    EXPECT_EQ(handler.Intercept(), &a);
}

}  // namespace
}  // namespace larkpost
