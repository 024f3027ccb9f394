/*
 * Sets up one headless send and interprets its outcome for the queue. The constructor builds the
 * shell from the switches and then binds the windows and workflow to it. ReadSettings must run
 * before a send, and Finish once afterwards. The free functions read the workflow's state after a
 * failed or partly refused send: they classify the failure, build the text for standard error,
 * collect the 4xx-refused recipients, and write a syslog line.
 */
#include "queue/Delivery.h"

#include <syslog.h>

#include <algorithm>

#include "app/RunState.h"
#include "app/SettingsFile.h"
#include "app/Switches.h"
#include "smtp/SMTPBase.h"

namespace larkpost {
namespace {

// "larkpost" comes first so that the list looks like a command line, with the switches after the
// program name.
TLpArgs ArgsOf(const std::vector<std::string>& switches) {
    TLpArgs args{"larkpost"};
    args.insert(args.end(), switches.begin(), switches.end());
    return args;
}

}  // namespace

// Members are built in declaration order, so Shell exists before Windows and Workflow are given
// it.
TLpDelivery::TLpDelivery(const std::vector<std::string>& switches)
    : Shell(ArgsOf(switches)), Windows(Shell), Workflow(Shell) {
    Shell.SetWindows(&Windows);
}

void TLpDelivery::ReadSettings(const std::string& settingsPath) {
    TSwitchValues& sw = Shell.SwitchValues;
    // The message brings its body and attachments; the settings' ones are not looked for.
    sw.BodyFile.Present = true;
    sw.Files = true;
    RunState.SettingsPath = settingsPath;
    // An empty path skips the settings file, but the switches are still read.
    if (!settingsPath.empty()) ReadINISettings(Shell);
    ReadCmdLineSettings(Shell.Args(), sw, Shell.SendSettings);
    sw.BodyFile.Present = false;
    sw.Files = false;
}

void TLpDelivery::Finish() {
    Shell.ExitProgram();
}

TLpFailureKind ClassifyFailure(const TLpSendWorkflow& workflow, const std::exception& e) {
    // Cancellation wins over every other kind, and Uncertain is tested before Transient, so an
    // unanswered end of data is never retried as a passing failure.
    if (workflow.Cancelled() || dynamic_cast<const ELpSendCancelled*>(&e) != nullptr)
        return TLpFailureKind::Cancelled;
    if (dynamic_cast<const ELpDeliveryUncertain*>(&e) != nullptr || workflow.DeliveryUncertain(e))
        return TLpFailureKind::Uncertain;
    return IsTransientFailure(e) ? TLpFailureKind::Transient : TLpFailureKind::Permanent;
}

std::string FailureText(const TLpSendWorkflow& workflow, const std::exception& e) {
    const auto* own = dynamic_cast<const ELpException*>(&e);
    std::string reason = own ? own->Message() : e.what();
    // A TLS handshake failure gets its inner reason in parentheses, e.g. "handshake failed
    // (certificate expired)".
    if (const auto* tls = dynamic_cast<const ELpTLSClientTLSHandShakeFailed*>(&e);
        tls != nullptr && !tls->InnerMessage().empty())
        reason += " (" + tls->InnerMessage() + ")";
    const std::string context = workflow.FailureContext(e);
    return TerminalLine(context.empty() ? reason : context + ": " + reason);
}

namespace {

bool ForNow(const TLpRecipientRefusal& r) {
    // Only 400 to 499 means the recipient may be tried again; a 5xx refusal is final.
    return r.Code >= 400 && r.Code < 500;
}

}  // namespace

std::vector<std::string> RecipientsRefusedForNow(const TLpSendWorkflow& workflow) {
    std::vector<std::string> owed;
    for (const TLpRecipientRefusal& r : workflow.LpSMTP1.RecipientRefusals())
        if (ForNow(r)) owed.push_back(r.Address);
    return owed;
}

std::string RefusedForNowText(const TLpSendWorkflow& workflow) {
    const std::vector<TLpRecipientRefusal>& refusals = workflow.LpSMTP1.RecipientRefusals();
    const auto first = std::find_if(refusals.begin(), refusals.end(), ForNow);
    if (first == refusals.end()) return std::string();
    std::string reply = first->Reply;
    // A multi-line reply is joined into one line. Each CRLF becomes a space, so "450-a\r\n450 b"
    // gives "450-a 450 b".
    for (size_t at = reply.find("\r\n"); at != std::string::npos; at = reply.find("\r\n", at))
        reply.replace(at, 2, " ");
    while (!reply.empty() && reply.back() == ' ') reply.pop_back();
    std::string text = "recipient " + first->Address + " refused for now: " + reply;
    // Only the later 4xx refusals are counted: three of them in all give "(and 2 more)".
    const auto more = std::count_if(first + 1, refusals.end(), ForNow);
    if (more > 0) text += " (and " + std::to_string(more) + " more)";
    return TerminalLine(text);
}

void MailLog(bool warning, const std::string& text) {
    // The log is opened and closed on each call. The text goes through "%s", so a "%" in it is
    // never read as a format.
    openlog("larkpost", LOG_PID, LOG_MAIL);
    syslog(warning ? LOG_WARNING : LOG_INFO, "%s", TerminalLine(text).c_str());
    closelog();
}

}  // namespace larkpost
