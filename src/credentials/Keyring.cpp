/*
 * Reads, writes and removes this program's secrets in the desktop's Secret Service through
 * libsecret loaded at run time. Api() loads the library once under a lock and binds both libsecret
 * and GLib functions through its handle; later calls get that first outcome. WithSession turns a
 * load failure into ksNoKeyring; otherwise it builds a TSession whose attribute table identifies
 * one item by service, host, port, user and kind, and runs one operation on it. Each operation
 * connects first and reports its outcome in a TLpKeyringResult. SecretToolStoreLine prints a
 * secret-tool command that uses the same attributes.
 */
#include "credentials/Keyring.h"

#include <libsecret/secret.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/DynamicLibrary.h"

namespace larkpost {
namespace {

// Joined by LibraryPathIn with the directory taken from LARKPOST_LIBSECRET_DIR, or with an empty
// one when that variable is unset.
const char* const kLibsecretName = "libsecret-1.so.0";

// The functions of libsecret and of the GLib it brings along, typed from their own declarations.
struct TSecretApi {
// Each member takes the type of the library's own declaration of the function of the same name,
// and stays nullptr until Api binds it.
#define LP_FN(name) decltype(&::name) name = nullptr
    LP_FN(secret_service_get_sync);
    LP_FN(secret_service_search_sync);
    LP_FN(secret_service_store_sync);
    LP_FN(secret_service_clear_sync);
    LP_FN(secret_service_unlock_sync);
    LP_FN(secret_collection_for_alias_sync);
    LP_FN(secret_collection_get_locked);
    LP_FN(secret_item_get_locked);
    LP_FN(secret_item_get_secret);
    LP_FN(secret_item_load_secret_sync);
    LP_FN(secret_value_new);
    LP_FN(secret_value_get_text);
    LP_FN(secret_value_unref);
    LP_FN(g_hash_table_new);
    LP_FN(g_hash_table_insert);
    LP_FN(g_hash_table_unref);
    LP_FN(g_str_hash);
    LP_FN(g_str_equal);
    LP_FN(g_list_free_full);
    LP_FN(g_list_free);
    LP_FN(g_object_unref);
    LP_FN(g_error_free);
#undef LP_FN
};

// directory is read from the environment once, when the loader is made; tried, loaded and failure
// record the single load attempt and its outcome, and library owns the handle the bound pointers
// point into.
struct TLoader {
    std::mutex lock;
    bool tried = false;
    bool loaded = false;
    std::string directory;
    std::string failure;
    TLpDynamicLibrary library;
    TSecretApi api;
};

// Never destroyed: GLib's threads may outlive main's return.
TLoader& Loader() {
    // The lambda runs once, thread-safely, on the first call, so a later change to
    // LARKPOST_LIBSECRET_DIR is not seen.
    static TLoader* loader = [] {
        auto* l = new TLoader;
        if (const char* dir = std::getenv("LARKPOST_LIBSECRET_DIR")) l->directory = dir;
        return l;
    }();
    return *loader;
}

// Fn is deduced from the member being bound, so the cast gives the symbol the declared type;
// returns false when the symbol is missing.
template <typename Fn>
bool Bind(const TLpDynamicLibrary& library, const char* name, Fn& target) {
    target = reinterpret_cast<Fn>(library.Symbol(name));
    return target != nullptr;
}

// Loads libsecret once; the GLib functions come through its handle (dlsym searches the
// libraries it depends on too). Returns the API, or nullptr with the reason in `why`.
const TSecretApi* Api(std::string& why) {
    TLoader& l = Loader();
    std::lock_guard<std::mutex> guard(l.lock);
    if (!l.tried) {
        l.tried = true;
        const std::string path = LibraryPathIn(l.directory, kLibsecretName);
        if (!l.library.Load(path)) {
            l.failure = "libsecret could not be loaded (" + l.library.LastError() + ")";
        } else {
            bool ok = true;
            TSecretApi& a = l.api;
// Every symbol is tried even after one fails; ok ends true only when all 22 bound.
#define BIND(name) ok = Bind(l.library, #name, a.name) && ok
            BIND(secret_service_get_sync);
            BIND(secret_service_search_sync);
            BIND(secret_service_store_sync);
            BIND(secret_service_clear_sync);
            BIND(secret_service_unlock_sync);
            BIND(secret_collection_for_alias_sync);
            BIND(secret_collection_get_locked);
            BIND(secret_item_get_locked);
            BIND(secret_item_get_secret);
            BIND(secret_item_load_secret_sync);
            BIND(secret_value_new);
            BIND(secret_value_get_text);
            BIND(secret_value_unref);
            BIND(g_hash_table_new);
            BIND(g_hash_table_insert);
            BIND(g_hash_table_unref);
            BIND(g_str_hash);
            BIND(g_str_equal);
            BIND(g_list_free_full);
            BIND(g_list_free);
            BIND(g_object_unref);
            BIND(g_error_free);
#undef BIND
            if (ok) l.loaded = true;
            else l.failure = "libsecret " + path + " lacks functions this program needs";
        }
    }
    // A failed load is never retried; every later call gets the same reason.
    if (!l.loaded) {
        why = l.failure;
        return nullptr;
    }
    return &l.api;
}

// One conversation with the Secret Service: the connection, the attributes of one item, and the
// GLib objects freed on the way out whatever happens.
class TSession {
public:
    // m_port holds the port's text because the table keeps the pointers it is given, not copies:
    // every value must outlive m_attributes. Host and User point into key, which the caller keeps
    // alive for the whole session.
    TSession(const TSecretApi& api, const TLpSecretKey& key) : m_api(api) {
        m_port = std::to_string(key.Port);
        m_attributes = m_api.g_hash_table_new(m_api.g_str_hash, m_api.g_str_equal);
        Put("service", "larkpost");
        Put("host", key.Host.c_str());
        Put("port", m_port.c_str());
        Put("user", key.User.c_str());
        Put("kind", SecretKindName(key.Kind));
    }
    // m_service is set only by a successful Connect, so a session that never connected releases
    // just the table.
    ~TSession() {
        if (m_attributes) m_api.g_hash_table_unref(m_attributes);
        if (m_service) m_api.g_object_unref(m_service);
    }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    // Connects to the service; false with the reason in result when none answers.
    bool Connect(TLpKeyringResult& result) {
        GError* error = nullptr;
        // SECRET_SERVICE_OPEN_SESSION asks for the session needed to transfer secrets; a null
        // service means none answered.
        m_service = m_api.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (m_service != nullptr) return true;
        result.Status = TLpKeyringResult::ksNoKeyring;
        result.Reason = Take(error, "no Secret Service on the session bus");
        return false;
    }

