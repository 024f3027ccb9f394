// The queue's files and locks: the format read back whole or refused, the folder's and files'
// modes, the oldest first, one claim at a time, what a killed run left behind, and dropping.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "TempDir.h"
#include "app/RunState.h"
#include "queue/Queue.h"
#include "queue/QueueRun.h"
#include "queue/QueuedMessage.h"

namespace larkpost {
namespace {

// The /PASSCMD value holds a line break and a '%', so the format's escaping is exercised; every
// envelope field gets a value that is not the default.
TLpQueuedMessage Sample(const std::string& data = "Subject: s\r\n\r\nbody\r\n") {
    TLpQueuedMessage m;
    m.Sender = "a@example.test";
    m.Recipients = {"b@example.test", "c@example.test"};
    m.SettingsPath = "/home/u/.config/larkpost/Larkpost.ini";
    m.Switches = {"/HOST", "mx.example.test", "/PASSCMD", "pass show\nmail%"};
    m.Attempts = 2;
    m.NextAttempt = 1709647419;
    m.LastError = "cannot connect to mx port 25: Connection refused.";
    m.Data = data;
    return m;
}

// Only the permission bits are kept, through the 07777 mask. A failed stat adds a test failure
// that names the path.
mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(QueuedMessage, ReadsBackWhatItWrote) {
    // The body repeats the envelope's first line and a blank line, and it must still come back
    // unchanged.
    TLpQueuedMessage m = Sample("Subject: s\r\n\r\n\xC3\xBC\r\nLarkpost-Queue: 1\r\n\r\n");
    m.Id = "20240305-140309-3f9a2c1b";
    m.QueuedAt = 1709647389123456789;
    const TLpQueuedMessage back = ParseQueuedMessage(FormatQueuedMessage(m));
    EXPECT_EQ(back.Id, m.Id);
    EXPECT_EQ(back.QueuedAt, m.QueuedAt);
    EXPECT_EQ(back.Sender, m.Sender);
    EXPECT_EQ(back.Recipients, m.Recipients);
    EXPECT_EQ(back.SettingsPath, m.SettingsPath);
    EXPECT_FALSE(back.NoSettings);
    EXPECT_EQ(back.Switches, m.Switches);
    EXPECT_EQ(back.Attempts, 2);
    EXPECT_EQ(back.NextAttempt, 1709647419);
    EXPECT_EQ(back.LastError, m.LastError);
    EXPECT_EQ(back.Data, m.Data);
    // A line break in a value never starts a line of its own.
    EXPECT_NE(FormatQueuedMessage(m).find("Switch: pass show%0Amail%25\n"), std::string::npos);
}

TEST(QueuedMessage, RefusesWhatIsNotWhole) {
    const std::string whole = FormatQueuedMessage(Sample());
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {"cut in the message", whole.substr(0, whole.size() - 3),
         "Damaged queue file: the message is not whole."},
        {"longer than written", whole + "x", "Damaged queue file: the message is not whole."},
        {"cut in the envelope", whole.substr(0, 40), "Damaged queue file: it ends too early."},
        {"another file", "From: someone\n\nhello\n", "Not a queue file of this program."},
        {"empty", "", "Damaged queue file: it ends too early."},
        {"bad number", "Larkpost-Queue: 1\nAttempts: two\n\n",
         "Damaged queue file: Attempts is no number."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ParseQueuedMessage(c.bytes);
            ADD_FAILURE() << "read";
        } catch (const ELpQueueFileError& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
    }
    // The envelope alone tells a file cut short by its size.
    const std::string envelope = whole.substr(0, whole.find("\n\n") + 2);
    EXPECT_EQ(ParseQueuedEnvelope(envelope, whole.size()).DataSize, Sample().Data.size());
    EXPECT_THROW(ParseQueuedEnvelope(envelope, whole.size() - 1), ELpQueueFileError);
}

// Each test gets a fresh temporary folder with the queue in "queue/" under it; Waiting builds the
// path of a waiting message, folder + id + ".msg".
class QueueTest : public testing::Test {
protected:
    TTempDir dir;
    TLpQueue queue{dir.File("queue/")};
    std::string Waiting(const std::string& id) { return queue.Folder() + id + ".msg"; }
};

// List(false) sorts by QueuedAt: second (100), then first (200), then third, which keeps its
// default time. The folder is created 0700 and each file 0600.
TEST_F(QueueTest, StoresPrivatelyAndListsOldestFirst) {
    TLpQueuedMessage first = Sample(), second = Sample(), third = Sample();
    second.QueuedAt = 100;
    first.QueuedAt = 200;
    const std::string a = queue.Store(first);
    const std::string b = queue.Store(second);
    const std::string c = queue.Store(third);  // now: the newest
    EXPECT_TRUE(TLpQueue::IsValidId(a));
    EXPECT_EQ(Mode(queue.Folder()), 0700u);
    EXPECT_EQ(Mode(Waiting(a)), 0600u);
    const auto listed = queue.List(false);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].Id, b);
    EXPECT_EQ(listed[1].Id, a);
    EXPECT_EQ(listed[2].Id, c);
    EXPECT_EQ(listed[2].DataSize, third.Data.size());
    // The claim here is a temporary that is released at the end of this statement.
    EXPECT_EQ(queue.Claim(c)->Message().Data, third.Data);
    // Nothing but the three files: no temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(queue.Folder()),
                            std::filesystem::directory_iterator()),
              3);
}

