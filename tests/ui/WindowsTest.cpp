// The three windows driven as a user drives them, on Qt's offscreen platform: typing fills
// SendSettings, what the shell loads shows in the controls, and the handlers reach the shell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTextLayout>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "FakeHttpServer.h"
#include "ScriptedSmtpServer.h"
#include "SmtpPeer.h"
#include "app/RunState.h"
#include "app/SendWorkflow.h"
#include "app/Shell.h"
#include "app/VersionInfo.h"
#include "platform/Exception.h"
#include "ui/AboutBox.h"
#include "ui/ClickLabel.h"
#include "ui/HelpForm.h"
#include "ui/Links.h"
#include "ui/MainForm.h"
#include "ui/QtWindows.h"
#include "ui/VisualStyle.h"

namespace larkpost {
namespace {

// The Qt windows with message boxes recorded instead of shown.
class TRecordingWindows : public TLpQtWindows {
public:
    using TLpQtWindows::TLpQtWindows;
    // One entry per ShowBox call, kind prefix then text, in call order; tests compare the whole
    // vector, so both the count and the order of boxes are checked.
    std::vector<std::string> boxes;
    // Counts of ShowHelp and ShowAbout calls, read by the F1 and menu test.
    int helpShown = 0;
    int aboutShown = 0;
    // Modal windows would wait for a user; counted instead.
    void ShowHelp() override { ++helpShown; }
    void ShowAbout() override { ++aboutShown; }

protected:
    // Error gives "error: ", Information "info: " and any other kind "plain: "; an Information box
    // with "Message sent successfully." is kept as "info: Message sent successfully.".
    void ShowBox(TBoxKind kind, const std::string& text) override {
        const char* prefix = kind == TBoxKind::Error         ? "error: "
                             : kind == TBoxKind::Information ? "info: "
                                                             : "plain: ";
        boxes.push_back(prefix + text);
    }
};

// Drives the real windows over a shell whose program directory is a temporary directory, so every
// file the program writes lands there and goes with the fixture.
class WindowsTest : public testing::Test {
protected:
    void SetUp() override { Start({}); }

    // Builds the command line as the program path followed by the switches: Start({"/I",
    // "/SUBJECT", "Hello"}) gives {exeDir + "larkpost", "/I", "/SUBJECT", "Hello"}. Called again
    // inside a test, it stands for the next program start and reads what the earlier run wrote to
    // exeDir.
    void Start(std::vector<std::string> switches) {
        // The windows go first since they were built on *shell; RunState is global, so it is reset
        // before every start.
        windows.reset();
        shell.reset();
        RunState = TRunState{};
        ASSERT_TRUE(dir.isValid());
        exeDir = dir.path().toStdString() + "/";
        TLpArgs args{exeDir + "larkpost"};
        args.insert(args.end(), switches.begin(), switches.end());
        shell = std::make_unique<TLpShell>(args);
        // Makes the shell look for its settings and body files in the temporary directory.
        shell->LocateExeDir = [this] { return exeDir; };
        RunState.ExeDir = exeDir;
        windows = std::make_unique<TRecordingWindows>(*shell, argc, argv);
        shell->SetWindows(windows.get());
        opened.clear();
        // Links and files the program hands to the desktop are recorded in opened instead; it is
        // cleared first so each start begins with none.
        OpenWithDesktop = [this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
        };
    }

    // Same order as in Start: the windows go before the shell they were built on.
    void TearDown() override {
        windows.reset();
        shell.reset();
        RunState = TRunState{};
    }

    TForm1& Form() { return windows->Form1(); }
    TSendSettings& Settings() { return shell->SendSettings; }

    // Reports a missing control by name as a non-fatal failure and returns nullptr.
    template <class T>
    T* Find(const char* name) {
        T* widget = Form().findChild<T*>(name);
        if (!widget) ADD_FAILURE() << "no control named " << name;
        return widget;
    }

    QListWidget* FileList() { return Find<QListWidget>("FileListBox"); }
    // The attachment texts in the order the list shows them.
    QStringList ListedFiles() {
        QStringList files;
        for (int i = 0; i < FileList()->count(); ++i) files << FileList()->item(i)->text();
        return files;
    }

    // argc and argv live as long as the fixture because the windows are built from them; argv ends
    // with a null entry as main's does.
    int argc = 1;
    char arg0[16] = "ui_tests";
    char* argv[2] = {arg0, nullptr};
    QTemporaryDir dir;
    std::string exeDir;
    std::unique_ptr<TLpShell> shell;
    std::unique_ptr<TRecordingWindows> windows;
    // Every URL given to OpenWithDesktop since the last Start, as text, oldest first.
    std::vector<std::string> opened;
};

TEST_F(WindowsTest, MainWindowHasItsCaptionSizeTabsMenuAndButtons) {
    ASSERT_TRUE(windows->RevealMainWindow(true));
    TForm1& form = Form();
    EXPECT_EQ(form.windowTitle(), "Larkpost");
    // kClientHeight leaves out the menu bar: the window is taller by the bar's height.
    EXPECT_EQ(form.width(), TForm1::kClientWidth);
    EXPECT_EQ(form.height() - form.menuBar()->height(), TForm1::kClientHeight);
    // Equal minimum and maximum sizes fix the window's size.
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "the main window is not resizable";
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);

    QTabWidget* pages = form.PageControl1();
    ASSERT_EQ(pages->count(), 4);
    EXPECT_EQ(pages->tabText(0), "Message");
    EXPECT_EQ(pages->tabText(1), "Log");
    EXPECT_EQ(pages->tabText(2), "Settings");
    EXPECT_EQ(pages->tabText(3), "Options");
    EXPECT_EQ(pages->currentIndex(), 0);

    QStringList menu;
    for (QAction* action : form.menuBar()->actions()) menu << action->text();
    // An ampersand marks the Alt letter; Donate has none.
    EXPECT_EQ(menu, (QStringList{"&About", "&Help", "Donate", "&Exit"}));

    struct Expected {
        const char* name;
        const char* caption;
        const char* hint;
    };
    // Object name, caption with its Alt letter, and status tip; Donate's tip is empty.
    const Expected buttons[] = {
        {"SendMsg", "&Send Message", "Send the email."},
        {"SaveSettings", "Sa&ve Settings as Default",
         "Save the current settings for both Message and Settings tabs."},
        {"BitBtn2", "&Exit", "Exit the program."},
        {"DonateBitBtn", "D&onate", ""},
        {"AddFileBtn", "A&dd", "Add a file attachment."},
        {"RemoveFileBtn", "&Remove", "Remove a selected file attachment."},
        {"ViewLogButton", "View &Log", "View the log file Larkpost_SMTP.log (if it exists)"},
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.name);
        auto* button = Find<QPushButton>(b.name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), b.caption);
        EXPECT_EQ(button->statusTip(), b.hint);
    }

    auto* auth = Find<QComboBox>("AuthTypeComboBox");
    ASSERT_EQ(auth->count(), 4);
    // Each entry's data equals its index, so entry i stands for auth type i.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(auth->itemText(i), kAuthEntryCaptions[i]);
        EXPECT_EQ(auth->itemData(i).toInt(), i);
    }
    EXPECT_EQ(auth->currentIndex(), 0);
    EXPECT_FALSE(auth->isEditable());
    EXPECT_EQ(Find<QLineEdit>("PasswordEdit")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Find<QListWidget>("FileListBox")->selectionMode(),
              QAbstractItemView::SingleSelection);
}

TEST_F(WindowsTest, MandatoryLabelsAreYellowAndServerLabelsBlue) {
    windows->RevealMainWindow(true);
    QMap<QString, QColor> colours;
    // Keyed by label text; a later label with the same text replaces an earlier one.
    for (QLabel* label : Form().findChildren<QLabel*>()) {
        // Polishing applies the style sheet, which sets the palette, before the colour is read.
        label->ensurePolished();
        colours[label->text()] = label->palette().color(QPalette::WindowText);
    }
    // (230, 190, 40) counts as yellow; (80, 140, 255) counts as blue, since 80 is more than 60
    // below 255.
    auto yellow = [](const QColor& c) {
        return c.red() > 200 && c.green() > 170 && c.blue() < 120;
    };
    auto blue = [](const QColor& c) { return c.blue() > 200 && c.red() < c.blue() - 60; };
    for (const char* text : {"From Name:", "From Addr:", "To:"})
        EXPECT_TRUE(yellow(colours.value(text))) << text;
    for (const char* text : {"Host:", "Port:", "Timeout (seconds):"})
        EXPECT_TRUE(blue(colours.value(text))) << text;
    // These optional labels must be neither colour.
    for (const char* text : {"Reply To:", "cc:", "Subject:", "Username:"}) {
        EXPECT_FALSE(yellow(colours.value(text))) << text;
        EXPECT_FALSE(blue(colours.value(text))) << text;
    }
}

