// One send of a ready message through the server of a settings file, as the sendmail entry and
// the queue make it: a shell that reads the settings and keeps the activity log, windows that
// open nothing, and the send workflow; and what a failure means for the queue.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "app/HeadlessWindows.h"
#include "app/SendWorkflow.h"
#include "app/Shell.h"

namespace larkpost {

class TLpDelivery {
public:
    // `switches`: larkpost's own switches for this send, one argument each ("/HOST", "mx").
    explicit TLpDelivery(const std::vector<std::string>& switches);
    TLpDelivery(const TLpDelivery&) = delete;
    TLpDelivery& operator=(const TLpDelivery&) = delete;

    // The settings file (none when empty), then the switches over it, as a run without /S reads
    // them; what a ready message brings itself (body, attachments) is not read. Raises what the
    // reading raises (ELpConvertError for a value that is no number, ELpFileError).
    void ReadSettings(const std::string& settingsPath);
    // What a run's end does: the activity log saved when the settings ask for it, the connection
    // log closed.
    void Finish();

    TLpShell Shell;
    TLpHeadlessWindows Windows;
    TLpSendWorkflow Workflow;
};

// What a failed send means for its message.
enum class TLpFailureKind {
    Transient,  // no connection, a time-out, a 4xx: try again later
    Permanent,  // refused, or a setting that cannot work: trying again changes nothing
    Uncertain,  // the end of data went out and no answer came: the server may have it
    Cancelled,  // stopped by the user
};
TLpFailureKind ClassifyFailure(const TLpSendWorkflow& workflow, const std::exception& e);

// The one-line reason of a failure with what the send was doing and with whom, as a run's
// standard error shows it: "cannot connect to mx.example.com port 25: Socket Error # 10061.
// Connection refused."
std::string FailureText(const TLpSendWorkflow& workflow, const std::exception& e);

// The recipients a send that went through could not serve for now: the server answered their
// RCPT with 4xx (RFC 5321 4.2.1), so the message is still owed to them, where a 5xx is final.
std::vector<std::string> RecipientsRefusedForNow(const TLpSendWorkflow& workflow);
// "recipient b@example.test refused for now: 450 4.2.0 busy" for the first of them, with
// "(and N more)" after it.
std::string RefusedForNowText(const TLpSendWorkflow& workflow);

// Writes a line to the system log (mail facility), as a mail transport agent does, so that a
// message queued, moved aside or sent by a job without a terminal leaves a trace.
void MailLog(bool warning, const std::string& text);

}  // namespace larkpost
