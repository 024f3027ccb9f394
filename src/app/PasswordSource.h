// Which source a send takes its password or token from, when several are set, and the keyring
// and OAuth 2.0 requests made from the settings.
#pragma once

#include <string>

#include "app/SendSettings.h"
#include "app/SwitchValues.h"
#include "credentials/Keyring.h"
#include "credentials/OAuthTokens.h"

namespace larkpost {

class TLpShell;

// Whether the send takes its password from the command: one is set, an authentication entry
// that logs in is selected, and no password switch (/PASS, /PASS3, /PASSX) was given, since a
// password on the command line is the most explicit choice. A stored Password3 loses to the
// command.
bool UsesPasswordCommand(const TSendSettings& settings, const TSwitchValues& switches);

// Whether the send takes an access token from the OAuth 2.0 sign-in: /AUTH 3 with a provider and
// a client ID set, and neither a password switch nor a password command, which keep their
// precedence.
bool UsesOAuthSignIn(const TSendSettings& settings, const TSwitchValues& switches);

// Whether the send looks its password up in the keyring: the keyring is the chosen store, a
// login with a password (/AUTH 1 or 2) is selected, and neither a password switch nor a
// password command is there to win over it.
bool UsesKeyringPassword(const TSendSettings& settings, const TSwitchValues& switches);

// The port a send connects to, as it reads the setting (the low 16 bits; 0 for no number).
int PortOf(const TSendSettings& settings);

// The keyring item of the settings' password.
TLpSecretKey PasswordKeyOf(const TSendSettings& settings);

// The OAuth 2.0 account the settings name.
TLpOAuthAccount OAuthAccountOf(const TSendSettings& settings);

// The run's side of the credential code: its state folder, whether a person is there, the
// time-out, and the activity log.
TLpCredentialContext CredentialContextOf(TLpShell& shell);

// Save with the keyring chosen: puts a password that is not empty into the keyring and says so
// in the log; true when the keyring took it (Password3 then stays empty). When no keyring takes
// it, the log says why and the password goes to Password3 as always.
bool KeepPasswordInKeyring(TLpShell& shell);

}  // namespace larkpost
