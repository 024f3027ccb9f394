/*
 * Sends, lists and drops queued messages, and keeps unattended sends in the queue when they fail.
 * RunQueue first recovers interrupted claims and moves damaged waiting files aside through a
 * claim. It then claims each listed message in turn, rebuilds the global RunState from a saved
 * copy, and sends the message once through a TLpDelivery built from its own switches and settings.
 * The kind of failure decides whether the claim is held, deferred or delivered. TLpSendQueue wraps
 * the shell's SendMsgClick so that an unattended send set to always queue first runs the due
 * queue, then lets the workflow store a failed send through KeepInQueue. RunQueueCommand handles
 * drop, list and run, in that order, in one invocation.
 */
#include "queue/QueueRun.h"

#include <algorithm>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "app/Conversions.h"
#include "app/RunState.h"
#include "app/SendWorkflow.h"
#include "app/Shell.h"
#include "crypto/PasswordCipher.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "queue/Delivery.h"

namespace larkpost {
namespace {

// Wall-clock seconds since 1970, the unit NextAttempt is kept in; QueuedAt is in nanoseconds and
// is divided before it is shown.
int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Formats seconds in the local time zone as "YYYY-MM-DD HH:MM:SS"; 32 bytes hold those 19
// characters and the terminator.
std::string LocalTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string out;
    // The separator goes in only once out holds something, so {"a", "b"} gives "a, b" and an empty
    // list gives "".
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Below 1024 the exact count is shown; otherwise one decimal in KiB below 1 MiB, then MiB. For
// example, 1536 gives "1.5 KiB" and 3145728 gives "3.0 MiB".
std::string SizeText(size_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    char text[32];
    std::snprintf(text, sizeof text, bytes < 1024 * 1024 ? "%.1f KiB" : "%.1f MiB",
                  bytes < 1024 * 1024 ? bytes / 1024.0 : bytes / (1024.0 * 1024.0));
    return text;
}

// A number of the settings, or `fallback` when it is none.
int SettingNumber(const std::string& text, int fallback) {
    try {
        // Only ELpConvertError is caught: text StrToInt rejects yields the fallback, and any other
        // exception passes on to the caller.
        return StrToInt(text);
    } catch (const ELpConvertError&) {
        return fallback;
    }
}

// The settings file as an absolute path: a later run may start in another folder.
std::string AbsolutePath(const std::string& path) {
    // Empty and already absolute paths are returned as given. A path realpath cannot resolve, such
    // as a missing file, is kept relative rather than lost.
    if (path.empty() || path[0] == '/') return path;
    // With a null buffer realpath allocates the result with malloc, hence the std::free once it is
    // copied.
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string out = real;
    std::free(real);
    return out;
}

// The text as a sentence another can follow.
std::string Sentence(const std::string& text) {
    // Only a trailing '.', '!' or '?' counts, so "timed out" becomes "timed out." before
    // KeepInQueue appends its next sentence.
    if (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) return text;
    return text + ".";
}

// Routes each outcome of a queue run to the mail log. Tell also echoes to standard output, but
// only when verbose; Warn always goes to standard error as well.
class TOutcomes {
public:
    explicit TOutcomes(bool verbose) : m_verbose(verbose) {}
    void Tell(const std::string& text) const {
        MailLog(false, text);
        if (m_verbose) std::cout << TerminalLine(text) << std::endl;
    }
    void Warn(const std::string& text) const {
        MailLog(true, text);
        WarnOnStderr(text);
    }

private:
    bool m_verbose;
};

// The reason is read from the message passed in, so callers pass claim->Message() after Hold.
void ReportHeld(const TOutcomes& out, const TLpQueue& queue, const TLpQueuedMessage& m) {
    out.Warn("queued message " + m.Id + " was moved to " + queue.HeldFolder() + ": " + m.HeldReason);
}

}  // namespace

std::string QueueFolder() {
    // Root's mail (cron, smartd, mdadm, unattended-upgrades) waits where the system keeps
    // mail in transit, not in a home folder that may be elsewhere or read-only at boot.
    if (RunState.Installed && geteuid() == 0) return std::string(LARKPOST_SYSTEM_SPOOL) + "/";
    return LogDirOf(RunState) + "queue/";
}

std::vector<std::string> ConnectionSwitches(const TLpArgs& args) {
    std::vector<std::string> kept;
    // Switches that take a value are kept as a "/NAME" and value pair, two arguments; the flag
    // switches below are kept by name alone.
    static const char* const kValues[] = {"HOST", "PORT",   "AUTH",        "USERID",
                                          "PASSCMD", "HELONAME", "TLS", "CAFILE",
                                          "FINGERPRINT", "RETRYWAIT"};
    for (const char* name : kValues) {
        if (!FindSwitch(args, name)) continue;
        kept.push_back(std::string("/") + name);
        kept.push_back(GetParam(args, name));
    }
    for (const char* name : {"VERIFY", "LOG", "LOGSMTP"})
        if (FindSwitch(args, name)) kept.push_back(std::string("/") + name);
    // The password the run used, in the form the settings file keeps it: /PASS wins over /PASSX,
    // which wins over /PASS3, as when the switches are read.
    std::string password;
    bool given = false;
    // Each form is first turned into plain text, so whichever was given, a single /PASS3 pair is
    // stored, enciphered again with EncryptPassword.
    if (FindSwitch(args, "PASS3")) password = DecryptPassword(GetParam(args, "PASS3")), given = true;
    if (FindSwitch(args, "PASSX")) password = DecryptLegacyAES(GetParam(args, "PASSX")), given = true;
    if (FindSwitch(args, "PASS")) password = GetParam(args, "PASS"), given = true;
    if (given) {
        kept.push_back("/PASS3");
        kept.push_back(EncryptPassword(password));
    }
    return kept;
}

TLpQueueRunCounts RunQueue(const TLpQueue& queue, bool dueOnly, bool verbose) {
    TLpQueueRunCounts counts;
    const TOutcomes out(verbose);
    // RunState is global and each delivery rewrites it. The copy taken here is put back before
    // every message and once more at the end, so the caller's state survives the run.
    const TRunState saved = RunState;
    // Messages left claimed by an interrupted run are counted as held before anything is listed.
    for (const TLpQueuedMessage& m : queue.RecoverInterrupted()) {
        ReportHeld(out, queue, m);
        ++counts.Held;
    }
    std::vector<std::string> damaged;
    // List(false, …) returns the waiting messages, not the held ones, and collects the paths whose
    // envelope could not be read.
    const std::vector<TLpQueuedMessage> waiting = queue.List(false, &damaged);
    for (const std::string& path : damaged) {
        // A file whose envelope cannot be read would wait unseen for ever: a claim moves it
        // aside, where --queue-list shows it.
        const std::string name = path.substr(path.rfind('/') + 1);
        // The ID is the file name up to its first dot, e.g. ".../abc.msg" gives "abc".
        const std::string id = name.substr(0, name.find('.'));
        const bool waitingFile = name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0;
        // Only a ".msg" file is claimed. It counts as moved aside only when Claim returns null and
        // the path no longer exists; any other suffix, or a file still in place, is only reported.
        if (waitingFile && queue.Claim(id) == nullptr &&
            access(path.c_str(), F_OK) != 0) {
            out.Warn("queue file " + TerminalLine(path) + " is damaged and was moved to " +
                     queue.HeldFolder());
            ++counts.Held;
        } else {
            out.Warn("queue file " + TerminalLine(path) + " is damaged and cannot be sent; look at it, or "
                     "remove it");
        }
    }
    for (const TLpQueuedMessage& listed : waiting) {
        // Once Stopped is set, every remaining message is counted as waiting without being tried.
        // With dueOnly, a message whose NextAttempt lies in the future is counted the same way.
        if (counts.Stopped || (dueOnly && listed.NextAttempt > Now())) {
            ++counts.Waiting;
            continue;
        }
        // Another run has it, or has just sent it.
        std::unique_ptr<TLpQueueClaim> claim = queue.Claim(listed.Id);
        if (!claim) continue;
        const TLpQueuedMessage& m = claim->Message();

        // Each message starts from the caller's state, made non-interactive and without debug, and
        // with a clear return code, so one message's failure does not carry into the next.
        RunState = saved;
        RunState.Interactive = false;
        RunState.Debug = false;
        RunState.ReturnCode = 0;
        // The delivery is built from the message's stored switches, so it goes out with the server
        // and login of the run that queued it.
        TLpDelivery delivery(m.Switches);
        TLpSendWorkflow& workflow = delivery.Workflow;
        // Stays 30 when the failure comes before the settings are read and RetryWait is known.
        int retryWait = 30;
        try {
            // A missing settings file raises ELpFileError, which is forced to Transient below, so
            // the message waits instead of going out with other settings.
            if (!m.NoSettings && !FileExists(m.SettingsPath))
                throw ELpFileError("Could not find settings file " + m.SettingsPath);
            delivery.ReadSettings(m.NoSettings ? std::string() : m.SettingsPath);
            retryWait = SettingNumber(delivery.Shell.SendSettings.RetryWait(), 30);
            // The queue is the retry: one attempt per run, the next one after its wait.
            delivery.Shell.SendSettings.SetRetries("0");
            // The callback captures claim by reference and runs inside SendReadyMessage while
            // claim is alive, marking the claim once the end of the data is reached.
            workflow.LpSMTP1.OnEndOfData = [&claim] { claim->MarkSending(); };
            workflow.SendReadyMessage(m.Sender, m.Recipients, m.Data);
        } catch (const std::exception& e) {
            delivery.Shell.LogException(e);
            const std::string reason = FailureText(workflow, e);
            const auto* queueError = dynamic_cast<const ELpQueueError*>(&e);
            // ClassifyFailure picks Uncertain, Permanent, Transient or Cancelled. Queue and file
            // errors are then forced to Transient, so they are retried instead of held.
            TLpFailureKind kind = ClassifyFailure(workflow, e);
            if (queueError != nullptr || dynamic_cast<const ELpFileError*>(&e) != nullptr)
                kind = TLpFailureKind::Transient;
            try {
                switch (kind) {
                    case TLpFailureKind::Uncertain:
                        // Uncertain is held with the plain reason; Permanent below is held with
                        // "refused: " in front, so the two can be told apart in --queue-list.
                        claim->Hold(reason);
                        ReportHeld(out, queue, claim->Message());
                        ++counts.Held;
                        break;
                    case TLpFailureKind::Permanent:
                        claim->Hold("refused: " + reason);
                        ReportHeld(out, queue, claim->Message());
                        ++counts.Held;
                        break;
                    case TLpFailureKind::Transient:
                    case TLpFailureKind::Cancelled: {
                        // The wait grows with the attempt count. A message kept by KeepInQueue has
                        // Attempts 1, so its first failure from the queue passes 2.
                        const int64_t next = Now() + RetryWaitSeconds(retryWait, m.Attempts + 1);
                        claim->Defer(reason, next);
                        ++counts.Waiting;
                        out.Tell("queued message " + m.Id + " waits: " + reason +
                                 " (next attempt after " + LocalTime(next) + ")");
                        // Cancelled always stops the run. Otherwise the run stops when the
                        // workflow failed before a session began, except when the failure was a
                        // queue error.
                        counts.Stopped = kind == TLpFailureKind::Cancelled ||
                                         (queueError == nullptr && workflow.FailedBeforeSession());
                        break;
                    }
                }
            } catch (const ELpException& stored) {
                out.Warn("queued message " + m.Id + ": " + stored.Message());
            }
            // Finish runs on the failure path as well, before the loop moves on to the next
            // message.
            delivery.Finish();
            continue;
        }
        // Named as sent only to whom the server took it; a recipient refused for now waits on.
        std::vector<std::string> taken;
        // taken is used only in the report. A recipient is listed unless the server refused it,
        // whether for now or for good.
        for (const std::string& r : m.Recipients) {
            const auto& refusals = workflow.LpSMTP1.RecipientRefusals();
            if (std::none_of(refusals.begin(), refusals.end(),
                             [&r](const TLpRecipientRefusal& x) { return x.Address == r; }))
                taken.push_back(r);
        }
        // Recipients refused for now are owed the message; when there are none the claim is
        // delivered, otherwise only these wait.
        const std::vector<std::string> owed = RecipientsRefusedForNow(workflow);
        const std::string id = m.Id;
        try {
            if (owed.empty()) {
                claim->Delivered();
            } else {
                const int64_t next = Now() + RetryWaitSeconds(retryWait, m.Attempts + 1);
                // Only the owed recipients are passed, with the refusal text as the reason, so
                // those that took the message are not sent it again.
                claim->DeferFor(owed, RefusedForNowText(workflow), next);
                ++counts.Waiting;
                out.Tell("queued message " + id + " waits for " + Joined(owed) + ": " +
                         RefusedForNowText(workflow) + " (next attempt after " + LocalTime(next) +
                         ")");
            }
        } catch (const ELpException& e) {
            // Left marked as on its way: the next run moves it aside rather than send it again.
            out.Warn("queued message " + id + " was sent, but " + e.Message());
        }
        // Counted as sent in every case that reaches this point: all delivered, some recipients
        // waiting, or storing the outcome failed.
        ++counts.Sent;
        out.Tell("sent queued message " + id + " to " + Joined(taken));
        delivery.Finish();
    }
    // Restored once more so the state of the last message does not leak to the caller.
    RunState = saved;
    return counts;
}

std::string KeepInQueue(TLpShell& shell, TLpQueuedMessage& message, const std::string& reason) {
    const TLpQueue queue(QueueFolder());
    // A newly kept message counts its failed send as attempt 1, so its first wait is
    // RetryWaitSeconds(wait, 1), falling back to a wait of 30 when RetryWait does not convert.
    message.Attempts = 1;
    message.LastError = reason;
    message.NextAttempt = Now() + RetryWaitSeconds(SettingNumber(shell.SendSettings.RetryWait(), 30), 1);
    // When Store throws, nothing below runs: the message is neither logged nor announced, and the
    // caller reports the error.
    const std::string id = queue.Store(message);
    shell.ActivityLog.Add(" Message queued as " + id + " in " + queue.Folder() +
                          "; a later queue run sends it.");
    WarnOnStderr(Sentence(reason) + " The message is kept in the queue as " + id +
                 " and goes out with a later queue run (larkpost --queue-run).");
    MailLog(true, "queued " + id + " from <" + message.Sender + "> to " +
                      Joined(message.Recipients) + ": " + reason);
    return id;
}

TLpSendQueue::TLpSendQueue(TLpShell& shell, TLpSendWorkflow& workflow)
    : m_shell(shell), m_workflow(workflow) {
    // The previous handler is copied into the wrapper, which calls it after the queue work. The
    // wrapper captures this, so the object must outlive the shell's handler.
    std::function<void()> send = m_shell.SendMsgClick;
    m_shell.SendMsgClick = [this, send] {
        // Cleared on each click, so a send that does not choose the queue never stores anything.
        m_workflow.KeepUnsent = nullptr;
        if (!RunState.Interactive && m_shell.SendSettings.Queue() == kQueueAlways) {
            // What waits goes first, so messages keep their order.
            const TLpQueue queue(QueueFolder());
            // Without a queue folder nothing waits and RunQueue is not started. A failing queue
            // run only warns, and the new send still goes ahead.
            if (access(queue.Folder().c_str(), F_OK) == 0) {
                try {
                    RunQueue(queue, true, false);
                } catch (const ELpException& e) {
                    WarnOnStderr(e.Message());
                }
            }
            // The workflow hands its failure to Keep; true means the message was stored in the
            // queue.
            m_workflow.KeepUnsent = [this](const std::exception& e) { return Keep(e); };
        }
        if (send) send();
        // Sent, but not to everyone: a recipient refused for now is owed the message.
        if (m_workflow.KeepUnsent && RunState.ReturnCode == 0) KeepForRecipientsRefusedForNow();
    };
}

void TLpSendQueue::KeepForRecipientsRefusedForNow() {
    const std::vector<std::string> owed = RecipientsRefusedForNow(m_workflow);
    // Nothing is queued when no recipient is owed or no message data was kept.
    if (owed.empty() || m_workflow.UnsentData().empty()) return;
    TLpQueuedMessage message;
    message.Sender = m_workflow.UnsentReversePath();
    message.Recipients = owed;
    // Records that the run read no settings file, so the queue run passes an empty path to
    // ReadSettings.
    message.NoSettings = RunState.SettingsPath.empty();
    message.SettingsPath = AbsolutePath(RunState.SettingsPath);
    message.Switches = ConnectionSwitches(m_shell.Args());
    message.Data = m_workflow.UnsentData();
    try {
        KeepInQueue(m_shell, message, RefusedForNowText(m_workflow));
    } catch (const ELpException& error) {
        WarnOnStderr("the message could not be kept in the queue for " + Joined(owed) + ": " +
                     error.Message());
        // A message that could not be kept fails the run with 1, though some recipients took it.
        RunState.ReturnCode = 1;
    }
}

bool TLpSendQueue::Keep(const std::exception& e) {
    TLpQueuedMessage message;
    message.Sender = m_workflow.UnsentReversePath();
    const TLpEMailAddressList& recipients = m_workflow.UnsentRecipients();
    // Recipients are stored as address strings, in the list's order.
    for (size_t i = 0; i < recipients.Count(); ++i) message.Recipients.push_back(recipients.Items(i).Address());
    message.NoSettings = RunState.SettingsPath.empty();
    message.SettingsPath = AbsolutePath(RunState.SettingsPath);
    message.Switches = ConnectionSwitches(m_shell.Args());
    message.Data = m_workflow.UnsentData();
    if (message.Data.empty()) return false;  // nothing was made to keep
    // The failure is logged only once there is data to keep.
    m_shell.LogException(e);
    try {
        KeepInQueue(m_shell, message, FailureText(m_workflow, e));
    } catch (const ELpException& error) {
        WarnOnStderr("the message could not be kept in the queue: " + error.Message());
        // false tells the workflow the message was not kept.
        return false;
    }
    return true;
}

int RunQueueCommand(const TLpArgs& args, bool quiet) {
    // Any of the three may be given together; they run in the order drop, list, run.
    const bool run = FindSwitch(args, "-QUEUE-RUN");
    const bool list = FindSwitch(args, "-QUEUE-LIST");
    const bool drop = FindSwitch(args, "-QUEUE-DROP");
    // -1 tells the caller that none of these commands is on the command line.
    if (!run && !list && !drop) return -1;

    TLpShell shell(args);
    // QueueFolder depends on RunState's located folders, so LocateFolders must come first.
    shell.LocateFolders();
    RunState.Interactive = false;
    const TLpQueue queue(QueueFolder());
    // A missing folder is not an error: drop reports that no such ID exists, list shows an empty
    // queue, and run says nothing waits.
    const bool exists = access(queue.Folder().c_str(), F_OK) == 0;
    int code = 0;
    try {
        if (exists) queue.Open();
        if (drop) {
            // An unknown ID, or a missing folder, returns 1 at once, skipping list and run.
            const std::string id = GetParam(args, "-QUEUE-DROP");
            if (!exists || !queue.Drop(id)) {
                WarnOnStderr("no queued message has the ID \"" + id + "\" in " + queue.Folder() +
                             " (larkpost --queue-list shows them)");
                return 1;
            }
            std::cout << "Dropped queued message " << id << "." << std::endl;
        }
        if (list) {
            std::vector<std::string> unreadable, damagedWaiting;
            // Each list fills its own list of damaged paths: damagedWaiting for the waiting files,
            // unreadable for the held ones.
            const std::vector<TLpQueuedMessage> waiting = exists ? queue.List(false, &damagedWaiting) : std::vector<TLpQueuedMessage>{};
            const std::vector<TLpQueuedMessage> held = exists ? queue.List(true, &unreadable) : std::vector<TLpQueuedMessage>{};
            if (waiting.empty())
                std::cout << "No message waits in the queue " << queue.Folder() << "." << std::endl;
            else
                std::cout << waiting.size() << (waiting.size() == 1 ? " message waits" : " messages wait")
                          << " in the queue " << queue.Folder() << ":" << std::endl;
            const auto show = [](const TLpQueuedMessage& m) {
                // QueuedAt is in nanoseconds; dividing by 10^9 gives the seconds LocalTime
                // expects.
                std::cout << m.Id << "  " << LocalTime(m.QueuedAt / 1000000000) << "  "
                          << SizeText(m.DataSize) << "  from <" << m.Sender << ">\n"
                          << "    to " << Joined(m.Recipients) << "\n";
            };
            for (const TLpQueuedMessage& m : waiting) {
                show(m);
                std::cout << "    " << m.Attempts << (m.Attempts == 1 ? " attempt" : " attempts");
                // The next time is shown only while it lies in the future; a due message shows
                // only its attempts.
                if (m.NextAttempt > Now()) std::cout << ", next after " << LocalTime(m.NextAttempt);
                if (!m.LastError.empty()) std::cout << ": " << TerminalLine(m.LastError);
                std::cout << "\n";
            }
            for (const std::string& path : damagedWaiting)
                std::cout << TerminalLine(path) << "  (damaged: the next queue run moves it aside)\n";
            if (!held.empty() || !unreadable.empty())
                std::cout << "Moved aside in " << queue.HeldFolder()
                          << " (never sent again by a queue run; --queue-drop ID removes one):\n";
            for (const TLpQueuedMessage& m : held) {
                show(m);
                std::cout << "    " << TerminalLine(m.HeldReason) << "\n";
            }
            for (const std::string& path : unreadable) std::cout << TerminalLine(path) << "  (damaged)\n";
            std::cout << std::flush;
        }
        if (run) {
            if (!exists) {
                if (!quiet)
                    std::cout << "No message waits in the queue " << queue.Folder() << "." << std::endl;
                return 0;
            }
            const TLpQueueRunCounts counts = RunQueue(queue, false, !quiet);
            if (!quiet)
                std::cout << "Queue run: " << counts.Sent << " sent, " << counts.Waiting
                          << " waiting, " << counts.Held << " moved aside." << std::endl;
            // Held outranks waiting: 3 sent, 1 waiting and 0 held give 75; any held message gives
            // 1.
            code = counts.Held > 0 ? 1 : counts.Waiting > 0 ? 75 : 0;
        }
    } catch (const ELpException& e) {
        WarnOnStderr(e.Message());
        // An error returns 1, whatever was already done.
        return 1;
    }
    return code;
}

}  // namespace larkpost
