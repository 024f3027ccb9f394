/*
 * Decides which credential source a send uses and builds the keyring, OAuth and context requests
 * from the send settings. The Uses checks form a precedence: a password switch beats the password
 * command, and both beat the OAuth sign-in and the keyring, because each later check calls the
 * earlier ones. PortOf is the one port reading that PasswordKeyOf, OAuthAccountOf and Who share,
 * so the same settings always key the same port.
 */
#include "app/PasswordSource.h"

#include "app/Conversions.h"
#include "app/RunState.h"
#include "app/Shell.h"

namespace larkpost {

namespace {

// Only whether a switch was given counts, not its value, so an empty /PASS still wins.
bool PasswordSwitchGiven(const TSwitchValues& switches) {
    return switches.Pass.Present || switches.Pass3.Present || switches.PassX.Present;
}

// The account as the keyring label and the log lines name it.
std::string Who(const TSendSettings& s) {
    return s.UserID() + " at " + s.Host() + " port " + std::to_string(PortOf(s));
}

}  // namespace

bool UsesPasswordCommand(const TSendSettings& settings, const TSwitchValues& switches) {
    if (settings.PasswordCommand().empty()) return false;
    // Without a login nothing would use what it prints, and its failure would end the send.
    if (settings.AuthType() == kAuthNone || settings.AuthType() == kAuthNoEntry) return false;
    return !PasswordSwitchGiven(switches);
}

bool UsesOAuthSignIn(const TSendSettings& settings, const TSwitchValues& switches) {
    return settings.AuthType() == kAuthOAuth2 && !settings.OAuthProvider().empty() &&
           !settings.OAuthClientID().empty() && !PasswordSwitchGiven(switches) &&
           !UsesPasswordCommand(settings, switches);
}

bool UsesKeyringPassword(const TSendSettings& settings, const TSwitchValues& switches) {
    return settings.PasswordStore() == kPasswordStoreKeyring &&
           (settings.AuthType() == kAuthUserPass || settings.AuthType() == kAuthSASL) &&
           !PasswordSwitchGiven(switches) && !UsesPasswordCommand(settings, switches);
}

int PortOf(const TSendSettings& settings) {
    try {
        // "70000" gives 4464; a text that is no integer gives 0 instead of raising.
        return StrToInt(settings.Port()) & 0xFFFF;
    } catch (const ELpConvertError&) {
        return 0;
    }
}

TLpSecretKey PasswordKeyOf(const TSendSettings& settings) {
    return {settings.Host(), PortOf(settings), settings.UserID(), TLpSecretKind::Password};
}

TLpOAuthAccount OAuthAccountOf(const TSendSettings& settings) {
    TLpOAuthAccount a;
    a.Provider = settings.OAuthProvider();
    a.Client.ClientID = settings.OAuthClientID();
    a.Client.ClientSecret = settings.OAuthClientSecret();
    a.Client.Scope = settings.OAuthScope();
    a.Client.LoginHint = settings.UserID();
    a.Host = settings.Host();
    a.Port = PortOf(settings);
    a.User = settings.UserID();
    return a;
}

TLpCredentialContext CredentialContextOf(TLpShell& shell) {
    TLpCredentialContext context;
    context.StateDir = LogDirOf(RunState);
    context.Interactive = RunState.Interactive;
    try {
        // A time-out that is no integer leaves TimeoutSeconds at the context's default.
        context.TimeoutSeconds = StrToInt(shell.SendSettings.Timeout());
    } catch (const ELpConvertError&) {
    }
    // The log captures the shell by reference, so the context must not be used after the shell is
    // gone.
    context.Log = [&shell](const std::string& line) { shell.ActivityLog.Add(" " + line); };
    return context;
}

bool KeepPasswordInKeyring(TLpShell& shell) {
    const TSendSettings& s = shell.SendSettings;
    // With the file store or an empty password nothing is tried and nothing is logged.
    if (s.PasswordStore() != kPasswordStoreKeyring || s.Password().empty()) return false;
    const TLpKeyringResult r = KeyringStore(PasswordKeyOf(s), "Larkpost password for " + Who(s),
                                            s.Password(), RunState.Interactive);
    if (r.Status == TLpKeyringResult::ksStored) {
        shell.ActivityLog.Add(" Password for " + Who(s) + " kept in the keyring.");
        return true;
    }
    // A locked keyring gets its own wording; any other failure shows the reason the keyring gave.
    const std::string why = r.Status == TLpKeyringResult::ksLocked ? "the keyring is locked" : r.Reason;
    shell.ActivityLog.Add(" The keyring could not take the password for " + Who(s) + " (" + why +
                          "); it is kept as Password3 in the settings file.");
    return false;
}

}  // namespace larkpost