TEST_F(WindowsTest, TypingFillsSendSettings) {
    windows->RevealMainWindow(true);
    struct Field {
        const char* edit;
        const char* typed;
        std::function<std::string()> read;
    };
    // Each field is typed into while empty and must read back exactly as typed, a lone space
    // included.
    const Field fields[] = {
        {"FromNameEdit", "Ada Lovelace", [&] { return Settings().FromName(); }},
        {"FromAddrEdit", "ada@example.org", [&] { return Settings().FromAddr(); }},
        {"ToEdit", "bob@example.org, eve@example.org", [&] { return Settings().To(); }},
        {"ReplyToEdit", "replies@example.org", [&] { return Settings().ReplyTo(); }},
        {"CCEdit", "cc@example.org", [&] { return Settings().Cc(); }},
        {"BCCEdit", "bcc@example.org", [&] { return Settings().Bcc(); }},
        {"SubjectEdit", "Quarterly report", [&] { return Settings().Subject(); }},
        {"UserIDEdit", "ada", [&] { return Settings().UserID(); }},
        {"PasswordEdit", "s3cret pass", [&] { return Settings().Password(); }},
        {"MailAgentEdit", " ", [&] { return Settings().MailAgent(); }},
        {"HeloNameEdit", "client.test", [&] { return Settings().HeloName(); }},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.edit);
        QTest::keyClicks(Find<QLineEdit>(f.edit), f.typed);
        // Each keystroke reaches SendSettings; no focus change or Enter is needed.
        EXPECT_EQ(f.read(), f.typed);
    }
    auto* host = Find<QLineEdit>("HostEdit");
    // Host has a starting value; selectAll lets the typed name replace it.
    host->selectAll();
    QTest::keyClicks(host, "mail.example.org");
    EXPECT_EQ(Settings().Host(), "mail.example.org");
    auto* port = Find<QLineEdit>("PortEdit");
    // One Backspace takes off the last character of the starting port; getting "287" shows that
    // the text left before the typing was "2" and that the change after each key reaches
    // SendSettings.
    QTest::keyClick(port, Qt::Key_Backspace);
    QTest::keyClicks(port, "87");
    EXPECT_EQ(Settings().Port(), "287");

    // Radio clicks set ContentType at once, one way and back again.
    auto* html = Find<QRadioButton>("ContentTypeItem1");
    QTest::mouseClick(html, Qt::LeftButton);
    EXPECT_EQ(Settings().ContentType(), kContentTypeHtml);
    QTest::mouseClick(Find<QRadioButton>("ContentTypeItem0"), Qt::LeftButton);
    EXPECT_EQ(Settings().ContentType(), kContentTypeText);

    auto* body = Find<QTextEdit>("RichEdit1");
    QTest::keyClicks(body, "Hello");
    // Return starts a new body line: Body holds two lines, not one line with a break in it.
    QTest::keyClick(body, Qt::Key_Return);
    QTest::keyClicks(body, "World");
    EXPECT_EQ(Settings().Body(), (std::vector<std::string>{"Hello", "World"}));

    auto* auth = Find<QComboBox>("AuthTypeComboBox");
    // For this box a change of index is enough: entry 2 gives kAuthSASL.
    auth->setCurrentIndex(2);
    EXPECT_EQ(Settings().AuthType(), kAuthSASL);

    auto* saveLog = Find<QCheckBox>("SaveLogCheckBox");
    // Clicked at the indicator near the left edge, at mid height.
    QTest::mouseClick(saveLog, Qt::LeftButton, {}, QPoint(8, saveLog->height() / 2));
    EXPECT_TRUE(Settings().SaveLog());
}

// SendSettings is filled before the window is revealed, as a settings file would fill it;
// revealing puts each value in its control.
TEST_F(WindowsTest, WhatTheShellLoadsShowsInTheControls) {
    Settings().SetFromName("Ada");
    Settings().SetTo("bob@example.org");
    Settings().SetSubject("From the settings file");
    Settings().SetHost("smtp.example.org");
    Settings().SetPort("587");
    // Four characters, one more than the field takes from typing.
    Settings().SetTimeout("1000");
    // Auth type 1 selects entry 1, since entry data equals index.
    Settings().SetAuthType(1);
    Settings().SetPassword("pw");
    Settings().SetContentType(kContentTypeHtml);
    // The lines are shown joined with newlines; the empty middle line stays.
    Settings().SetBody({"<p>one</p>", "", "two"});
    Settings().SetSaveLog(true);
    Settings().AddFile("b.txt");
    // Added as b.txt then /data/A.txt, listed with /data/A.txt first.
    Settings().AddFile("/data/A.txt");
    windows->RevealMainWindow(true);

    EXPECT_EQ(Find<QLineEdit>("FromNameEdit")->text(), "Ada");
    EXPECT_EQ(Find<QLineEdit>("ToEdit")->text(), "bob@example.org");
    EXPECT_EQ(Find<QLineEdit>("SubjectEdit")->text(), "From the settings file");
    EXPECT_EQ(Find<QLineEdit>("HostEdit")->text(), "smtp.example.org");
    EXPECT_EQ(Find<QLineEdit>("PortEdit")->text(), "587");
    EXPECT_EQ(Find<QLineEdit>("TimeoutEdit")->text(), "1000")
        << "values that were not typed are not cut";
    EXPECT_EQ(Find<QLineEdit>("PasswordEdit")->text(), "pw");
    EXPECT_EQ(Find<QComboBox>("AuthTypeComboBox")->currentIndex(), 1);
    EXPECT_TRUE(Find<QRadioButton>("ContentTypeItem1")->isChecked());
    EXPECT_EQ(Find<QTextEdit>("RichEdit1")->toPlainText(), "<p>one</p>\n\ntwo");
    EXPECT_TRUE(Find<QCheckBox>("SaveLogCheckBox")->isChecked());
    EXPECT_EQ(ListedFiles(), (QStringList{"/data/A.txt", "b.txt"}));
    // Filling the controls wrote no changed body back.
    EXPECT_EQ(Settings().Body(), (std::vector<std::string>{"<p>one</p>", "", "two"}))
        << "showing changed nothing";

    // No entry and no body format: what a number outside the lists selects.
    Settings().SetAuthType(5);
    Settings().SetContentType(kContentTypeNone);
    // With the window shown, a later setter still reaches the control: no entry is selected.
    EXPECT_EQ(Find<QComboBox>("AuthTypeComboBox")->currentIndex(), -1);
    EXPECT_FALSE(Find<QRadioButton>("ContentTypeItem0")->isChecked());
    EXPECT_FALSE(Find<QRadioButton>("ContentTypeItem1")->isChecked());
    // AuthType reads back as kAuthNoEntry, not the 5 that was set.
    EXPECT_EQ(Settings().AuthType(), kAuthNoEntry);
}

TEST_F(WindowsTest, TimeoutTakesAtMostThreeTypedCharacters) {
    windows->RevealMainWindow(true);
    auto* timeout = Find<QLineEdit>("TimeoutEdit");
    EXPECT_EQ(timeout->text(), "30");
    // Only the first of the four keys is taken: "30" plus "4" makes three characters.
    QTest::keyClicks(timeout, "4567");
    EXPECT_EQ(timeout->text(), "304");
    EXPECT_EQ(Settings().Timeout(), "304");

    // A longer value loaded from a settings file stays whole; it can be shortened, not lengthened.
    Settings().SetTimeout("12345");
    // Set by code, all five characters show.
    EXPECT_EQ(timeout->text(), "12345");
    timeout->setFocus();
    // Moves the cursor to the end without selecting, so the next key is added instead of replacing
    // text.
    timeout->end(false);
    QTest::keyClicks(timeout, "6");
    // A sixth character is refused while the text is over three characters.
    EXPECT_EQ(timeout->text(), "12345");
    QTest::keyClick(timeout, Qt::Key_Backspace);
    // Backspace from the end shortens it, and SendSettings follows.
    EXPECT_EQ(Settings().Timeout(), "1234");
}

