/*
 * Builds Message-ID values and picks their right-hand domain. NewMessageID first asks a
 * replaceable source, kept in one process-wide state behind a mutex. Only when no source is set
 * does it compose the left part itself, from the clock, the process id and RandomBits.
 * MessageIDDomain prefers the sender's domain and then the HELO name, passing each through
 * UsableDomain.
 */
#include "mail/MessageID.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "mail/AddressDomain.h"

namespace larkpost {
namespace {

struct SourceState {
    std::mutex lock;
    TLpMessageIDSource source;
};

SourceState& State() {
    static SourceState state;
    return state;
}

// From the kernel, not from the clock-seeded generator behind the boundaries: two runs started
// in the same instant must not draw the same bits.
uint64_t RandomBits() {
    // Filled from getrandom in pieces, since one call may return fewer bytes than asked.
    uint64_t bits = 0;
    auto* out = reinterpret_cast<unsigned char*>(&bits);
    size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = getrandom(out + got, sizeof bits - got, 0);
        // An error or a zero-byte return ends the loop; the partly filled value is then dropped in
        // favour of the fallback below.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof bits) return bits;
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The A-label form of a domain when it makes a valid right-hand side; empty otherwise.
std::string UsableDomain(const std::string& domain) {
    std::string ascii;
    if (domain.empty() || !ToAsciiDomain(domain, ascii) || !IsDotAtomDomain(ascii)) return {};
    return ascii;
}

}  // namespace

std::string NewMessageID(const std::string& domain) {
    {
        SourceState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        // The source is called with the lock held, so a concurrent SetMessageIDSource waits until
        // it returns.
        if (state.source) return state.source(domain);
    }
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Only the fraction below one second is kept: 1.5 s after the epoch gives 500000.
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char left[96];
    std::snprintf(left, sizeof left, "%04d%02d%02d%02d%02d%02d.%06lld.%ld.%016llx",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, static_cast<long long>(micros), static_cast<long>(getpid()),
                  static_cast<unsigned long long>(RandomBits()));
    return "<" + std::string(left) + "@" + domain + ">";
}

std::string MessageIDDomain(const std::string& senderAddress, const std::string& heloName) {
    // The last "@" counts. "user@" leaves an empty domain, which UsableDomain rejects, so the HELO
    // name is tried next.
    const size_t at = senderAddress.rfind('@');
    if (at != std::string::npos) {
        const std::string domain = UsableDomain(senderAddress.substr(at + 1));
        if (!domain.empty()) return domain;
    }
    const std::string helo = UsableDomain(heloName);
    return helo.empty() ? "localhost" : helo;
}

void SetMessageIDSource(TLpMessageIDSource source) {
    SourceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.source = std::move(source);
}

}  // namespace larkpost
