// HTTP for the OAuth 2.0 requests (discovery, token, device authorization) through libcurl,
// loaded at run time like OpenSSL: a send that needs none of them needs no libcurl. Only http and
// https are enabled, certificates are verified, redirects are not followed, and http is allowed
// only to a loopback address.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exception.h"

namespace larkpost {

// A setting names an address the program will not use (not https, and not on loopback), or one
// that is no URL at all. The message names the address and the setting.
class ELpOAuthSettingError : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpOAuthSettingError"; }
};

// The provider could not be reached or did not answer: a passing failure that a retry may mend.
// The message names the address and libcurl's reason.
class ELpOAuthProviderUnreachable : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpOAuthProviderUnreachable"; }
};

// libcurl is missing or cannot be used: no request can be made until it is installed, so no
// retry helps. The message names the library file and the cure.
class ELpHttpUnavailable : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpHttpUnavailable"; }
};

// The request was stopped by its caller (the window's Cancel) before an answer came.
class ELpHttpCancelled : public ELpException {
public:
    using ELpException::ELpException;
    const char* ClassName() const noexcept override { return "ELpHttpCancelled"; }
};

// Seconds a request may take when the settings set no limit: a provider that stalls must not
// hold a send (or a sign-in) for ever.
inline constexpr int kDefaultRequestSeconds = 60;

// The longest answer body taken: a discovery document or a token answer is a few kilobytes.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct TLpHttpResponse {
    long Status = 0;
    std::string Body;
    std::string ContentType;  // as the server sent it; empty when it sent none
    std::string Location;     // where a redirect points; empty for any other answer
};

// Form fields in the order given, as application/x-www-form-urlencoded.
using TLpFormFields = std::vector<std::pair<std::string, std::string>>;

// The parts of a URL that the policy and the loopback listener need, from libcurl's own parser.
struct TLpUrlParts {
    std::string Scheme;  // lower case
    std::string Host;    // without brackets
    std::string Path;
    std::map<std::string, std::string> Query;  // decoded
};

// Parses `url`; false when libcurl's parser refuses it.
bool ParseUrl(const std::string& url, TLpUrlParts& parts);

// 127.0.0.0/8 and ::1 as address literals, and the name localhost (which libcurl resolves to
// loopback itself). A name that merely begins like one ("127.0.0.1.example.test") is no loopback.
bool IsLoopbackHost(const std::string& host);

// Raises ELpOAuthSettingError unless `url` is https, or http to a loopback address. `what`
// names the setting or the document the address came from.
void CheckProviderUrl(const std::string& url, const std::string& what);

// Text from a provider made fit for a message or a terminal: control characters and anything
// outside printable ASCII (RFC 6749 allows no more in its error texts) become "?", and a text
// longer than `limit` is cut with "...".
std::string ProviderText(const std::string& text, size_t limit = 200);

// Percent-encodes a form value or URL query value (RFC 3986 unreserved characters stay).
std::string UrlEncode(const std::string& text);
std::string FormEncode(const TLpFormFields& fields);

class TLpHttpClient {
public:
    // Seconds for the whole request; 0 or less: kDefaultRequestSeconds. `cancelled` is asked
    // while a request runs; true ends it with ELpHttpCancelled.
    explicit TLpHttpClient(int timeoutSeconds, std::function<bool()> cancelled = {})
        : m_timeoutSeconds(timeoutSeconds > 0 ? timeoutSeconds : kDefaultRequestSeconds),
          m_cancelled(std::move(cancelled)) {}

    int TimeoutSeconds() const { return m_timeoutSeconds; }

    // Raise ELpOAuthProviderUnreachable when no answer came in time (or none at all),
    // ELpOAuthSettingError for an address the policy refuses, ELpHttpUnavailable without
    // libcurl, ELpHttpCancelled when cancelled. Any status is an answer; a body larger than
    // kMaxAnswerBytes raises ELpOAuthProviderUnreachable naming the size.
    TLpHttpResponse Get(const std::string& url) const;
    TLpHttpResponse PostForm(const std::string& url, const TLpFormFields& fields) const;

private:
    TLpHttpResponse Perform(const std::string& url, const std::string* form) const;
    int m_timeoutSeconds;
    std::function<bool()> m_cancelled;
};

}  // namespace larkpost
