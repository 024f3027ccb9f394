// What an OAuth 2.0 provider (or a program on loopback) may send, fed to the readers that take it:
// the token endpoint's answer, a discovery document, the device grant's answers, and a request to
// the loopback redirect. Each gives its result or raises one of our exceptions, never crashes,
// and every message it makes is printable ASCII, since it goes to a terminal and the log.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "credentials/OAuthProvider.h"
#include "credentials/OAuthSignIn.h"

using namespace larkpost;

namespace {

void MustBePrintable(const std::string& text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7E) std::abort();
}

}  // namespace

// The first byte picks the reader and the status; the rest is the body (or the request).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const long kStatuses[] = {200, 400, 401, 302, 404, 500};
    TLpHttpResponse response;
    response.Status = kStatuses[(data[0] >> 3) % 6];
    response.ContentType = data[0] & 0x40 ? "text/html; charset=utf-8" : "application/json";
    response.Body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    // A redirect's target comes from the peer too.
    if (response.Status == 302) response.Location = response.Body.substr(0, 64);
    const std::string endpoint = "http://127.0.0.1:8080/token";
    try {
        switch (data[0] & 7) {
            case 0: {
                const TLpTokenAnswer t = ReadTokenAnswer(response, endpoint, "refresh the access token");
                if (t.AccessToken.empty() || t.ExpiresIn < 0) std::abort();
                break;
            }
            case 1: {
                const TLpOAuthEndpoints e = ReadDiscoveryDocument(response, "http://127.0.0.1:8080/.well-known/x",
                                                                  "http://127.0.0.1:8080");
                if (e.Token.empty()) std::abort();
                break;
            }
            case 2: {
                const TLpDeviceAuthorization d = ReadDeviceAuthorization(response, endpoint);
                MustBePrintable(d.UserCode);
                MustBePrintable(d.VerificationUri);
                MustBePrintable(d.VerificationUriComplete);
                if (d.Interval < 1 || d.Interval > 300) std::abort();
                break;
            }
            case 3: {
                TLpTokenAnswer t;
                ReadDevicePoll(response, endpoint, t);
                break;
            }
            default: {
                const TLpRedirectRequest r = ReadRedirectRequest(response.Body, "st4te");
                MustBePrintable(r.Error);
                if (r.Kind == TLpRedirectRequest::rrCode && r.Code.empty()) std::abort();
                break;
            }
        }
        MustBePrintable(DescribeAnswer(response));
        MustBePrintable(ProviderError(response));
    } catch (const ELpException& e) {
        MustBePrintable(e.Message());
    }
    return 0;
}
