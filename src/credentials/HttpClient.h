// HTTP for the OAuth 2.0 requests (discovery, token, device authorization) through libcurl,
// loaded at run time like OpenSSL: a send that needs none of them needs no libcurl. Only http and
// https are enabled, certificates are verified, redirects are not followed, and http is allowed
// only to a loopback address.
#pragma once

#include <map>
#include <string>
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

struct TLpHttpResponse {
    long Status = 0;
    std::string Body;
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

// 127.0.0.0/8, ::1 and localhost.
bool IsLoopbackHost(const std::string& host);

// Raises ELpOAuthSettingError unless `url` is https, or http to a loopback address. `what`
// names the setting or the document the address came from.
void CheckProviderUrl(const std::string& url, const std::string& what);

// Percent-encodes a form value or URL query value (RFC 3986 unreserved characters stay).
std::string UrlEncode(const std::string& text);
std::string FormEncode(const TLpFormFields& fields);

class TLpHttpClient {
public:
    // Seconds for the whole request; 0 or less: no limit.
    explicit TLpHttpClient(int timeoutSeconds) : m_timeoutSeconds(timeoutSeconds) {}

    TLpHttpResponse Get(const std::string& url) const;
    TLpHttpResponse PostForm(const std::string& url, const TLpFormFields& fields) const;

private:
    TLpHttpResponse Perform(const std::string& url, const std::string* form) const;
    int m_timeoutSeconds;
};

}  // namespace larkpost