TEST_F(WindowsTest, AttachmentsAreListedSortedAndRemovedOnlyWhenSelected) {
    windows->RevealMainWindow(true);
    QStringList chosen{"/data/zeta.txt", "/data/Alpha.txt"};
    // Stands in for the file dialog; an empty list is what a cancelled dialog gives.
    Form().ChooseFiles = [&] { return chosen; };
    QTest::mouseClick(Find<QPushButton>("AddFileBtn"), Qt::LeftButton);
    // Chosen as zeta then Alpha, listed Alpha then zeta.
    EXPECT_EQ(ListedFiles(), (QStringList{"/data/Alpha.txt", "/data/zeta.txt"}));

    chosen = {"/data/beta.txt", "/data/zeta.txt"};
    QTest::mouseClick(Find<QPushButton>("AddFileBtn"), Qt::LeftButton);
    // beta goes between the two, and the second zeta is kept beside the first.
    EXPECT_EQ(ListedFiles(), (QStringList{"/data/Alpha.txt", "/data/beta.txt", "/data/zeta.txt",
                                          "/data/zeta.txt"}))
        << "the same file added twice is listed twice";

    chosen = {};
    QTest::mouseClick(Find<QPushButton>("AddFileBtn"), Qt::LeftButton);
    EXPECT_EQ(FileList()->count(), 4) << "a cancelled dialog adds nothing";

    // Both the selection and the current row are cleared so no row counts as selected.
    FileList()->clearSelection();
    FileList()->setCurrentRow(-1);
    QTest::mouseClick(Find<QPushButton>("RemoveFileBtn"), Qt::LeftButton);
    EXPECT_EQ(Settings().Files().size(), 4u) << "Remove with nothing selected changes nothing";

    // Row 1 is beta.txt in the sorted list.
    FileList()->setCurrentRow(1);
    QTest::mouseClick(Find<QPushButton>("RemoveFileBtn"), Qt::LeftButton);
    EXPECT_EQ(ListedFiles(), (QStringList{"/data/Alpha.txt", "/data/zeta.txt", "/data/zeta.txt"}));
    // SendSettings holds the files in the same order as the list.
    EXPECT_EQ(Settings().Files(),
              (std::vector<std::string>{"/data/Alpha.txt", "/data/zeta.txt", "/data/zeta.txt"}));
}

TEST_F(WindowsTest, LogViewIsReadOnlyAndFollowsTheNewestLine) {
    windows->RevealMainWindow(true);
    Form().PageControl1()->setCurrentIndex(1);
    auto* memo = Find<QPlainTextEdit>("Memo1");
    EXPECT_TRUE(memo->isReadOnly());
    shell->ActivityLog.Clock = [] { return std::string("10/12/26 09:00:00"); };
    shell->ActivityLog.AddLine("");
    // One separator, 200 lines, another separator and one last line give the 203 lines checked
    // below.
    for (int i = 0; i < 200; ++i) shell->ActivityLog.Add(" line " + std::to_string(i));
    shell->ActivityLog.AddLine("");
    shell->ActivityLog.Add(" Message sent successfully.");
    // Lets pending updates reach the view before it is read.
    QApplication::processEvents();
    const QStringList shown = memo->toPlainText().split('\n');
    ASSERT_EQ(shown.size(), 203);
    EXPECT_EQ(shown[0], "") << "a send's separator line as the very first line";
    EXPECT_EQ(shown[1], "10/12/26 09:00:00 line 0");
    EXPECT_EQ(shown[201], "");
    EXPECT_EQ(shown[202], "10/12/26 09:00:00 Message sent successfully.");
    // At the bottom of a range greater than zero, so the view did scroll down to the newest line.
    EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
    EXPECT_GT(memo->verticalScrollBar()->maximum(), 0);
}

TEST_F(WindowsTest, LogViewWrapsLongLinesAndKeepsTheNewestInView) {
    windows->RevealMainWindow(true);
    Form().PageControl1()->setCurrentIndex(1);
    auto* memo = Find<QPlainTextEdit>("Memo1");
    shell->ActivityLog.Clock = [] { return std::string("10/12/26 09:00:00"); };
    // Forty short lines fill the view before the long one comes.
    for (int i = 0; i < 40; ++i) shell->ActivityLog.Add(" line " + std::to_string(i));
    const std::string reason =
        " Exception: ELpSMTPReplyError 550 5.7.1 <bob@example.org>: Recipient address rejected: "
        "the mailbox is over its quota and cannot take this message now, please try again later. ";
    // The reason twice over, to be wider than the view.
    shell->ActivityLog.Add(reason + reason);
    QApplication::processEvents();

    EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0) << "no scrolling sideways";
    EXPECT_FALSE(memo->horizontalScrollBar()->isVisible());
    // The newest line is the document's last block; more than one layout line means it wrapped.
    const QTextBlock last = memo->document()->lastBlock();
    EXPECT_GT(last.layout()->lineCount(), 1) << "the long line wraps";
    // A cursor at the very end of the document; its rectangle inside the viewport means the end of
    // the wrapped line is visible.
    QTextCursor end(memo->document());
    end.movePosition(QTextCursor::End);
    EXPECT_TRUE(memo->viewport()->rect().contains(memo->cursorRect(end)))
        << "the end of the newest line is in view";
}

TEST_F(WindowsTest, HintsReachTheStatusBarThroughTheShell) {
    windows->RevealMainWindow(true);
    // The event Qt sends when the pointer enters a control, carrying FromNameEdit's own tip; sent
    // to the form, it must reach the status bar.
    QStatusTipEvent tip(Find<QLineEdit>("FromNameEdit")->statusTip());
    QApplication::sendEvent(&Form(), &tip);
    EXPECT_EQ(Form().statusBar()->currentMessage(), "Name of the sender. (Mandatory)");
    // Text set through the windows goes to the same bar and replaces the hint.
    windows->SetStatusText("Connected.");
    EXPECT_EQ(Form().statusBar()->currentMessage(), "Connected.");
}

TEST_F(WindowsTest, ExitSetsReturnCodeZeroAndShowsItInDebugMode) {
    windows->RevealMainWindow(true);
    // ReturnCode is 2 first so the reset to 0 by Exit shows; debug mode makes Exit show the return
    // code in a plain box.
    RunState.ReturnCode = 2;
    RunState.Debug = true;
    QTest::mouseClick(Find<QPushButton>("BitBtn2"), Qt::LeftButton);
    EXPECT_EQ(RunState.ReturnCode, 0);
    EXPECT_TRUE(shell->Terminated());
    EXPECT_EQ(shell->ExitCode(), 0);
    // Exactly one box, of the plain kind.
    EXPECT_EQ(windows->boxes, (std::vector<std::string>{"plain: Return Code = 0"}));
}

TEST_F(WindowsTest, AltSSendsAndAltEExitsWhereverTheFocusIs) {
    // The captions stay as they are, underlined letters shared included.
    EXPECT_EQ(Find<QPushButton>("SendMsg")->text(), "&Send Message");
    EXPECT_EQ(Find<QPushButton>("SaveSettings")->text(), "Sa&ve Settings as Default");
    EXPECT_EQ(Find<QPushButton>("BitBtn2")->text(), "&Exit");
    // The menu's fourth entry, Exit, has the same Alt letter as the Exit button.
    EXPECT_EQ(Form().menuBar()->actions()[3]->text(), "&Exit");

    int sends = 0;
    // Each focus place runs on a fresh start, because Alt+E ends the run of the one before.
    for (const char* focus : {"ToEdit", "RichEdit1", "FileListBox", "SaveSettings", "HostEdit"}) {
        SCOPED_TRACE(focus);
        Start({});
        // Replaces the send with a counter, so no server is needed.
        shell->SendMsgClick = [&] { ++sends; };
        windows->RevealMainWindow(true);
        // Alt shortcuts act only in the active window, so the test waits for it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
        // HostEdit is on the Settings tab, which must be current for it to take focus.
        if (QByteArray(focus) == "HostEdit") Form().PageControl1()->setCurrentIndex(2);
        QWidget* widget = Find<QWidget>(focus);
        widget->setFocus();
        // Reset after the start, to count only the Alt+S below.
        sends = 0;
        QTest::keyClick(widget, Qt::Key_S, Qt::AltModifier);
        // A button pressed by its shortcut shows itself pressed for a moment first.
        EXPECT_TRUE(QTest::qWaitFor([&] { return sends > 0; }, 2000));
        EXPECT_EQ(sends, 1);
        // Alt+S did not reach Save Settings, whose letter is v; no settings file was written.
        EXPECT_FALSE(std::filesystem::exists(exeDir + "Larkpost.ini")) << "nothing saved";
        EXPECT_FALSE(shell->Terminated());

        // Set to 2 so the 0 that Exit writes shows.
        RunState.ReturnCode = 2;
        // Sent to whatever holds focus now, which may have moved since the send.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_E, Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell->Terminated(); }, 2000));
        EXPECT_EQ(RunState.ReturnCode, 0);
        // Alt+E ended the run without sending again.
        EXPECT_EQ(sends, 1);
    }
}

