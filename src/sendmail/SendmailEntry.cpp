/*
 * Drives one sendmail run from the command line to the exit code. Options are parsed first, so a
 * usage error exits before any input is read, and the queue modes hand over to the queue commands
 * at once. To send, it reads the message, picks the settings file, prepares the message under
 * those settings and hands sender, recipients and data to the send workflow of a TLpDelivery.
 * Under the settings' queue choice a passing failure or recipients refused for now go to the
 * queue, and an uncertain outcome goes to the held folder, with the exit code set to match.
 * delivery.Finish runs before each return that follows its construction.
 */
#include "sendmail/SendmailEntry.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include "app/RunState.h"
#include "app/Switches.h"
#include "mail/MessageID.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "queue/Delivery.h"
#include "queue/QueueRun.h"
#include "sendmail/ReadyMessage.h"
#include "sendmail/SendmailOptions.h"
#include "sendmail/SysExits.h"

namespace larkpost {
namespace {

std::string LocalHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // terminated; a failure or an empty name gives "localhost".
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "localhost";
}

// The program's arguments for larkpost's own reading of switches.
TLpArgs ShellArgs(const std::vector<std::string>& switches) {
    // A program name in position 0 lets FindSwitch and GetParam read the switches as a full
    // command line.
    TLpArgs args{"larkpost"};
    args.insert(args.end(), switches.begin(), switches.end());
    return args;
}

std::string Joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    // The separator goes between items only: {"a", "b"} with ", " gives "a, b".
    for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

std::string SystemSettingsFile() {
    return LARKPOST_SYSTEM_SETTINGS;
}

std::string SendmailSettingsPath(const std::vector<std::string>& switches,
                                 const std::string& systemFile) {
    const TLpArgs args = ShellArgs(switches);
    // /NOS means no settings file at all; the empty path later marks a queued message NoSettings.
    if (FindSwitch(args, "NOS")) return {};
    const std::string own = ConfigDirOf(RunState) + "Larkpost.ini";
    if (FindSwitch(args, "S")) {
        const std::string v = ExpandEnvVars(GetParam(args, "S"));
        // /S with an empty value falls back to the own file, a bare name such as "relay.ini" is
        // looked for in the settings folder, and a value with a folder part is used as written,
        // after its environment variables are expanded.
        const std::string path = v.empty() ? own : !HasDirectoryPart(v) ? ConfigDirOf(RunState) + v : v;
        if (!FileExists(path)) throw ELpFileError("Could not find settings file " + path);
        return path;
    }
    // Without /S the user's own file comes before the system's.
    if (FileExists(own)) return own;
    if (FileExists(systemFile)) return systemFile;
    throw ELpFileError("No settings file: neither " + own + " nor " + systemFile +
                       " exists, and the sendmail entry takes its server from one (or name one "
                       "with /S, or give /NOS and the server's switches)");
}

int RunSendmailEntry(const std::vector<std::string>& args) {
    TLpSendmailOptions options;
    try {
        options = ParseSendmailOptions(args);
    } catch (const ELpSendmailUsage& e) {
        WarnOnStderr(e.Message() + " (nothing was sent)");
        // Only the parser's usage errors are caught here, and standard input is left unread.
        return EX_USAGE;
    }
    // -q and -bp read no message; they hand RunQueueCommand the matching larkpost command line.
    if (options.Mode == TLpSendmailOptions::smQueueRun)
        return RunQueueCommand({"larkpost", "--queue-run"}, true);
    if (options.Mode == TLpSendmailOptions::smQueueList)
        return RunQueueCommand({"larkpost", "--queue-list"});

    TLpDelivery delivery(options.Switches);
    TLpShell& shell = delivery.Shell;
    TLpSendWorkflow& workflow = delivery.Workflow;
    // Folders are located before SendmailSettingsPath runs, since it builds paths from
    // ConfigDirOf(RunState).
    shell.LocateFolders();
    RunState.Interactive = false;

    TLpReadyMessage ready;
    std::string settingsPath;
    try {
        // Reading, settings and preparation share one try, so any failure among them ends the run
        // with nothing sent.
        const std::string input = ReadMessageInput(STDIN_FILENO, options.IgnoreDots);
        settingsPath = SendmailSettingsPath(options.Switches, SystemSettingsFile());
        delivery.ReadSettings(settingsPath);
        const TSendSettings& s = shell.SendSettings;
        TLpReadyContext context;
        context.SettingsSender = s.FromAddr();
        context.Now = std::chrono::system_clock::now();
        // A sender without a domain (cron's "root") takes this host's name.
        const std::string helo = s.HeloName().empty() ? LocalHostName() : s.HeloName();
        context.NewMessageId = [helo](const std::string& sender) {
            return NewMessageID(MessageIDDomain(sender, helo));
        };
        ready = PrepareReadyMessage(input, options, context);
    } catch (const std::exception& e) {
        shell.LogException(e);
        const auto* own = dynamic_cast<const ELpException*>(&e);
        // Larkpost exceptions give their own Message; any other exception falls back to what().
        WarnOnStderr((own ? own->Message() : std::string(e.what())) + " (nothing was sent)");
        RunState.ReturnCode = 1;
        delivery.Finish();
        // No workflow is passed because nothing was sent, so the exit code follows from the
        // exception type alone.
        return SendmailExitCode(e, nullptr, 0);
    }
    if (!options.Ignored.empty())
        shell.ActivityLog.Add(" Sendmail options accepted and ignored: " + Joined(options.Ignored, " "));
    if (!ready.Added.empty())
        shell.ActivityLog.Add(" Added to the message: " + Joined(ready.Added, ", ") + ".");

    // Without a choice the entry queues: a message cron or a daemon hands over must not be lost
    // because the server was away for a moment.
    const bool queueing = shell.SendSettings.Queue() != kQueueNever;
    const TLpQueue queue(QueueFolder());
    if (queueing) {
        // The queue tries again later; waiting here would hold up the caller.
        shell.SendSettings.SetRetries("0");
        // The waiting queue is run first, and only when its folder exists; its errors are warned
        // about and do not stop this message.
        if (access(queue.Folder().c_str(), F_OK) == 0) {
            try {
                RunQueue(queue, true, false);
            } catch (const ELpException& e) {
                WarnOnStderr(e.Message());
            }
        }
    }

    // A queue entry carries the settings path, or NoSettings after /NOS, and the connection
    // switches, so a later queue run can reach the same server.
    const auto queuedMessage = [&](const std::vector<std::string>& recipients) {
        TLpQueuedMessage message;
        message.Sender = ready.Sender;
        message.Recipients = recipients;
        message.NoSettings = settingsPath.empty();
        message.SettingsPath = settingsPath;
        message.Switches = ConnectionSwitches(shell.Args());
        message.Data = ready.Data;
        return message;
    };
    int code = EX_OK;
    try {
        workflow.SendReadyMessage(ready.Sender, ready.Recipients, ready.Data);
        RunState.ReturnCode = 0;
        // The server took it, but a recipient refused for now is still owed it: the queue keeps
        // it for them, as it would have kept the whole message.
        const std::vector<std::string> owed = RecipientsRefusedForNow(workflow);
        // Only when queueing: with the queue off the run still ends with EX_OK although some
        // recipients were refused for now.
        if (queueing && !owed.empty()) {
            TLpQueuedMessage message = queuedMessage(owed);
            try {
                KeepInQueue(shell, message, RefusedForNowText(workflow));
            } catch (const ELpException& q) {
                WarnOnStderr("the message could not be kept in the queue for " +
                             Joined(owed, ", ") + ": " + q.Message());
                // EX_TEMPFAIL tells the caller that not every recipient was served.
                code = EX_TEMPFAIL;
            }
        }
    } catch (const std::exception& e) {
        shell.LogException(e);
        RunState.ReturnCode = 1;
        const std::string reason = FailureText(workflow, e);
        const TLpFailureKind kind = ClassifyFailure(workflow, e);
        TLpQueuedMessage message = queuedMessage(ready.Recipients);
        // The code is worked out before any queueing and turns into EX_OK only once the message is
        // kept, so a caller hears of a failure only when it has not been kept.
        code = SendmailExitCode(e, &workflow, ready.Recipients.size());
        if (queueing && kind == TLpFailureKind::Transient) {
            try {
                KeepInQueue(shell, message, reason);
                code = EX_OK;
            } catch (const ELpException& q) {
                WarnOnStderr(reason + " (nothing was sent)");
                WarnOnStderr("the message could not be kept in the queue: " + q.Message());
            }
        } else if (queueing && kind == TLpFailureKind::Uncertain) {
            // Kept where a person finds it, and never sent again by a run.
            try {
                // The reason is stored with the held message.
                message.HeldReason = reason;
                queue.Store(message, true);
                WarnOnStderr(reason + " It is kept as " + message.Id + " in " +
                             queue.HeldFolder() + ".");
                MailLog(true, "held " + message.Id + ": " + reason);
                code = EX_OK;
            } catch (const ELpException& q) {
                WarnOnStderr(reason);
                WarnOnStderr("the message could not be kept: " + q.Message());
            }
        } else {
            // A permanent or cancelled failure, or any failure with the queue off, is only
            // reported, and the code keeps the value from SendmailExitCode.
            WarnOnStderr(reason);
        }
    }
    delivery.Finish();
    return code;
}

}  // namespace larkpost
