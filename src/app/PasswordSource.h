// Which source a send takes its password from, when several are set.
#pragma once

#include "app/SendSettings.h"
#include "app/SwitchValues.h"

namespace larkpost {

// Whether the send takes its password from the command: one is set, an authentication entry
// that logs in is selected, and no password switch (/PASS, /PASS3, /PASSX) was given, since a
// password on the command line is the most explicit choice. A stored Password3 loses to the
// command.
bool UsesPasswordCommand(const TSendSettings& settings, const TSwitchValues& switches);

}  // namespace larkpost
