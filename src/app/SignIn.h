// /SIGNIN and the window's "Sign in…" button: an OAuth 2.0 sign-in for the account the settings
// name, whose refresh token later sends use by themselves.
#pragma once

#include <functional>
#include <string>

namespace larkpost {

class TLpShell;

// Signs in with the browser (device false) or the device flow. What the user must see (the
// address, the code) goes to `say`; the outcome goes to the activity log. Raises what fails.
void SignInFromSettings(TLpShell& shell, bool device, const std::function<void(const std::string&)>& say,
                        const std::function<bool()>& cancelled);

// The run /SIGNIN makes: the sign-in in the terminal, its lines on standard output, then the
// program ends with 0 when signed in and 1 (the reason on standard error) when not.
void RunSignInFromTerminal(TLpShell& shell);

}  // namespace larkpost