    // The default collection is locked and may not be unlocked: nothing is written there.
    bool DefaultCollectionLocked(bool allowUnlock) {
        // Errors in looking up the collection are dropped. A missing default collection is not
        // treated as locked, so the following store or clear reports its own failure. The caller
        // stops only when the collection exists, is locked, and unlocking is not allowed.
        GError* error = nullptr;
        SecretCollection* collection = m_api.secret_collection_for_alias_sync(
            m_service, "default", SECRET_COLLECTION_NONE, nullptr, &error);
        if (error) m_api.g_error_free(error);
        if (collection == nullptr) return false;  // the store makes one, or says why not
        const bool locked = m_api.secret_collection_get_locked(collection);
        m_api.g_object_unref(collection);
        return locked && !allowUnlock;
    }

    TLpKeyringResult Lookup(bool allowUnlock) {
        TLpKeyringResult result;
        if (!Connect(result)) return result;
        GError* error = nullptr;
        // SEARCH_ALL returns every match, not just the first; LOAD_SECRETS asks for the secrets of
        // unlocked items; UNLOCK, added only with allowUnlock, lets the service prompt to unlock.
        int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
        if (allowUnlock) flags |= SECRET_SEARCH_UNLOCK;
        GList* items = m_api.secret_service_search_sync(
            m_service, nullptr, m_attributes, static_cast<SecretSearchFlags>(flags), nullptr, &error);
        if (error != nullptr) {
            result.Status = TLpKeyringResult::ksFailed;
            result.Reason = Take(error, "search failed");
            return result;
        }
        // Example: a locked match followed by an unlocked one with a readable secret gives ksFound
        // and an empty Reason; only locked matches give ksLocked; no usable match keeps
        // ksNotFound.
        result.Status = TLpKeyringResult::ksNotFound;
        // An unlocked item wins over a locked one with the same attributes (another collection).
        for (GList* i = items; i != nullptr; i = i->next) {
            auto* item = static_cast<SecretItem*>(i->data);
            if (m_api.secret_item_get_locked(item)) {
                if (result.Status == TLpKeyringResult::ksNotFound) {
                    result.Status = TLpKeyringResult::ksLocked;
                    result.Reason = "the keyring is locked";
                }
                continue;
            }
            SecretValue* value = m_api.secret_item_get_secret(item);
            // When the search did not load the secret, it is fetched on its own once more; that
            // error is dropped, and an item still without a value is skipped.
            if (value == nullptr) {
                GError* loadError = nullptr;
                m_api.secret_item_load_secret_sync(item, nullptr, &loadError);
                if (loadError) m_api.g_error_free(loadError);
                value = m_api.secret_item_get_secret(item);
            }
            if (value == nullptr) continue;
            const gchar* text = m_api.secret_value_get_text(value);
            result.Status = TLpKeyringResult::ksFound;
            result.Reason.clear();
            // When libsecret gives no text for the value, Secret is empty but Status stays
            // ksFound.
            result.Secret = text != nullptr ? text : "";
            m_api.secret_value_unref(value);
            break;
        }
        // The list holds a reference to each item; g_list_free_full drops them all, including the
        // one read.
        m_api.g_list_free_full(items, m_api.g_object_unref);
        return result;
    }

