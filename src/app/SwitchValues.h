// What the command line held: each switch's present flag and raw value, and the /FILES entries.
// Read by the debug dump and by the settings reader's skip rules.
#pragma once

#include <string>
#include <vector>

namespace larkpost {

struct TSwitchValue {
    bool Present = false;
    std::string Value;  // raw text that followed the switch; empty when absent
};

struct TSwitchValues {
    // Mode switches (filled by Init).
    bool Help = false;  // /? or /H
    bool V = false;
    bool I = false;
    bool D = false;
    TSwitchValue S;  // Value: the environment-expanded path (only when the /S row ran)
    bool NOS = false;
    bool Log = false;
    bool LogSMTP = false;

    // Value switches (filled by ReadCmdLineSettings).
    TSwitchValue Host;
    TSwitchValue Port;
    TSwitchValue Auth;
    TSwitchValue UserID;
    TSwitchValue Pass;
    TSwitchValue PassX;
    TSwitchValue Pass3;
    TSwitchValue MailAgent;
    TSwitchValue HeloName;
    TSwitchValue From;
    TSwitchValue To;
    TSwitchValue ReplyTo;
    TSwitchValue Cc;
    TSwitchValue Bcc;
    TSwitchValue Subject;
    TSwitchValue Body;
    TSwitchValue BodyFile;  // Value: environment-expanded
    TSwitchValue Type;
    TSwitchValue Retry;
    TSwitchValue RetryWait;
    bool Files = false;  // /FILES present
    // /FILES entries in the order collected, escape-decoded where decoding applies, not yet
    // environment-expanded.
    std::vector<std::string> FileEntries;
    TSwitchValue PassCmd;

    // Connection security and certificate checks.
    TSwitchValue Tls;
    bool Verify = false;
    bool NoVerify = false;
    TSwitchValue CAFile;  // Value: environment-expanded
    TSwitchValue Fingerprint;

    // Message options.
    bool Header = false;  // /HEADER present
    std::vector<std::string> HeaderEntries;  // the value of every /HEADER, in order
    TSwitchValue Priority;
    TSwitchValue Receipt;  // Value: the address after it, when one follows
    TSwitchValue Dsn;
    TSwitchValue DsnRet;
    bool Info = false;
    bool NoInline = false;
    TSwitchValue DryRun;  // Value: the file, "-" for standard output, environment-expanded
    // Set by Init: an unattended run without /BODY or /BODYFILE whose standard input is a pipe
    // or a file takes the body from there.
    bool BodyStdin = false;
    // The message's form.
    TSwitchValue MessageID;
    TSwitchValue TextAlt;
    bool AllOrNothing = false;
    // OAuth 2.0 sign-in and the keyring.
    TSwitchValue Provider;
    TSwitchValue ClientID;
    TSwitchValue ClientSecret;
    TSwitchValue Scope;
    TSwitchValue PassStore;
    TSwitchValue SignIn;  // Value: "DEVICE" when that word follows, else empty
    // The queue: /QUEUE keeps a message a passing failure stopped, /NOQUEUE never does.
    bool Queue = false;
    bool NoQueue = false;
};

}  // namespace larkpost
