// The desktop keyring: the Secret Service (the freedesktop D-Bus API that GNOME Keyring and
// KWallet serve) through libsecret, loaded at run time so that a machine without it still sends.
// Passwords and refresh tokens are kept under the attributes service=larkpost, host, port, user
// and kind ("password" or "refresh-token").
#pragma once

#include <string>

namespace larkpost {

enum class TLpSecretKind { Password, RefreshToken };

// The attribute value that tells the kinds apart.
const char* SecretKindName(TLpSecretKind kind);

// Where an item lives: the same attributes for passwords and refresh tokens.
struct TLpSecretKey {
    std::string Host;
    int Port = 0;
    std::string User;
    TLpSecretKind Kind = TLpSecretKind::Password;
};

// libsecret is loaded on first use from the folder LARKPOST_LIBSECRET_DIR names, or through the
// system's library search order when it names none; it is never unloaded (GLib cannot be).
struct TLpKeyringResult {
    enum TStatus {
        ksFound,       // Secret holds the item's text
        ksStored,      // the item was written
        ksNotFound,    // the keyring answered and holds no such item
        ksLocked,      // the item or the collection is locked, and unlocking was not allowed
        ksNoKeyring,   // libsecret is missing, or no Secret Service answered on the session bus
        ksFailed,      // the keyring answered with an error (Reason says which)
    };
    TStatus Status = ksNoKeyring;
    std::string Secret;
    // Why the keyring could not serve: libsecret's or D-Bus's own words, for a log line.
    std::string Reason;
};

// Looks the item up. With allowUnlock a locked keyring may ask its user to unlock it (a prompt of
// the desktop's); without, a locked item gives ksLocked and nothing waits for a person.
TLpKeyringResult KeyringLookup(const TLpSecretKey& key, bool allowUnlock);

// Stores (or replaces) the item in the default collection under `label`.
TLpKeyringResult KeyringStore(const TLpSecretKey& key, const std::string& label,
                              const std::string& secret, bool allowUnlock);

// Removes the item; ksNotFound when there was none.
TLpKeyringResult KeyringClear(const TLpSecretKey& key, bool allowUnlock);

// The line that stores a password where KeyringLookup finds it, for the user's own shell.
std::string SecretToolStoreLine(const TLpSecretKey& key);

}  // namespace larkpost