TEST_F(QueueTest, OneClaimAtATime) {
    TLpQueuedMessage m = Sample();
    const std::string id = queue.Store(m);
    auto claim = queue.Claim(id);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->Message().Recipients, m.Recipients);
    // While one claim is held, a second Claim returns empty and Drop throws.
    EXPECT_FALSE(queue.Claim(id)) << "a second run took a message the first one holds";
    EXPECT_THROW(queue.Drop(id), ELpQueueError);
    claim->Delivered();
    claim.reset();
    // After Delivered and the claim's release, the message is gone from the queue.
    EXPECT_FALSE(queue.Claim(id));
    EXPECT_TRUE(queue.List(false).empty());
    // An id that is not valid, such as this path, is refused.
    EXPECT_FALSE(queue.Claim("../../etc/passwd"));
}

TEST_F(QueueTest, DeferCountsTheAttemptAndTheMessageWaitsAgain) {
    TLpQueuedMessage m = Sample();
    const std::string id = queue.Store(m);
    {
        auto claim = queue.Claim(id);
        // Defer raises Attempts from 2 to 3 and records the error and the next attempt time. The
        // message returns to its .msg name with mode 0600 and no .sending file left.
        claim->MarkSending();
        claim->Defer("451 4.3.0 try later", 1709650000);
    }
    const auto listed = queue.List(false);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Attempts, 3);
    EXPECT_EQ(listed[0].LastError, "451 4.3.0 try later");
    EXPECT_EQ(listed[0].NextAttempt, 1709650000);
    EXPECT_TRUE(std::filesystem::exists(Waiting(id)));
    EXPECT_FALSE(std::filesystem::exists(queue.Folder() + id + ".sending"));
    EXPECT_EQ(Mode(Waiting(id)), 0600u);
}

TEST_F(QueueTest, ARunKilledAfterMarkingLeavesTheMessageToBeMovedAside) {
    TLpQueuedMessage m = Sample();
    const std::string id = queue.Store(m);
    {
        auto claim = queue.Claim(id);
        // Marking the message as sending and then dropping the claim with no outcome simulates a
        // run killed mid-send.
        claim->MarkSending();
        // While its run lives, nobody else touches it.
        EXPECT_TRUE(queue.RecoverInterrupted().empty());
    }  // the run ends without an outcome: killed after its end of data may have gone out
    EXPECT_FALSE(queue.Claim(id)) << "a message on its way is never sent again";
    // RecoverInterrupted moves the message to the held list with a reason, and Drop then returns
    // true once and false the second time.
    const auto moved = queue.RecoverInterrupted();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].Id, id);
    const auto held = queue.List(true);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].HeldReason.find("may have been delivered"), std::string::npos);
    EXPECT_TRUE(queue.List(false).empty());
    EXPECT_TRUE(queue.Drop(id));
    EXPECT_TRUE(queue.List(true).empty());
    EXPECT_FALSE(queue.Drop(id));
}

