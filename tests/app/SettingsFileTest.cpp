// The settings file: every key read and written, the skip rules of /S, the legacy password
// migration, the body file and attachment rules, and what a failed save leaves on disk.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "RecordingWindows.h"
#include "TempDir.h"
#include "app/BodyFile.h"
#include "app/RunState.h"
#include "app/SettingsFile.h"
#include "app/Shell.h"
#include "crypto/PasswordCipher.h"
#include "platform/ProfileFile.h"

namespace larkpost {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kData = LARKPOST_TEST_DATA_DIR;

using TRecordingWindows = TBoxRecordingWindows;

// A shell whose executable lives in a folder of the test's own.
struct TSettingsRun {
    // Each run starts from a fresh global RunState whose ExeDir and SettingsPath point into this
    // test's temporary folder. The clock is pinned to "TS" so log lines compare exactly.
    // StartSMTPLog is replaced so a read only records the log file it would open.
    TSettingsRun() : shell({"/opt/larkpost/larkpost"}) {
        RunState = TRunState{};
        RunState.ExeDir = dir.Dir();
        RunState.SettingsPath = dir.File("Larkpost.ini");
        shell.ActivityLog.Clock = [] { return std::string("TS"); };
        shell.SetWindows(&windows);
        shell.StartSMTPLog = [this](const std::string& f) { smtpLogs.push_back(f); };
    }
    // Overwrites the settings file at the path the constructor put in RunState.SettingsPath, so
    // ReadINISettings finds exactly this text.
    void Ini(const std::string& text) const { dir.Write("Larkpost.ini", text); }
    std::string IniText() const { return dir.Read("Larkpost.ini"); }
    const Lines& Log() const { return shell.ActivityLog.Lines(); }