    TLpKeyringResult Store(const std::string& label, const std::string& secret, bool allowUnlock) {
        TLpKeyringResult result;
        if (!Connect(result)) return result;
        if (DefaultCollectionLocked(allowUnlock)) {
            result.Status = TLpKeyringResult::ksLocked;
            result.Reason = "the keyring is locked";
            return result;
        }
        // The length is passed explicitly, so the secret is taken byte for byte; the value is
        // released once the store call returns, whatever its outcome.
        SecretValue* value = m_api.secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()),
                                                    "text/plain");
        GError* error = nullptr;
        // label is what the keyring shows to people; the attributes are what Lookup and Clear
        // search by.
        const gboolean stored = m_api.secret_service_store_sync(
            m_service, nullptr, m_attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
            nullptr, &error);
        m_api.secret_value_unref(value);
        if (!stored) {
            result.Status = TLpKeyringResult::ksFailed;
            result.Reason = Take(error, "the keyring refused the item");
            return result;
        }
        result.Status = TLpKeyringResult::ksStored;
        return result;
    }

    TLpKeyringResult Clear(bool allowUnlock) {
        TLpKeyringResult result;
        if (!Connect(result)) return result;
        if (DefaultCollectionLocked(allowUnlock)) {
            result.Status = TLpKeyringResult::ksLocked;
            result.Reason = "the keyring is locked";
            return result;
        }
        GError* error = nullptr;
        const gboolean cleared =
            m_api.secret_service_clear_sync(m_service, nullptr, m_attributes, nullptr, &error);
        if (error != nullptr) {
            result.Status = TLpKeyringResult::ksFailed;
            result.Reason = Take(error, "the keyring refused to remove the item");
            return result;
        }
        // false without an error means no item matched, reported as ksNotFound; ksStored also
        // stands for a successful removal.
        result.Status = cleared ? TLpKeyringResult::ksStored : TLpKeyringResult::ksNotFound;
        return result;
    }

private:
    // The table keeps the raw pointers; const_cast is needed only because GLib's insert takes
    // untyped pointers.
    void Put(const char* name, const char* value) {
        m_api.g_hash_table_insert(m_attributes, const_cast<char*>(name), const_cast<char*>(value));
    }
    // Frees the error it is given, so each GError is freed exactly once; a null error or a null
    // message gives the fallback text.
    std::string Take(GError* error, const char* fallback) {
        if (error == nullptr) return fallback;
        std::string text = error->message != nullptr ? error->message : fallback;
        m_api.g_error_free(error);
        return text;
    }

    // Refers to the loader's API, which is never destroyed, so the reference cannot dangle.
    const TSecretApi& m_api;
    std::string m_port;
    GHashTable* m_attributes = nullptr;
    SecretService* m_service = nullptr;
};

template <typename F>
TLpKeyringResult WithSession(const TLpSecretKey& key, F&& work) {
    std::string why;
    const TSecretApi* api = Api(why);
    if (api == nullptr) {
        TLpKeyringResult result;
        result.Status = TLpKeyringResult::ksNoKeyring;
        result.Reason = why;
        return result;
    }
    // The session is destroyed after work returns its result, releasing the table and the
    // connection.
    TSession session(*api, key);
    return work(session);
}

// Words made only of letters, digits and .-_@:/+ are left bare; anything else is wrapped in single
// quotes, with each ' written as '\''. Example: it's becomes 'it'\''s', and an empty text becomes
// ''.
std::string ShellQuoted(const std::string& text) {
    bool plain = !text.empty();
    for (char c : text)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '@' ||
              c == ':' || c == '/' || c == '+'))
            plain = false;
    if (plain) return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

// Any kind other than Password is named refresh-token; this name is the kind attribute written and
// searched.
const char* SecretKindName(TLpSecretKind kind) {
    return kind == TLpSecretKind::Password ? "password" : "refresh-token";
}

// allowUnlock decides whether the search may ask the service to unlock a locked item.
TLpKeyringResult KeyringLookup(const TLpSecretKey& key, bool allowUnlock) {
    return WithSession(key, [&](TSession& s) { return s.Lookup(allowUnlock); });
}

// Refuses with ksLocked before writing when the default collection is locked and unlocking is not
// allowed.
TLpKeyringResult KeyringStore(const TLpSecretKey& key, const std::string& label,
                              const std::string& secret, bool allowUnlock) {
    return WithSession(key, [&](TSession& s) { return s.Store(label, secret, allowUnlock); });
}

// Removes every item matching the key's attributes, under the same lock rule as KeyringStore.
TLpKeyringResult KeyringClear(const TLpSecretKey& key, bool allowUnlock) {
    return WithSession(key, [&](TSession& s) { return s.Clear(allowUnlock); });
}

std::string SecretToolStoreLine(const TLpSecretKey& key) {
    return "secret-tool store --label=" + ShellQuoted("Larkpost " + key.User + "@" + key.Host) +
           " service larkpost host " + ShellQuoted(key.Host) + " port " + std::to_string(key.Port) +
           " user " + ShellQuoted(key.User) + " kind " + SecretKindName(key.Kind);
}

}  // namespace larkpost
