// The Settings tab's connection-security controls on Qt's offscreen platform: they fill
// SendSettings, show what it holds, and go to and from the settings file.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/RunState.h"
#include "app/Shell.h"
#include "ui/HelpForm.h"
#include "ui/MainForm.h"
#include "ui/QtWindows.h"

namespace larkpost {
namespace {

// Drops every message box the windows are asked to show, so a test runs on without anyone pressing
// OK and no box text is kept.
class TQuietQtWindows : public TLpQtWindows {
public:
    using TLpQtWindows::TLpQtWindows;

protected:
    void ShowBox(TBoxKind, const std::string&) override {}
};

// Each test gets a new shell and windows whose program directory is a temporary directory, so
// Larkpost.ini is written there and is removed along with the fixture.
class SecurityControls : public testing::Test {
protected:
    void SetUp() override { Start(); }
    void TearDown() override {
        windows.reset();
        shell.reset();
        RunState = TRunState{};
    }
    // Start can run again inside a test to act as the next program start: it reads whatever
    // Larkpost.ini the earlier run wrote, because dir and exeDir outlive it. The windows go before
    // the shell since they were built on *shell, and RunState is global, so it is reset before
    // each start.
    void Start() {
        windows.reset();
        shell.reset();
        RunState = TRunState{};
        exeDir = dir.path().toStdString() + "/";
        shell = std::make_unique<TLpShell>(TLpArgs{exeDir + "larkpost"});
        shell->LocateExeDir = [this] { return exeDir; };
        RunState.ExeDir = exeDir;
        windows = std::make_unique<TQuietQtWindows>(*shell, argc, argv);
        shell->SetWindows(windows.get());
        // Runs the shell's start-up, which reads the settings file back into SendSettings and the
        // controls.
        shell->RunInit();
    }
    // Reports a missing control by name as a non-fatal failure and returns nullptr.
    template <class T>
    T* Find(const char* name) {
        T* widget = windows->Form1().findChild<T*>(name);
        if (!widget) ADD_FAILURE() << "no control named " << name;
        return widget;
    }
    TSendSettings& Settings() { return shell->SendSettings; }
    // The whole settings file as one string; with no file yet the stream yields nothing and the
    // string is empty.
    std::string Ini() {
        std::ifstream in(exeDir + "Larkpost.ini");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // setCurrentIndex alone only moves the shown entry; activated is the signal a user's pick
    // sends, and the form records a choice only on it, as the port checks below show.
    void Pick(QComboBox* box, int index) {
        box->setCurrentIndex(index);
        emit box->activated(index);
    }

    // argc and argv live as long as the fixture because the windows are built from them; argv ends
    // with a null entry as main's does.
    int argc = 1;
    char arg0[16] = "ui_tests";
    char* argv[2] = {arg0, nullptr};
    QTemporaryDir dir;
    std::string exeDir;
    std::unique_ptr<TLpShell> shell;
    std::unique_ptr<TQuietQtWindows> windows;
};

TEST_F(SecurityControls, ConnectionSecurityShowsThePortsModeUntilOneIsChosen) {
    auto* mode = Find<QComboBox>("UseTLSComboBox");
    ASSERT_EQ(mode->count(), 4);
    EXPECT_EQ(mode->itemText(0), "None: never encrypt (not recommended)");
    EXPECT_EQ(mode->itemText(1), "Implicit TLS: encrypted from the start (port 465)");
    EXPECT_EQ(mode->itemText(2), "Required STARTTLS: refuse to send unencrypted");
    EXPECT_EQ(mode->itemText(3), "Automatic: STARTTLS when the server offers it");
    // With no mode chosen, the box shows Automatic.
    EXPECT_EQ(mode->currentIndex(), 3);

    // Typing port 465 shows what a send would use, without choosing it.
    auto* port = Find<QLineEdit>("PortEdit");
    // selectAll makes the typed digits replace the port already there instead of adding to it.
    port->selectAll();
    QTest::keyClicks(port, "465");
    // The box follows the port only while no mode is chosen: 465 shows Implicit TLS, yet
    // SendSettings still holds kUseTLSNotChosen.
    EXPECT_EQ(mode->currentIndex(), 1);
    EXPECT_EQ(Settings().UseTLS(), kUseTLSNotChosen);

    // Picking the entry that is shown chooses it; then the port no longer matters.
    Pick(mode, 1);
    // Picking the entry already shown still records it as a choice.
    EXPECT_EQ(Settings().UseTLS(), kUseTLSImplicit);
    Pick(mode, 2);
    EXPECT_EQ(Settings().UseTLS(), kUseTLSRequired);
    port->selectAll();
    QTest::keyClicks(port, "587");
    // With Required chosen, typing 587 leaves the box on entry 2.
    EXPECT_EQ(mode->currentIndex(), 2);

    // Saved, and shown again at the next start.
    windows->Form1().WriteINISettings();
    // Required is written as 2; the newlines on both sides make the search match a whole line.
    EXPECT_NE(Ini().find("\nUseTLS=2\n"), std::string::npos) << Ini();
    // A new shell and new windows read the file as the next start would.
    Start();
    EXPECT_EQ(Settings().UseTLS(), kUseTLSRequired);
    // Found again because Start destroyed the controls the earlier pointers point to.
    EXPECT_EQ(Find<QComboBox>("UseTLSComboBox")->currentIndex(), 2);
}

TEST_F(SecurityControls, CertificateControlsFillTheSettingsAndComeBackFromTheFile) {
    auto* verify = Find<QCheckBox>("VerifyCertificateCheckBox");
    auto* caFile = Find<QLineEdit>("CAFileEdit");
    auto* fingerprint = Find<QLineEdit>("FingerprintEdit");
    EXPECT_FALSE(verify->isChecked());
    EXPECT_FALSE(caFile->isEnabled()) << "a CA file counts only while verifying";

    windows->RevealMainWindow(false);
    // Clicking eight pixels in from the left at mid height lands on the check box's indicator.
    QTest::mouseClick(verify, Qt::LeftButton, {}, QPoint(8, verify->height() / 2));
    EXPECT_TRUE(Settings().VerifyCertificate());
    EXPECT_TRUE(caFile->isEnabled());
    QTest::keyClicks(caFile, "/etc/corp/ca.pem");
    EXPECT_EQ(Settings().CAFile(), "/etc/corp/ca.pem");
    QTest::keyClicks(fingerprint, "sha256:AB:CD");
    EXPECT_EQ(Settings().CertificateFingerprint(), "sha256:AB:CD");

    windows->Form1().WriteINISettings();
    // The three keys must stand together, in this order, for the search to match.
    EXPECT_NE(Ini().find("\nVerifyCertificate=1\nCAFile=/etc/corp/ca.pem\n"
                         "CertificateFingerprint=sha256:AB:CD\n"),
              std::string::npos)
        << Ini();
    Start();
    EXPECT_TRUE(Find<QCheckBox>("VerifyCertificateCheckBox")->isChecked());
    EXPECT_EQ(Find<QLineEdit>("CAFileEdit")->text(), "/etc/corp/ca.pem");
    EXPECT_EQ(Find<QLineEdit>("FingerprintEdit")->text(), "sha256:AB:CD");
}

TEST_F(SecurityControls, VerificationIsOnByDefaultWhereTheModeWantsItAndCanBeTurnedOff) {
    auto* mode = Find<QComboBox>("UseTLSComboBox");
    auto* verify = Find<QCheckBox>("VerifyCertificateCheckBox");
    windows->RevealMainWindow(false);
    Pick(mode, 2);
    // Required checks the box by default, but that is not a choice: VerifyChoice stays
    // kVerifyNotChosen.
    EXPECT_TRUE(verify->isChecked()) << "REQUIRED verifies by default";
    EXPECT_EQ(Settings().VerifyChoice(), kVerifyNotChosen);
    // Clearing the default makes an explicit kVerifyOff, which is saved as 0 and comes back as Off
    // rather than as no choice.
    QTest::mouseClick(verify, Qt::LeftButton, {}, QPoint(8, verify->height() / 2));
    EXPECT_FALSE(verify->isChecked());
    EXPECT_EQ(Settings().VerifyChoice(), kVerifyOff);
    windows->Form1().WriteINISettings();
    EXPECT_NE(Ini().find("\nVerifyCertificate=0\n"), std::string::npos) << Ini();
    Start();
    EXPECT_EQ(Settings().VerifyChoice(), kVerifyOff);
    EXPECT_FALSE(Find<QCheckBox>("VerifyCertificateCheckBox")->isChecked());

    // Under AUTO a cleared box leaves the choice to the mode, and a check asked for shows the
    // mode it implies.
    Pick(Find<QComboBox>("UseTLSComboBox"), 3);
    // Found anew because Start replaced the windows.
    auto* box = Find<QCheckBox>("VerifyCertificateCheckBox");
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    // Under Automatic, checking the box asks for verification, so the box moves to Required.
    EXPECT_EQ(Settings().VerifyChoice(), kVerifyOn);
    EXPECT_EQ(Find<QComboBox>("UseTLSComboBox")->currentIndex(), 2);
    // Clearing it again returns to no choice, and the box to Automatic.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    EXPECT_EQ(Settings().VerifyChoice(), kVerifyNotChosen);
    EXPECT_EQ(Find<QComboBox>("UseTLSComboBox")->currentIndex(), 3);
}

TEST(SecurityHelp, EverySecuritySwitchHasARowInTheHelpPageAndTheHelpText) {
    const std::string page = HelpPagePlainText();
    const std::string text = HelpText();
    for (const char* sw : {"/TLS", "/VERIFY", "/NOVERIFY", "/CAFILE", "/FINGERPRINT"}) {
        SCOPED_TRACE(sw);
        // The switch must start a line of the plain help page.
        const size_t at = page.find(std::string("\n") + sw);
        ASSERT_NE(at, std::string::npos);
        // The character after it must be a space, tab or newline, so a switch is not matched
        // inside a longer one; past the end, std::string gives '\0', which finds no match.
        EXPECT_NE(std::string(" \t\n").find(page[at + 1 + std::strlen(sw)]), std::string::npos);
        // In the help text the switch is indented two spaces and followed by a space.
        EXPECT_NE(text.find(std::string("\n  ") + sw + " "), std::string::npos);
    }
}

}  // namespace
}  // namespace larkpost
