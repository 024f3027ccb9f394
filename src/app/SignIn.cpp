/*
 * Builds an OAuth sign-in from the shell's settings and runs it. PrepareSignIn copies the account
 * and credential context into a job and logs the start. RunSignIn needs only that job, so it
 * touches no shell state; it returns the credential code's "Signed in to" log line.
 * RunSignInFromTerminal chains the two for the terminal.
 */
#include "app/SignIn.h"

#include <iostream>
#include <memory>

#include "app/PasswordSource.h"
#include "app/RunState.h"
#include "app/Shell.h"

namespace larkpost {

TLpSignInJob PrepareSignIn(TLpShell& shell, bool device) {
    const TSendSettings& s = shell.SendSettings;
    // Checked before anything is copied or logged, so a run without a user never reaches the
    // activity log.
    if (s.UserID().empty())
        throw ELpOAuthSettingError("No user name is set: the sign-in is kept for a user (/USERID).");
    TLpSignInJob job;
    job.Account = OAuthAccountOf(s);
    job.Context = CredentialContextOf(shell);
    job.Device = device;
    shell.ActivityLog.Add(std::string(" OAuth 2.0 sign-in (") + (device ? "device" : "browser") +
                          ") with " + s.OAuthProvider() + " for " + s.UserID() + " at " + s.Host() +
                          " port " + std::to_string(PortOf(s)) + ".");
    return job;
}

std::string RunSignIn(const TLpSignInJob& job, const std::function<void(const std::string&)>& say,
                      const std::function<bool()>& cancelled) {
    TLpSignInIO io;
    io.Say = say;
    io.OpenBrowser = [say](const std::string& url) {
        if (!OpenWithXdgOpen(url))
            say("No browser was opened (xdg-open could not be started): open the address above in a browser.");
    };
    io.Cancelled = cancelled;
    // The credential code's last log line says where the refresh token went; the caller shows it.
    TLpCredentialContext context = job.Context;
    // Shared so the log lambda copied into context writes the same string that is returned;
    // without a matching line it stays "Signed in.".
    auto outcome = std::make_shared<std::string>("Signed in.");
    context.Log = [log = job.Context.Log, outcome](const std::string& line) {
        // A prefix test; a later matching line replaces an earlier one.
        if (line.rfind("Signed in to ", 0) == 0) *outcome = line;
        if (log) log(line);
    };
    SignIn(job.Account, context, job.Device, io);
    return *outcome;
}

void RunSignInFromTerminal(TLpShell& shell) {
    // ReadCmdLineSettings stores exactly "DEVICE" or empty, so this comparison is enough.
    const bool device = shell.SwitchValues.SignIn.Value == "DEVICE";
    const TLpSignInJob job = PrepareSignIn(shell, device);
    const std::string outcome = RunSignIn(
        job, [](const std::string& line) { std::cout << line << std::endl; }, [] { return false; });
    std::cout << outcome << std::endl;
    RunState.ReturnCode = 0;
}

}  // namespace larkpost