TEST_F(QueueTest, DamagedFilesAndTemporaryOnesAreNeverSent) {
    TLpQueuedMessage m = Sample();
    const std::string id = queue.Store(m);
    const std::string bytes = dir.Read("queue/" + id + ".msg");
    // The .msg file is cut short by five bytes, and a dot-named .tmp copy is written next to it.
    dir.Write("queue/" + id + ".msg", bytes.substr(0, bytes.size() - 5));
    dir.Write("queue/.20240305-140309-00000000.4242.tmp", bytes);
    // Claim refuses the damaged file and moves it aside as .damaged in the held folder. The .tmp
    // file never shows up in a listing.
    EXPECT_FALSE(queue.Claim(id));
    EXPECT_TRUE(std::filesystem::exists(queue.HeldFolder() + id + ".damaged"));
    EXPECT_TRUE(queue.List(false).empty());
    std::vector<std::string> unreadable;
    // List(true) reports the damaged file's path through its second argument.
    queue.List(true, &unreadable);
    EXPECT_EQ(unreadable, std::vector<std::string>{queue.HeldFolder() + id + ".damaged"});
}

// This needs root to hand the folder to another uid. Open then refuses it with a message naming
// that uid.
TEST_F(QueueTest, AnotherUsersFolderIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    queue.Open();
    ASSERT_EQ(chown(queue.Folder().c_str(), 65534, 65534), 0);
    try {
        queue.Open();
        FAIL() << "used";
    } catch (const ELpQueueError& e) {
        EXPECT_EQ(e.Message(), "The queue folder " + queue.Folder() +
                                   " belongs to another user (uid 65534); it is not used.");
    }
}

TEST(QueueFolder, TheLogFolderOrForRootInstalledTheSystemSpool) {
    // QueueFolder reads the global RunState, so it is reset before and after the test.
    RunState = TRunState{};
    RunState.LogDir = "/home/u/.local/state/larkpost/";
    RunState.Installed = false;
    // Not installed, the queue lives under LogDir. Installed, root gets the system spool and any
    // other user still gets the log folder.
    EXPECT_EQ(QueueFolder(), "/home/u/.local/state/larkpost/queue/");
    RunState.Installed = true;
    EXPECT_EQ(QueueFolder(), geteuid() == 0 ? std::string(LARKPOST_SYSTEM_SPOOL) + "/"
                                            : "/home/u/.local/state/larkpost/queue/");
    RunState = TRunState{};
}

TEST(ConnectionSwitches, KeepTheServerAndTheLoginButNeverAPlainPassword) {
    const TLpArgs args = {"larkpost", "/HOST",    "mx.example.test", "/PORT", "587",
                          "/SUBJECT", "not kept", "/PASS",           "secret", "/VERIFY",
                          "/TO",      "a@example.test"};
    // Of the switches, /HOST and /PORT with their values and /VERIFY are kept; /SUBJECT and /TO
    // are dropped. /PASS becomes "/PASS3" followed by a value that is not the plain password,
    // making 7 entries.
    const std::vector<std::string> kept = ConnectionSwitches(args);
    ASSERT_EQ(kept.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + 5),
              (std::vector<std::string>{"/HOST", "mx.example.test", "/PORT", "587", "/VERIFY"}));
    EXPECT_EQ(kept[5], "/PASS3");
    EXPECT_NE(kept[6], "secret");
}

}  // namespace
}  // namespace larkpost
