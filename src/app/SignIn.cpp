#include "app/SignIn.h"

#include <iostream>

#include "app/PasswordSource.h"
#include "app/RunState.h"
#include "app/Shell.h"

namespace larkpost {

void SignInFromSettings(TLpShell& shell, bool device, const std::function<void(const std::string&)>& say,
                        const std::function<bool()>& cancelled) {
    const TSendSettings& s = shell.SendSettings;
    if (s.UserID().empty())
        throw ELpOAuthSettingError("No user name is set: the sign-in is kept for a user (/USERID).");
    TLpSignInIO io;
    io.Say = say;
    io.OpenBrowser = [](const std::string& url) { OpenWithXdgOpen(url); };
    io.Cancelled = cancelled;
    shell.ActivityLog.Add(std::string(" OAuth 2.0 sign-in (") + (device ? "device" : "browser") +
                          ") with " + s.OAuthProvider() + " for " + s.UserID() + " at " + s.Host() +
                          " port " + std::to_string(PortOf(s)) + ".");
    SignIn(OAuthAccountOf(s), CredentialContextOf(shell), device, io);
}

void RunSignInFromTerminal(TLpShell& shell) {
    const bool device = shell.SwitchValues.SignIn.Value == "DEVICE";
    SignInFromSettings(
        shell, device, [](const std::string& line) { std::cout << line << std::endl; },
        [] { return false; });
    const std::string& log = shell.ActivityLog.Lines().back();
    // The log's last line says where the refresh token went; the terminal hears it too.
    const size_t at = log.find(" Signed in to ");
    std::cout << (at == std::string::npos ? std::string("Signed in.") : log.substr(at + 1)) << std::endl;
    RunState.ReturnCode = 0;
}

}  // namespace larkpost
