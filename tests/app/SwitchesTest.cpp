// Switch finding, values, escapes, the /FILES collection and how switches fill SendSettings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/Conversions.h"
#include "app/Shell.h"
#include "app/Switches.h"
#include "crypto/PasswordCipher.h"

namespace larkpost {
namespace {

// Lowercases byte by byte; each char is cast to unsigned char before tolower because passing a
// negative value, which is what bytes above 127 become in a signed char, is undefined. Used to
// compare switch names with man page and completion words regardless of case.
std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Builds an argument vector whose element 0 is a program path, as in a real argv. The path starts
// with "/", so every case also checks that element 0 is never taken for a switch.
TLpArgs Args(std::initializer_list<const char*> rest) {
    TLpArgs args{"/opt/larkpost/larkpost"};
    for (const char* a : rest) args.emplace_back(a);
    return args;
}

// The cases require the prefix "/" or "-", a case-insensitive comparison of the name, a whole-name
// match and no look at element 0.
TEST(FindSwitch, MatchesWholeNamesWithEitherPrefixInAnyCase) {
    struct Case {
        const char* name;
        TLpArgs args;
        const char* sw;
        bool found;
    };
    // "longer argument" shows that a switch name is not matched as a prefix. "program path
    // ignored" builds TLpArgs directly rather than through Args, so "/HOST" is element 0 and the
    // only element.
    const Case cases[] = {
        {"slash", Args({"/HOST", "x"}), "HOST", true},
        {"dash lower case", Args({"-host", "x"}), "HOST", true},
        {"mixed case", Args({"/HoSt"}), "HOST", true},
        {"longer argument", Args({"/HOSTS"}), "HOST", false},
        {"no prefix", Args({"HOST"}), "HOST", false},
        {"program path ignored", TLpArgs{"/HOST"}, "HOST", false},
        {"question mark", Args({"/?"}), "?", true},
        {"last argument counts", Args({"a", "/LOG"}), "LOG", true},
    };
    // All cases share one EXPECT, so SCOPED_TRACE adds the case name to any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindSwitch(c.args, c.sw), c.found);
    }
}

// GetParam returns the argument right after the first whole-name match, even when that argument is
// itself a switch. It returns an empty string when the switch is absent or stands last.
TEST(GetParam, TakesTheArgumentAfterTheFirstWholeMatch) {
    struct Case {
        const char* name;
        TLpArgs args;
        const char* sw;
        const char* value;
    };
    // "S does not match SUBJECT" and "PASS skips PASS3 and PASSX" show why whole-name matching
    // matters: a short name must not take the value of a longer one. "value keeps its case" shows
    // that only the switch name is compared without case.
    const Case cases[] = {
        {"simple", Args({"/HOST", "mail1"}), "HOST", "mail1"},
        {"another switch follows", Args({"/HOST", "/PORT", "25"}), "HOST", "/PORT"},
        {"switch is last", Args({"/SUBJECT"}), "SUBJECT", ""},
        {"first match wins", Args({"/S", "a.ini", "-s", "b.ini"}), "S", "a.ini"},
        {"S does not match SUBJECT", Args({"/SUBJECT", "Hello", "/S", "other.ini"}), "S",
         "other.ini"},
        {"PASS skips PASS3 and PASSX", Args({"/PASS3", "x", "/PASSX", "y", "/PASS", "plain"}),
         "PASS", "plain"},
        {"value keeps its case", Args({"-Host", "MailHost"}), "HOST", "MailHost"},
        {"absent", Args({"/PORT", "25"}), "HOST", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetParam(c.args, c.sw), c.value);
    }
}

TEST(ExpandEnvVars, ExpandsDefinedReferencesAndTrims) {
    setenv("LP_TEST_DIR", "/srv/mail", 1);
    setenv("LP_TEST_EMPTY", "", 1);
    // Unset explicitly so that the "undefined" cases do not depend on the environment the tests
    // run in.
    unsetenv("LP_TEST_UNDEFINED");
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    // "undefined then defined" shows that the closing percent of an unexpanded reference is not
    // reused to open the next one. The text left over, "LP_TEST_DIR%", has a single percent sign,
    // so everything stays literal. "trims after expansion" turns " b " into "b": trimming runs on
    // the expanded text.
    const Case cases[] = {
        {"defined", "%LP_TEST_DIR%/a.txt", "/srv/mail/a.txt"},
        {"undefined stays", "%LP_TEST_UNDEFINED%/a.txt", "%LP_TEST_UNDEFINED%/a.txt"},
        {"defined as empty", "x%LP_TEST_EMPTY%y", "xy"},
        {"lone percent", "50% off", "50% off"},
        {"two references", "%LP_TEST_DIR%%LP_TEST_DIR%", "/srv/mail/srv/mail"},
        {"undefined then defined", "%LP_TEST_UNDEFINED%LP_TEST_DIR%",
         "%LP_TEST_UNDEFINED%LP_TEST_DIR%"},
        {"trims blanks and controls", " \t a.txt \r\n", "a.txt"},
        {"trims after expansion", "%LP_TEST_EMPTY% b ", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExpandEnvVars(c.in), c.out);
    }
}

// A pipe followed by two hex digits in either case stands for one character. "|7c" is how a
// literal pipe is written. The bad inputs cover too few digits, a pipe at the end, non-hex digits
// and a sign in place of a digit.
TEST(DecodeHexEscapes, DecodesPairsAndRefusesBadOnes) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
    };
    // In "above 127" one escape is expected to give two output bytes, so the decoded value is
    // encoded as a character rather than stored as one raw byte.
    const Case cases[] = {
        {"example", "sample|2c with|20comma.txt", "sample, with comma.txt"},
        {"either case", "|4a|4A", "JJ"},
        {"no escapes", "plain.txt", "plain.txt"},
        {"above 127 is that character", "|e9", "\xC3\xA9"},
        {"pipe escaped", "a|7cb", "a|b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeHexEscapes(c.in), c.out);
    }
    // Every malformed escape raises ELpConvertError with the same fixed message, whatever the
    // input.
    for (const char* bad : {"a|4", "a|", "|zz", "|4g", "x|-1"}) {
        SCOPED_TRACE(bad);
        try {
            DecodeHexEscapes(bad);
            // ADD_FAILURE records a failure without leaving the loop, so the remaining bad inputs
            // are still checked.
            ADD_FAILURE() << "no error";
        } catch (const ELpConvertError& e) {
            EXPECT_STREQ(e.what(), "Invalid hex digit in URL");
        }
    }
}