TEST_F(WindowsTest, DonateAndAboutLinksOpenTheConfiguredAddresses) {
    windows->RevealMainWindow(true);
    QTest::mouseClick(Find<QPushButton>("DonateBitBtn"), Qt::LeftButton);
    TAboutBox& about = windows->AboutBox();
    about.show();
    QTest::mouseClick(about.URL(), Qt::LeftButton);
    QTest::mouseClick(about.DonateLabel2(), Qt::LeftButton);
    // One URL per click, in click order: the Donate button and the about box's second donate label
    // give the same address.
    EXPECT_EQ(opened, (std::vector<std::string>{kDonationUrl, kWebSiteUrl, kDonationUrl}));
}

TEST_F(WindowsTest, AboutBoxDoubleClickTogglesDebugMode) {
    TAboutBox& about = windows->AboutBox();
    EXPECT_EQ(about.windowTitle(), "About...");
    // The about box has a fixed size, its minimum equal to its maximum.
    EXPECT_EQ(about.size(), QSize(TAboutBox::kClientWidth, TAboutBox::kClientHeight));
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_EQ(about.ProductName()->text(), "Larkpost");
    EXPECT_EQ(about.Version()->toolTip(), "Double-click to toggle Debug");
    EXPECT_EQ(about.Version()->cursor().shape(), Qt::PointingHandCursor);

    // Set before show, so show must take debug mode from RunState.
    RunState.Debug = true;
    about.show();
    EXPECT_TRUE(about.Version()->text().startsWith("Version "))
        << about.Version()->text().toStdString();
    EXPECT_TRUE(about.DebugLabel()->isVisible()) << "debug mode set at start shows at once";
    // A double-click on the version toggles RunState.Debug and the label together.
    QTest::mouseDClick(about.Version(), Qt::LeftButton);
    EXPECT_FALSE(RunState.Debug);
    EXPECT_FALSE(about.DebugLabel()->isVisible());
    // Hidden and shown again, it shows the current state, now off.
    about.hide();
    about.show();
    EXPECT_FALSE(about.DebugLabel()->isVisible());
    QTest::mouseDClick(about.Version(), Qt::LeftButton);
    EXPECT_TRUE(RunState.Debug);
    EXPECT_TRUE(about.DebugLabel()->isVisible());
    EXPECT_EQ(about.DebugLabel()->text(), "Debug Mode On");
}

TEST_F(WindowsTest, HelpWindowGrowsButNeverShrinksAndEscCloses) {
    TForm3& help = windows->Form3();
    EXPECT_EQ(help.windowTitle(), "Larkpost Help");
    EXPECT_TRUE(help.windowFlags() & Qt::WindowMaximizeButtonHint);
    help.show();
    EXPECT_EQ(help.size(), QSize(TForm3::kClientWidth, TForm3::kClientHeight));
    // The browser has focus, or on the offscreen platform no widget has focus at all.
    EXPECT_TRUE(help.WebBrowser1()->hasFocus() || QApplication::focusWidget() == nullptr);
    // A size below the starting one is refused: the window keeps its starting size.
    help.resize(300, 200);
    EXPECT_EQ(help.size(), QSize(TForm3::kClientWidth, TForm3::kClientHeight));
    help.resize(800, 700);
    // Lets the layout give the browser the new width.
    QApplication::processEvents();
    EXPECT_EQ(help.size(), QSize(800, 700));
    EXPECT_EQ(help.WebBrowser1()->width(), help.WebBrowser1()->parentWidget()->width());
    // Esc hides the window; the button below does the same.
    QTest::keyClick(&help, Qt::Key_Escape);
    EXPECT_FALSE(help.isVisible());
    help.show();
    QTest::mouseClick(help.BitBtn1(), Qt::LeftButton);
    EXPECT_FALSE(help.isVisible());
}

// Read as binary, so bytes come back unchanged; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WindowsTest, InitRevealsTheWindowOnTheMessageTab) {
    // Another tab is made current first, to show that start-up returns to the Message tab.
    Form().PageControl1()->setCurrentIndex(2);
    EXPECT_FALSE(Form().isVisible()) << "hidden until Init decides the run is interactive";
    shell->RunInit();
    EXPECT_TRUE(RunState.Interactive);
    EXPECT_TRUE(Form().isVisible());
    EXPECT_EQ(Form().PageControl1()->currentIndex(), 0);
    EXPECT_TRUE(windows->boxes.empty());
    EXPECT_FALSE(shell->Terminated());
}

TEST_F(WindowsTest, MissingSettingsFileUnderSIsReportedAndTheWindowOpensWithTheSwitches) {
    // A missing settings file is given with /S; the other switches still apply.
    Start({"/I", "/SUBJECT", "Hello", "/S", "missing.ini"});
    shell->RunInit();
    // The name is taken relative to the program directory, and the box shows the full path.
    EXPECT_EQ(windows->boxes, (std::vector<std::string>{"error: Could not find settings file " +
                                                        exeDir + "missing.ini"}));
    // The failure leaves ReturnCode 2, yet the window still opens.
    EXPECT_EQ(RunState.ReturnCode, 2);
    EXPECT_TRUE(Form().isVisible());
    EXPECT_EQ(Find<QLineEdit>("SubjectEdit")->text(), "Hello");
}

TEST_F(WindowsTest, DebugSwitchShowsTheDumpThenTheWindow) {
    Start({"/D", "/HOST", "mail1"});
    shell->RunInit();
    ASSERT_EQ(windows->boxes.size(), 1u);
    // rfind at position 0 tests whether the box starts with this text: the dump heading, then /V,
    // /I and /D with their values.
    EXPECT_EQ(
        windows->boxes[0].rfind("info: [Larkpost Switches and Settings]\n/V=0\n/I=0\n/D=1\n", 0),
        0u)
        << windows->boxes[0];
    EXPECT_TRUE(Form().isVisible());
    // /HOST from the command line fills the host field.
    EXPECT_EQ(Find<QLineEdit>("HostEdit")->text(), "mail1");
}

TEST_F(WindowsTest, ExceptionsOfHandlersAreShownAndTheWindowStaysOpen) {
    shell->RunInit();
    // The form catches the handler's exception and shows its message with a full stop added, "Host
    // not found" becoming "error: Host not found.".
    shell->SendMsgClick = [] { throw ELpException("Host not found"); };
    QTest::mouseClick(Find<QPushButton>("SendMsg"), Qt::LeftButton);
    // Lets the handler the click started finish before the checks.
    Form().WaitForSend();
    EXPECT_EQ(windows->boxes, (std::vector<std::string>{"error: Host not found."}));
    EXPECT_FALSE(shell->Terminated());
    // The log holds exactly one line, naming the exception type and its message.
    ASSERT_EQ(shell->ActivityLog.Lines().size(), 1u);
    EXPECT_NE(shell->ActivityLog.Lines()[0].find(" Exception: ELpException Host not found"),
              std::string::npos);
}

TEST_F(WindowsTest, SaveWritesTheSettingsAndBodyFilesThatTheNextStartShows) {
    shell->RunInit();
    QTest::keyClicks(Find<QLineEdit>("SubjectEdit"), "Saved subject");
    QTest::keyClicks(Find<QTextEdit>("RichEdit1"), "Body line");
    auto* host = Find<QLineEdit>("HostEdit");
    host->selectAll();
    QTest::keyClicks(host, "smtp.example.org");
    QTest::keyClicks(Find<QLineEdit>("PasswordEdit"), "pw 1");
    // An attachment inside the program directory.
    const std::string attachment = exeDir + "report.pdf";
    std::ofstream(attachment) << "%PDF";
    // Stands in for the file dialog and returns the one attachment.
    Form().ChooseFiles = [&] { return QStringList{QString::fromStdString(attachment)}; };
    QTest::mouseClick(Find<QPushButton>("AddFileBtn"), Qt::LeftButton);

    QTest::mouseClick(Find<QPushButton>("SaveSettings"), Qt::LeftButton);
    const std::string ini = exeDir + "Larkpost.ini";
    // Save reports the file's full path in an info box.
    EXPECT_EQ(windows->boxes, (std::vector<std::string>{"info: Settings saved to " + ini}));
    const std::string text = ReadFile(ini);
    EXPECT_NE(text.find("Subject=Saved subject"), std::string::npos) << text;
    EXPECT_NE(text.find("Host=smtp.example.org"), std::string::npos) << text;
    // The password is not in the file as typed.
    EXPECT_EQ(text.find("pw 1"), std::string::npos) << "the password is stored enciphered only";
    // The body goes to a file of its own beside the settings file.
    EXPECT_NE(ReadFile(exeDir + "LarkpostBody.rtf").find("Body line"), std::string::npos);

    // The next interactive start reads both files back into the controls.
    Start({});
    shell->RunInit();
    EXPECT_EQ(Find<QLineEdit>("SubjectEdit")->text(), "Saved subject");
    EXPECT_EQ(Find<QLineEdit>("HostEdit")->text(), "smtp.example.org");
    // The password comes back as typed, so what the file holds is read back into it.
    EXPECT_EQ(Find<QLineEdit>("PasswordEdit")->text(), "pw 1");
    EXPECT_EQ(Find<QTextEdit>("RichEdit1")->toPlainText(), "Body line");
    // The attachment's path lies in the program directory and comes back as its bare name.
    EXPECT_EQ(ListedFiles(), (QStringList{"report.pdf"}))
        << "a file beside the program is kept by its name";
}

