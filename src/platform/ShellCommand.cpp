/*
 * Runs a command through /bin/sh -c and collects its standard output, with a time-out.
 * RunShellCommand spawns the shell with posix_spawn: standard output goes to a pipe, standard
 * input comes from /dev/null, and the shell gets a process group of its own, an empty signal mask
 * and the default SIGPIPE. It then loops, alternating a non-blocking waitpid with a bounded
 * poll-and-read of the pipe (ReadAvailable). On exit it decodes the wait status (Decode); on the
 * deadline it kills the group. Output beyond kMaxShellCommandOutput is read and dropped.
 */
#include "platform/ShellCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

// posix_spawn takes the environment explicitly; passing this hands the shell the program's own
// environment.
extern char** environ;

namespace larkpost {
namespace {

using Clock = std::chrono::steady_clock;

// Nothing means no data yet or a transient error, Data means bytes were read, and End means
// end-of-file or a lasting read error.
enum class TRead { Nothing, Data, End };

// Reads what the pipe holds, waiting up to waitMs for something to arrive.
TRead ReadAvailable(int fd, int waitMs, std::string& output) {
    pollfd p{fd, POLLIN, 0};
    // A waitMs of 0 makes this an instant check, which the drain after exit relies on; a time-out
    // or poll error counts as Nothing.
    if (poll(&p, 1, waitMs) <= 0) return TRead::Nothing;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return TRead::End;
    if (n < 0) return errno == EINTR || errno == EAGAIN ? TRead::Nothing : TRead::End;
    // The room left under the cap: with 10 bytes left and 4096 read, only 10 are kept. At the cap
    // nothing is kept but Data is still returned, so the pipe keeps draining and the command never
    // blocks on a full pipe.
    const std::size_t room = kMaxShellCommandOutput - std::min(output.size(), kMaxShellCommandOutput);
    output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return TRead::Data;
}

// waitpid is never given WUNTRACED here, so a status that is not "signalled" is read as a normal
// exit.
void Decode(int status, TShellCommandResult& result) {
    if (WIFSIGNALED(status)) {
        result.Outcome = TShellCommandResult::coSignalled;
        result.Signal = WTERMSIG(status);
        return;
    }
    result.Outcome = TShellCommandResult::coExited;
    result.ExitCode = WEXITSTATUS(status);
}

}  // namespace

TShellCommandResult RunShellCommand(const std::string& command, int timeoutMs) {
    TShellCommandResult result;
    int fds[2];
    // O_CLOEXEC keeps both ends out of the shell; the dup2 below gives the shell a copy of the
    // write end as its standard output, and that copy has no close-on-exec flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.Error = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a time-out ends the whole pipeline the shell started.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Whatever signal mask and SIGPIPE disposition this process has, the shell starts with none
    // blocked and SIGPIPE at default, so a writer in its pipeline ends on a closed pipe as usual.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    const std::string shell = "/bin/sh";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write end must close here; while it stays open, the read end never reports
    // end-of-file, even after every child has exited.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        result.Error = spawned;
        return result;
    }

    // The deadline is computed always but consulted only when timeoutMs is positive.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool open = true;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // What it wrote before it ended is still in the pipe.
            while (open && ReadAvailable(fds[0], 0, result.Output) == TRead::Data) {
            }
            Decode(status, result);
            break;
        }
        // Each poll is capped at 100 ms, so waitpid is rechecked at least that often even when the
        // command prints nothing.
        int waitMs = 100;
        if (timeoutMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now()).count();
            if (left <= 0) {
                // A negative pid signals the whole group that setpgroup(0) created, whose id is
                // the shell's pid. The waitpid that follows reaps the shell, and output read so
                // far stays in the result.
                kill(-pid, SIGKILL);
                waitpid(pid, &status, 0);
                result.Outcome = TShellCommandResult::coTimedOut;
                break;
            }
            // The last slice is shortened to the time left: with 30 ms left, the poll waits 30 ms,
            // not 100.
            waitMs = static_cast<int>(std::min<long long>(left, waitMs));
        }
        if (open) {
            // Once End is seen, the closed descriptor is no longer polled, because it would report
            // readable at once and turn the loop into a busy spin.
            open = ReadAvailable(fds[0], waitMs, result.Output) != TRead::End;
        } else {
            // Its output is closed, so it is about to end.
            poll(nullptr, 0, std::min(waitMs, 5));
        }
    }
    close(fds[0]);
    return result;
}

}  // namespace larkpost