TEST(SplitList, KeepsSpacesBeforeACommaAndDropsThoseAfter) {
    // The list is pre-filled to show that SplitList appends to the list rather than replacing it.
    std::vector<std::string> list{"existing"};
    // Traced: the pieces are "a.txt ", "  b.txt", "" and "c|2cd.txt". Blanks after a comma are
    // dropped but those before it are kept. The empty piece between two commas is kept. The escape
    // is decoded after splitting, so "|2c" ends up as a comma inside an entry instead of splitting
    // it.
    SplitList(list, "a.txt ,  b.txt,,c|2cd.txt", ',');
    EXPECT_EQ(list, (std::vector<std::string>{"existing", "a.txt ", "b.txt", "", "c,d.txt"}));
}

TEST(CollectFiles, FollowsTheCollectionRules) {
    using L = std::vector<std::string>;
    struct Case {
        const char* name;
        TLpArgs args;
        L entries;
    };
    // "given twice" collects from the first /FILES only. "-x.txt" inside a comma list stays a
    // file, because only whole arguments can end the list. "/hostfile" is not a known switch, so
    // it is kept as a path. Any argument starting with "-", even a lone dash, ends the list.
    const Case cases[] = {
        {"two arguments", Args({"/FILES", "a.txt,", "b.txt"}), L{"a.txt", "b.txt"}},
        {"one quoted list", Args({"/FILES", "a.txt,b.txt"}), L{"a.txt", "b.txt"}},
        {"stops at next switch", Args({"/FILES", "a.txt", "/TO", "x@y"}), L{"a.txt"}},
        {"stops at /RETRY", Args({"/FILES", "a.txt", "-retry", "3"}), L{"a.txt"}},
        {"stops at /RETRYWAIT", Args({"/FILES", "a.txt", "/RetryWait", "9"}), L{"a.txt"}},
        {"lone comma", Args({"/FILES", ","}), L{""}},
        {"no comma: literal", Args({"/FILES", "x|41.txt"}), L{"x|41.txt"}},
        {"comma: decoded", Args({"/FILES", "x|41.txt,y.txt"}), L{"xA.txt", "y.txt"}},
        {"leading and trailing comma", Args({"/FILES", ",a.txt,"}), L{"a.txt"}},
        {"blanks trimmed", Args({"/FILES", "  a.txt  "}), L{"a.txt"}},
        {"FILES last", Args({"/HOST", "x", "/FILES"}), L{}},
        {"given twice", Args({"-files", "a", "/FILES", "b"}), L{"a"}},
        {"absolute paths are files", Args({"/FILES", "/tmp/a.pdf", "/srv/b c.txt,-x.txt", "-log"}),
         L{"/tmp/a.pdf", "/srv/b c.txt", "-x.txt"}},
        {"a path named like a switch but longer", Args({"/FILES", "/hostfile", "/TO", "x"}),
         L{"/hostfile"}},
        {"any dash argument ends it", Args({"/FILES", "a", "-unknown", "b"}), L{"a"}},
        {"a lone dash ends it", Args({"/FILES", "a", "-", "b"}), L{"a"}},
        {"an empty argument is an empty entry", Args({"/FILES", "", "a"}), L{"", "a"}},
        {"known switch in any case", Args({"/FILES", "a", "/bodyFile", "b"}), L{"a"}},
        {"absent", Args({"/HOST", "x"}), L{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CollectFiles(c.args), c.entries);
    }
    // Escapes are decoded only when the value holds a comma. "a|4" alone is therefore kept as
    // typed, while "a|4,b" is decoded and fails on the incomplete escape.
    EXPECT_THROW(CollectFiles(Args({"/FILES", "a|4,b"})), ELpConvertError);
    EXPECT_EQ(CollectFiles(Args({"/FILES", "a|4"})), L{"a|4"});
}

TEST(CollectFiles, EndsAtEverySwitchTheHelpTextNames) {
    // A switch missing from the known-switch list would be attached as a file when written with
    // "/" after /FILES.
    std::istringstream help(HelpText());
    // The names are read from the help output itself, so a switch added there is checked without
    // editing this test.
    std::vector<std::string> names;
    for (std::string line; std::getline(help, line);) {
        // Only lines starting with two blanks and a slash are switch headings in the help text.
        if (line.rfind("  /", 0) != 0) continue;
        std::istringstream words(line);
        // Words are read while they start with "/" or are "or", so "/A or /B" gives both names,
        // and reading stops at the first word of the description. word[0] is safe because >> never
        // yields an empty word.
        for (std::string word; words >> word && (word[0] == '/' || word == "or");)
            if (word != "or") names.push_back(word);
    }
    // A lower bound on the count, so a change in the help layout that finds no names fails here
    // instead of letting the loop pass with nothing to check.
    ASSERT_GE(names.size(), 28u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Built with a brace list rather than Args, so element 0 is "larkpost". Each name sits
        // between two file entries in its "/" form, the form that could otherwise pass for a path.
        EXPECT_EQ(CollectFiles({"larkpost", "/FILES", "a.txt", name, "b.txt"}),
                  std::vector<std::string>{"a.txt"});
    }
}

TEST(ReadCmdLineSettings, AppliesEverySwitch) {
    // Set again here so that the /FILES entry below expands the same way whichever test runs
    // first.
    setenv("LP_TEST_DIR", "/srv/mail", 1);
    TSwitchValues sw;
    TSendSettings s;
    // /LOG and /LOGSMTP take no value, so /LOGSMTP is read as a switch of its own and not as the
    // value of /LOG. /FILES comes last and collects both remaining arguments up to the end.
    ReadCmdLineSettings(Args({"/HOST",     "mail1",    "/PORT",      "587",
                              "/AUTH",     "2",        "/USERID",    "bob",
                              "/FROM",     "server07", "/TO",        "a@x,b@x",
                              "/REPLYTO",  "r@x",      "/CC",        "c@x",
                              "/BCC",      "d@x",      "/SUBJECT",   "Hello",
                              "/BODY",     "one line", "/MailAgent", "agent",
                              "/HELONAME", "helo",     "/TYPE",      "Html",
                              "/RETRY",    "3",        "-retrywait", "90",
                              "/LOG",      "/LOGSMTP", "/FILES",     "%LP_TEST_DIR%/b.txt",
                              "A.txt"}),
                        sw, s);
    EXPECT_EQ(s.Host(), "mail1");
    EXPECT_EQ(s.Port(), "587");
    // /AUTH 2 is expected to select kAuthSASL. /TYPE "Html" shows that the type name is read
    // without regard to case.
    EXPECT_EQ(s.AuthType(), kAuthSASL);
    EXPECT_EQ(s.UserID(), "bob");
    EXPECT_EQ(s.FromName(), "server07");
    // The /FROM value has no angle brackets, so it is expected to serve as both the name and the
    // address.
    EXPECT_EQ(s.FromAddr(), "server07");
    EXPECT_EQ(s.To(), "a@x,b@x");
    EXPECT_EQ(s.ReplyTo(), "r@x");
    EXPECT_EQ(s.Cc(), "c@x");
    EXPECT_EQ(s.Bcc(), "d@x");
    EXPECT_EQ(s.Subject(), "Hello");
    EXPECT_EQ(s.Body(), std::vector<std::string>{"one line"});
    EXPECT_EQ(s.MailAgent(), "agent");
    EXPECT_EQ(s.HeloName(), "helo");
    EXPECT_EQ(s.ContentType(), kContentTypeHtml);
    EXPECT_EQ(s.Retries(), "3");
    EXPECT_EQ(s.RetryWait(), "90");
    // "-retrywait" is given in lower case with a dash. The value is expected both in the settings
    // and in the recorded switch value.
    EXPECT_EQ(sw.RetryWait.Value, "90");
    EXPECT_TRUE(s.SaveLog());
    EXPECT_TRUE(s.SaveSMTPLog());
    // Sorted ignoring case; the raw entries stay unexpanded for the debug dump.
    EXPECT_EQ(s.Files(), (std::vector<std::string>{"/srv/mail/b.txt", "A.txt"}));
    EXPECT_EQ(sw.FileEntries, (std::vector<std::string>{"%LP_TEST_DIR%/b.txt", "A.txt"}));
    // Present distinguishes a switch that was given from one that was not. Pass was not given
    // here, so it stays false.
    EXPECT_TRUE(sw.Host.Present);
    EXPECT_EQ(sw.Auth.Value, "2");
    EXPECT_FALSE(sw.Pass.Present);
}

TEST(ReadCmdLineSettings, FromTakesANameAndAnAddressApart) {
    struct Case {
        const char* value;
        const char* name;
        const char* address;
    };
    // Quotes around the name are removed. A bare "<address>" gives an empty name. "Nobody <>" is
    // not split, because the brackets are empty, so the whole value is used for both name and
    // address.
    const Case cases[] = {
        {"Jane Doe <jane@example.com>", "Jane Doe", "jane@example.com"},
        {"\"Doe, Jane\" <jane@example.com>", "Doe, Jane", "jane@example.com"},
        {"<jane@example.com>", "", "jane@example.com"},
        // Without angle brackets the value is both, as it always was.
        {"jane@example.com", "jane@example.com", "jane@example.com"},
        {"server07", "server07", "server07"},
        {"Jane Doe", "Jane Doe", "Jane Doe"},
        {"Nobody <>", "Nobody <>", "Nobody <>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Fresh objects for each case, so nothing from one case carries over to the next.
        TSwitchValues sw;
        TSendSettings s;
        ReadCmdLineSettings(Args({"/FROM", c.value}), sw, s);
        EXPECT_EQ(s.FromName(), c.name);
        EXPECT_EQ(s.FromAddr(), c.address);
        EXPECT_EQ(sw.From.Value, c.value);  // the debug dump shows what was typed
    }
}

// CommandLineWarnings returns its messages rather than throwing. The cases cover known double-dash
// forms such as --help while "--to" is unknown. Values of value switches are never judged, even
// "/etc/motd" or "-1". A flag's next argument is judged as a switch. A value switch standing last
// is warned about, except when the same switch was given earlier with a value: the first match
// wins, so nothing is lost.
TEST(CommandLineWarnings, NamesUnknownSwitchesAndMissingValues) {
    struct Case {
        const char* name;
        TLpArgs args;
        std::vector<std::string> warnings;
    };
    // "absolute paths under /FILES" gives no warning because the file list accepts them. After the
    // list ends at /LOG, "/srv/x" is reported as an unknown switch.
    const Case cases[] = {
        {"all known", Args({"/HOST", "h", "-subject", "Hi", "/LOG", "--help", "--Version"}), {}},
        {"misspelt", Args({"/SUBJET", "Hi", "/TO", "a@x"}), {"unknown switch /SUBJET (ignored)"}},
        {"dash and double dash", Args({"-x", "--to", "a@x"}),
         {"unknown switch -x (ignored)", "unknown switch --to (ignored)"}},
        {"a value that looks like a switch", Args({"/SUBJECT", "/etc/motd", "/BODY", "-1"}), {}},
        {"a switch as a value", Args({"/HOST", "/PORT", "25"}), {}},
        {"absolute paths under /FILES", Args({"/FILES", "/srv/x.pdf", "/tmp/y", "/LOG"}), {}},
        {"after the /FILES list", Args({"/FILES", "a", "/LOG", "/srv/x"}),
         {"unknown switch /srv/x (ignored)"}},
        {"a dash ends the /FILES list", Args({"/FILES", "a", "-x", "/srv/y"}),
         {"unknown switch -x (ignored)", "unknown switch /srv/y (ignored)"}},
        {"flag switches take no value", Args({"/LOG", "/LOGSMTPX"}),
         {"unknown switch /LOGSMTPX (ignored)"}},
        {"value switch last", Args({"/TO", "a@x", "/SUBJECT"}),
         {"/SUBJECT is the last argument and has no value (taken as empty)"}},
        {"settings file last", Args({"/LOG", "-s"}),
         {"-s is the last argument and has no value (taken as empty)"}},
        {"files last", Args({"/FILES"}),
         {"/FILES is the last argument and has no value (taken as empty)"}},
        {"a repeat standing last loses nothing", Args({"/SUBJECT", "Hi", "/SUBJECT"}), {}},
        {"flag last", Args({"/TO", "a@x", "/LOG"}), {}},
        {"plain words", Args({"hello", "world"}),
         {"the words \"hello world\" before the first switch are neither switches nor values "
          "(ignored)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Warnings are compared as a whole vector, so both their order and their count matter.
        EXPECT_EQ(CommandLineWarnings(c.args), c.warnings);
    }
}

// "/SUBJECT Disk report" sends the subject "Disk": the lost words are named, with the switch
// they follow and the quoting that keeps them.
TEST(CommandLineWarnings, StrayWordsNameTheSwitchBeforeThem) {
    struct Case {
        const char* name;
        TLpArgs args;
        std::vector<std::string> warnings;
    };
    // The singular suffix. Several stray words together use the plural form written out in
    // "several words together".
    const std::string verdict = " is neither a switch nor a value (ignored)";
    // The quoting hint appears only when the stray words follow a value switch. It joins that
    // value and the stray words in one quoted value. After a flag or before the first switch there
    // is no value to join them to, so no hint is given.
    const std::string hint = "; put a value with blanks in double quotes: ";
    // "after a switch that was a value" names /PORT 25 as the switch and value before "x". "file
    // entries are none" shows that arguments collected by /FILES, even one containing a blank, are
    // never stray words.
    const Case cases[] = {
        {"two unquoted values", Args({"/SUBJECT", "Disk", "report", "/BODY", "all", "fine"}),
         {"the word \"report\" after /SUBJECT Disk" + verdict + hint + "/SUBJECT \"Disk report\"",
          "the word \"fine\" after /BODY all" + verdict + hint + "/BODY \"all fine\""}},
        {"several words together", Args({"/BODY", "all", "fine", "today"}),
         {"the words \"fine today\" after /BODY all are neither switches nor values (ignored)" +
          hint + "/BODY \"all fine today\""}},
        {"a quoted value and more", Args({"/SUBJECT", "Disk report", "extra"}),
         {"the word \"extra\" after /SUBJECT \"Disk report\"" + verdict + hint +
          "/SUBJECT \"Disk report extra\""}},
        {"after a flag", Args({"/LOG", "extra", "/TO", "a@x"}),
         {"the word \"extra\" after /LOG" + verdict}},
        {"before any switch", Args({"hello", "/TO", "a@x"}),
         {"the word \"hello\" before the first switch" + verdict}},
        {"after a switch that was a value", Args({"/HOST", "/PORT", "25", "x"}),
         {"the word \"x\" after /PORT 25" + verdict + hint + "/PORT \"25 x\""}},
        {"file entries are none", Args({"/FILES", "a", "b c", "/LOG"}), {}},
        {"values are none", Args({"/TO", "a@x", "/SUBJECT", "s", "/MESSAGEID", "0"}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CommandLineWarnings(c.args), c.warnings);
    }
}

// A port outside 1..65535 would be another port (70000 is 4464): /PORT names the value.
TEST(ReadCmdLineSettings, PortMustBeAPortNumber) {
    struct Case {
        const char* value;
        const char* error;
    };
    // "-25" and "smtp" are rejected with the same message as the out-of-range numbers.
    const Case cases[] = {
        {"587", nullptr},
        {"65535", nullptr},
        {"1", nullptr},
        {"0", "/PORT takes a port number from 1 to 65535, not \"0\"."},
        {"65536", "/PORT takes a port number from 1 to 65535, not \"65536\"."},
        {"99999", "/PORT takes a port number from 1 to 65535, not \"99999\"."},
        {"-25", "/PORT takes a port number from 1 to 65535, not \"-25\"."},
        {"smtp", "/PORT takes a port number from 1 to 65535, not \"smtp\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TSwitchValues sw;
        TSendSettings s;
        try {
            ReadCmdLineSettings(Args({"/PORT", c.value}), sw, s);
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(s.Port(), c.value);
        } catch (const ELpConvertError& e) {
            // With an unexpected error, the comparison against "(no error)" fails and shows the
            // actual message.
            EXPECT_STREQ(e.what(), c.error ? c.error : "(no error)");
            // After a rejected value the port is still the default "25", so the value is checked
            // before it is stored.
            EXPECT_EQ(s.Port(), "25");
        }
    }
    // PortNumber has its own message, which names the value but no switch.
    EXPECT_EQ(PortNumber("25"), 25);
    try {
        PortNumber("70000");
        ADD_FAILURE() << "no error";
    } catch (const ELpConvertError& e) {
        EXPECT_STREQ(e.what(), "The port 70000 is out of range: ports are 1 to 65535.");
    }
}

TEST(ManPage, DescribesEverySwitchTheProgramKnows) {
    std::ifstream in(LARKPOST_MAN_PAGE);
    // Streaming the path makes a failure show which file could not be opened. ASSERT stops the
    // test there, since every later step needs the file.
    ASSERT_TRUE(in) << LARKPOST_MAN_PAGE;
    // The words of every option heading: the line after ".TP", with roff's "\-" read as "-".
    std::vector<std::string> headings;
    std::string previous;
    // previous is updated in the loop increment, so each line is compared with the line before it,
    // and only a line following ".TP" is treated as a heading.
    for (std::string line; std::getline(in, line); previous = line) {
        if (previous != ".TP") continue;
        // The search restarts from the start after each replacement. Every replacement shortens
        // the line by one character, so the loop ends.
        for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
        std::string word;
        // Appending a blank flushes the last word. Splitting on blank, comma and quote turns a
        // heading such as "\-h, \-\-help" into "-h" and "--help".
        for (char c : line + " ") {
            if (c == ' ' || c == ',' || c == '"') {
                if (!word.empty()) headings.push_back(LowerCase(word));
                word.clear();
            } else {
                word += c;
            }
        }
    }
    const std::vector<std::string> names = KnownSwitchNames();
    // A lower bound on the count, so an empty name list cannot make the check pass.
    ASSERT_GE(names.size(), 30u);
    for (const std::string& name : names) {
        EXPECT_NE(std::find(headings.begin(), headings.end(), LowerCase(name)), headings.end())
            << name << " has no entry in larkpost.1";
    }
}

// The completion script keeps its own list, since bash cannot ask the program; it must not fall
// behind the program's.
TEST(BashCompletion, OffersEverySwitchTheProgramKnows) {
    std::ifstream in(LARKPOST_BASH_COMPLETION);
    ASSERT_TRUE(in) << LARKPOST_BASH_COMPLETION;
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        // Traced: "/LOG\"" loses its trailing quote, and "opts=\"/HOST" keeps only what follows
        // its last quote, giving "/HOST". Every word is kept, so stray script words cannot cause a
        // false miss.
        if (!word.empty() && word.back() == '"') word.pop_back();
        const size_t quote = word.rfind('"');
        if (quote != std::string::npos) word.erase(0, quote + 1);
        words.push_back(LowerCase(word));
    }
    for (const std::string& name : KnownSwitchNames()) {
        EXPECT_NE(std::find(words.begin(), words.end(), LowerCase(name)), words.end())
            << name << " is not offered by larkpost.bash-completion";
    }
}

TEST(ReadCmdLineSettings, PasswordPrecedenceIsPassThenPassXThenPass3) {
    // An encrypted value made at run time, so the case shows that /PASS3 is decrypted back to
    // "from-pass3". The string is declared before the table, so the c_str pointers taken from it
    // stay valid while the table is built.
    const std::string pass3 = EncryptPassword("from-pass3");
    struct Case {
        const char* name;
        TLpArgs args;
        std::string password;
    };
    // "pass given first" shows that /PASS wins whichever order the switches are given in.
    const Case cases[] = {
        {"pass3 alone", Args({"/PASS3", pass3.c_str()}), "from-pass3"},
        {"pass wins over pass3", Args({"/PASS3", pass3.c_str(), "/PASS", "plain"}), "plain"},
        {"pass given first", Args({"/PASS", "plain", "/PASS3", pass3.c_str()}), "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSwitchValues sw;
        TSendSettings s;
        ReadCmdLineSettings(c.args, sw, s);
        EXPECT_EQ(s.Password(), c.password);
    }
}

TEST(ReadCmdLineSettings, TypeAndAuthValues) {
    struct Case {
        const char* name;
        TLpArgs args;
        int contentType;
        int auth;
    };
    // /TYPE html in any case gives Html, and any other value, even an empty one, gives Text.
    // Without /TYPE the type stays None. /AUTH values with no matching entry, among them 4, 5 and
    // -1, give kAuthNoEntry.
    const Case cases[] = {
        {"html lower", Args({"/TYPE", "html"}), kContentTypeHtml, kAuthNone},
        {"HTML", Args({"/TYPE", "HTML"}), kContentTypeHtml, kAuthNone},
        {"plain", Args({"/TYPE", "plain"}), kContentTypeText, kAuthNone},
        {"other text", Args({"/TYPE", "text"}), kContentTypeText, kAuthNone},
        {"type last", Args({"/TYPE"}), kContentTypeText, kAuthNone},
        {"auth 1", Args({"/AUTH", "1"}), kContentTypeNone, kAuthUserPass},
        {"auth 5 selects no entry", Args({"/AUTH", "5"}), kContentTypeNone, kAuthNoEntry},
        {"auth -1", Args({"/AUTH", "-1"}), kContentTypeNone, kAuthNoEntry},
        {"auth 3 is OAuth 2.0", Args({"/AUTH", "3"}), kContentTypeNone, kAuthOAuth2},
        {"auth 4 selects no entry", Args({"/AUTH", "4"}), kContentTypeNone, kAuthNoEntry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSwitchValues sw;
        TSendSettings s;
        ReadCmdLineSettings(c.args, sw, s);
        EXPECT_EQ(s.ContentType(), c.contentType);
        EXPECT_EQ(s.AuthType(), c.auth);
    }
}

// Switches that are on by default take 0 or 1, so a script can switch them off.
TEST(ReadCmdLineSettings, OnOffSwitches) {
    struct Case {
        const char* name;
        TLpArgs args;
        bool messageID;
        bool textAlternative;
        const char* error;
    };
    // Values are trimmed, so " 1 " is accepted. The absent case shows that both are on by default.
    const Case cases[] = {
        {"absent: on", Args({"/TO", "a@x"}), true, true, nullptr},
        {"0", Args({"/MESSAGEID", "0", "/TEXTALT", "0"}), false, false, nullptr},
        {"1 with blanks", Args({"-messageid", " 1 ", "-TextAlt", "1"}), true, true, nullptr},
        {"a word", Args({"/MESSAGEID", "no"}), true, true, "/MESSAGEID takes 0 or 1, not \"no\"."},
        {"last", Args({"/TEXTALT"}), true, true, "/TEXTALT takes 0 or 1, not \"\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSwitchValues sw;
        TSendSettings s;
        try {
            ReadCmdLineSettings(c.args, sw, s);
            EXPECT_EQ(c.error, nullptr);
        } catch (const ELpConvertError& e) {
            EXPECT_STREQ(e.what(), c.error ? c.error : "(no error)");
        }
        // Checked after the catch as well, so a rejected value is also shown to leave the default
        // on.
        EXPECT_EQ(s.MessageID(), c.messageID);
        EXPECT_EQ(s.TextAlternative(), c.textAlternative);
    }
}

TEST(ReadCmdLineSettings, FailuresLeaveWhatWasAppliedBefore) {
    {
        TSwitchValues sw;
        TSendSettings s;
        try {
            // /AUTH "two" fails in StrToInt. The checks below show that settings applied earlier
            // remain and later ones are never reached.
            ReadCmdLineSettings(Args({"/HOST", "mail1", "/AUTH", "two", "/SUBJECT", "s"}), sw, s);
            ADD_FAILURE() << "no error";
        } catch (const ELpConvertError& e) {
            EXPECT_STREQ(e.what(), "'two' is not a valid integer value");
        }
        EXPECT_EQ(s.Host(), "mail1");  // applied before /AUTH
        EXPECT_EQ(s.Subject(), "");    // applied after
    }
    {
        // A bad escape fails while collecting, before anything is applied.
        TSwitchValues sw;
        TSendSettings s;
        // A file listed before the call. After the failed call Files() is empty, so this entry
        // does not survive even though no switch was applied.
        s.AddFile("old.txt");
        EXPECT_THROW(ReadCmdLineSettings(Args({"/HOST", "mail1", "/FILES", "a|4,b"}), sw, s),
                     ELpConvertError);
        EXPECT_EQ(s.Host(), "localhost");
        EXPECT_TRUE(s.Files().empty());
    }
    {
        TSwitchValues sw;
        TSendSettings s;
        EXPECT_THROW(
            ReadCmdLineSettings(Args({"/BODY", "x", "/BODYFILE", "/nonexistent/body.rtf"}), sw, s),
            ELpException);
        EXPECT_EQ(sw.BodyFile.Value, "/nonexistent/body.rtf");
    }
}

TEST(StrToInt, AcceptsIntegersOnly) {
    EXPECT_EQ(StrToInt("25"), 25);
    // Leading blanks are accepted but a trailing blank is not. "0x" and "$" both mark hex. Values
    // must fit a 32-bit int, so 2147483648 is refused.
    EXPECT_EQ(StrToInt(" -7"), -7);
    EXPECT_EQ(StrToInt("0x1F"), 31);
    EXPECT_EQ(StrToInt("$10"), 16);
    EXPECT_EQ(StrToInt("2147483647"), 2147483647);
    // Written as -2147483647 - 1 because 2147483648 alone does not fit in an int.
    EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
    for (const char* bad : {"", "two", "2 ", "1.5", "2147483648", "0x", "+"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(StrToInt(bad), ELpConvertError);
    }
}

TEST(SendSettings, KeepsItsRangeRules) {
    TSendSettings s;
    EXPECT_EQ(s.Host(), "localhost");
    EXPECT_EQ(s.Port(), "25");
    EXPECT_EQ(s.Timeout(), "30");
    EXPECT_EQ(s.AuthType(), kAuthNone);
    EXPECT_EQ(s.ContentType(), kContentTypeNone);
    // SetContentType keeps the value within -1 to 1: 7 becomes 1 and -5 becomes -1.
    s.SetContentType(7);
    EXPECT_EQ(s.ContentType(), 1);
    s.SetContentType(-5);
    EXPECT_EQ(s.ContentType(), -1);
    // An AuthType outside the known entries becomes kAuthNoEntry.
    s.SetAuthType(9);
    EXPECT_EQ(s.AuthType(), kAuthNoEntry);
    s.AddFile("b.txt");
    s.AddFile("A.txt");
    s.AddFile("c.txt");
    s.AddFile("a.txt");
    s.AddFile("b.txt");
    // Files are kept sorted ignoring case, with duplicates kept.
    EXPECT_EQ(s.Files(), (std::vector<std::string>{"A.txt", "a.txt", "b.txt", "b.txt", "c.txt"}));
    // An index past the end is ignored: the list still has all five entries.
    s.RemoveFile(99);
    EXPECT_EQ(s.Files().size(), 5u);
    std::vector<bool> clicks;
    s.OnSaveSMTPLogClick = [&](bool checked) { clicks.push_back(checked); };
    s.SetSaveSMTPLog(true);
    s.SetSaveSMTPLog(true);
    s.SetSaveSMTPLog(false);
    // The callback fires only when the value changes, so the second true call adds nothing.
    EXPECT_EQ(clicks, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace larkpost

namespace larkpost {
namespace {

TEST(ReadCmdLineSettings, MessageOptions) {
    TSwitchValues sw;
    TSendSettings s;
    // /HEADER can be repeated, and each value is kept in the order given. /priority low maps to 3.
    // The /DSN values are uppercased and put in a fixed order, and "headers" becomes HDRS.
    ReadCmdLineSettings(Args({"/HEADER", "X-Ticket: 42", "/priority", "low", "-HEADER",
                              "Auto-Submitted: auto-generated", "/RECEIPT", "boss@example.test",
                              "/DSN", "delay,Success", "/DSNRET", "headers"}),
                        sw, s);
    EXPECT_EQ(s.Headers(),
              (std::vector<std::string>{"X-Ticket: 42", "Auto-Submitted: auto-generated"}));
    EXPECT_EQ(s.Priority(), 3);
    EXPECT_TRUE(s.Receipt());
    EXPECT_EQ(s.ReceiptTo(), "boss@example.test");
    EXPECT_EQ(s.DSNNotify(), "SUCCESS,DELAY");
    EXPECT_EQ(s.DSNReturn(), "HDRS");
    // The raw /DSN value is kept as typed, apart from the parsed form.
    EXPECT_EQ(sw.Dsn.Value, "delay,Success");

    // /RECEIPT without an address, before another switch or last: to the sender.
    for (const TLpArgs& args : {Args({"/RECEIPT", "/TO", "a@x"}), Args({"/TO", "a@x", "/RECEIPT"})}) {
        TSwitchValues sw2;
        TSendSettings s2;
        ReadCmdLineSettings(args, sw2, s2);
        EXPECT_TRUE(s2.Receipt());
        EXPECT_EQ(s2.ReceiptTo(), "");
        EXPECT_EQ(s2.To(), "a@x");
    }
}

TEST(MessageOptionValues, ParseOrNameTheValueAndTheSwitch) {
    struct Case {
        const char* value;
        int priority;  // -1: refused
    };
    // Names are trimmed and read without regard to case. The digits 1 to 5 map to 0 to 4, so "1"
    // gives 0 and "5" gives 4, while "0", "6" and "" are refused. The table uses -1 for refused
    // values.
    const Case priorities[] = {{"HIGHEST", 0}, {"high", 1}, {" Normal ", 2}, {"LOW", 3},
                               {"lowest", 4},  {"1", 0},    {"5", 4},        {"0", -1},
                               {"6", -1},      {"urgent", -1}, {"", -1}};
    for (const Case& c : priorities) {
        SCOPED_TRACE(c.value);
        if (c.priority >= 0) {
            EXPECT_EQ(ParsePriority(c.value, "/PRIORITY"), c.priority);
            continue;
        }
        try {
            ParsePriority(c.value, "/PRIORITY");
            ADD_FAILURE() << "accepted";
        } catch (const ELpConvertError& e) {
            // The message names both the value and the source passed in, so the same parser can
            // report a switch or a settings key.
            EXPECT_EQ(std::string(e.what()),
                      "Unknown priority \"" + std::string(c.value) +
                          "\" for /PRIORITY: use HIGHEST, HIGH, NORMAL, LOW or LOWEST (or 1 to 5).");
        }
    }

    struct NotifyCase {
        const char* value;
        const char* canonical;  // empty: refused
    };
    // Duplicates are merged and the result is put in the order SUCCESS, FAILURE, DELAY. Blanks
    // after a comma are accepted, but an empty item between commas is refused.
    const NotifyCase notices[] = {
        {"SUCCESS", "SUCCESS"},
        {"failure, success", "SUCCESS,FAILURE"},
        {"DELAY,FAILURE,SUCCESS,FAILURE", "SUCCESS,FAILURE,DELAY"},
        {"never", "NEVER"},
        {"NEVER,SUCCESS", ""},  // RFC 3461: NEVER stands alone
        {"SUCCESS,,FAILURE", ""},
        {"ALWAYS", ""},
        {"", ""},
    };
    for (const NotifyCase& c : notices) {
        SCOPED_TRACE(c.value);
        if (*c.canonical) {
            EXPECT_EQ(ParseDSNNotify(c.value, "/DSN"), c.canonical);
            continue;
        }
        try {
            ParseDSNNotify(c.value, "/DSN");
            ADD_FAILURE() << "accepted";
        } catch (const ELpConvertError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Unknown delivery notice \"" + std::string(c.value) +
                          "\" for /DSN: use SUCCESS, FAILURE and DELAY separated by commas, or NEVER.");
        }
    }

    EXPECT_EQ(ParseDSNReturn("full", "/DSNRET"), "FULL");
    EXPECT_EQ(ParseDSNReturn("Hdrs", "/DSNRET"), "HDRS");
    try {
        // The second argument is only the name put into the message, here a settings key rather
        // than a switch.
        ParseDSNReturn("BODY", "the DSNReturn key");
        ADD_FAILURE() << "accepted";
    } catch (const ELpConvertError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unknown delivery notice content \"BODY\" for the DSNReturn key: use FULL (the "
                  "whole message) or HDRS (its headers).");
    }
}

TEST(CommandLineWarnings, ReceiptAndHeaderValues) {
    struct Case {
        const char* name;
        TLpArgs args;
        std::vector<std::string> warnings;
    };
    // /RECEIPT does not take "/SUBJEKT" as its address, so that argument is judged, and warned
    // about, as a switch.
    const Case cases[] = {
        {"receipt with an address", Args({"/RECEIPT", "a@x", "/LOG"}), {}},
        {"receipt before a switch", Args({"/RECEIPT", "/SUBJEKT", "x"}),
         {"unknown switch /SUBJEKT (ignored)"}},
        {"receipt last", Args({"/TO", "a@x", "/RECEIPT"}), {}},
        {"header values may look like anything", Args({"/HEADER", "-x: 1", "/HEADER", "/y: 2"}), {}},
        {"every header last is missing its value", Args({"/HEADER", "A: 1", "/HEADER"}),
         {"/HEADER is the last argument and has no value (taken as empty)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CommandLineWarnings(c.args), c.warnings);
    }
}

}  // namespace
}  // namespace larkpost