TEST_F(WindowsTest, CloseBoxEndsWithoutExitProgram) {
    shell->RunInit();
    // Log saving is on and there is a line to save, yet closing writes no Larkpost.log.
    Settings().SetSaveLog(true);
    shell->ActivityLog.Add(" something");
    // The close box leaves ExitCode at 0 even with ReturnCode set to 2.
    RunState.ReturnCode = 2;
    Form().close();
    EXPECT_FALSE(shell->Terminated()) << "ExitProgram did not run";
    EXPECT_EQ(shell->ExitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(exeDir + "Larkpost.log")));
}

// QApplication keeps override cursors on a stack, so having none left after a single false means
// the second true added no entry or the restore cleared every one.
TEST_F(WindowsTest, BusyCursorDuringASend) {
    windows->SetBusyCursor(true);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    windows->SetBusyCursor(true);
    windows->SetBusyCursor(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr)
        << "one restore for any number of busy calls";
}

TEST_F(WindowsTest, F1AndTheMenuOpenHelpAndAbout) {
    windows->RevealMainWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
    // F1 in a field opens help.
    QTest::keyClick(Find<QLineEdit>("ToEdit"), Qt::Key_F1);
    EXPECT_EQ(windows->helpShown, 1);
    const auto actions = Form().menuBar()->actions();
    // Menu entries in order About, Help, Donate; About opens the about box and Help counts a
    // second time.
    actions[0]->trigger();
    actions[1]->trigger();
    EXPECT_EQ(windows->aboutShown, 1);
    EXPECT_EQ(windows->helpShown, 2);
    // Donate hands the donation address to the desktop hook.
    actions[2]->trigger();
    EXPECT_EQ(opened, (std::vector<std::string>{kDonationUrl}));
}

TEST_F(WindowsTest, ViewLogOpensTheSMTPLogOnlyWhenItExists) {
    windows->RevealMainWindow(true);
    auto* viewLog = Find<QPushButton>("ViewLogButton");
    QTest::mouseClick(viewLog, Qt::LeftButton);
    // Without the file, nothing goes to the desktop.
    EXPECT_TRUE(opened.empty());
    std::ofstream(exeDir + "Larkpost_SMTP.log") << "log\n";
    QTest::mouseClick(viewLog, Qt::LeftButton);
    EXPECT_EQ(opened, (std::vector<std::string>{"file://" + exeDir + "Larkpost_SMTP.log"}));
}

TEST_F(WindowsTest, TabKeyFollowsTheFieldOrder) {
    windows->RevealMainWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));
    // Tab from the first field walks the address and subject fields in screen order.
    Find<QLineEdit>("FromNameEdit")->setFocus();
    QStringList visited;
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(visited, (QStringList{"FromAddrEdit", "ToEdit", "ReplyToEdit", "CCEdit", "BCCEdit",
                                    "SubjectEdit"}));
}

TEST_F(WindowsTest, PasswordCommandFieldFillsSendSettingsAndIsSavedAndLoaded) {
    shell->RunInit();
    // kAuthUserPass is used as the entry index, which works since entry data equals index.
    Find<QComboBox>("AuthTypeComboBox")->setCurrentIndex(kAuthUserPass);
    auto* command = Find<QLineEdit>("PasswordCommandEdit");
    auto* password = Find<QLineEdit>("PasswordEdit");
    EXPECT_TRUE(password->isEnabled());
    QTest::keyClicks(command, "pass show mail/relay");
    EXPECT_EQ(Settings().PasswordCommand(), "pass show mail/relay");
    EXPECT_FALSE(password->isEnabled()) << "a send takes the command's password, not the field";
    QTest::mouseClick(Find<QPushButton>("SaveSettings"), Qt::LeftButton);
    // The command is saved on a line of its own.
    EXPECT_NE(ReadFile(exeDir + "Larkpost.ini").find("\nPasswordCommand=pass show mail/relay\n"),
              std::string::npos);

    Start({});
    shell->RunInit();
    EXPECT_EQ(Find<QLineEdit>("PasswordCommandEdit")->text(), "pass show mail/relay");
    // Loaded back, the command greys the password field again.
    EXPECT_FALSE(Find<QLineEdit>("PasswordEdit")->isEnabled());

    // A password on the command line wins over the command, so its field counts again.
    Start({"/I", "/PASS", "from switch"});
    shell->RunInit();
    // The command is still loaded from the file; only the password field's state changes.
    EXPECT_EQ(Find<QLineEdit>("PasswordCommandEdit")->text(), "pass show mail/relay");
    EXPECT_TRUE(Find<QLineEdit>("PasswordEdit")->isEnabled());
}

TEST_F(WindowsTest, SignInFieldsAndKeyringBoxFillSendSettingsAndAreSavedAndLoaded) {
    shell->RunInit();
    auto* signIn = Find<QPushButton>("SignInButton");
    // The ellipsis is U+2026; the ampersand makes i the Alt letter, which the next line checks as
    // Alt+I.
    EXPECT_EQ(signIn->text(), QString::fromUtf8("Sign &in\u2026"));
    EXPECT_EQ(signIn->shortcut(), QKeySequence("Alt+I"));
    EXPECT_FALSE(signIn->isEnabled()) << "no provider and no client ID yet";
    QTest::keyClicks(Find<QLineEdit>("OAuthProviderEdit"), "MICROSOFT");
    // A provider alone is not enough; once the client ID is typed too, the button is enabled.
    EXPECT_FALSE(signIn->isEnabled());
    QTest::keyClicks(Find<QLineEdit>("OAuthClientIDEdit"), "0c3f6b1e");
    EXPECT_TRUE(signIn->isEnabled());
    QTest::keyClicks(Find<QLineEdit>("OAuthClientSecretEdit"), "s3cret");
    QTest::keyClicks(Find<QLineEdit>("OAuthScopeEdit"), "https://outlook.office.com/SMTP.Send offline_access");
    // The client secret is masked like the password.
    EXPECT_EQ(Find<QLineEdit>("OAuthClientSecretEdit")->echoMode(), QLineEdit::Password);
    // Checking the keyring box sets PasswordStore to kPasswordStoreKeyring, saved as keyring.
    Find<QCheckBox>("KeyringCheckBox")->setChecked(true);
    EXPECT_EQ(Settings().OAuthProvider(), "MICROSOFT");
    EXPECT_EQ(Settings().OAuthClientID(), "0c3f6b1e");
    EXPECT_EQ(Settings().OAuthClientSecret(), "s3cret");
    EXPECT_EQ(Settings().OAuthScope(), "https://outlook.office.com/SMTP.Send offline_access");
    EXPECT_EQ(Settings().PasswordStore(), kPasswordStoreKeyring);
    QTest::mouseClick(Find<QPushButton>("SaveSettings"), Qt::LeftButton);
    const std::string ini = ReadFile(exeDir + "Larkpost.ini");
    for (const char* line : {"\nOAuthProvider=MICROSOFT\n", "\nOAuthClientID=0c3f6b1e\n",
                             "\nOAuthClientSecret=s3cret\n", "\nPasswordStore=keyring\n",
                             "\nOAuthScope=https://outlook.office.com/SMTP.Send offline_access\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line;

    Start({});
    shell->RunInit();
    EXPECT_EQ(Find<QLineEdit>("OAuthProviderEdit")->text(), "MICROSOFT");
    EXPECT_EQ(Find<QLineEdit>("OAuthClientIDEdit")->text(), "0c3f6b1e");
    EXPECT_TRUE(Find<QCheckBox>("KeyringCheckBox")->isChecked());
    // With the provider and client ID loaded, the button is enabled at once.
    EXPECT_TRUE(Find<QPushButton>("SignInButton")->isEnabled());
}

TEST_F(WindowsTest, OneSignInAtATimeAndTheButtonCancelsIt) {
    // A provider that takes the discovery request and never answers: the sign-in waits.
    FakeHttpServer provider([](const FakeHttpRequest&) {
        FakeHttpReply r;
        r.Stall = true;
        return r;
    });
    shell->RunInit();
    QTest::keyClicks(Find<QLineEdit>("UserIDEdit"), "ann@example.test");
    QTest::keyClicks(Find<QLineEdit>("OAuthProviderEdit"), QString::fromStdString(provider.Base()));
    QTest::keyClicks(Find<QLineEdit>("OAuthClientIDEdit"), "larkpost");
    auto* signIn = Find<QPushButton>("SignInButton");
    // The first click starts the sign-in; the same button then offers Cancel with the same Alt
    // letter.
    QTest::mouseClick(signIn, Qt::LeftButton);
    EXPECT_EQ(signIn->text(), "Cancel sign-&in");
    EXPECT_EQ(signIn->shortcut(), QKeySequence("Alt+I"));
    EXPECT_TRUE(signIn->isEnabled());
    // Waits until the provider has the discovery request, so the sign-in is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return provider.Requests().size() == 1; }, 5000));
    // The fields stay free to edit while it waits; the sign-in took what it needs.
    QTest::keyClicks(Find<QLineEdit>("OAuthClientIDEdit"), "-edited");
    // Editing while it waits neither cancels nor restarts it.
    EXPECT_EQ(signIn->text(), "Cancel sign-&in");

    // The second click cancels: the button is disabled until the sign-in has ended, then shows its
    // first caption again.
    QTest::mouseClick(signIn, Qt::LeftButton);
    EXPECT_FALSE(signIn->isEnabled()) << "cancelling";
    ASSERT_TRUE(QTest::qWaitFor([&] { return signIn->text() == QString::fromUtf8("Sign &in\u2026"); }, 3000));
    EXPECT_TRUE(signIn->isEnabled());
    EXPECT_FALSE(shell->Terminated());
    // A cancelled sign-in shows no box and keeps the program running; its last log line says
    // nothing changed.
    EXPECT_EQ(windows->boxes, std::vector<std::string>{}) << "a cancel is no failure";
    const auto& lines = shell->ActivityLog.Lines();
    EXPECT_NE(lines.back().find(" Sign-in cancelled; nothing was changed."), std::string::npos) << lines.back();
    // Still the one request from the first sign-in.
    EXPECT_EQ(provider.Requests().size(), 1u) << "no second sign-in was started";

    // The next click signs in afresh; a failure still reaches the error box.
    FakeHttpServer missing([](const FakeHttpRequest&) { return FakeHttpReply::Json(404, "{}"); });
    // A provider that answers 404 to everything; setText replaces the old address where typing
    // would add to it.
    Find<QLineEdit>("OAuthProviderEdit")->setText(QString::fromStdString(missing.Base()));
    QTest::mouseClick(signIn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !windows->boxes.empty(); }, 5000));
    // Both discovery paths are tried and named, each with its status.
    EXPECT_EQ(windows->boxes.at(0), "error: The OAuth 2.0 provider " + missing.Base() +
                                        " publishes no discovery document: " + missing.Base() +
                                        "/.well-known/openid-configuration (HTTP status 404), " + missing.Base() +
                                        "/.well-known/oauth-authorization-server (HTTP status 404).");
    // After the failure the button shows its first caption again.
    EXPECT_EQ(signIn->text(), QString::fromUtf8("Sign &in\u2026"));
}