    // Members are constructed in declaration order, so dir exists before the shell whose paths
    // point into it, and it is destroyed after the shell.
    TTempDir dir;
    TLpShell shell;
    TRecordingWindows windows;
    Lines smtpLogs;
};

// Every field as text, to compare whole settings at once.
std::map<std::string, std::string> Fields(const TSendSettings& s) {
    // Appends "|" after every entry. An empty list gives "", {"a"} gives "a|" and {""} gives "|",
    // so an empty list and a list holding one empty line compare differently.
    auto join = [](const Lines& l) {
        std::string out;
        for (const auto& x : l) out += x + "|";
        return out;
    };
    // Numbers and flags go through std::to_string, so a true flag reads "1" and ContentType -1
    // reads "-1", matching the text in the expected maps.
    return {{"Host", s.Host()},         {"Port", s.Port()},
            {"Timeout", s.Timeout()},   {"AuthType", std::to_string(s.AuthType())},
            {"UserID", s.UserID()},     {"Password", s.Password()},
            {"SaveLog", std::to_string(s.SaveLog())},
            {"SaveSMTPLog", std::to_string(s.SaveSMTPLog())},
            {"FromName", s.FromName()}, {"FromAddr", s.FromAddr()},
            {"To", s.To()},             {"ReplyTo", s.ReplyTo()},
            {"Cc", s.Cc()},             {"Bcc", s.Bcc()},
            {"Subject", s.Subject()},   {"ContentType", std::to_string(s.ContentType())},
            {"Body", join(s.Body())},   {"Files", join(s.Files())},
            {"MailAgent", s.MailAgent()}, {"HeloName", s.HeloName()},
            {"Retries", s.Retries()},   {"RetryWait", s.RetryWait()},
            {"MessageID", std::to_string(s.MessageID())},
            {"TextAlternative", std::to_string(s.TextAlternative())},
            {"AllOrNothing", std::to_string(s.AllOrNothing())}};
}

// Sets every key to a value that differs from its default. cc and bcc are lower-case here, as the
// writer emits them. Password3 is built with EncryptPassword, so the test holds no cipher text of
// its own.
std::string FullIni(const TTempDir& dir) {
    return "[Larkpost]\n"
           "Host=mail.example.com\nPort=587\nAuthType=2\nTimeout=45\nUserID=alice\n"
           "Password3=" + EncryptPassword("pw from file") + "\n"
           "SaveLog=1\nSaveSMTPLog=1\nContentType=1\n"
           "FromName=Alice\nFromAddr=alice@example.com\nTo=bob@example.com\n"
           "ReplyTo=replies@example.com\ncc=carol@example.com\nbcc=dave@example.com\n"
           "Subject=Weekly report\nBodyFile=LarkpostBody.rtf\n"
           "FileCount=2\nFile0=" + dir.File("report.pdf") + "\nFile1=" + dir.File("sub/Data.csv") + "\n"
           "MailAgent=Agent 1\nHeloName=client.example\nRetries=3\nRetryWait=45\n"
           "MessageID=0\nTextAlternative=0\nAllOrNothing=1\n";
}

// Creates the body file and both attachments that FullIni names, so a read of FullIni logs no
// "could not be found" line.
void MakeFullFolder(const TTempDir& dir) {
    dir.Write("LarkpostBody.rtf", LinesToRtf({"Hello,", "the report."}));
    dir.Write("report.pdf", "%PDF");
    fs::create_directory(dir.File("sub"));
    dir.Write("sub/Data.csv", "a,b");
}

// Files come back in plain string order: the full path, starting with '/', sorts before
// "report.pdf". report.pdf lies beside the executable and keeps only its name, while the one in
// sub/ keeps its whole path. Body is the two RTF lines joined by Fields.
std::map<std::string, std::string> FullIniFields(const TTempDir& dir) {
    return {{"Host", "mail.example.com"}, {"Port", "587"}, {"Timeout", "45"}, {"AuthType", "2"},
            {"UserID", "alice"}, {"Password", "pw from file"}, {"SaveLog", "1"},
            {"SaveSMTPLog", "1"}, {"FromName", "Alice"}, {"FromAddr", "alice@example.com"},
            {"To", "bob@example.com"}, {"ReplyTo", "replies@example.com"},
            {"Cc", "carol@example.com"}, {"Bcc", "dave@example.com"},
            {"Subject", "Weekly report"}, {"ContentType", "1"}, {"Body", "Hello,|the report.|"},
            {"Files", dir.File("sub/Data.csv") + "|report.pdf|"},
            {"MailAgent", "Agent 1"}, {"HeloName", "client.example"},
            {"Retries", "3"}, {"RetryWait", "45"}, {"MessageID", "0"}, {"TextAlternative", "0"},
            {"AllOrNothing", "1"}};
}

TEST(ReadINISettings, ReadsEveryKey) {
    TSettingsRun run;
    MakeFullFolder(run.dir);
    run.Ini(FullIni(run.dir));
    // Mode 0600 keeps group and others from reading the file, so the password warning stays out of
    // the log that is checked below.
    fs::permissions(run.dir.File("Larkpost.ini"), fs::perms(0600));  // it holds a password
    ReadINISettings(run.shell);
    EXPECT_EQ(Fields(run.shell.SendSettings), FullIniFields(run.dir));
    // SaveSMTPLog=1 makes the read start the SMTP log once, at Larkpost_SMTP.log beside the
    // executable.
    EXPECT_EQ(run.smtpLogs, Lines{run.dir.File("Larkpost_SMTP.log")});
    // BodyFilePath keeps the name as written in the file, not the resolved full path.
    EXPECT_EQ(RunState.BodyFilePath, "LarkpostBody.rtf");
    EXPECT_EQ(RunState.ReturnCode, 0);
    EXPECT_EQ(run.Log(), Lines{"TS Settings read from " + run.dir.File("Larkpost.ini")});
}

// An empty [Larkpost] section yields every default. The default BodyFile name is still looked up,
// which produces the one error line that is expected here.
TEST(ReadINISettings, AbsentKeysGiveTheirDefaults) {
    TSettingsRun run;
    run.Ini("[Larkpost]\n");
    ReadINISettings(run.shell);
    const auto f = Fields(run.shell.SendSettings);
    EXPECT_EQ(f.at("Host"), "localhost");
    EXPECT_EQ(f.at("Port"), "25");
    EXPECT_EQ(f.at("AuthType"), "0");
    EXPECT_EQ(f.at("UserID"), "guest");
    EXPECT_EQ(f.at("Timeout"), "30");
    EXPECT_EQ(f.at("ContentType"), "0");
    EXPECT_EQ(f.at("Password"), "");
    EXPECT_EQ(f.at("SaveLog"), "0");
    EXPECT_EQ(f.at("MessageID"), "1");
    EXPECT_EQ(f.at("TextAlternative"), "1");
    EXPECT_EQ(f.at("AllOrNothing"), "0");
    // The BodyFile error is logged before the "Settings read" line, so body lookup happens inside
    // the read.
    EXPECT_EQ(run.Log(), (Lines{"TS ERROR: INI Setting=BodyFile Value=LarkpostBody.rtf File could not be found.",
                                "TS Settings read from " + run.dir.File("Larkpost.ini")}));
    EXPECT_EQ(RunState.ReturnCode, 0) << "a missing body file does not fail the run";
}

TEST(ReadINISettings, ValuesOutsideTheirRange) {
    struct Case { const char* key; const char* value; const char* field; const char* read; };
    // Traced cases: ContentType 7 becomes 1 and -5 becomes -1, so it is clamped to -1..1. AuthType
    // 9 becomes -1 instead of being clamped. Hex such as "0x1" and "0x2" is parsed. Unparsable
    // text gives 0. SaveLog 2 reads as true. Timeout and Port are kept as raw text.
    const Case cases[] = {
        {"ContentType", "7", "ContentType", "1"},     {"ContentType", "-5", "ContentType", "-1"},
        {"ContentType", "0x1", "ContentType", "1"},   {"ContentType", "html", "ContentType", "0"},
        {"AuthType", "9", "AuthType", "-1"},          {"AuthType", "0x2", "AuthType", "2"},
        {"AuthType", "two", "AuthType", "0"},         {"Timeout", "abc", "Timeout", "abc"},
        {"SaveLog", "2", "SaveLog", "1"},             {"SaveLog", "yes", "SaveLog", "0"},
        {"Port", "0x19", "Port", "0x19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        TSettingsRun run;
        run.Ini(std::string("[Larkpost]\n") + c.key + "=" + c.value + "\n");
        ReadINISettings(run.shell);
        EXPECT_EQ(Fields(run.shell.SendSettings).at(c.field), c.read);
    }
}

TEST(ReadINISettings, PresentSwitchesLeaveTheirKeysAlone) {
    using Sw = TSwitchValues;
    struct Case {
        const char* name;
        std::function<void(Sw&)> set;
        std::vector<const char*> kept;
    };
    // Each case marks one switch present and names the fields whose switch values must survive the
    // read. /FROM guards both sender fields. /FILES and /ALLORNOTHING are plain flags, not Present
    // members.
    const Case cases[] = {
        {"/HOST", [](Sw& s) { s.Host.Present = true; }, {"Host"}},
        {"/PORT", [](Sw& s) { s.Port.Present = true; }, {"Port"}},
        {"/AUTH", [](Sw& s) { s.Auth.Present = true; }, {"AuthType"}},
        {"/USERID", [](Sw& s) { s.UserID.Present = true; }, {"UserID"}},
        {"/PASS", [](Sw& s) { s.Pass.Present = true; }, {"Password"}},
        {"/PASSX", [](Sw& s) { s.PassX.Present = true; }, {"Password"}},
        {"/PASS3", [](Sw& s) { s.Pass3.Present = true; }, {"Password"}},
        {"/FROM", [](Sw& s) { s.From.Present = true; }, {"FromName", "FromAddr"}},
        {"/TO", [](Sw& s) { s.To.Present = true; }, {"To"}},
        {"/REPLYTO", [](Sw& s) { s.ReplyTo.Present = true; }, {"ReplyTo"}},
        {"/CC", [](Sw& s) { s.Cc.Present = true; }, {"Cc"}},
        {"/BCC", [](Sw& s) { s.Bcc.Present = true; }, {"Bcc"}},
        {"/SUBJECT", [](Sw& s) { s.Subject.Present = true; }, {"Subject"}},
        {"/TYPE", [](Sw& s) { s.Type.Present = true; }, {"ContentType"}},
        {"/BODYFILE", [](Sw& s) { s.BodyFile.Present = true; }, {"Body"}},
        {"/FILES", [](Sw& s) { s.Files = true; }, {"Files"}},
        {"/MAILAGENT", [](Sw& s) { s.MailAgent.Present = true; }, {"MailAgent"}},
        {"/HELONAME", [](Sw& s) { s.HeloName.Present = true; }, {"HeloName"}},
        {"/RETRY", [](Sw& s) { s.Retry.Present = true; }, {"Retries"}},
        {"/RETRYWAIT", [](Sw& s) { s.RetryWait.Present = true; }, {"RetryWait"}},
        {"/MESSAGEID", [](Sw& s) { s.MessageID.Present = true; }, {"MessageID"}},
        {"/TEXTALT", [](Sw& s) { s.TextAlt.Present = true; }, {"TextAlternative"}},
        {"/ALLORNOTHING", [](Sw& s) { s.AllOrNothing = true; }, {"AllOrNothing"}},
        // Switches without a key of their own skip nothing.
        {"/LOG /LOGSMTP /BODY /S", [](Sw& s) { s.Log = s.LogSMTP = s.Body.Present = s.S.Present = true; }, {}},
    };
    // Each case gets a fresh folder and a full settings file, so only the present switch decides
    // which keys are skipped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSettingsRun run;
        MakeFullFolder(run.dir);
        run.Ini(FullIni(run.dir));
        TSendSettings& s = run.shell.SendSettings;
        // The preset values differ from every FullIni value, so any key the read wrongly takes
        // from the file shows up as a mismatch.
        s.SetHost("sw-host"); s.SetPort("2525"); s.SetAuthType(1); s.SetUserID("sw-user");
        s.SetPassword("sw-pass"); s.SetFromName("sw-from"); s.SetFromAddr("sw-from");
        s.SetTo("sw-to"); s.SetReplyTo("sw-reply"); s.SetCc("sw-cc"); s.SetBcc("sw-bcc");
        s.SetSubject("sw-subject"); s.SetContentType(0); s.SetBody({"sw body"});
        s.AddFile("sw-file"); s.SetMailAgent("sw-agent"); s.SetHeloName("sw-helo");
        s.SetRetries("7"); s.SetRetryWait("9");
        // Snapshot of the switch-set values; kept fields must still equal these after the read.
        const auto before = Fields(s);
        c.set(run.shell.SwitchValues);

        ReadINISettings(run.shell);

        auto expected = FullIniFields(run.dir);
        // Fields skipped by the switch are expected to keep their preset value; every other field
        // expects the file's value.
        for (const char* k : c.kept) expected[k] = before.at(k);
        // Files are added to what the list holds; only /FILES keeps the file's entries out.
        if (c.kept.empty() || std::string(c.kept.front()) != "Files")
            expected["Files"] = run.dir.File("sub/Data.csv") + "|report.pdf|sw-file|";
        // Without /FILES, "sw-file" stays in the list. It sorts after the file's two entries,
        // giving the three-entry expectation.
        EXPECT_EQ(Fields(s), expected);
    }
}

TEST(ReadINISettings, LegacyPasswordIsMigratedToPassword3) {
    TSettingsRun run;
    // The fixture holds only the legacy Password key. Reading it rewrites the file in place at
    // RunState.SettingsPath.
    fs::copy_file(kData + "/settings-legacy-password.ini", run.dir.File("Larkpost.ini"));
    ReadINISettings(run.shell);
    // The complement of "  s3cret!\t": the blanks go on the way through Password3.
    EXPECT_EQ(run.shell.SendSettings.Password(), "s3cret!");
    // A non-ASCII subject survives the rewrite unchanged.
    EXPECT_EQ(run.shell.SendSettings.Subject(), "Scan f\xC3\xBCr Sie");
    TLpProfileFile ini(RunState.SettingsPath);
    EXPECT_FALSE(ini.ValueExists("Larkpost", "Password"));
    // Password3 stores the untrimmed decoded value, while Password() above yields the trimmed one.
    EXPECT_EQ(ini.ReadString("Larkpost", "Password3", ""), EncryptPassword("  s3cret!\t"));
    const std::string text = run.IniText();
    // The rewrite keeps the leading comment line and the CRLF line endings of the original file.
    EXPECT_EQ(text.rfind("; Larkpost settings from the old version\r\n[Larkpost]\r\nHost=mail.example.com\r\n", 0), 0u);

    // A second read finds nothing left to migrate.
    ReadINISettings(run.shell);
    // The file text is unchanged after the second read, so the read writes only when a legacy key
    // is found.
    EXPECT_EQ(run.IniText(), text);
    EXPECT_EQ(run.shell.SendSettings.Password(), "s3cret!");
}

// When the fixture holds both Password_AES and Password3, the AES value is the one read.
TEST(ReadINISettings, PasswordAESWinsOverPassword3) {
    TSettingsRun run;
    fs::copy_file(kData + "/settings-legacy-aes-and-password3.ini", run.dir.File("Larkpost.ini"));
    ReadINISettings(run.shell);
    // The read keeps the blanks, while the Password3 written in its place decrypts without them.
    EXPECT_EQ(run.shell.SendSettings.Password(), " aes pw ") << "nothing trims the legacy AES form";
    TLpProfileFile ini(RunState.SettingsPath);
    EXPECT_FALSE(ini.ValueExists("Larkpost", "Password_AES"));
    EXPECT_EQ(DecryptPassword(ini.ReadString("Larkpost", "Password3", "")), "aes pw");
}

TEST(ReadINISettings, PasswordSwitchesWinOverLegacyKeysWhichAreStillMigrated) {
    // For each of the three password switches, the switch value wins, yet the legacy key is still
    // removed from the file.
    for (const char* which : {"PASS", "PASSX", "PASS3"}) {
        SCOPED_TRACE(which);
        TSettingsRun run;
        fs::copy_file(kData + "/settings-legacy-password.ini", run.dir.File("Larkpost.ini"));
        auto& sw = run.shell.SwitchValues;
        (std::string(which) == "PASS" ? sw.Pass : std::string(which) == "PASSX" ? sw.PassX : sw.Pass3).Present = true;
        run.shell.SendSettings.SetPassword("from the switch");
        ReadINISettings(run.shell);
        EXPECT_EQ(run.shell.SendSettings.Password(), "from the switch");
        EXPECT_FALSE(TLpProfileFile(RunState.SettingsPath).ValueExists("Larkpost", "Password"));
    }
}

// Password3 is obfuscation, not protection: a file that others can read and that holds one is
// named, with its mode and the cure, on standard error and in the log; the read goes on.
TEST(ReadINISettings, APasswordOthersCanReadIsWarnedAbout) {
    struct Case {
        const char* name;
        const char* password;  // the stored keys
        unsigned mode;
        bool warned;
    };
    // EncryptPassword("") stands for a Password3 key that holds no password; the cases below
    // expect no warning for it even at 0644.
    const std::string password3 = "Password3=" + EncryptPassword("pw") + "\n";
    const std::string empty3 = "Password3=" + EncryptPassword("") + "\n";
    const std::string legacy = "Password=" + std::string("\x8C\x8C") + "\n";
    // A warning is expected only when the group or other read bit (0040 or 0004) is set and a
    // non-empty or legacy password is stored. 0622 grants write without read and stays silent.
    const Case cases[] = {
        {"owner only", password3.c_str(), 0600, false},
        {"group may read", password3.c_str(), 0640, true},
        {"others may read", password3.c_str(), 0604, true},
        {"everyone may read", password3.c_str(), 0644, true},
        {"others may only write", password3.c_str(), 0622, false},
        {"empty password", empty3.c_str(), 0644, false},
        {"no password key", "", 0644, false},
        {"legacy key", legacy.c_str(), 0644, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSettingsRun run;
        // An empty BodyFile gives one predictable error line, so the log comparison stays the same
        // in every case.
        run.Ini(std::string("[Larkpost]\nHost=mail.example.com\nBodyFile=\n") + c.password);
        fs::permissions(run.dir.File("Larkpost.ini"), fs::perms(c.mode));
        ::testing::internal::CaptureStderr();
        ReadINISettings(run.shell);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string path = run.dir.File("Larkpost.ini");
        // Formats the mode as four octal digits, for example 0640 gives "0640", as the warning
        // prints it.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", c.mode);
        const std::string warning = "Settings file " + path +
                                    " holds a password and can be read by group or others (mode " +
                                    mode + "): chmod 600 " + path;
        // On standard error the warning carries a "larkpost: " prefix; in the log it follows the
        // timestamp instead.
        EXPECT_EQ(err, c.warned ? "larkpost: " + warning + "\n" : "");
        Lines expected = {"TS ERROR: INI Setting=BodyFile Value= File could not be found.",
                          "TS Settings read from " + path};
        if (c.warned) expected.push_back("TS " + warning);
        EXPECT_EQ(run.Log(), expected);
    }
}

TEST(WriteINISettings, SavingAPasswordIntoAFileOthersCanReadIsWarnedAbout) {
    TSettingsRun run;
    run.Ini("[Larkpost]\nHost=mail.example.com\n");
    fs::permissions(run.dir.File("Larkpost.ini"), fs::perms(0644));
    ::testing::internal::CaptureStderr();
    // The file is readable by others, but no password is held yet, so standard error must stay
    // empty.
    WriteINISettings(run.shell);  // no password: nothing to say
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    run.shell.SendSettings.SetPassword("pw");
    ::testing::internal::CaptureStderr();
    WriteINISettings(run.shell);
    const std::string path = run.dir.File("Larkpost.ini");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "larkpost: Settings file " + path +
                  " holds a password and can be read by group or others (mode 0644): chmod 600 " +
                  path + "\n");
    // The warning is the last log line, written after the save itself.
    EXPECT_EQ(run.Log().back(), "TS Settings file " + path +
                                    " holds a password and can be read by group or others (mode "
                                    "0644): chmod 600 " + path);
}

// Root may write anywhere, so the unwritable file is a full disk here (the file-size limit).
TEST(ReadINISettings, MigrationThatCannotWriteRaisesAndKeepsTheFile) {
    TSettingsRun run;
    fs::copy_file(kData + "/settings-legacy-password.ini", run.dir.File("Larkpost.ini"));
    const std::string before = run.IniText();
    // With SIGXFSZ ignored, exceeding RLIMIT_FSIZE makes the write fail with an error instead of
    // ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    // 64 bytes is smaller than the migrated file, so rewriting it fails partway.
    tight.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    std::string message;
    // The exception is caught here so the file-size limit and signal are restored before any
    // assertion runs.
    try {
        ReadINISettings(run.shell);
    } catch (const ELpIniFileException& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(message, "Unable to write to " + RunState.SettingsPath);
    // The settings file is unchanged byte for byte, so a failed migration leaves the original in
    // place.
    EXPECT_EQ(run.IniText(), before);
}

TEST(ReadINISettings, BodyFileIsFoundBesideTheExecutableOrByItsPath) {
    ::setenv("LP_SETTINGS_TEST_DIR", "", 1);
    struct Case { const char* name; std::string value; bool create; Lines log; };
    // A bare name is resolved beside the executable; a path is used as given; a %NAME% reference
    // is expanded from the environment before lookup.
    const Case cases[] = {
        {"bare name beside the executable", "body.txt", true, {}},
        {"bare name missing", "missing.rtf", false,
         {"TS ERROR: INI Setting=BodyFile Value=missing.rtf File could not be found."}},
        {"directory part missing", "/no/such/dir/body.rtf", false,
         {"TS ERROR: INI Setting=BodyFile Value=/no/such/dir/body.rtf File could not be found."}},
        {"environment reference", "%LP_SETTINGS_TEST_DIR%body.txt", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSettingsRun run;
        ::setenv("LP_SETTINGS_TEST_DIR", run.dir.Dir().c_str(), 1);
        if (c.create) run.dir.Write("body.txt", "from the file\n");
        run.Ini("[Larkpost]\nBodyFile=" + c.value + "\n");
        // The preset body shows that a missing body file leaves the current body untouched.
        run.shell.SendSettings.SetBody({"as it was"});
        ReadINISettings(run.shell);
        // The file's trailing newline does not add an empty last line.
        EXPECT_EQ(run.shell.SendSettings.Body(), c.create ? Lines{"from the file"} : Lines{"as it was"});
        Lines log = c.log;
        log.push_back("TS Settings read from " + RunState.SettingsPath);
        EXPECT_EQ(run.Log(), log);
    }
    ::unsetenv("LP_SETTINGS_TEST_DIR");
}

TEST(ReadINISettings, AttachmentsBesideTheExecutableKeepOnlyTheirName) {
    TSettingsRun run;
    // The trailing slash on ExeDir is part of the prefix that is compared. "EXE" differs only in
    // case from "exe", and its file keeps the full path, so the match is case-sensitive.
    RunState.ExeDir = run.dir.File("exe/");
    fs::create_directory(run.dir.File("exe"));
    fs::create_directory(run.dir.File("EXE"));
    run.dir.Write("exe/b.txt", "b");
    run.dir.Write("EXE/c.txt", "c");
    run.dir.Write("A.txt", "a");
    // FileCount claims five entries but only File0 to File2 exist, so File3 and File4 are each
    // logged as missing.
    run.Ini("[Larkpost]\nFileCount=5\n"
            "File0=" + run.dir.File("exe/b.txt") + "\n"
            "File1=" + run.dir.File("EXE/c.txt") + "\n"
            "File2=" + run.dir.File("A.txt") + "\n");
    ReadINISettings(run.shell);
    EXPECT_EQ(run.shell.SendSettings.Files(),
              (Lines{run.dir.File("A.txt"), run.dir.File("EXE/c.txt"), "b.txt"}));
    EXPECT_EQ(run.Log(), (Lines{
        "TS ERROR: INI Setting=BodyFile Value=LarkpostBody.rtf File could not be found.",
        "TS ERROR: INI Setting=File3 Value=ERROR!!! File could not be found.",
        "TS ERROR: INI Setting=File4 Value=ERROR!!! File could not be found.",
        "TS Settings read from " + RunState.SettingsPath}));
    // A missing attachment sets ReturnCode 1, while a missing body file alone leaves it 0.
    EXPECT_EQ(RunState.ReturnCode, 1);
}

TEST(ReadINISettings, HugeFileCountEndsInReasonableTime) {
    TSettingsRun run;
    run.Ini("[Larkpost]\nFileCount=2147483647\n");
    ReadINISettings(run.shell);
    // Index 0 is the BodyFile error and the last line is "Settings read", so 10000 attachment
    // lines (File0 to File9999) show that the loop stops at 10000 entries.
    EXPECT_EQ(run.Log().size(), 10000u + 2);
    EXPECT_EQ(run.Log()[10000], "TS ERROR: INI Setting=File9999 Value=ERROR!!! File could not be found.");
}

// Chosen to stress the writer: a subject with outer blanks, empty address fields, a body with an
// empty line, files added out of order, ContentType -1 and boolean flags set to non-default
// values.
void FillForSave(TSendSettings& s) {
    s.SetHost("smtp.example.org"); s.SetPort("465"); s.SetTimeout("60"); s.SetAuthType(1);
    s.SetUserID("bob"); s.SetPassword("p w"); s.SetSaveLog(true); s.SetSaveSMTPLog(false);
    s.SetContentType(-1); s.SetFromName("Bob B."); s.SetFromAddr("bob@example.org");
    s.SetTo("a@example.org, b@example.org"); s.SetReplyTo(""); s.SetCc("c@example.org");
    s.SetBcc(""); s.SetSubject("  Gr\xC3\xBC\xC3\x9F" "e  "); s.SetBody({"Line one", "", "\xE2\x82\xAC 5"});
    s.AddFile("z.txt"); s.AddFile("/data/A.pdf"); s.SetMailAgent(""); s.SetHeloName("me.example.org");
    s.SetRetries("4"); s.SetMessageID(false);
    s.SetTextAlternative(false);
    s.SetAllOrNothing(true);
}

TEST(WriteINISettings, NewFileHoldsEveryKeyInOrder) {
    TSettingsRun run;
    FillForSave(run.shell.SendSettings);
    WriteINISettings(run.shell);
    // The Subject is quoted because of its outer blanks. The files are written sorted, and the
    // body goes to LarkpostBody.rtf with only its name stored. Only Password3 holds the password.
    EXPECT_EQ(run.IniText(),
              "[Larkpost]\nHost=smtp.example.org\nPort=465\nAuthType=1\nTimeout=60\nUserID=bob\n"
              "Password3=" + EncryptPassword("p w") + "\n"
              "SaveLog=1\nSaveSMTPLog=0\nContentType=-1\nFromName=Bob B.\nFromAddr=bob@example.org\n"
              "To=a@example.org, b@example.org\nReplyTo=\ncc=c@example.org\nbcc=\n"
              "Subject=\"  Gr\xC3\xBC\xC3\x9F" "e  \"\nBodyFile=LarkpostBody.rtf\n"
              "FileCount=2\nFile0=/data/A.pdf\nFile1=z.txt\nMailAgent=\nHeloName=me.example.org\n"
              "Retries=4\nMessageID=0\nTextAlternative=0\nAllOrNothing=1\n");
    EXPECT_EQ(LoadBodyFile(run.dir.File("LarkpostBody.rtf")), (Lines{"Line one", "", "\xE2\x82\xAC 5"}));
    EXPECT_EQ(run.Log(), Lines{"TS Settings saved to " + run.dir.File("Larkpost.ini")});
    // RunState.Interactive is false after the reset, so the save reports only to the log.
    EXPECT_TRUE(run.windows.Events.empty()) << "no box in an unattended run";
}

TEST(WriteINISettings, SavedSettingsReadBackTheSame) {
    TSettingsRun run;
    // z.txt must exist beside the executable, or the read-back would log it as missing and drop
    // it.
    run.dir.Write("z.txt", "z");
    FillForSave(run.shell.SendSettings);
    run.shell.SendSettings.ClearFiles();
    run.shell.SendSettings.AddFile("z.txt");
    // Interactive runs report the save in an information box, recorded here by the windows stub.
    RunState.Interactive = true;
    WriteINISettings(run.shell);
    EXPECT_EQ(run.windows.Events, Lines{"information:Settings saved to " + RunState.SettingsPath});

    // A fresh shell reads through the same global RunState, so it finds the file just written.
    TLpShell fresh({"/opt/larkpost/larkpost"});
    fresh.ActivityLog.Clock = [] { return std::string("TS"); };
    const std::string cwd = fs::current_path();
    fs::current_path(run.dir.Dir());  // attachments beside the executable are looked up there
    ReadINISettings(fresh);
    fs::current_path(cwd);
    auto expected = Fields(run.shell.SendSettings);
    expected["Password"] = "p w";
    EXPECT_EQ(Fields(fresh.SendSettings), expected);
}

TEST(WriteINISettings, OtherFolderGetsTheSettingsButTheBodyStaysBesideTheExecutable) {
    TSettingsRun run;
    fs::create_directory(run.dir.File("jobs"));
    // The settings file goes into a subfolder; the body file must still be written beside the
    // executable.
    RunState.SettingsPath = run.dir.File("jobs/nightly.ini");
    run.shell.SendSettings.SetBody({"nightly body"});
    WriteINISettings(run.shell);
    EXPECT_TRUE(fs::exists(run.dir.File("LarkpostBody.rtf")));
    EXPECT_FALSE(fs::exists(run.dir.File("jobs/LarkpostBody.rtf")));
    EXPECT_EQ(TLpProfileFile(RunState.SettingsPath).ReadString("Larkpost", "BodyFile", ""), "LarkpostBody.rtf");

    // The later shell resolves the bare BodyFile name through RunState.ExeDir, which still points
    // beside the executable.
    TLpShell later({"/opt/larkpost/larkpost"});  // a later run reads it back
    ReadINISettings(later);
    EXPECT_EQ(later.SendSettings.Body(), Lines{"nightly body"});
}

TEST(WriteINISettings, LeavesLegacyKeysAndFileKeysBeyondTheCount) {
    TSettingsRun run;
    // File1 and File2 lie beyond the new count after the save; the legacy password keys are not
    // among the keys the writer sets.
    run.Ini("[Larkpost]\nPassword=\x9E\nPassword_AES=abcd\nFileCount=3\nFile0=a\nFile1=b\nFile2=c\n");
    run.shell.SendSettings.AddFile("only.txt");
    WriteINISettings(run.shell);
    TLpProfileFile ini(RunState.SettingsPath);
    // Only FileCount and File0 are rewritten. The stale File1 and File2 stay on disk, but a read
    // stops at FileCount.
    EXPECT_EQ(ini.ReadInteger("Larkpost", "FileCount", -1), 1);
    EXPECT_EQ(ini.ReadString("Larkpost", "File0", ""), "only.txt");
    EXPECT_EQ(ini.ReadString("Larkpost", "File1", ""), "b");
    EXPECT_EQ(ini.ReadString("Larkpost", "File2", ""), "c");
    EXPECT_TRUE(ini.ValueExists("Larkpost", "Password"));
    EXPECT_EQ(ini.ReadString("Larkpost", "Password_AES", ""), "abcd");
}

TEST(WriteINISettings, OpenPointsSaveWhatTheSendWouldUse) {
    TSettingsRun run;
    run.shell.SendSettings.SetAuthType(9);  // no entry selected
    RunState.SettingsPath.clear();          // as after /NOS
    WriteINISettings(run.shell);
    // An empty SettingsPath is filled with Larkpost.ini beside the executable before saving.
    EXPECT_EQ(RunState.SettingsPath, run.dir.File("Larkpost.ini"));
    // An AuthType outside the list is saved as 0, while reading 9 from a file gives -1.
    EXPECT_EQ(TLpProfileFile(RunState.SettingsPath).ReadInteger("Larkpost", "AuthType", -1), 0);
    EXPECT_EQ(run.Log(), Lines{"TS Settings saved to " + run.dir.File("Larkpost.ini")});
}

// The file holds Password3, so one the save creates is its owner's alone; the body beside it is
// not secret. A file that exists keeps the mode its owner gave it.
TEST(WriteINISettings, NewSettingsFileIsPrivateAndAnExistingOneKeepsItsMode) {
    TSettingsRun run;
    FillForSave(run.shell.SendSettings);
    // With umask 022, a plainly created file would be 0644, so the 0600 below comes from the save
    // itself.
    const mode_t oldMask = ::umask(022);
    WriteINISettings(run.shell);
    EXPECT_EQ(fs::status(run.dir.File("Larkpost.ini")).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(run.dir.File("LarkpostBody.rtf")).permissions(), fs::perms(0644));
    // A mode set by the owner must survive the next save of the same file.
    fs::permissions(run.dir.File("Larkpost.ini"), fs::perms(0640));
    run.shell.SendSettings.SetHost("other.example.org");
    WriteINISettings(run.shell);
    EXPECT_EQ(fs::status(run.dir.File("Larkpost.ini")).permissions(), fs::perms(0640));
    ::umask(oldMask);
}

TEST(WriteINISettings, UnwritableFileRaisesTheSpecifiedError) {
    TSettingsRun run;
    // A directory at the settings path makes the open for writing fail.
    fs::create_directory(run.dir.File("Larkpost.ini"));
    try {
        WriteINISettings(run.shell);
        ADD_FAILURE() << "no exception";
    } catch (const ELpIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + run.dir.File("Larkpost.ini"));
    }
    // A failed save logs nothing; the exception carries the message.
    EXPECT_TRUE(run.Log().empty());
}

// The disk fills up in the middle of a save: the keys before stay written, the file is whole.
TEST(WriteINISettings, FullDiskKeepsEveryKeyWrittenBeforeAndAWholeFile) {
    TSettingsRun run;
    TSendSettings& s = run.shell.SendSettings;
    s.SetHost("h");
    // 600 characters of subject push the file past the 512-byte limit at the Subject key.
    s.SetSubject(std::string(600, 's'));
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = 512;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    EXPECT_THROW(WriteINISettings(run.shell), ELpIniFileException);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    const std::string text = run.IniText();
    // Keys up to bcc are written in order and the file ends on a complete "bcc=" line. No part of
    // the Subject line is present.
    EXPECT_EQ(text.rfind("[Larkpost]\nHost=h\nPort=25\nAuthType=0\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 5), "bcc=\n");
    EXPECT_EQ(text.find("Subject"), std::string::npos);
    // Only the settings file is in the folder after the failure; no body file or leftover file
    // exists.
    for (const auto& e : fs::directory_iterator(run.dir.Dir()))
        EXPECT_EQ(e.path().filename(), "Larkpost.ini") << "no temporary file is left behind";
}

// The precedence of the two loading orders, through Init as a run would go.
TEST(SettingsPrecedence, DefaultModeSwitchesWinSlashSSkipsAndTakesTheRest) {
    struct Case { std::vector<const char*> args; const char* host; const char* port; bool saveLog; };
    // Default mode reads the file first and then applies switches, so /LOG overrides SaveLog=0.
    // With /S, the file's SaveLog=0 wins because /LOG has no key of its own. /NOS reads no file,
    // so Host and Port are the defaults.
    const Case cases[] = {
        {{"/I", "/HOST", "cmd.example", "/LOG"}, "cmd.example", "2525", true},
        {{"/I", "/S", "Larkpost.ini", "/HOST", "cmd.example", "/LOG"}, "cmd.example", "2525", false},
        {{"/I", "/NOS", "/LOG"}, "localhost", "25", true},
    };
    for (const auto& c : cases) {
        // The three cases have 4, 6 and 3 arguments, so the count alone tells them apart in a
        // failure.
        SCOPED_TRACE(c.args.size());
        TTempDir dir;
        dir.Write("Larkpost.ini", "[Larkpost]\nHost=file.example\nPort=2525\nSaveLog=0\n");
        TLpArgs args{"/opt/larkpost/larkpost"};
        for (const char* a : c.args) args.emplace_back(a);
        RunState = TRunState{};
        TLpShell shell(args);
        TRecordingWindows windows;
        shell.SetWindows(&windows);
        // Init asks LocateExeDir for the folder, so the test's file is found as the one beside the
        // executable.
        shell.LocateExeDir = [&] { return dir.Dir(); };
        shell.Init();
        EXPECT_EQ(shell.SendSettings.Host(), c.host);
        EXPECT_EQ(shell.SendSettings.Port(), c.port);
        EXPECT_EQ(shell.SendSettings.SaveLog(), c.saveLog);
    }
}

}  // namespace
}  // namespace larkpost

namespace larkpost {
namespace {

TEST(MessageOptionKeys, ReadWriteAndRemoveWhenBackToDefaults) {
    TSettingsRun run;
    // Header3 follows a gap at Header2. Priority is written in lower case. ReceiptTo=1 turns the
    // receipt on without an address. DSNNotify is written in lower case and in the opposite order.
    run.Ini("[Larkpost]\nHeader0=X-Ticket: 42\nHeader1=Auto-Submitted: auto-generated\n"
            "Header3=never read: Header2 is missing\nPriority=lowest\nReceiptTo=1\n"
            "DSNNotify=failure,success\nDSNReturn=hdrs\nInlineImages=0\n");
    ReadINISettings(run.shell);
    TSendSettings& s = run.shell.SendSettings;
    // Header reading stops at the first missing index, so Header3 is never reached.
    EXPECT_EQ(s.Headers(), (Lines{"X-Ticket: 42", "Auto-Submitted: auto-generated"}));
    EXPECT_EQ(s.Priority(), kPriorityLowest);
    EXPECT_TRUE(s.Receipt());
    EXPECT_EQ(s.ReceiptTo(), "");
    // The read upper-cases DSNNotify and DSNReturn, and lists SUCCESS before FAILURE here.
    EXPECT_EQ(s.DSNNotify(), "SUCCESS,FAILURE");
    EXPECT_EQ(s.DSNReturn(), "HDRS");
    EXPECT_FALSE(s.InlineImages());

    s.SetHeaders({"X-Only: one"});
    s.SetReceiptTo("boss@example.test");
    // The write stores the normalized forms, for example Priority as "LOWEST".
    WriteINISettings(run.shell);
    const std::string text = run.IniText();
    for (const char* line : {"\nHeader0=X-Only: one\n", "\nPriority=LOWEST\n",
                             "\nReceiptTo=boss@example.test\n", "\nDSNNotify=SUCCESS,FAILURE\n",
                             "\nDSNReturn=HDRS\n", "\nInlineImages=0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // The old second header is gone; a key past the gap was never part of the list.
    EXPECT_EQ(text.find("Header1="), std::string::npos) << text;

    // Back to the defaults: the keys go, so the file reads as one saved without them.
    s.SetHeaders({});
    // Each value here is the default for its key; saving the defaults removes the keys instead of
    // writing them.
    s.SetPriority(kPriorityNormal);
    s.SetReceipt(false);
    s.SetDSNNotify("");
    s.SetDSNReturn("");
    s.SetInlineImages(true);
    WriteINISettings(run.shell);
    for (const char* key : {"Header0=", "Priority=", "ReceiptTo=", "DSNNotify=", "DSNReturn=",
                            "InlineImages="})
        EXPECT_EQ(run.IniText().find(key), std::string::npos) << key;
}

TEST(MessageOptionKeys, BadValuesNameTheKey) {
    TSettingsRun run;
    // "urgent" is neither a listed name nor a number 1 to 5, so the read throws.
    run.Ini("[Larkpost]\nPriority=urgent\n");
    try {
        ReadINISettings(run.shell);
        ADD_FAILURE() << "accepted";
    } catch (const ELpException& e) {
        // The message names the key and lists the accepted names and the numeric range.
        EXPECT_EQ(std::string(e.what()),
                  "Unknown priority \"urgent\" for the Priority key: use HIGHEST, HIGH, NORMAL, "
                  "LOW or LOWEST (or 1 to 5).");
    }
}

}  // namespace
}  // namespace larkpost
