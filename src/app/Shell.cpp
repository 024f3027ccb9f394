/*
 * Runs the program's start and end. Init finds the settings and log folders, reads the switches
 * and decides whether the run is interactive. It then loads the settings file and the command line
 * in an order set by /S and /NOS, and either opens the window or runs one unattended mode followed
 * by ExitProgram. ExitProgram saves the activity log, stops the SMTP conversation log and records
 * the exit code through Terminate. HandleEvent passes anything thrown to AppException, which logs
 * it and reports it on standard error or in a message box.
 */
#include "app/Shell.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <iostream>

#include "app/BodyFile.h"
#include "app/Conversions.h"
#include "app/RunState.h"
#include "app/SettingsFile.h"
#include "app/SignIn.h"
#include "app/VersionInfo.h"
#include "platform/CodePage.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "smtp/SMTPBase.h"

namespace larkpost {

namespace {

// Line feeds become spaces, then carriage returns full stops, so a CR LF pair reads ". ".
std::string OneLine(std::string text) {
    // This first pass turns only line feeds into spaces, so the CR pass below sees "\r " where a
    // CR LF pair stood: "a\r\nb" becomes "a\r b" and then "a. b".
    for (char& c : text)
        if (c == '\n') c = ' ';
    // A CR after a full stop adds none: "SSL.\r\nerror" reads "SSL. error", not "SSL.. error".
    std::string out;
    out.reserve(text.size());
    // A CR at the very start becomes "." because out is still empty there.
    for (char c : text) {
        if (c != '\r') {
            out += c;
        } else if (out.empty() || out.back() != '.') {
            out += '.';
        }
    }
    return out;
}

// How long a run waits for another run's hold on a log file they share: its own time-out, with
// the time-out's meaning (0 or less: no limit). A time-out that is not a number fails the send,
// but the log of that failure still waits the default time.
int LockWaitFor(const std::string& timeout) {
    // Thirty seconds stays when StrToInt raises, so an unreadable time-out yields 30000 ms.
    int seconds = 30;
    try {
        seconds = StrToInt(timeout);
    } catch (const ELpConvertError&) {
    }
    // -1 is the "no limit" value passed to SetLockWait and SaveLog.
    if (seconds <= 0) return -1;
    // Seconds become milliseconds, capped so the product cannot overflow an int: "45" gives 45000,
    // and anything above INT_MAX / 1000 gives INT_MAX.
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

// The "1" or "0" each switch line of the debug dump shows for whether the switch was given.
std::string Flag(bool present) {
    return present ? "1" : "0";
}

// Builds one debug line, e.g. "/HOST=1 Value=mail.example.com".
std::string ValueLine(const char* label, const TSwitchValue& v) {
    return label + Flag(v.Present) + " Value=" + v.Value;
}

// Entries joined by ","; one holding a blank, a control character, a comma or a double quote is
// quoted with inner quotes doubled; a list of one empty entry is written as two quotes.
std::string CommaText(const std::vector<std::string>& entries) {
    // Without this case an empty single entry would print as nothing, the same as an empty list.
    if (entries.size() == 1 && entries[0].empty()) return "\"\"";
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        const std::string& e = entries[i];
        bool quote = false;
        for (char c : e)
            if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') quote = true;
        if (!quote) {
            out += e;
            continue;
        }
        out += '"';
        for (char c : e) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace

// Wires the SaveSMTPLog checkbox to SaveSMTPLogCheckBoxClick. It also installs the default start
// and stop actions for LpLogFile1, which tests may replace.
TLpShell::TLpShell(TLpArgs args) : m_args(std::move(args)) {
    SendSettings.OnSaveSMTPLogClick = [this](bool checked) { SaveSMTPLogCheckBoxClick(checked); };
    StartSMTPLog = [this](const std::string& fileName) {
        // Checked again while the log runs: it goes on into the same file (a running log
        // refuses a new file name).
        if (LpLogFile1.Active()) return;
        // The file name must be set before SetActive(true), which opens the log.
        LpLogFile1.SetFilename(fileName);
        // A run started by a script waits while another run's conversation is being logged; a
        // person at the window is told at once rather than left facing a window that hangs.
        LpLogFile1.SetLockWait(RunState.Interactive ? 0 : LockWaitFor(SendSettings.Timeout()));
        // This line is reached only after the Active() check above, so each run starts the log at
        // most once.
        LpLogFile1.SetActive(true);
    };
    // ExitProgram calls this only when SaveSMTPLog is set.
    StopSMTPLog = [this] { LpLogFile1.SetActive(false); };
}

// Starts portable: settings and logs both sit in the executable's folder. The XDG user folders are
// used only when RunsInstalled says yes and no Larkpost.ini lies beside the executable.
void TLpShell::LocateFolders() {
    RunState.ExeDir = LocateExeDir();
    // Installed, the program's folder belongs to the system, not to the user who runs it; a
    // Larkpost.ini beside it keeps the portable layout.
    RunState.ConfigDir = RunState.ExeDir;
    RunState.LogDir = RunState.ExeDir;
    RunState.Installed = false;
    if (RunsInstalled(RunState.ExeDir) && !FileExists(RunState.ExeDir + "Larkpost.ini")) {
        // With XDG_CONFIG_HOME unset and HOME=/home/u, this gives "/home/u/.config/larkpost/".
        RunState.ConfigDir = UserFolder("XDG_CONFIG_HOME", "/.config");
        RunState.LogDir = UserFolder("XDG_STATE_HOME", "/.local/state");
        RunState.Installed = true;
    }
}

void TLpShell::Init() {
    // Must come first, since the settings path, the help text and the debug dump all read
    // RunState's folders.
    LocateFolders();

    TSwitchValues& sw = SwitchValues;
    sw.I = FindSwitch(m_args, "I");
    sw.D = FindSwitch(m_args, "D");
    // Each switch is looked for under every spelling; any one of them sets the flag.
    sw.Help = FindSwitch(m_args, "?") || FindSwitch(m_args, "H") || FindSwitch(m_args, "-HELP");
    sw.V = FindSwitch(m_args, "V") || FindSwitch(m_args, "-VERSION");
    sw.S.Present = FindSwitch(m_args, "S");
    sw.NOS = FindSwitch(m_args, "NOS");
    sw.Log = FindSwitch(m_args, "LOG");
    sw.LogSMTP = FindSwitch(m_args, "LOGSMTP");

    // m_args counts the program name, so a size of 1 means no switches at all.
    const bool hasArguments = m_args.size() > 1;
    // The assignments run in order and the last matching one wins. Any argument makes the run
    // unattended, /I or no argument makes it interactive, and /D then forces interactive whatever
    // came before.
    RunState.Interactive = true;
    if (hasArguments) RunState.Interactive = false;
    if (sw.I) RunState.Interactive = true;
    if (!hasArguments) RunState.Interactive = true;

    RunState.Debug = false;
    if (sw.D) RunState.Debug = true;
    if (RunState.Debug) RunState.Interactive = true;

    // Help and version end the run at once with 0, before any settings are read or any warning is
    // printed.
    if (sw.Help) {
        Windows().ShowHelp();
        RunState.ReturnCode = 0;
        ExitProgram();
        return;
    }
    if (sw.V) {
        Windows().ShowAbout();
        RunState.ReturnCode = 0;
        ExitProgram();
        return;
    }
    // A mistyped switch would otherwise be taken for a word of the message or silently dropped.
    for (const std::string& warning : CommandLineWarnings(m_args)) {
        // Goes to standard error whether the run is interactive or not.
        WarnOnStderr(warning);
        // The log keeps it too: a saved log is often all that is left of a scheduled run.
        std::string line = warning;
        // Only an ASCII lower-case first letter is raised (a-z minus 32), so "unknown switch /X"
        // is logged as " Unknown switch /X".
        if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 32);
        ActivityLog.Add(" " + line);
    }
    // "df -h | larkpost ...": what a script pipes in is the body, unless a switch names one. A
    // terminal or /dev/null holds no body, so a run from a shell or from cron is as before.
    sw.BodyStdin = !RunState.Interactive && !FindSwitch(m_args, "BODY") &&
                   !FindSwitch(m_args, "BODYFILE") && !FindSwitch(m_args, "INFO") &&
                   StandardInputHoldsBody();
    // /NOS reads the command line only.
    if (sw.NOS) {
        ReadCmdLineSettings(m_args, sw, SendSettings);
    } else if (sw.S.Present) {
        // Under /S the switches are read first and the file afterwards, so the file's values take
        // the place of any switch that sets the same thing.
        ReadCmdLineSettings(m_args, sw, SendSettings);
        // %NAME% references are expanded before the path is resolved.
        const std::string v = ExpandEnvVars(GetParam(m_args, "S"));
        sw.S.Value = v;
        // An empty value gives Larkpost.ini in the settings folder, and a bare name such as
        // "work.ini" is looked for in that folder. A value with a directory part is used exactly
        // as given.
        if (v.empty())
            RunState.SettingsPath = ConfigDirOf(RunState) + "Larkpost.ini";
        else if (!HasDirectoryPart(v))
            RunState.SettingsPath = ConfigDirOf(RunState) + v;
        else
            RunState.SettingsPath = v;
        if (FileExists(RunState.SettingsPath)) {
            ReadINISettings(*this);
        } else {
            const std::string message = "Could not find settings file " + RunState.SettingsPath;
            // An interactive run shows the box, keeps return code 2 and goes on to open the window
            // without the file.
            if (RunState.Interactive) Windows().ShowError(message);
            RunState.ReturnCode = 2;
            if (!RunState.Interactive) {
                // No window and no box, but a script's log should still say why.
                WarnOnStderr(message);
                ExitProgram();
                return;
            }
        }
    } else {
        // Without /S or /NOS the default file, if present, is read first and the switches second,
        // so a switch takes the place of the file's value.
        RunState.SettingsPath = ConfigDirOf(RunState) + "Larkpost.ini";
        if (FileExists(RunState.SettingsPath)) ReadINISettings(*this);
        ReadCmdLineSettings(m_args, sw, SendSettings);
    }

    // Read after every settings source, so piped text replaces any body the file or the switches
    // gave.
    if (sw.BodyStdin) {
        // The name "-" makes LoadBodyFile read standard input.
        SendSettings.SetBody(LoadBodyFile("-"));
        ActivityLog.Add(" Body read from standard input.");
    }

    // The dump goes through DebugDump's second form, so it also shows the connection security
    // these settings give.
    if (RunState.Debug) Windows().ShowInformation(DebugDump(sw, SendSettings));

    if (RunState.Interactive) {
        // true selects the window's first page, and a window that cannot be shown ends the run
        // with 1.
        RevealOrEnd(true);
        return;
    }
    // The unattended modes are tried in this order: /INFO, /DRYRUN, /SIGNIN, then the send. A mode
    // whose function is not set is passed over, and the next one is tried.
    if (sw.Info && ServerInfo) {
        ServerInfo();
        ExitProgram();
        return;
    }
    if (sw.DryRun.Present && DryRun) {
        DryRun(sw.DryRun.Value);
        ExitProgram();
        return;
    }
    if (sw.SignIn.Present) {
        RunSignInFromTerminal(*this);
        ExitProgram();
        return;
    }
    // This exception reaches AppException through RunInit's HandleEvent.
    if (!SendMsgClick) throw ELpException("Sending is not available in this build of Larkpost");
    SendMsgClick();
    ExitProgram();
}

void TLpShell::RunInit() {
    // Every exception Init raises, including the missing-send one, ends up in AppException instead
    // of leaving the event loop.
    HandleEvent([this] { Init(); });
}

void TLpShell::ExitProgram() {
    // Only a /D run shows the code in a box before ending.
    if (RunState.Debug)
        Windows().ShowMessage("Return Code = " + std::to_string(RunState.ReturnCode));
    // The log folder is created, owner-only, just before the first write that needs it.
    if (SendSettings.SaveLog() && !ActivityLog.Lines().empty()) MakePrivateFolder(LogDirOf(RunState));
    // Waits for another run's hold on Larkpost.log for the same time a send would, as computed by
    // LockWaitFor.
    if (SendSettings.SaveLog()) ActivityLog.SaveLog(LogDirOf(RunState) + "Larkpost.log", LockWaitFor(SendSettings.Timeout()));
    if (SendSettings.SaveSMTPLog() && StopSMTPLog) StopSMTPLog();
    // Terminate only records the code and asks the windows to end; nothing after ExitProgram's
    // caller should expect the process to be gone.
    Terminate(RunState.ReturnCode);
}

void TLpShell::AppException(const std::exception& e) {
    LogException(e);
    // The program's own exceptions give FailureText, which may differ from what(), and every other
    // exception gives what().
    const auto* own = dynamic_cast<const ELpException*>(&e);
    const std::string what = own ? own->FailureText() : e.what();

    // An unattended run reports on standard error and ends with 1 through Terminate directly,
    // without ExitProgram's steps.
    if (!RunState.Interactive) {
        // "SSL negotiation failed." alone leaves a script's author guessing; the cause (a missing
        // library, the peer's alert) travels inside it.
        std::string reason = what;
        if (const auto* tls = dynamic_cast<const ELpTLSClientTLSHandShakeFailed*>(&e);
            tls != nullptr && !tls->InnerMessage().empty())
            reason += " (" + tls->InnerMessage() + ")";
        // E.g. "cannot connect to mail.example.com port 587: <reason>".
        if (!FailureContext.empty()) reason = FailureContext + ": " + reason;
        WarnOnStderr(reason);
        Terminate(1);
        return;
    }
    std::string message;
    // A NUL byte is written as the four characters \x00, so it shows up in the box as text.
    for (char c : what) {
        if (c == '\0') message += "\\x00";
        else message += c;
    }
    // A full stop is added when the last byte sorts above '.'. A letter, a digit, ':' or a UTF-8
    // byte gets one, while an ending such as ".", "!", ")" or a space does not.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
    // false keeps whatever page is current, since the error is shown over the window as it stands.
    const bool revealed = Windows().RevealMainWindow(false);
    Windows().ShowError(message);
    // Without a window the user has nothing to go on with.
    if (!revealed) Terminate(1);
}

void TLpShell::LogException(const std::exception& e) {
    // One line per failure. The system's last error text used to follow it, but whatever set
    // errno last (a file looked for, an ioctl) had nothing to do with the failure and sent
    // readers after a cause that was not there; a system error that matters is in the message.
    const auto* own = dynamic_cast<const ELpException*>(&e);
    // Any exception not of the program's own kind is logged with the class name "Exception".
    const std::string className = own ? own->ClassName() : "Exception";
    const std::string what = own ? own->FailureText() : e.what();
    // OneLine keeps a multi-line message on the single log line, e.g. " Exception: ELpException
    // SSL. error".
    ActivityLog.Add(" Exception: " + OneLine(className + " " + what));
}

void TLpShell::HandleEvent(const std::function<void()>& handler) {
    try {
        // Only exceptions go to AppException; the handler's normal return needs nothing else.
        handler();
    } catch (const std::exception& e) {
        AppException(e);
    } catch (...) {
        // Nothing of ours throws anything else, but an escape would end the process unlogged.
        AppException(ELpException("Unknown exception"));
    }
}

void TLpShell::Exit1Click() {
    // A user's own exit is a success, whatever code a send set earlier.
    RunState.ReturnCode = 0;
    ExitProgram();
}

void TLpShell::ShowHint(const std::string& hint) {
    Windows().SetStatusText(hint);
}

void TLpShell::SaveSMTPLogCheckBoxClick(bool checked) {
    // Unchecking does not stop a log already running; ExitProgram does at the end.
    if (checked && StartSMTPLog) {
        MakePrivateFolder(LogDirOf(RunState));
        StartSMTPLog(LogDirOf(RunState) + "Larkpost_SMTP.log");
    }
}

void TLpShell::ViewLogButtonClick() {
    // Looks only in the log folder, the same path SaveSMTPLogCheckBoxClick starts the log in.
    const std::string path = LogDirOf(RunState) + "Larkpost_SMTP.log";
    if (FileExists(path)) Windows().OpenWithShell(path);
}

void TLpShell::Terminate(int exitCode) {
    // The code and the flag are kept even when no window object is set, so tests can read them
    // through ExitCode and Terminated.
    m_exitCode = exitCode;
    m_terminated = true;
    if (m_windows) m_windows->Terminate();
}

void TLpShell::RevealOrEnd(bool selectFirstPage) {
    // Shows the main window, and when it cannot be shown ends the run with 1 because the user has
    // nothing to go on with.
    if (!Windows().RevealMainWindow(selectFirstPage)) Terminate(1);
}

// Declared here because HelpText, above its definition, calls it.
std::string HelpBody();

std::string DebugDump(const TSwitchValues& sw) {
    // The order of these lines is the order the dump shows. The folder lines come last and read
    // RunState, so LocateFolders must have run first.
    const std::string lines[] = {
        "[Larkpost Switches and Settings]",
        "/V=" + Flag(sw.V),
        "/I=" + Flag(sw.I),
        "/D=" + Flag(sw.D),
        ValueLine("/S=", sw.S),
        "/NOS=" + Flag(sw.NOS),
        "/LOG=" + Flag(sw.Log),
        "/LOGSMTP=" + Flag(sw.LogSMTP),
        ValueLine("/HOST=", sw.Host),
        ValueLine("/PORT=", sw.Port),
        ValueLine("/AUTH=", sw.Auth),
        ValueLine("/USERID=", sw.UserID),
        ValueLine("/PASS=", sw.Pass),
        ValueLine("/PASSX=", sw.PassX),
        ValueLine("/PASS3=", sw.Pass3),
        ValueLine("/MailAgent=", sw.MailAgent),
        ValueLine("/HeloName=", sw.HeloName),
        ValueLine("/FROM=", sw.From),
        ValueLine("/TO=", sw.To),
        ValueLine("/REPLYTO=", sw.ReplyTo),
        ValueLine("/CC=", sw.Cc),
        ValueLine("/BCC=", sw.Bcc),
        ValueLine("/SUBJECT=", sw.Subject),
        ValueLine("/BODY=", sw.Body),
        ValueLine("/BODYFILE=", sw.BodyFile),
        ValueLine("/TYPE=", sw.Type),
        "/FILES=" + Flag(sw.Files) + " Value(s)=" + CommaText(sw.FileEntries),
        ValueLine("/PASSCMD=", sw.PassCmd),
        ValueLine("/TLS=", sw.Tls),
        "/VERIFY=" + Flag(sw.Verify),
        "/NOVERIFY=" + Flag(sw.NoVerify),
        ValueLine("/CAFILE=", sw.CAFile),
        ValueLine("/FINGERPRINT=", sw.Fingerprint),
        ValueLine("/RETRY=", sw.Retry),
        ValueLine("/RETRYWAIT=", sw.RetryWait),
        "/HEADER=" + Flag(sw.Header) + " Value(s)=" + CommaText(sw.HeaderEntries),
        ValueLine("/PRIORITY=", sw.Priority),
        ValueLine("/RECEIPT=", sw.Receipt),
        ValueLine("/DSN=", sw.Dsn),
        ValueLine("/DSNRET=", sw.DsnRet),
        "/INFO=" + Flag(sw.Info),
        "/NOINLINE=" + Flag(sw.NoInline),
        ValueLine("/MESSAGEID=", sw.MessageID),
        ValueLine("/DRYRUN=", sw.DryRun),
        ValueLine("/TEXTALT=", sw.TextAlt),
        "/ALLORNOTHING=" + Flag(sw.AllOrNothing),
        ValueLine("/PROVIDER=", sw.Provider),
        ValueLine("/CLIENTID=", sw.ClientID),
        ValueLine("/CLIENTSECRET=", sw.ClientSecret),
        ValueLine("/SCOPE=", sw.Scope),
        ValueLine("/SIGNIN=", sw.SignIn),
        ValueLine("/PASSSTORE=", sw.PassStore),
        "/QUEUE=" + Flag(sw.Queue),
        "/NOQUEUE=" + Flag(sw.NoQueue),
        "Settings folder=" + ConfigDirOf(RunState),
        "Log folder=" + LogDirOf(RunState),
    };
    // Lines are joined by "\n" with none after the last one.
    std::string dump;
    for (const std::string& line : lines) {
        if (!dump.empty()) dump += '\n';
        dump += line;
    }
    return dump;
}

std::string ConnectionSecurityText(const TSendSettings& settings) {
    try {
        // A TlsPolicy that raises ELpException yields "not usable: <message>" rather than failing
        // the dump.
        return DescribeTlsPolicy(settings.TlsPolicy());
    } catch (const ELpException& e) {
        return "not usable: " + e.Message();
    }
}

std::string DebugDump(const TSwitchValues& sw, const TSendSettings& settings) {
    return DebugDump(sw) + "\nConnection security=" + ConnectionSecurityText(settings);
}

bool RunsFromInstallFolder(const std::string& exeDir) {
    // realpath resolves links and "..", and returns memory the caller frees, which happens below.
    // A folder that does not exist gives nullptr and so never matches.
    char* here = realpath(exeDir.c_str(), nullptr);
    char* installed = realpath(LARKPOST_INSTALL_BINDIR, nullptr);
    const bool same = here != nullptr && installed != nullptr && std::strcmp(here, installed) == 0;
    const std::string folder = here != nullptr ? here : "";
    std::free(here);
    std::free(installed);
    if (same) return true;
    const size_t slash = folder.rfind('/');
    return slash != std::string::npos && folder.compare(slash, std::string::npos, "/bin") == 0 &&
           FileExists(folder.substr(0, slash) + "/share/doc/larkpost/copyright");
}

std::string UserFolder(const char* variable, const char* fallback) {
    // The base-directory rules count an absolute path only; a relative one is ignored.
    const char* value = std::getenv(variable);
    // Any value not starting with '/', the empty one included, falls back to HOME.
    if (value != nullptr && value[0] == '/') return std::string(value) + "/larkpost/";
    const char* home = std::getenv("HOME");
    // With HOME unset too, the path starts at the root: "/.config/larkpost/".
    return std::string(home != nullptr ? home : "") + fallback + "/larkpost/";
}

void MakePrivateFolder(const std::string& dir) {
    // Each prefix that ends before a '/', and then the whole path, is checked in turn. at starts
    // at 1 so the root "/" itself is never made. "/a/b/" tries "/a", "/a/b", then "/a/b/".
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        struct stat st {};
        // Folders that already exist are left with the mode they have; only newly made ones get
        // 0700.
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // EEXIST is passed over, as when another process makes the same folder between the stat
        // and the mkdir.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) RaiseFileCreateError(part, errno);
    }
}

std::string TerminalLine(const std::string& text) {
    // Upper-case digits, so a byte 0x1B is written as "\x1B".
    static const char kHex[] = "0123456789ABCDEF";
    const std::string line = OneLine(text);
    std::string out;
    out.reserve(line.size());
    const auto escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(line[i]); };
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = byte(i);
        // C0 controls and DEL; line breaks are already spaces or full stops after OneLine.
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // A whole UTF-8 sequence is copied, except U+0080..U+009F, the C1 controls a terminal
        // obeys (CSI is U+009B); a byte that is no part of a character is escaped, so the line
        // is valid UTF-8 for whatever reads it, and no 8-bit terminal takes it for a control.
        char32_t cp = 0;
        // The return value is the number of bytes in the sequence at i, or 0 when byte i starts no
        // valid character.
        const size_t length = DecodeUtf8At(line, i, cp);
        if (length == 0) {
            // Only that one byte is escaped, and the scan goes on at the next byte.
            escape(c);
            continue;
        }
        // U+0080..U+009F is encoded as C2 80..C2 9F, whose second byte equals the code point, so
        // U+009B is written as "\x9B".
        if (cp <= 0x9F) escape(byte(i + 1));
        else out.append(line, i, length);
        // Skips the rest of the sequence; the loop's ++i moves past its last byte.
        i += length - 1;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void WarnOnStderr(const std::string& text) {
    // std::endl flushes, so the line is out even if the process ends right after.
    std::cerr << "larkpost: " << TerminalLine(text) << std::endl;
}

std::string AboutText() {
    // The version text followed by a line break.
    return "Larkpost " + GetVersionText() + "\n";
}

std::string HelpText() {
    // The folders come from RunState, so the text names the folders this run actually uses.
    return "Larkpost " + GetVersionText() + HelpBody() + "\nFiles in use:\n  settings and body: " +
           ConfigDirOf(RunState) + "\n  logs:              " + LogDirOf(RunState) + "\n";
}

std::string HelpBody() {
    // Printed verbatim after "Larkpost <version>", which is why the text begins with " - ".
    return R"( - sends one e-mail message through an SMTP server.

Usage: larkpost [switches]
  Without switches, or with /I or /D, the window opens; /?, /H and /V show this help or the
  version; other switches send the message at once and the program ends with a return code.
  Switches start with "/" or "-", in any case; each value is the argument that follows its
  switch.

  /? or /H or --help  this help
  /V or --version     version
  /I                  interactive: open the window filled from the settings and switches
  /D                  debug: show the switches read (implies /I)
  /S file             read this settings file after the switches (default Larkpost.ini
                      in the settings folder named at the end; a bare name is looked for
                      there)
  /NOS                read no settings file at all
  /LOG                append the activity log to Larkpost.log at the end (with /S the
                      settings file's SaveLog decides instead)
  /LOGSMTP            append the SMTP conversation to Larkpost_SMTP.log
  /HOST name          SMTP server (default localhost)
  /PORT number        SMTP port (default 25)
  /AUTH 0|1|2|3       0 none, 1 user name and password (AUTH LOGIN), 2 SASL,
                      3 OAuth 2.0 access token (OAUTHBEARER or XOAUTH2; the password is
                      the token)
  /USERID name        user name
  /PASS text          password in plain text
  /PASS3 text         password enciphered as in the settings file (Password3)
  /PASSX text         password in the older enciphered form
  /FROM address       sender's address, also the name; "Name <address>" gives both
  /TO list            recipients, separated by commas
  /REPLYTO address    reply address
  /CC list            carbon-copy recipients
  /BCC list           blind carbon-copy recipients
  /SUBJECT text       subject
  /BODY text          body: one line of text
  /BODYFILE file      body: the text of a rich-text or plain-text file; "-" reads standard
                      input. Without /BODY and /BODYFILE a pipe or a redirected file on
                      standard input is the body (df -h | larkpost ...); a terminal or
                      /dev/null is not read
  /FILES f1 f2,...    attachments, up to the next switch or argument that begins with "-";
                      in a comma list "|2c" is a comma; a missing file is skipped with a
                      warning
  /MAILAGENT text     X-Mailer text (default "Larkpost <version>")
  /HELONAME name      EHLO/HELO name (default "Larkpostv<version number>")
  /TYPE PLAIN|HTML    body format (default PLAIN)
  /PASSCMD "command"  with /AUTH 1, 2 or 3, run the command (/bin/sh -c) before connecting;
                      the first line it prints is the password (the access token under
                      /AUTH 3); /PASS, /PASS3 or /PASSX win over it, it wins over a stored
                      password
  /TLS mode           connection security: NONE (never TLS), IMPLICIT (TLS from the first
                      byte, port 465 in place of 25), REQUIRED (STARTTLS or fail), AUTO
                      (STARTTLS when offered), or 0 to 3; default AUTO, but IMPLICIT on
                      port 465 and REQUIRED with /VERIFY, /CAFILE or /FINGERPRINT
  /VERIFY             verify the server's certificate: a trusted chain, valid dates and the
                      host name; a failure ends the send before any login; the default
                      with REQUIRED, IMPLICIT and port 465
  /NOVERIFY           do not verify where the mode would (VerifyCertificate=0)
  /CAFILE file        trust only the authorities in this PEM file (implies /VERIFY)
  /FINGERPRINT hash   accept exactly the certificate with this SHA-256 fingerprint (64 hex
                      digits, colons and "sha256:" allowed), also a self-signed one
  /RETRY n            after a transient failure (no connection, time-out, connection
                      lost before the end of the message, a 4xx reply) try up to n more
                      times from a new connection (default 0)
  /RETRYWAIT seconds  wait before the first retry, doubled before each further one, at
                      most 3600 (default 30)
  /HEADER "Name: v"   an extra header line, after the program's own; repeat for more.
                      Names the program writes itself (From, To, Subject, Date,
                      Message-ID, Content-*, ...) are refused, and so is a line break
  /PRIORITY level     HIGHEST, HIGH, NORMAL, LOW or LOWEST (or 1 to 5): the Priority,
                      X-Priority and Importance lines (default NORMAL: none)
  /RECEIPT [address]  ask for a read receipt, to the address or else to the sender
  /DSN list           delivery status notices: SUCCESS, FAILURE, DELAY separated by
                      commas, or NEVER; asked for only when the server offers DSN
  /DSNRET FULL|HDRS   a notice returns the whole message or its headers only
  /DRYRUN file        build the message as a send would and write it to the file ("-":
                      standard output), the envelope to standard error; send nothing
  /NOINLINE           send an HTML body as written: without it, a picture it takes from a
                      local file (<img src="/path/x.png"> or a file: URL) goes along as
                      an inline part and its reference becomes cid:
  /INFO               ask the server what it offers, send nothing: greeting, extensions
                      before and after STARTTLS, TLS version and cipher, each certificate
                      with its SHA-256 fingerprint (as /FINGERPRINT takes it), whether it
                      passes verification, the size limit and AUTH mechanisms; exit 0 when
                      the server answered
  /MESSAGEID 0|1      1: give the message a Message-ID header (default); 0: none
  /TEXTALT 0|1        1: an HTML body goes with a plain-text rendering of itself, as
                      multipart/alternative (default); 0: the HTML alone
  /ALLORNOTHING       a recipient the server refuses fails the send before the message
                      goes (exit 1, nothing sent); without it the others still get it
  /SIGNIN [DEVICE]    sign in to the OAuth 2.0 provider for /USERID at /HOST and /PORT and
                      end: in the browser (the address is printed too), or with DEVICE by a
                      code to enter on any device; later /AUTH 3 sends refresh the access
                      token by themselves
  /PROVIDER name      OAuth 2.0 provider: GOOGLE, MICROSOFT or the issuer's https address
                      (its discovery document names the endpoints)
  /CLIENTID id        the application registered with the provider
  /CLIENTSECRET text  its secret, where the provider gives one
  /SCOPE text         the scope asked for (default: the provider's mail scope; for an
                      issuer "openid offline_access")
  /PASSSTORE store    where the window saves the password: KEYRING, the desktop keyring
                      (a send then looks it up there), or FILE, Password3 in the settings
                      file (default FILE)
  /QUEUE              after a passing failure (once the retries are spent) keep the
                      message in the queue, send it with a later queue run, and end
                      with 0; what waits and is due goes out first
  /NOQUEUE            never queue (the sendmail entry then ends with 75 instead)
  --queue-run         send every message waiting in the queue, oldest first
  --queue-list        show what waits in the queue and why, and what was moved aside
  --queue-drop ID     remove one message from the queue

As the system's sendmail (a link named sendmail, or --sendmail first):
  sendmail [-t] [-i] [-f address] [-F name] [/S file] [recipient ...] < message
  reads a ready message and hands it to the server of the settings (/S, else
  Larkpost.ini in the settings folder, else /etc/larkpost.ini); a passing failure
  keeps it in the queue. Exit codes as in <sysexits.h>; see man larkpost.

  Paths may hold %NAME% environment references. An unknown switch, a switch that needs
  a value but stands last, and words that are neither switches nor values (the rest of
  an unquoted /SUBJECT Disk report) are warned about on standard error; the run goes on.

Return codes:
  0  success
  1  failure
  2  settings file named by /S not found
  75 --queue-run: messages still wait in the queue
)";
}

}  // namespace larkpost