// The controls a Tab cycle from `start` visits, in order, up to and including the return to it.
QStringList TabCycle(QWidget* start) {
    start->setFocus();
    QStringList visited;
    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
        if (QApplication::focusWidget() == start) break;
    }
    return visited;
}

// Every control of `area` that Tab should reach: shown, enabled and taking focus by Tab. Of an
// exclusive radio group Tab enters one button; the arrow keys move within it.
QStringList TabStops(QWidget* area) {
    QStringList stops;
    for (QWidget* w : area->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) ||
            w->focusProxy())
            continue;
        auto* radio = qobject_cast<QRadioButton*>(w);
        if (radio && radio->group() && radio->group()->buttons().first() != w) continue;
        stops << w->objectName();
    }
    return stops;
}

TEST_F(WindowsTest, TabReachesEveryControlAndNeverTypesIntoTheBody) {
    windows->RevealMainWindow(true);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Form()));

    const QStringList message = TabCycle(Find<QLineEdit>("FromNameEdit"));
    // The first eleven stops after FromNameEdit; of the content type radios only the first is one.
    EXPECT_EQ(message.mid(0, 11),
              (QStringList{"FromAddrEdit", "ToEdit", "ReplyToEdit", "CCEdit", "BCCEdit",
                           "SubjectEdit", "ContentTypeItem0", "RichEdit1", "FileListBox",
                           "AddFileBtn", "RemoveFileBtn"}));
    // Every Tab stop on the form must be in the cycle; with isVisible that means the shared
    // controls and the current tab.
    for (const QString& stop : TabStops(&Form()))
        EXPECT_TRUE(message.contains(stop)) << qPrintable(stop);
    // The buttons below the tabs are in the cycle too.
    for (const char* button : {"SendMsg", "SaveSettings", "DonateBitBtn", "BitBtn2"})
        EXPECT_TRUE(message.contains(button)) << button;

    auto* body = Find<QTextEdit>("RichEdit1");
    body->setFocus();
    QTest::keyClicks(body, "Hello");
    // Tab in the body moves focus on instead of typing a tab character; Backtab comes back, and a
    // second Backtab goes to the content type.
    QTest::keyClick(body, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "FileListBox");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), body);
    QTest::keyClick(body, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "ContentTypeItem0");
    // The body holds only what was typed: none of the Tab keys went into it.
    EXPECT_EQ(body->toPlainText(), "Hello");
    EXPECT_EQ(Settings().Body(), (std::vector<std::string>{"Hello"}));
    // The second content type is one arrow key away from the first.
    Find<QRadioButton>("ContentTypeItem0")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "ContentTypeItem1");

    Form().PageControl1()->setCurrentIndex(2);
    const QStringList settings = TabCycle(Find<QLineEdit>("HostEdit"));
    // Only the stops of the Settings page's own widget are checked against the Settings cycle.
    const QStringList stops = TabStops(Form().PageControl1()->currentWidget());
    // A stop that must be there, so an empty list cannot pass.
    ASSERT_TRUE(stops.contains("ViewLogButton"));
    for (const QString& stop : stops) EXPECT_TRUE(settings.contains(stop)) << qPrintable(stop);
}

TEST_F(WindowsTest, OAuthEntryFillsSendSettingsAndIsSavedAndLoaded) {
    shell->RunInit();
    auto* auth = Find<QComboBox>("AuthTypeComboBox");
    EXPECT_EQ(auth->itemText(3), "OAuth 2.0 access token");
    // Entry 3 gives kAuthOAuth2, saved as AuthType=3 and selected again at the next start.
    auth->setCurrentIndex(3);
    EXPECT_EQ(Settings().AuthType(), kAuthOAuth2);
    QTest::mouseClick(Find<QPushButton>("SaveSettings"), Qt::LeftButton);
    EXPECT_NE(ReadFile(exeDir + "Larkpost.ini").find("\nAuthType=3\n"), std::string::npos);

    Start({});
    shell->RunInit();
    EXPECT_EQ(Find<QComboBox>("AuthTypeComboBox")->currentIndex(), 3);
    EXPECT_EQ(Settings().AuthType(), kAuthOAuth2);
}

// The send button runs the real send workflow against a loopback SMTP server.
class SendTest : public WindowsTest {
protected:
    // Runs the base set-up for the shell and windows, then builds the send workflow on the shell
    // before start-up, and fills every mandatory field and a loopback host.
    void SetUp() override {
        WindowsTest::SetUp();
        workflow = std::make_unique<TLpSendWorkflow>(*shell);
        shell->RunInit();
        QTest::keyClicks(Find<QLineEdit>("FromNameEdit"), "Ada");
        QTest::keyClicks(Find<QLineEdit>("FromAddrEdit"), "ada@example.org");
        QTest::keyClicks(Find<QLineEdit>("ToEdit"), "bob@example.org");
        QTest::keyClicks(Find<QLineEdit>("SubjectEdit"), "From the window");
        QTest::mouseClick(Find<QRadioButton>("ContentTypeItem0"), Qt::LeftButton);
        QTest::keyClicks(Find<QTextEdit>("RichEdit1"), "Hello from the window");
        auto* host = Find<QLineEdit>("HostEdit");
        host->selectAll();
        // selectAll drops the host's starting value.
        QTest::keyClicks(host, "127.0.0.1");
    }
    // The workflow goes before the base tear-down destroys the shell it was built on.
    void TearDown() override {
        workflow.reset();
        WindowsTest::TearDown();
    }

    // The port as typed, replacing the one already there.
    void TypePort(int port) {
        auto* edit = Find<QLineEdit>("PortEdit");
        edit->selectAll();
        QTest::keyClicks(edit, QString::number(port));
    }
    bool Logged(const std::string& text) {
        for (const auto& line : shell->ActivityLog.Lines())
            if (line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0)
                return true;
        return false;
    }

