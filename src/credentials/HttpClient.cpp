/*
 * Makes the OAuth 2.0 HTTP requests through libcurl bound at run time, and provides the URL
 * helpers the address policy rests on. Api() loads the library once under a lock and binds each
 * function into TCurlApi; every later call gets that first outcome, so a failed load raises
 * ELpHttpUnavailable each time and is never retried. ParseUrl, UrlEncode and the requests all go
 * through Api(), so none of them works without libcurl. Perform checks the address with
 * CheckProviderUrl, configures one easy handle, collects the body through Collect, and turns
 * libcurl's result code into this program's exceptions.
 */
#include "credentials/HttpClient.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

#include "platform/DynamicLibrary.h"

namespace larkpost {
namespace {

// Joined by LibraryPathIn with the directory named in LARKPOST_LIBCURL_DIR, or with an empty
// directory when that variable is unset.
const char* const kLibcurlName = "libcurl.so.4";

// Each member is a pointer typed from curl.h's own declaration of the function of the same name,
// so calls through it are checked against the real signature; all stay nullptr until Api binds
// them.
struct TCurlApi {
#define LP_FN(name) decltype(&::name) name = nullptr
    LP_FN(curl_global_init);
    LP_FN(curl_easy_init);
    LP_FN(curl_easy_setopt);
    LP_FN(curl_easy_perform);
    LP_FN(curl_easy_getinfo);
    LP_FN(curl_easy_cleanup);
    LP_FN(curl_easy_strerror);
    LP_FN(curl_easy_escape);
    LP_FN(curl_free);
    LP_FN(curl_slist_append);
    LP_FN(curl_slist_free_all);
    LP_FN(curl_url);
    LP_FN(curl_url_set);
    LP_FN(curl_url_get);
    LP_FN(curl_url_cleanup);
    LP_FN(curl_easy_unescape);
#undef LP_FN
};

// tried makes the load happen once; loaded and failure keep its outcome for every later caller;
// library owns the handle the bound pointers point into, so it must live as long as they are used.
struct TLoader {
    std::mutex lock;
    bool tried = false;
    bool loaded = false;
    std::string failure;
    TLpDynamicLibrary library;
    TCurlApi api;
};

// Never destroyed: libcurl's global state is left to the process's end.
const TCurlApi& Api() {
    // The static pointer is initialized thread-safely on first use; the mutex then guards tried,
    // loaded and failure.
    static TLoader* loader = new TLoader;
    TLoader& l = *loader;
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.tried) {
        l.tried = true;
        const char* dir = std::getenv("LARKPOST_LIBCURL_DIR");
        const std::string path = LibraryPathIn(dir != nullptr ? dir : "", kLibcurlName);
        if (!l.library.Load(path)) {
            l.failure = "libcurl could not be loaded (" + l.library.LastError() +
                        "); install libcurl4 for OAuth 2.0 sign-in";
        } else {
            bool ok = true;
            TCurlApi& a = l.api;
// ok is combined last, so every BIND still runs after a failure, and ok ends true only when every
// symbol resolved.
#define BIND(name) ok = (a.name = reinterpret_cast<decltype(a.name)>(l.library.Symbol(#name))) && ok
            BIND(curl_global_init);
            BIND(curl_easy_init);
            BIND(curl_easy_setopt);
            BIND(curl_easy_perform);
            BIND(curl_easy_getinfo);
            BIND(curl_easy_cleanup);
            BIND(curl_easy_strerror);
            BIND(curl_easy_escape);
            BIND(curl_free);
            BIND(curl_slist_append);
            BIND(curl_slist_free_all);
            BIND(curl_url);
            BIND(curl_url_set);
            BIND(curl_url_get);
            BIND(curl_url_cleanup);
            BIND(curl_easy_unescape);
#undef BIND
            // curl_global_init must run before any easy handle is made; here it runs once, under
            // the lock. A missing symbol and a failed init both count as an unusable library.
            if (ok && a.curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) l.loaded = true;
            else l.failure = "libcurl " + path + " could not be used (too old?)";
        }
    }
    // Every call after a failed load raises the same message.
    if (!l.loaded) throw ELpHttpUnavailable(l.failure);
    return l.api;
}

// Body points at the response being filled; TooLarge tells Perform that a write error came from
// the size cap, not from the network.
struct TBodySink {
    std::string* Body;
    bool TooLarge = false;
};

size_t Collect(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<TBodySink*>(target);
    const size_t n = size * count;
    // Example: with the cap at 1048576 bytes and 1048000 already held, a 1000-byte chunk goes over
    // it, and nothing of that chunk is kept.
    if (sink->Body->size() + n > kMaxAnswerBytes) {
        sink->TooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    sink->Body->append(data, n);
    return n;
}

// libcurl asks this while a transfer runs (about once a second, and on every chunk).
int Progress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // cancelled is the address of m_cancelled; an empty function counts as not cancelled. A
    // nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Perform turns into
    // ELpHttpCancelled.
    const auto* ask = static_cast<const std::function<bool()>*>(cancelled);
    return *ask && (*ask)() ? 1 : 0;
}

// Only A to Z change, so bytes outside ASCII pass untouched whatever the locale.
std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Gives an empty string when the part is absent or libcurl refuses it, so a URL without a query
// yields an empty query; the text is copied before curl_free releases libcurl's buffer.
std::string UrlPart(const TCurlApi& api, CURLU* url, CURLUPart what, unsigned flags = 0) {
    char* value = nullptr;
    if (api.curl_url_get(url, what, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string text = value;
    api.curl_free(value);
    return text;
}

// Form-style decoding: '+' becomes a space before percent escapes are decoded, so "a+b%2B" becomes
// "a b+". The length libcurl reports is used, so a decoded %00 stays inside the string.
std::string Unescape(const TCurlApi& api, const std::string& text) {
    std::string plus = text;
    for (char& c : plus)
        if (c == '+') c = ' ';
    int length = 0;
    char* out = api.curl_easy_unescape(nullptr, plus.c_str(), static_cast<int>(plus.size()), &length);
    if (out == nullptr) return {};
    std::string decoded(out, static_cast<size_t>(length));
    api.curl_free(out);
    return decoded;
}

}  // namespace

bool ParseUrl(const std::string& url, TLpUrlParts& parts) {
    const TCurlApi& api = Api();
    CURLU* handle = api.curl_url();
    if (handle == nullptr) return false;
    const bool ok = api.curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (ok) {
        parts.Scheme = LowerAscii(UrlPart(api, handle, CURLUPART_SCHEME));
        parts.Host = UrlPart(api, handle, CURLUPART_HOST);
        // An IPv6 literal such as [::1] comes back with brackets; they are removed so
        // IsLoopbackHost and inet_pton see ::1.
        if (parts.Host.size() > 2 && parts.Host.front() == '[' && parts.Host.back() == ']')
            parts.Host = parts.Host.substr(1, parts.Host.size() - 2);
        parts.Path = UrlPart(api, handle, CURLUPART_PATH);
        const std::string query = UrlPart(api, handle, CURLUPART_QUERY);
        parts.Query.clear();
        // Splits on '&' and then on the first '='. For "a=1&b&a=2&=x" the map gets a="1" and b=""
        // only: the first occurrence of a name wins, and pairs without a name, including empty
        // pieces from "&&", are dropped.
        for (size_t start = 0; start < query.size();) {
            size_t end = query.find('&', start);
            if (end == std::string::npos) end = query.size();
            const std::string pair = query.substr(start, end - start);
            const size_t eq = pair.find('=');
            const std::string name = Unescape(api, pair.substr(0, eq));
            const std::string value = eq == std::string::npos ? "" : Unescape(api, pair.substr(eq + 1));
            if (!name.empty() && parts.Query.count(name) == 0) parts.Query[name] = value;
            start = end + 1;
        }
    }
    // The handle is freed whether or not parsing succeeded; when it fails, parts is left as it
    // was.
    api.curl_url_cleanup(handle);
    return ok;
}

bool IsLoopbackHost(const std::string& host) {
    if (LowerAscii(host) == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Works byte by byte, so each byte of a multi-byte character becomes its own '?'. With limit 3,
// "abcdef" gives "abc...", while "abc" is returned whole.
std::string ProviderText(const std::string& text, size_t limit) {
    std::string out;
    for (const char c : text) {
        if (out.size() >= limit) return out + "...";
        out += c >= 0x20 && c <= 0x7E ? c : '?';
    }
    return out;
}

void CheckProviderUrl(const std::string& url, const std::string& what) {
    TLpUrlParts parts;
    // The address may come from a provider's document: shown as text, never as escape sequences.
    if (!ParseUrl(url, parts) || parts.Host.empty())
        throw ELpOAuthSettingError("The " + what + " \"" + ProviderText(url, 300) + "\" is no web address.");
    if (parts.Scheme == "https") return;
    if (parts.Scheme == "http" && IsLoopbackHost(parts.Host)) return;
    throw ELpOAuthSettingError("The " + what + " \"" + ProviderText(url, 300) +
                               "\" is not https: OAuth 2.0 addresses must be https (http only on "
                               "127.0.0.1, ::1 or localhost).");
}

// libcurl leaves only letters, digits and -._~ as they are, so a space becomes %20, not '+'. When
// libcurl returns nothing, the result is empty.
std::string UrlEncode(const std::string& text) {
    const TCurlApi& api = Api();
    char* out = api.curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (out == nullptr) return {};
    std::string encoded = out;
    api.curl_free(out);
    return encoded;
}

// Pairs are joined in the given order: {grant_type, refresh_token} and {scope, "a b"} give
// "grant_type=refresh_token&scope=a%20b".
std::string FormEncode(const TLpFormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += UrlEncode(name) + "=" + UrlEncode(value);
    }
    return body;
}

// A null form makes Perform send a GET.
TLpHttpResponse TLpHttpClient::Get(const std::string& url) const {
    return Perform(url, nullptr);
}

// CURLOPT_COPYPOSTFIELDS makes the request a POST and has libcurl keep its own copy of this body.
TLpHttpResponse TLpHttpClient::PostForm(const std::string& url, const TLpFormFields& fields) const {
    const std::string form = FormEncode(fields);
    return Perform(url, &form);
}

TLpHttpResponse TLpHttpClient::Perform(const std::string& url, const std::string* form) const {
    // The address is checked first. Because ParseUrl needs libcurl, a missing library already
    // raises ELpHttpUnavailable here.
    CheckProviderUrl(url, "OAuth 2.0 address");
    const TCurlApi& api = Api();
    CURL* curl = api.curl_easy_init();
    if (curl == nullptr) throw ELpOAuthProviderUnreachable("libcurl could not start a request to " + url);
    TLpHttpResponse response;
    TBodySink sink{&response.Body};
    // Zeroed, so an empty first byte means libcurl wrote no detailed message.
    char error[CURL_ERROR_SIZE] = {};
    // The list must outlive the transfer, so it is freed only after curl_easy_cleanup, on every
    // exit path.
    curl_slist* headers = api.curl_slist_append(nullptr, "Accept: application/json");
    api.curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only the web: no file://, no other protocol a redirect or a hostile document could name.
    // A libcurl that cannot be limited so is not used at all.
    const bool limited = api.curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                         api.curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
    // There is no RAII wrapper, so the handle and the header list are freed by hand before the
    // throw.
    if (!limited) {
        api.curl_easy_cleanup(curl);
        api.curl_slist_free_all(headers);
        throw ELpHttpUnavailable("The libcurl found is too old to be limited to http and https (7.85 or "
                                 "later is needed): no OAuth 2.0 request is made to " + url + ".");
    }
    // A redirect is handed back to the caller as Location instead of being followed; peer and host
    // checks make certificate verification strict.
    api.curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api.curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which a threaded program cannot tolerate.
    api.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    api.curl_easy_setopt(curl, CURLOPT_USERAGENT, "Larkpost");
    api.curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // Collect matches libcurl's write-callback signature; WRITEDATA hands it the sink.
    api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // A provider on loopback is reached directly, whatever proxy the environment names.
    api.curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
    // Always a deadline: a provider that accepts and then stalls ends the request, not the run.
    api.curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(m_timeoutSeconds));
    // Progress is installed only when a cancel function exists; NOPROGRESS set to 0 is what makes
    // libcurl call it.
    if (m_cancelled) {
        api.curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
        api.curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &m_cancelled);
        api.curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (form != nullptr) api.curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form->c_str());
    const CURLcode code = api.curl_easy_perform(curl);
    // Status, content type and redirect target are read before cleanup, because the strings
    // libcurl returns belong to the handle. Status is 0 when no response arrived.
    api.curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.Status);
    char* text = nullptr;
    if (api.curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text != nullptr)
        response.ContentType = text;
    text = nullptr;
    if (api.curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &text) == CURLE_OK && text != nullptr)
        response.Location = text;
    api.curl_easy_cleanup(curl);
    api.curl_slist_free_all(headers);
    // Any HTTP status counts as an answer. Cancellation is checked before the size cap, and the
    // size cap before the timeout, so a write error from Collect is reported by its real cause and
    // not with libcurl's generic text.
    if (code == CURLE_OK) return response;
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw ELpHttpCancelled("The request to " + url + " was cancelled.");
    if (sink.TooLarge)
        throw ELpOAuthProviderUnreachable("The OAuth 2.0 provider at " + url + " answered with more than " +
                                          std::to_string(kMaxAnswerBytes >> 20) +
                                          " MiB, which is no OAuth 2.0 answer (HTTP status " +
                                          std::to_string(response.Status) + ")");
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw ELpOAuthProviderUnreachable("The OAuth 2.0 provider at " + url + " gave no answer within " +
                                          std::to_string(m_timeoutSeconds) +
                                          (m_timeoutSeconds == 1 ? " second" : " seconds"));
    // libcurl's own message is preferred because it usually names the host or the certificate
    // problem; otherwise the generic text for the code is used.
    const std::string reason = error[0] != '\0' ? error : api.curl_easy_strerror(code);
    throw ELpOAuthProviderUnreachable("Could not reach the OAuth 2.0 provider at " + url + " (" + reason + ")");
}

}  // namespace larkpost
