// /SIGNIN and the window's "Sign in…" button: an OAuth 2.0 sign-in for the account the settings
// name, whose refresh token later sends use by themselves.
#pragma once

#include <functional>
#include <string>

#include "credentials/OAuthTokens.h"

namespace larkpost {

class TLpShell;

// A sign-in as the settings asked for it when it began: what it needs is copied, so that it may
// run on a thread of its own while the settings are edited.
struct TLpSignInJob {
    TLpOAuthAccount Account;
    TLpCredentialContext Context;  // its Log adds to the activity log; a window may post instead
    bool Device = false;
};

// The job for the current settings; raises ELpOAuthSettingError when no user is set. Says in the
// activity log that a sign-in starts.
TLpSignInJob PrepareSignIn(TLpShell& shell, bool device);

// Signs in with the browser (device false) or the device flow. What the user must see (the
// address, the code, a browser that could not be opened) goes to `say`; `cancelled` is asked
// while it waits. Returns the line that says where the refresh token went ("Signed in to …").
// Raises what fails. Touches no settings, so any thread may run it.
std::string RunSignIn(const TLpSignInJob& job, const std::function<void(const std::string&)>& say,
                      const std::function<bool()>& cancelled);

// The run /SIGNIN makes: the sign-in in the terminal, its lines on standard output, then the
// program ends with 0 when signed in and 1 (the reason on standard error) when not.
void RunSignInFromTerminal(TLpShell& shell);

}  // namespace larkpost