    std::unique_ptr<TLpSendWorkflow> workflow;
};

TEST_F(SendTest, SendButtonSendsWhatTheFieldsHoldAndShowsSuccess) {
    // A loopback SMTP peer on a port of its own.
    TSmtpPeer peer;
    TypePort(peer.Port());
    // Set to 1 so the 0 that success writes shows.
    RunState.ReturnCode = 1;
    QTest::mouseClick(Find<QPushButton>("SendMsg"), Qt::LeftButton);
    // Returns once the send has ended, so its results can be checked.
    Form().WaitForSend();

    EXPECT_EQ(windows->boxes, (std::vector<std::string>{"info: Message sent successfully."}));
    EXPECT_EQ(RunState.ReturnCode, 0);
    // The busy cursor set for the send was restored.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the hourglass is gone";
    EXPECT_TRUE(Logged(" SMTP connection to 127.0.0.1 successful"));
    EXPECT_TRUE(Logged(" SMTP disconnected from 127.0.0.1"));
    EXPECT_TRUE(Logged(" Message sent successfully."));
    // One view line per log line: the newlines plus one.
    EXPECT_EQ(Find<QPlainTextEdit>("Memo1")->toPlainText().count('\n') + 1,
              static_cast<qsizetype>(shell->ActivityLog.Lines().size()));
    EXPECT_FALSE(Form().statusBar()->currentMessage().isEmpty())
        << "the SMTP status reached the status bar";

    // What the peer received, checked for the envelope, subject, body and QUIT.
    const std::string received = peer.Received();
    for (const char* text : {"MAIL FROM:<ada@example.org>", "RCPT TO:<bob@example.org>",
                             "Subject: From the window", "Hello from the window", "QUIT"})
        EXPECT_NE(received.find(text), std::string::npos) << text << " in:\n" << received;
}

TEST_F(SendTest, FailedSendShowsTheErrorAndKeepsTheWindow) {
    int unused;
    {
        TSmtpPeer closedAgain;  // its port is free again once it is gone
        unused = closedAgain.Port();
    }
    // Nothing listens on this port now, so the connection is refused.
    TypePort(unused);
    QTest::mouseClick(Find<QPushButton>("SendMsg"), Qt::LeftButton);
    Form().WaitForSend();
    ASSERT_EQ(windows->boxes.size(), 1u);
    EXPECT_EQ(windows->boxes[0].rfind("error: ", 0), 0u) << windows->boxes[0];
    EXPECT_NE(windows->boxes[0].find("refused"), std::string::npos) << windows->boxes[0];
    // A failed send leaves ReturnCode at 1.
    EXPECT_EQ(RunState.ReturnCode, 1);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(Form().isVisible());
    EXPECT_FALSE(shell->Terminated());
}

// Cancel while a slow server reads: the button, Esc and the close box stop the send at once, the
// server never sees the end-of-data line, no error box, and the next send works.
TEST_F(SendTest, CancelStopsTheSendAtOnceAndTheNextSendWorks) {
    // Three ways to cancel, each run against a new slow server.
    struct Case {
        const char* name;
        std::function<void()> cancel;
    };
    const Case cases[] = {
        {"Cancel button", [this] { QTest::mouseClick(Find<QPushButton>("SendMsg"), Qt::LeftButton); }},
        {"Esc", [this] { QTest::keyClick(Find<QLineEdit>("ToEdit"), Qt::Key_Escape); }},
        {"close box", [this] { Form().close(); }},
    };
    // 12 << 20 is 12,582,912 bytes, enough that the client has to stop while the server does not
    // read.
    const std::string big = exeDir + "big.bin";
    std::ofstream(big, std::ios::binary) << std::string(12 << 20, 'x');
    auto* send = Find<QPushButton>("SendMsg");
    auto* bar = Find<QProgressBar>("SendProgressBar");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server expects each client line exactly, EHLO with the program's version included,
        // and answers each in turn.
        ScriptedSmtpServer slow({
            S("220 mx.test ESMTP\r\n"),
            C("EHLO Larkpostv" + GetVersionNumber() + "\r\n"), S("250 mx.test\r\n"),
            C("MAIL FROM:<ada@example.org>\r\n"), S("250 Ok\r\n"),
            C("RCPT TO:<bob@example.org>\r\n"), S("250 Ok\r\n"),
            C("DATA\r\n"), S("354 go ahead\r\n"),
            // Reads nothing for a while (the client fills the socket and waits), then takes
            // whatever comes until the client has gone.
            Delay(3000), Silent(5000),
        });
        // Revealed each round, since the close-box case closes the window.
        windows->RevealMainWindow(false);
        // Only the big file goes with this send.
        Settings().ClearFiles();
        Settings().AddFile(big);
        TypePort(slow.Port());
        // Boxes from the previous round's second send are cleared.
        windows->boxes.clear();

        QTest::mouseClick(send, Qt::LeftButton);
        // Waits in 10 ms steps, at most 5000 ms, for the progress bar.
        for (int waited = 0; !bar->isVisible() && waited < 5000; waited += 10) QTest::qWait(10);
        ASSERT_TRUE(bar->isVisible()) << "the progress bar shows while the message goes out";
        // During a send the Send button becomes Cancel with the same Alt letter.
        EXPECT_EQ(send->text(), "&Cancel");
        EXPECT_FALSE(Find<QLineEdit>("SubjectEdit")->isEnabled()) << "what is sent stays as it was";
        EXPECT_FALSE(Find<QPushButton>("SaveSettings")->isEnabled());

        // 2500 ms is below the server's 3000 ms of not reading, so a pass shows the cancel did not
        // wait for the server.
        const auto start = std::chrono::steady_clock::now();
        c.cancel();
        Form().WaitForSend();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500))
            << "at once, not when the server reads again";
        EXPECT_FALSE(Form().Sending());
        EXPECT_EQ(send->text(), "&Send Message");
        EXPECT_FALSE(bar->isVisible());
        // The streamed box is only read on failure, when there is a box to show.
        EXPECT_TRUE(windows->boxes.empty()) << windows->boxes.front();
        const std::string last = shell->ActivityLog.Lines().back();
        const std::string cancelled = " Send cancelled by the user.";
        // The last log line ends with the cancel message and is longer than it, a time standing
        // before it.
        EXPECT_TRUE(last.size() > cancelled.size() &&
                    last.compare(last.size() - cancelled.size(), cancelled.size(), cancelled) == 0)
            << last;
        EXPECT_EQ(RunState.ReturnCode, 1);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(slow.Finish(), "");
        // The end-of-data line never reached the server.
        EXPECT_EQ(slow.Received().find("\r\n.\r\n"), std::string::npos);

        // A second send in the same round, to a normal peer and without attachments, succeeds: the
        // cancel left the form ready to send again.
        windows->RevealMainWindow(false);
        Settings().ClearFiles();
        TSmtpPeer peer;
        TypePort(peer.Port());
        QTest::mouseClick(send, Qt::LeftButton);
        Form().WaitForSend();
        EXPECT_EQ(windows->boxes, (std::vector<std::string>{"info: Message sent successfully."}));
        EXPECT_EQ(RunState.ReturnCode, 0);
    }
}

TEST_F(WindowsTest, RetryFieldsOfTheSettingsTab) {
    shell->RunInit();
    auto* retries = Find<QLineEdit>("RetriesEdit");
    auto* wait = Find<QLineEdit>("RetryWaitEdit");
    // Starting values: no retries and a wait of 30.
    EXPECT_EQ(retries->text(), "0");
    EXPECT_EQ(wait->text(), "30");
    retries->selectAll();
    QTest::keyClicks(retries, "4");
    wait->selectAll();
    QTest::keyClicks(wait, "90");
    EXPECT_EQ(Settings().Retries(), "4");
    EXPECT_EQ(Settings().RetryWait(), "90");
    // A setter updates the field as well.
    Settings().SetRetries("2");
    EXPECT_EQ(retries->text(), "2");
}

TEST_F(WindowsTest, QueueChoiceIsSavedOnlyWhenMade) {
    shell->RunInit();
    auto* queue = Find<QComboBox>("QueueComboBox");
    ASSERT_EQ(queue->count(), 3);
    // Entry 0 stands for no choice, which Save leaves out of the file.
    EXPECT_EQ(queue->currentIndex(), 0);
    QTest::mouseClick(Find<QPushButton>("SaveSettings"), Qt::LeftButton);
    EXPECT_EQ(ReadFile(exeDir + "Larkpost.ini").find("Queue="), std::string::npos);

    queue->setCurrentIndex(2);
    // Emitting activated records a user's pick, as a click would; entry 2 is kQueueAlways, saved
    // as Queue=1.
    emit queue->activated(2);
    EXPECT_EQ(Settings().Queue(), kQueueAlways);
    QTest::mouseClick(Find<QPushButton>("SaveSettings"), Qt::LeftButton);
    EXPECT_NE(ReadFile(exeDir + "Larkpost.ini").find("\nQueue=1\n"), std::string::npos);

    Start({});
    shell->RunInit();
    // Queue=1 shows as entry 2 again.
    EXPECT_EQ(Find<QComboBox>("QueueComboBox")->currentIndex(), 2);
    Settings().SetQueue(kQueueNever);
    // kQueueNever shows as entry 1.
    EXPECT_EQ(Find<QComboBox>("QueueComboBox")->currentIndex(), 1);
}

