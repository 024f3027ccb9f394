// The progress of a message: the meter's reports (how often, fraction, rate, time left), the
// expected size of a message on the wire, the progress line and its drawing on a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "app/SendProgress.h"
#include "app/TerminalProgress.h"

namespace larkpost {
namespace {

using namespace std::chrono;

// The meter's report callback appends to `reports`, and its clock returns `now`, which moves only
// through Advance, so every report's timing is under the test's control. `now` and `reports` are
// declared before `meter`, so both exist before the meter can call back into them.
struct TMeterRun {
    TMeterRun() : meter([this](const TLpSendProgress& p) { reports.push_back(p); }, [this] { return now; }) {}
    void Advance(int ms) { now += milliseconds(ms); }

    steady_clock::time_point now{};
    std::vector<TLpSendProgress> reports;
    TLpProgressMeter meter;
};

// Begin reports once at zero bytes. Nine updates 10 ms apart stay under the 100 ms gap and report
// nothing; the tenth, at 100 ms, reports 100 of 1000 bytes. That gives a fraction of 0.1, a rate
// of 100 / 0.1 s = 1000 B/s, and (1000 − 100) / 1000 = 0.9 s left.
TEST(ProgressMeter, ReportsAtMostEveryHundredMillisecondsAndEndsAtOne) {
    TMeterRun run;
    run.meter.Begin(1000);
    ASSERT_EQ(run.reports.size(), 1u);
    EXPECT_EQ(run.reports[0].BytesSent, 0);
    for (int i = 1; i <= 9; ++i) {
        run.Advance(10);
        run.meter.Update(i * 10);
    }
    EXPECT_EQ(run.reports.size(), 1u) << "90 ms: nothing more";
    run.Advance(10);
    run.meter.Update(100);
    ASSERT_EQ(run.reports.size(), 2u);
    const TLpSendProgress& p = run.reports[1];
    EXPECT_EQ(p.BytesSent, 100);
    EXPECT_EQ(p.BytesTotal, 1000);
    EXPECT_DOUBLE_EQ(p.Fraction, 0.1);
    EXPECT_DOUBLE_EQ(p.BytesPerSecond, 1000);  // 100 bytes in 0.1 s
    EXPECT_DOUBLE_EQ(p.SecondsLeft, 0.9);
    EXPECT_FALSE(p.Done);

    // An estimate that fell short: the total grows with what was sent, short of 1 until the end.
    run.Advance(100);
    // 1200 bytes exceed the estimate of 1000: the total is raised to what was sent, but the
    // fraction stays below 1 until End.
    run.meter.Update(1200);
    EXPECT_EQ(run.reports.back().BytesTotal, 1200);
    EXPECT_LT(run.reports.back().Fraction, 1);
    // End(true) reports Done with a fraction of exactly 1 and keeps the raised total.
    run.meter.End(true);
    EXPECT_TRUE(run.reports.back().Done);
    EXPECT_EQ(run.reports.back().Fraction, 1);
    EXPECT_EQ(run.reports.back().BytesTotal, 1200);
    // A second End adds no report. The four reports are: Begin, the update at 100 ms, the update
    // to 1200, and the first End.
    run.meter.End(true);
    EXPECT_EQ(run.reports.size(), 4u) << "one Done per message";
}

// Ending with false after 400 of 1000 bytes still reports Done, but with a fraction of 0.4. The
// Update after End is ignored, leaving three reports: Begin, the update at 200 ms, and End.
TEST(ProgressMeter, AMessageThatDidNotGoOutWholeEndsShortOfOne) {
    TMeterRun run;
    run.meter.Begin(1000);
    run.Advance(200);
    run.meter.Update(400);
    run.meter.End(false);
    EXPECT_TRUE(run.reports.back().Done);
    EXPECT_DOUBLE_EQ(run.reports.back().Fraction, 0.4);
    run.meter.Update(500);
    EXPECT_EQ(run.reports.size(), 3u) << "nothing after the end";
}

// Base64LinesSize gives 4 characters per 3 input bytes (rounded up), split into lines of at most
// 76 characters, each ending in CRLF. For example, 1 byte gives 4 + 2 = 6; 4 bytes give 8 + 2 =
// 10; 58 bytes give one full line of 78 plus 4 + 2 = 84; 114 bytes give two full lines, 156. Zero
// bytes give no line at all.
TEST(MessageSize, Base64LinesOf76ColumnsEachWithCrLf) {
    struct Case {
        int64_t in;
        int64_t out;
    };
    // 57 bytes fill one 76-column line exactly.
    const Case cases[] = {{0, 0}, {1, 6}, {3, 6}, {4, 10}, {57, 78}, {58, 84}, {114, 156}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Base64LinesSize(c.in), c.out);
    }
}

TEST(MessageSize, BodyIsMeasuredExactlyAndAttachmentsFromTheirFiles) {
    TTempDir dir;
    const std::string file = dir.Dir() + "data.bin";
    // The attachment is 100000 bytes of one character, so its encoded size is known from
    // Base64LinesSize alone.
    std::ofstream(file, std::ios::binary) << std::string(100000, 'x');
    using Bodies = std::vector<std::vector<std::string>>;
    // `none` is the size with no body and no file, so each check below subtracts it and sees only
    // what its parts add. The second check shows each text part adds a fixed 512 plus its lines
    // with CRLF: "x" adds 3 and "<p>x</p>" adds 10.
    const int64_t none = ExpectedMessageSize(Bodies{}, {}, 0);
    // "a=3Db\r\n" and, for a leading full stop, "=2Ec\r\n": 13 bytes against the 2 of "\r\n".
    EXPECT_EQ(ExpectedMessageSize(Bodies{{"a=b", ".c"}}, {}, 0) -
                  ExpectedMessageSize(Bodies{{""}}, {}, 0),
              11);
    // Each text part (an HTML body's rendering and the HTML) has lines of its own.
    EXPECT_EQ(ExpectedMessageSize(Bodies{{"x"}, {"<p>x</p>"}}, {}, 0) - none, 512 + 3 + 512 + 10);
    // A measurable file adds at least its encoded lines and at most 1024 bytes more for its part's
    // headers.
    const int64_t withFile = ExpectedMessageSize(Bodies{}, {file}, 0);
    EXPECT_GE(withFile - none, Base64LinesSize(100000));
    EXPECT_LE(withFile - none, Base64LinesSize(100000) + 1024);
    // A file that cannot be opened adds 512 plus four times the length of its path; the path is
    // the folder plus the 8 characters of "gone.bin".
    EXPECT_EQ(ExpectedMessageSize(Bodies{}, {dir.Dir() + "gone.bin"}, 0) - none, 512 + 4 * (static_cast<int64_t>(dir.Dir().size()) + 8))
        << "a file that cannot be measured adds its part's lines only";
}

TEST(ProgressLine, ShowsPercentBytesRateAndTimeLeft) {
    struct Case {
        const char* name;
        TLpSendProgress p;
        const char* line;
    };
    // The fraction is 0 for a total of 0, so the helper never divides by zero.
    auto make = [](int64_t sent, int64_t total, double rate, double left) {
        TLpSendProgress p;
        p.BytesSent = sent;
        p.BytesTotal = total;
        p.Fraction = total ? static_cast<double>(sent) / static_cast<double>(total) : 0;
        p.BytesPerSecond = rate;
        p.SecondsLeft = left;
        return p;
    };
    const Case cases[] = {
        {"start", make(0, 2048, 0, -1), "  0%  0 B of 2.0 KiB"},
        {"mega", make(88080384, 209715200, 115867648, 1.05), " 42%  84.0 MiB of 200.0 MiB  110.5 MiB/s  0:01 left"},
        {"an hour and more", make(1024, 1 << 30, 200000, 3725), "  0%  1.0 KiB of 1.0 GiB  195.3 KiB/s  1:02:05 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatProgressLine(c.p), c.line);
    }
}

// What the terminal progress writes, read back from a pipe.
std::string Drawn(const std::vector<TLpSendProgress>& reports, bool force) {
    // Everything is written before anything is read, so the whole output must fit in the pipe's
    // buffer or the writes would block.
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    {
        // The inner block ends the terminal object's life before the write end is closed. Closing
        // the write end lets the read loop below reach end of file instead of waiting.
        TLpTerminalProgress terminal(fds[1], force);
        for (const auto& p : reports) terminal.Show(p);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    close(fds[0]);
    return out;
}

// The early report at 0.5 s draws nothing. The later one at 1.5 s draws after a carriage return.
// The shorter line is padded with spaces to cover what is left of the longer one. Done overwrites
// the width of the longest line with spaces and returns to the line start.
TEST(TerminalProgress, DrawsInPlaceAfterASecondAndErasesWhenDone) {
    TLpSendProgress early;
    early.BytesSent = 1024;
    early.BytesTotal = 4096;
    early.Fraction = 0.25;
    early.SecondsElapsed = 0.5;
    TLpSendProgress later = early;
    later.BytesSent = 3072;
    later.Fraction = 0.75;
    later.SecondsElapsed = 1.5;
    later.BytesPerSecond = 2048;
    later.SecondsLeft = 0.5;
    TLpSendProgress shorter = later;
    shorter.BytesPerSecond = 0;
    shorter.SecondsLeft = -1;
    TLpSendProgress done = later;
    done.Done = true;

    const std::string line1 = " 75%  3.0 KiB of 4.0 KiB  2.0 KiB/s  0:01 left";
    const std::string line2 = " 75%  3.0 KiB of 4.0 KiB";
    EXPECT_EQ(Drawn({early, later, shorter, done}, true),
              "\r" + line1 + "\r" + line2 + std::string(line1.size() - line2.size(), ' ') + "\r" +
                  std::string(line1.size(), ' ') + "\r");
    // With no report after the first second there is nothing drawn, and so nothing to erase when
    // Done arrives.
    EXPECT_EQ(Drawn({early, done}, true), "") << "a quick send shows nothing";
    // With force off, output to a pipe stays empty even for reports that would be drawn on a
    // terminal.
    EXPECT_EQ(Drawn({early, later, done}, false), "") << "a pipe is no terminal";
}

}  // namespace
}  // namespace larkpost
