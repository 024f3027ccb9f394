// What a keyboard user and a high-resolution screen need of the main window: every button has
// an Alt shortcut of its own on its page (menu bar included), the shortcut works, and the
// single-line fields of the Settings tab are tall enough for their text. The scale comes from
// QT_SCALE_FACTOR: ctest runs the field test at 1, 1.5 and 2.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <map>

#include "app/RunState.h"
#include "app/Shell.h"
#include "ui/MainForm.h"
#include "ui/QtWindows.h"

namespace larkpost {
namespace {

class TQuietQtWindows : public TLpQtWindows {
public:
    using TLpQtWindows::TLpQtWindows;

protected:
    void ShowBox(TBoxKind, const std::string&) override {}
};

class MainWindowLayout : public testing::Test {
protected:
    void SetUp() override {
        RunState = TRunState{};
        exeDir = dir.path().toStdString() + "/";
        shell = std::make_unique<TLpShell>(TLpArgs{exeDir + "larkpost"});
        shell->LocateExeDir = [this] { return exeDir; };
        RunState.ExeDir = exeDir;
        windows = std::make_unique<TQuietQtWindows>(*shell, argc, argv);
        shell->SetWindows(windows.get());
        windows->RevealMainWindow(true);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
    }
    void TearDown() override {
        windows.reset();
        shell.reset();
        RunState = TRunState{};
    }
    TForm1& Form() { return windows->Form1(); }
    QTabWidget* Pages() { return Form().PageControl1(); }

    int argc = 1;
    char arg0[16] = "ui_tests";
    char* argv[2] = {arg0, nullptr};
    QTemporaryDir dir;
    std::string exeDir;
    std::unique_ptr<TLpShell> shell;
    std::unique_ptr<TQuietQtWindows> windows;
};

QChar Mnemonic(const QString& text) {
    const qsizetype at = text.indexOf('&');
    return at >= 0 && at + 1 < text.size() ? text[at + 1].toUpper() : QChar();
}

TEST_F(MainWindowLayout, EveryButtonHasAShortcutOfItsOwnOnItsPage) {
    for (int page = 0; page < Pages()->count(); ++page) {
        Pages()->setCurrentIndex(page);
        SCOPED_TRACE(Pages()->tabText(page).toStdString());
        // The menu bar's letters count on every page; the Exit button shares Alt+E with the
        // Exit entry, which does the same.
        std::map<QChar, QString> owners;
        for (QAction* action : Form().menuBar()->actions()) {
            const QChar letter = Mnemonic(action->text());
            if (!letter.isNull()) owners[letter] = "menu " + action->text();
        }
        for (QPushButton* button : Form().findChildren<QPushButton*>()) {
            if (!button->isVisibleTo(&Form())) continue;
            const QString name = button->objectName();
            SCOPED_TRACE(name.toStdString());
            const QChar letter = Mnemonic(button->text());
            EXPECT_FALSE(letter.isNull()) << "no Alt shortcut: " << button->text().toStdString();
            if (letter.isNull() || name == "BitBtn2") continue;
            const auto [it, fresh] = owners.emplace(letter, name);
            EXPECT_TRUE(fresh) << "Alt+" << QString(letter).toStdString() << " also belongs to "
                               << it->second.toStdString();
        }
    }
}

TEST_F(MainWindowLayout, AltVSavesTheSettings) {
    Pages()->setCurrentIndex(2);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &Form(),
                    Qt::Key_V, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(QString::fromStdString(
                                              exeDir + "Larkpost.ini")); },
                                2000));
}

TEST_F(MainWindowLayout, SettingsFieldsAreTallEnoughForTheirText) {
    Pages()->setCurrentIndex(2);
    QApplication::processEvents();
    for (const char* name : {"HostEdit", "CAFileEdit", "FingerprintEdit", "PasswordCommandEdit"}) {
        SCOPED_TRACE(name);
        auto* edit = Form().findChild<QLineEdit*>(name);
        ASSERT_NE(edit, nullptr);
        // Text, frame and the style's padding: what Qt asks for at least.
        EXPECT_GE(edit->height(), edit->minimumSizeHint().height());
        EXPECT_GE(edit->height(), edit->fontMetrics().height() + 4);
    }
}

}  // namespace
}  // namespace larkpost