TEST_F(WindowsTest, OptionsTabFillsSendSettingsAndIsSavedAndLoaded) {
    shell->RunInit();
    auto* priority = Find<QComboBox>("PriorityComboBox");
    auto* receipt = Find<QCheckBox>("ReceiptCheckBox");
    auto* receiptTo = Find<QLineEdit>("ReceiptToEdit");
    auto* dsnReturn = Find<QComboBox>("DSNReturnComboBox");
    auto* headers = Find<QPlainTextEdit>("HeadersEdit");
    // Five priorities, Normal shown first.
    ASSERT_EQ(priority->count(), 5);
    EXPECT_EQ(priority->currentText(), "Normal");
    // The address field stays greyed until the receipt box is checked.
    EXPECT_FALSE(receiptTo->isEnabled());
    auto* inlineImages = Find<QCheckBox>("InlineImagesCheckBox");
    EXPECT_TRUE(inlineImages->isChecked());
    inlineImages->setChecked(false);
    EXPECT_FALSE(Settings().InlineImages());

    // Entry 1 is priority 1, saved as HIGH and shown as High.
    priority->setCurrentIndex(1);
    receipt->setChecked(true);
    EXPECT_TRUE(receiptTo->isEnabled());
    QTest::keyClicks(receiptTo, "boss@example.test");
    Find<QCheckBox>("DSNSuccessCheckBox")->setChecked(true);
    Find<QCheckBox>("DSNDelayCheckBox")->setChecked(true);
    // Entry 2 gives HDRS, shown as Headers only.
    dsnReturn->setCurrentIndex(2);
    // The blank line between headers is dropped: two headers, not three.
    headers->setPlainText("X-Ticket: 42\n\nAuto-Submitted: auto-generated");
    EXPECT_EQ(Settings().Priority(), 1);
    EXPECT_TRUE(Settings().Receipt());
    EXPECT_EQ(Settings().ReceiptTo(), "boss@example.test");
    // The checked boxes are joined with a comma, SUCCESS before DELAY.
    EXPECT_EQ(Settings().DSNNotify(), "SUCCESS,DELAY");
    EXPECT_EQ(Settings().DSNReturn(), "HDRS");
    EXPECT_EQ(Settings().Headers(),
              (std::vector<std::string>{"X-Ticket: 42", "Auto-Submitted: auto-generated"}));

    // Never stands alone: the other boxes give way.
    Find<QCheckBox>("DSNNeverCheckBox")->setChecked(true);
    // NEVER clears and disables the other boxes.
    EXPECT_EQ(Settings().DSNNotify(), "NEVER");
    EXPECT_FALSE(Find<QCheckBox>("DSNSuccessCheckBox")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>("DSNSuccessCheckBox")->isEnabled());

    QTest::mouseClick(Find<QPushButton>("SaveSettings"), Qt::LeftButton);
    const std::string ini = ReadFile(exeDir + "Larkpost.ini");
    // Headers are saved one key each, numbered from 0.
    for (const char* line : {"\nPriority=HIGH\n", "\nReceiptTo=boss@example.test\n",
                             "\nDSNNotify=NEVER\n", "\nDSNReturn=HDRS\n",
                             "\nHeader0=X-Ticket: 42\n", "\nHeader1=Auto-Submitted: auto-generated\n",
                             "\nInlineImages=0\n"})
        EXPECT_NE(ini.find(line), std::string::npos) << line << " in\n" << ini;

    Start({});
    shell->RunInit();
    EXPECT_EQ(Find<QComboBox>("PriorityComboBox")->currentText(), "High");
    EXPECT_TRUE(Find<QCheckBox>("ReceiptCheckBox")->isChecked());
    EXPECT_FALSE(Find<QCheckBox>("InlineImagesCheckBox")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("ReceiptToEdit")->text(), "boss@example.test");
    EXPECT_TRUE(Find<QCheckBox>("DSNNeverCheckBox")->isChecked());
    EXPECT_EQ(Find<QComboBox>("DSNReturnComboBox")->currentText(), "Headers only");
    // The blank line does not come back.
    EXPECT_EQ(Find<QPlainTextEdit>("HeadersEdit")->toPlainText(),
              "X-Ticket: 42\nAuto-Submitted: auto-generated");
}

TEST_F(WindowsTest, MessageChoicesOfTheOptionsTab) {
    shell->RunInit();
    auto* id = Find<QCheckBox>("MessageIDCheckBox");
    EXPECT_TRUE(id->isChecked());
    // click() toggles the box and reaches SendSettings; the setter brings the box back.
    id->click();
    EXPECT_FALSE(Settings().MessageID());
    Settings().SetMessageID(true);
    EXPECT_TRUE(id->isChecked());
    auto* all = Find<QCheckBox>("AllOrNothingCheckBox");
    EXPECT_FALSE(all->isChecked());
    all->click();
    EXPECT_TRUE(Settings().AllOrNothing());
}

// The text version goes with an HTML body only; for text the box stays, greyed.
TEST_F(WindowsTest, TextVersionBesideTheHtmlChoice) {
    shell->RunInit();
    auto* text = Find<QCheckBox>("TextAlternativeCheckBox");
    Settings().SetContentType(kContentTypeText);
    // For a text body the box shows checked but cannot be changed.
    EXPECT_TRUE(text->isChecked());
    EXPECT_FALSE(text->isEnabled());
    Find<QRadioButton>("ContentTypeItem1")->click();
    EXPECT_EQ(Settings().ContentType(), kContentTypeHtml);
    // HTML enables it, and clearing it sets TextAlternative off.
    EXPECT_TRUE(text->isEnabled());
    text->click();
    EXPECT_FALSE(Settings().TextAlternative());
}

TEST(VisualStyle, AquaGraphiteIsBuiltIn) {
    auto& app = *qApp;
    const QString before = app.styleSheet();
    // An unknown style name changes nothing and returns false.
    EXPECT_FALSE(ApplyVisualStyle(app, "No Such Style"));
    EXPECT_EQ(app.styleSheet(), before);
    // Changes the application-wide style sheet, which stays for every later test in the process;
    // it styles labels whose role is mandatory.
    ASSERT_TRUE(ApplyVisualStyle(app, "Aqua Graphite"));
    EXPECT_TRUE(app.styleSheet().contains("QLabel[role=\"mandatory\"]"));
}

TEST(HelpPage, DescribesEverySwitchReturnCodeAndFile) {
    // The help page as plain text from the program's resources.
    const QString page = QString::fromStdString(HelpPagePlainText());
    ASSERT_FALSE(page.isEmpty()) << "the help page is missing from the resources";
    const char* switches[] = {
        "/?",       "/H",       "/V",        "/I",     "/D",         "/S",        "/NOS",
        "/LOG",     "/LOGSMTP", "/HOST",     "/PORT",  "/AUTH",      "/USERID",   "/PASS",
        "/PASS3",   "/PASSX",   "/FROM",     "/TO",    "/REPLYTO",   "/CC",       "/BCC",
        "/SUBJECT", "/BODY",    "/BODYFILE", "/FILES", "/MailAgent", "/HeloName", "/TYPE",
        "/PASSCMD"};
    for (const char* sw : switches) {
        // Each switch opens a row of the switch table.
        const QRegularExpression row(QString("(^|\\n|or )") + QRegularExpression::escape(sw) +
                                     "( |\\n)");
        // A switch counts where it starts the page or a line, or follows "or ", and a space or
        // newline must follow it, so /PASS is not found inside /PASS3; escape keeps "/?" from
        // being read as a pattern.
        EXPECT_TRUE(page.contains(row)) << sw;
    }
    // Section headings, file names and other words the page must hold.
    for (const char* text :
         {"Installation:", "Command-line Usage:", "Examples:", "Return Codes:", "Limitations:",
          "Other Information:", "Larkpost.ini", "LarkpostBody.rtf", "Larkpost.log",
          "Larkpost_SMTP.log", "Password3", "Double-click"})
        EXPECT_TRUE(page.contains(text)) << text;
}

}  // namespace
}  // namespace larkpost
