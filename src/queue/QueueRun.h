// Runs of the queue: sending what waits (the --queue-run command, the systemd timer, and before
// each new send of the queue's owner), the --queue-list and --queue-drop commands, and keeping
// the message of an unattended send that a passing failure stopped (/QUEUE).
#pragma once

#include <string>
#include <vector>

#include "app/Switches.h"
#include "queue/Queue.h"

namespace larkpost {

class TLpSendWorkflow;
class TLpShell;

// The queue folder of this run: for root running the installed program, the system spool;
// otherwise "queue/" in the folder of the activity log (the user's state folder when installed,
// else beside the program). RunState's folders must be located.
std::string QueueFolder();

// The switches of a run that its queued message keeps, so that a later run sends it the same
// way: those that choose the server, the connection security, the login and the logs. A
// password given as a switch is kept in the settings file's enciphered form (/PASS3); the file
// is readable by its owner only.
std::vector<std::string> ConnectionSwitches(const TLpArgs& args);

struct TLpQueueRunCounts {
    int Sent = 0;
    int Waiting = 0;  // tried and failed for a passing reason, or not due
    int Held = 0;     // moved aside in this run
    bool Stopped = false;  // a server could not be reached; the rest were not tried
};

// Sends the waiting messages oldest first, each at most once and each with the settings it was
// queued with; with dueOnly only those whose next attempt has come. A message sent is removed,
// one that failed for a passing reason waits (its next attempt after the retry wait of its
// settings, doubled with each attempt, at most an hour), one refused or perhaps delivered is
// moved aside. A server that cannot be reached ends the run. Each outcome goes to the system
// log; with verbose each also goes to standard output (the command), and a message moved aside
// always goes to standard error.
TLpQueueRunCounts RunQueue(const TLpQueue& queue, bool dueOnly, bool verbose);

// --queue-run, --queue-list or --queue-drop ID when one of them is on the command line: runs it
// and returns the exit code; -1 otherwise. A quiet run (sendmail -q, which cron may start)
// prints only what went wrong.
int RunQueueCommand(const TLpArgs& args, bool quiet = false);

// For an unattended send whose settings choose the queue (/QUEUE, Queue=1): what waits is sent
// first, and a message a passing failure stopped is kept in the queue, ending the run with 0.
// Lives as long as the workflow.
class TLpSendQueue {
public:
    TLpSendQueue(TLpShell& shell, TLpSendWorkflow& workflow);

private:
    bool Keep(const std::exception& e);
    void KeepForRecipientsRefusedForNow();

    TLpShell& m_shell;
    TLpSendWorkflow& m_workflow;
};

// Stores a message a send could not hand over, reports it (standard error, the activity log of
// `shell`, the system log) and returns its ID; raises ELpQueueError when it cannot be stored.
std::string KeepInQueue(TLpShell& shell, TLpQueuedMessage& message, const std::string& reason);

}  // namespace larkpost
