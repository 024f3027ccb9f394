// Passwords from a command: what the command's output gives and how it fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/TempDir.h"
#include "credentials/PasswordCommand.h"

namespace larkpost {
namespace {

// Runs the command and returns the what() text of an ELpPasswordCommandError. It returns "(no
// failure)" when a password came back. Other exception types pass through and fail the test.
std::string FailureOf(const std::string& command, int timeoutSeconds = 5) {
    try {
        RunPasswordCommand(command, timeoutSeconds);
    } catch (const ELpPasswordCommandError& e) {
        return e.what();
    }
    return "(no failure)";
}

// The password is the first line with its LF or CR LF removed, and blanks around it are kept.
// Variables and pipes work, so the command text goes to a shell.
TEST(PasswordCommand, FirstLineOfTheOutputWithoutItsLineEnd) {
    struct Case {
        const char* name;
        const char* command;
        const char* password;
    };
    const Case cases[] = {
        {"line feed dropped", "echo 's3cret pw'", "s3cret pw"},
        {"no line end at all", "printf tok", "tok"},
        {"CR LF dropped", "printf 'tok\\r\\n'", "tok"},
        {"only the first line", "printf 'one\\ntwo\\n'", "one"},
        {"blanks kept", "printf '  pw  \\n'", "  pw  "},
        {"environment", "PW=from-env; printf '%s\\n' \"$PW\"", "from-env"},
        {"pipeline", "echo abc | tr a-z A-Z", "ABC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunPasswordCommand(c.command, 5), c.password);
    }
}

TEST(PasswordCommand, FailuresNameTheCommand) {
    struct Case {
        const char* name;
        const char* command;
        const char* message;
    };
    // Exit code 127 is the shell's code for a command not found. The shell killing itself with
    // kill -9 $$ reports signal 9. An empty first line counts as no password even when later lines
    // hold text.
    const Case cases[] = {
        {"non-zero exit", "echo pw; exit 3",
         "Password command failed with exit code 3: echo pw; exit 3"},
        {"unknown program", "no-such-program-lp",
         "Password command failed with exit code 127: no-such-program-lp"},
        {"no output", "true", "Password command printed no password: true"},
        {"empty first line", "printf '\\nsecond\\n'",
         "Password command printed no password: printf '\\nsecond\\n'"},
        {"killed", "kill -9 $$", "Password command ended by signal 9: kill -9 $$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        // Standard error is captured only to drop the failing commands' own error output from the
        // test log.
        EXPECT_EQ(FailureOf(c.command), c.message);
        ::testing::internal::GetCapturedStderr();
    }
}

// A token is a few kilobytes; a first line past the limit is some other output, refused by name.
TEST(PasswordCommand, FirstLineOverTheLimitIsRefused) {
    struct Case {
        const char* name;
        std::string command;
        bool taken;
    };
    // The expected message puts the limit at 65536 bytes. "at the limit" prints that many x's and
    // a line end, and "one byte over" prints 65537.
    const std::string limit = std::to_string(kMaxPasswordLine);
    const std::string over = std::to_string(kMaxPasswordLine + 1);
    // The line end does not count toward the limit, even as CR LF. Two megabytes with no newline
    // at all must still be refused.
    const Case cases[] = {
        {"at the limit", "head -c " + limit + " /dev/zero | tr '\\0' x; echo", true},
        {"at the limit with CR LF", "head -c " + limit + " /dev/zero | tr '\\0' x; printf '\\r\\n'",
         true},
        {"one byte over", "head -c " + over + " /dev/zero | tr '\\0' x; echo", false},
        {"no line end in two megabytes", "head -c 2097152 /dev/zero | tr '\\0' x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.taken) {
            EXPECT_EQ(RunPasswordCommand(c.command, 10), std::string(kMaxPasswordLine, 'x'));
            continue;
        }
        EXPECT_EQ(FailureOf(c.command, 10),
                  "Password command printed a first line longer than 65536 bytes: " + c.command);
    }
}

// A script that pipes the message into the program keeps it: the command reads /dev/null.
TEST(PasswordCommand, StandardInputIsNotTheProgramsOwn) {
    // Fills a pipe with one line and makes it this process's standard input for the duration of
    // the call.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string piped = "the message body a script piped in\n";
    ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(fds[1]);
    // Standard input is saved, and it is restored even if the call throws, since the catch-all
    // swallows the exception; later tests then read the real standard input.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    std::string got;
    try {
        got = RunPasswordCommand("printf 'read:'; cat; echo", 5);
    } catch (...) {
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    // "read:" with nothing after it shows cat met end of input at once. The newline from echo is
    // removed as the line end.
    EXPECT_EQ(got, "read:");
    std::string left(piped.size(), '\0');
    // Every piped byte is still unread, so the command never consumed the test's standard input.
    EXPECT_EQ(::read(fds[0], left.data(), left.size()), static_cast<ssize_t>(piped.size()));
    EXPECT_EQ(left, piped);
    ::close(fds[0]);
}

TEST(PasswordCommand, StandardErrorPassesThrough) {
    ::testing::internal::CaptureStderr();
    // The command's standard error reaches the test's own standard error unchanged, while standard
    // output gives the password.
    EXPECT_EQ(RunPasswordCommand("echo 'unlocking keyring' >&2; echo pw", 5), "pw");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unlocking keyring\n");
}

// The shell starts a background sleep, writes its pid to a file, prints a partial line and waits.
// With a 1 s limit the call must fail within 10 s, and the sleep must be gone too.
TEST(PasswordCommand, HangingCommandIsStoppedWithItsWholeGroupAtTheTimeOut) {
    TTempDir dir;
    // A child of the shell holds the output open too: both must go.
    const std::string command =
        "sleep 30 & echo $! > " + dir.File("child.pid") + "; echo partial; wait";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf(command, 1),
              "Password command still running after 1 seconds, stopped: " + command);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    const pid_t child = std::stoi(dir.Read("child.pid"));
    // Killed, it may stay a zombie until whoever inherited it reaps it: that counts as gone.
    bool gone = false;
    // Checks /proc up to 50 times, 20 ms apart, about one second in all. A missing entry or state
    // Z counts as gone.
    for (int i = 0; i < 50 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        // The stat line begins with the pid, the name in parentheses and a one-letter state.
        // "(sleep)" has no spaces, so reading three words lands on the state.
        gone = !(stat >> pid >> name >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "sleep " << child << " still runs";
}

TEST(PasswordCommand, ExitedCommandIsNotWaitedForWhatItLeftBehind) {
    // The password is printed and the shell exits; a background process keeps the pipe open.
    const auto start = std::chrono::steady_clock::now();
    // The shell exits after printing, while the detached sleep keeps standard output open for 3 s.
    // Returning within 2 s shows the call does not wait for end of output once the shell has
    // exited.
    EXPECT_EQ(RunPasswordCommand("echo pw; (sleep 3 &)", 10), "pw");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace larkpost
