// larkpost: sends one e-mail message, unattended from switches or through its window; started
// as sendmail, it hands a ready message to its server; --queue-run and its kin tend the queue.
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "app/BodyFile.h"
#include "app/SendWorkflow.h"
#include "app/Shell.h"
#include "app/WindowModule.h"
#include "queue/QueueRun.h"
#include "sendmail/SendmailEntry.h"
#include "sendmail/SendmailOptions.h"

int main(int argc, char** argv) {
    // Log time stamps use the user's date and time formats.
    std::setlocale(LC_TIME, "");
    if (larkpost::IsSendmailEntry(argc, argv)) {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (!args.empty() && args[0] == "--sendmail") args.erase(args.begin());
        return larkpost::RunSendmailEntry(args);
    }
    const larkpost::TLpArgs args(argv, argv + argc);
    if (const int code = larkpost::RunQueueCommand(args); code >= 0) return code;
    larkpost::TLpShell shell(args);
    shell.StandardInputHoldsBody = larkpost::StandardInputIsPipeOrFile;
    // The send components live as long as the main window would; the windows, made after them,
    // go first.
    larkpost::TLpSendWorkflow sendWorkflow(shell);
    larkpost::TLpSendQueue sendQueue(shell, sendWorkflow);
    std::unique_ptr<larkpost::ILpWindows> windows = larkpost::CreateWindows(shell, argc, argv);
    shell.SetWindows(windows.get());
    windows->Run();
    return shell.ExitCode();
}
