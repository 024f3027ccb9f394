// The main window.
#include "ui/MainForm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>
#include <QValidator>

#include "app/PasswordSource.h"
#include "app/SettingsFile.h"
#include "app/SignIn.h"
#include "app/Shell.h"
#include "platform/Exception.h"
#include "ui/Icon.h"
#include "ui/Links.h"
#include "ui/OnGuiThread.h"

namespace larkpost {

namespace {

// The std::string side is UTF-8 both ways.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
std::string S(const QString& s) {
    return s.toStdString();
}

// Limits what is typed to a few characters without cutting a longer value set by the program
// (a settings file may hold one): typing that would make such a value longer is refused, deleting
// from it is not.
class TTypedLengthValidator : public QValidator {
public:
    // The validator is parented to the edit, so it lives as long as the edit does; m_accepted
    // starts as the text the edit already shows.
    TTypedLengthValidator(QLineEdit* edit, int maxTyped)
        : QValidator(edit), m_accepted(edit->text()), m_max(maxTyped) {
        // The line edit changes its text before it asks; what it showed before is kept here.
        connect(edit, &QLineEdit::textChanged, this,
                [this](const QString& text) { m_accepted = text; });
    }
    // With m_max 3 and "12345" set by the program, typing to "123456" is refused (longer than 3
    // and not shorter than 5), while deleting to "1245" is accepted because it is shorter. On an
    // empty field "123" is accepted and "1234" is refused.
    State validate(QString& input, int&) const override {
        if (input == m_accepted || input.size() <= m_max || input.size() < m_accepted.size())
            return Acceptable;
        return Invalid;
    }

private:
    QString m_accepted;
    int m_max;
};

// The status tip goes through event() below to the shell's hint handler, so a hovered control
// shows the same text there as in its tool tip.
void SetHint(QWidget* w, const QString& hint) {
    w->setToolTip(hint);
    w->setStatusTip(hint);
}

const char* const kSignInText = "Sign &in\u2026";
const char* const kSignInHint =
    "Sign in to the OAuth 2.0 provider in the browser; later sends refresh the access token by themselves.";
const char* const kCancelSignInText = "Cancel sign-&in";
const char* const kCancelSignInHint = "Stop waiting for the sign-in; nothing is changed.";

// A field label; `role` picks its colour out in the visual style ("mandatory" yellow, "server"
// blue), and the palette carries the same colour when no style sheet is applied.
QLabel* FieldLabel(const QString& caption, QWidget* buddy, const char* role = nullptr) {
    // The label starts without a parent; the layout it is added to gives it one.
    auto* label = new QLabel(caption);
    label->setBuddy(buddy);
    if (role) {
        label->setProperty("role", role);
        QPalette palette = label->palette();
        // Any role other than "mandatory" gets the blue.
        const bool mandatory = QByteArray(role) == "mandatory";
        palette.setColor(QPalette::WindowText,
                         mandatory ? QColor(0xff, 0xd5, 0x4a) : QColor(0x7c, 0xc4, 0xff));
        label->setPalette(palette);
    }
    return label;
}

QLineEdit* LineEdit(const char* name, const QString& hint) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    if (!hint.isEmpty()) SetHint(edit, hint);
    return edit;
}

QPushButton* Button(const char* name, const QString& caption, const QString& hint) {
    auto* button = new QPushButton(caption);
    button->setObjectName(name);
    button->setAutoDefault(false);
    if (!hint.isEmpty()) SetHint(button, hint);
    return button;
}

// Empty text gives no lines rather than one empty line, so an empty body equals an empty stored
// body. "a\nb" gives {"a","b"}, and "a\n" gives {"a",""}.
std::vector<std::string> PlainTextLines(const QString& text) {
    std::vector<std::string> lines;
    if (text.isEmpty()) return lines;
    for (const QString& line : text.split('\n')) lines.push_back(S(line));
    return lines;
}

// The inverse of PlainTextLines: an empty vector gives "", which reads back as an empty vector, so
// a round trip changes nothing.
QString JoinLines(const std::vector<std::string>& lines) {
    QStringList list;
    for (const auto& line : lines) list << Q(line);
    return list.join('\n');
}

// Equal text is left alone, so the cursor of a field being typed in stays where it is, and no
// textChanged fires.
void SetTextIfChanged(QLineEdit* edit, const std::string& value) {
    const QString text = Q(value);
    if (edit->text() == text) return;
    // What the program sets is not typed: a validator would mark a long value invalid and then
    // let typing lengthen it further.
    const QValidator* validator = edit->validator();
    edit->setValidator(nullptr);
    edit->setText(text);
    // The same validator goes back; setText's textChanged has already stored the new text as its
    // accepted value, so deleting from it stays allowed.
    edit->setValidator(validator);
}

}  // namespace

// The order matters: every page is built before SetTabOrder looks its widgets up, FormCreate fills
// the authentication list before ConnectEditors hooks it (so filling it writes nothing to the
// settings), and the OnChange hooks are in place before the first RefreshControls and RefreshLog
// show the current state.
TForm1::TForm1(TLpShell& shell, QWidget* parent) : QMainWindow(parent), m_shell(shell) {
    setObjectName("Form1");
    setWindowTitle("Larkpost");
    setWindowIcon(QIcon(ProgramIcon(32)));
    // No maximize button: the window keeps the fixed size set at the end.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 4);
    layout->setSpacing(6);

    m_pages = new QTabWidget(central);
    m_pages->setObjectName("PageControl1");
    auto* messagePage = new QWidget;
    auto* logPage = new QWidget;
    auto* settingsPage = new QWidget;
    auto* optionsPage = new QWidget;
    optionsPage->setObjectName("OptionsTab");
    messagePage->setObjectName("MessageTab");
    logPage->setObjectName("LogTab");
    settingsPage->setObjectName("SettingsTab");
    BuildMessagePage(messagePage);
    BuildLogPage(logPage);
    BuildSettingsPage(settingsPage);
    BuildOptionsPage(optionsPage);
    m_pages->addTab(messagePage, "Message");
    m_pages->addTab(logPage, "Log");
    m_pages->addTab(settingsPage, "Settings");
    m_pages->addTab(optionsPage, "Options");
    layout->addWidget(m_pages, 1);

    auto* buttons = new QWidget(central);
    BuildButtons(buttons);
    layout->addWidget(buttons);
    setCentralWidget(central);

    statusBar()->setObjectName("StatusBar1");
    statusBar()->setSizeGripEnabled(false);
    m_progress = new QProgressBar;
    m_progress->setObjectName("SendProgressBar");
    // Tenths of a percent: ShowProgress sets the fraction times 1000.
    m_progress->setRange(0, 1000);
    m_progress->setFormat("%p%");
    m_progress->setFixedWidth(180);
    m_progress->setMaximumHeight(16);
    m_progress->hide();
    statusBar()->addPermanentWidget(m_progress);
    BuildMenu();

    // ChooseFiles is a member, so the dialog can be replaced; a cancelled dialog gives an empty
    // list, and AddFileButtonClick then adds nothing.
    ChooseFiles = [this] {
        QFileDialog dialog(this, "Select the file attachments...");
        dialog.setObjectName("OpenDialog1");
        dialog.setNameFilter("All Files (*)");
        dialog.setFileMode(QFileDialog::ExistingFiles);
        return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
    };

    SetTabOrder();
    FormCreate();
    ConnectEditors();
    // A send on its own thread changes them too; the controls are this thread's.
    m_shell.SendSettings.OnChange = [this] { OnGuiThread(this, [this] { RefreshControls(); }); };
    m_shell.ActivityLog.OnChange = [this] { OnGuiThread(this, [this] { RefreshLog(); }); };
    RefreshControls();
    RefreshLog();

    // The area below the menu bar is the window definition's client area.
    setFixedSize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
}

// Teardown order: a send under way is cancelled and the event loop runs until the queued
// SendFinished clears m_sending; then m_closing makes the sign-in's stop test answer true before
// its thread is joined; last the OnChange hooks are dropped, so that no later change calls into a
// destroyed window.
TForm1::~TForm1() {
    if (m_sending) {
        if (m_shell.CancelSend) m_shell.CancelSend();
        WaitForSend();
    }
    // A std::thread still joinable when destroyed ends the program, so each thread is joined here.
    if (m_sendThread.joinable()) m_sendThread.join();
    m_closing = true;
    if (m_signInThread.joinable()) m_signInThread.join();
    m_shell.SendSettings.OnChange = nullptr;
    m_shell.ActivityLog.OnChange = nullptr;
}

void TForm1::BuildMessagePage(QWidget* page) {
    m_fromName = LineEdit("FromNameEdit", "Name of the sender. (Mandatory)");
    m_fromAddr = LineEdit("FromAddrEdit", "Email address of the sender. (Mandatory)");
    m_to = LineEdit(
        "ToEdit",
        "Email address of the recipient(s). (Mandatory)  Separate addresses with a comma.");
    m_replyTo = LineEdit("ReplyToEdit", "Email address where replies are to be sent.");
    m_cc =
        LineEdit("CCEdit",
                 "Email address where carbon copy is to be sent. Separate addresses with a comma.");
    m_bcc = LineEdit(
        "BCCEdit",
        "Email address where blind carbon copy is to be sent.  Separate addresses with a comma.");
    m_subject = LineEdit("SubjectEdit", "Subject of the email.");

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(1, 1);
    // The label columns 0 and 2 keep their natural width; only the field columns 1 and 3 grow.
    grid->setColumnStretch(3, 1);
    // The sender's two fields share a row, and so do the two copy lists.
    grid->addWidget(FieldLabel("From Name:", m_fromName, "mandatory"), 0, 0);
    grid->addWidget(m_fromName, 0, 1);
    grid->addWidget(FieldLabel("From Addr:", m_fromAddr, "mandatory"), 0, 2);
    grid->addWidget(m_fromAddr, 0, 3);
    grid->addWidget(FieldLabel("To:", m_to, "mandatory"), 1, 0);
    grid->addWidget(m_to, 1, 1, 1, 3);
    grid->addWidget(FieldLabel("Reply To:", m_replyTo), 2, 0);
    grid->addWidget(m_replyTo, 2, 1, 1, 3);
    grid->addWidget(FieldLabel("cc:", m_cc), 3, 0);
    grid->addWidget(m_cc, 3, 1);
    grid->addWidget(FieldLabel("bcc:", m_bcc), 3, 2);
    grid->addWidget(m_bcc, 3, 3);
    grid->addWidget(FieldLabel("Subject:", m_subject), 4, 0);
    grid->addWidget(m_subject, 4, 1, 1, 3);

    auto* contentType = new QGroupBox;
    contentType->setObjectName("ContentType");
    SetHint(contentType, "Message content type.");
    m_contentType = new QButtonGroup(contentType);
    auto* typeRow = new QHBoxLayout(contentType);
    typeRow->setContentsMargins(8, 2, 8, 2);
    typeRow->setSpacing(24);
    const char* items[] = {"text", "html"};
    // The button id is the content type number: idClicked hands it to SetContentType, and
    // RefreshControls finds the button by it, so the order of items follows that numbering.
    for (int i = 0; i < 2; ++i) {
        auto* radio = new QRadioButton(items[i]);
        radio->setObjectName(QString("ContentTypeItem%1").arg(i));
        m_contentType->addButton(radio, i);
        typeRow->addWidget(radio);
    }
    m_textAlternative = new QCheckBox("with text version");
    m_textAlternative->setObjectName("TextAlternativeCheckBox");
    SetHint(m_textAlternative, "Send an HTML body together with a plain-text rendering of it, for "
                               "readers that show no HTML (multipart/alternative).");
    typeRow->addWidget(m_textAlternative);

    m_body = new QTextEdit;
    m_body->setObjectName("RichEdit1");
    m_body->setAcceptRichText(true);
    m_body->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the attachments; a tab typed into the body would be sent.
    m_body->setTabChangesFocus(true);
    auto* bodyHeader = new QHBoxLayout;
    bodyHeader->addWidget(FieldLabel("Body:", m_body));
    bodyHeader->addStretch(1);
    bodyHeader->addWidget(contentType);
    auto* bodyColumn = new QVBoxLayout;
    bodyColumn->setSpacing(3);
    bodyColumn->addLayout(bodyHeader);
    bodyColumn->addWidget(m_body, 1);

    m_files = new QListWidget;
    m_files->setObjectName("FileListBox");
    m_files->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long paths keep their file names in view; the whole path is in the item's tool tip.
    m_files->setTextElideMode(Qt::ElideMiddle);
    m_files->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SetHint(m_files, "File attachments.");
    auto* addFile = Button("AddFileBtn", "A&dd", "Add a file attachment.");
    auto* removeFile = Button("RemoveFileBtn", "&Remove", "Remove a selected file attachment.");
    connect(addFile, &QPushButton::clicked, this,
            [this] { Handle([this] { AddFileButtonClick(); }); });
    connect(removeFile, &QPushButton::clicked, this,
            [this] { Handle([this] { RemoveFileButtonClick(); }); });
    auto* fileButtons = new QHBoxLayout;
    fileButtons->addWidget(addFile);
    fileButtons->addWidget(removeFile);
    auto* filesColumn = new QVBoxLayout;
    filesColumn->setSpacing(3);
    auto* filesLabel = FieldLabel("File Attachments:", m_files);
    // The label is as tall as the content type box beside the body's label, so the file list
    // starts level with the body.
    filesLabel->setMinimumHeight(contentType->sizeHint().height());
    filesColumn->addWidget(filesLabel);
    filesColumn->addWidget(m_files, 1);
    filesColumn->addLayout(fileButtons);

    auto* lower = new QHBoxLayout;
    lower->setSpacing(8);
    // Body and attachments share the width 3 to 2.
    lower->addLayout(bodyColumn, 3);
    lower->addLayout(filesColumn, 2);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    layout->addLayout(grid);
    layout->addLayout(lower, 1);
}

void TForm1::SetTabOrder() {
    // The order of the window definition, whatever the layout puts side by side.
    const QList<QWidget*> message = {m_fromName,
                                     m_fromAddr,
                                     m_to,
                                     m_replyTo,
                                     m_cc,
                                     m_bcc,
                                     m_subject,
                                     m_contentType->button(0),
                                     m_contentType->button(1),
                                     m_textAlternative,
                                     m_body,
                                     m_files,
                                     findChild<QWidget*>("AddFileBtn"),
                                     findChild<QWidget*>("RemoveFileBtn")};
    const QList<QWidget*> settings = {m_host,
                                      m_port,
                                      m_timeout,
                                      m_useTLS,
                                      m_verifyCertificate,
                                      m_caFile,
                                      m_fingerprint,
                                      m_authType,
                                      m_signIn,
                                      m_userID,
                                      m_password,
                                      m_keyring,
                                      m_passwordCommand,
                                      m_oauthProvider,
                                      m_oauthClientID,
                                      m_oauthClientSecret,
                                      m_oauthScope,
                                      m_mailAgent,
                                      m_heloName,
                                      m_retries,
                                      m_retryWait,
                                      m_queue,
                                      m_saveLog,
                                      m_saveSMTPLog,
                                      findChild<QWidget*>("ViewLogButton")};
    const QList<QWidget*> options = {m_messageID,    m_allOrNothing, m_inlineImages, m_priority,
                                     m_receipt,      m_receiptTo,
                                     m_dsnEvents[0], m_dsnEvents[1], m_dsnEvents[2],
                                     m_dsnEvents[3], m_dsnReturn,    m_headers};
    // Each neighbouring pair is linked, so a chain of n widgets takes n - 1 calls; the three
    // chains are not linked to one another, one per page.
    for (const auto* chain : {&message, &settings, &options})
        for (qsizetype i = 1; i < chain->size(); ++i)
            QWidget::setTabOrder((*chain)[i - 1], (*chain)[i]);
}

void TForm1::BuildLogPage(QWidget* page) {
    m_memo = new QPlainTextEdit;
    m_memo->setObjectName("Memo1");
    m_memo->setReadOnly(true);
    // A failure's reason is often longer than the view is wide; it reads whole, without
    // scrolling sideways.
    m_memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_memo);
}

void TForm1::BuildSettingsPage(QWidget* page) {
    m_host = LineEdit("HostEdit", "The host name or IP address of the SMTP server. (Mandatory)");
    m_port = LineEdit("PortEdit",
                      "Standard SMTP port value is 25. (Mandatory) For SSL the standard is 465.");
    m_timeout = LineEdit("TimeoutEdit", "Connection timeout period. (Mandatory)");
    // At most three characters may be typed; a longer timeout from the settings file is shown
    // whole and can only be shortened.
    m_timeout->setValidator(new TTypedLengthValidator(m_timeout, 3));
    m_authType = new QComboBox;
    m_authType->setObjectName("AuthTypeComboBox");
    m_authType->setEditable(false);
    SetHint(m_authType, "Authentication method.");
    m_userID = LineEdit("UserIDEdit", "Authenticated user name.");
    m_password = LineEdit("PasswordEdit", QString());
    m_password->setEchoMode(QLineEdit::Password);
    m_mailAgent =
        LineEdit("MailAgentEdit", "Mail agent name (X-Mailer). Blank is \"Larkpost version\".");
    m_heloName = LineEdit("HeloNameEdit", "Helo greeting name. Blank is \"Larkpost version\".");
    m_passwordCommand = LineEdit("PasswordCommandEdit",
                                 "Command run at each send; the first line it prints is the "
                                 "password or access token. Overrides the Password field.");
    m_keyring = new QCheckBox("In keyring");
    m_keyring->setObjectName("KeyringCheckBox");
    SetHint(m_keyring,
            "Save Settings as Default puts the password in the desktop keyring (not in the "
            "settings file), and a send looks it up there.");
    // The same button starts a sign-in and, while one runs, cancels it; SignInClick and
    // SignInFinished switch its text and hint.
    m_signIn = Button("SignInButton", QString::fromUtf8(kSignInText), kSignInHint);
    connect(m_signIn, &QPushButton::clicked, this, [this] { Handle([this] { SignInClick(); }); });
    m_oauthProvider = LineEdit("OAuthProviderEdit",
                               "GOOGLE, MICROSOFT, or the https address of the OAuth 2.0 issuer.");
    m_oauthProvider->setPlaceholderText("GOOGLE, MICROSOFT or https://issuer");
    m_oauthClientID = LineEdit("OAuthClientIDEdit",
                               "The ID of the application registered with the provider.");
    m_oauthClientSecret = LineEdit("OAuthClientSecretEdit",
                                   "The application's secret, where the provider gives one.");
    m_oauthClientSecret->setEchoMode(QLineEdit::Password);
    m_oauthScope = LineEdit("OAuthScopeEdit", "The scope asked for at sign-in.");
    m_oauthScope->setPlaceholderText("the provider's mail scope");

    m_saveLog = new QCheckBox("Save Log to File (Larkpost.log)");
    m_saveLog->setObjectName("SaveLogCheckBox");
    SetHint(m_saveLog, "Save the contents of the Log tab to the file Larkpost.log upon exit.");
    m_saveSMTPLog = new QCheckBox("Save SMTP Conversation to File (Larkpost_SMTP.log)");
    m_saveSMTPLog->setObjectName("SaveSMTPLogCheckBox");
    SetHint(m_saveSMTPLog, "Save SMTP conversation to the file Larkpost_SMTP.log.");
    auto* viewLog =
        Button("ViewLogButton", "View &Log", "View the log file Larkpost_SMTP.log (if it exists)");
    connect(viewLog, &QPushButton::clicked, this,
            [this] { Handle([this] { m_shell.ViewLogButtonClick(); }); });

    // Short numbers need no full-width field.
    m_port->setMaximumWidth(80);
    m_timeout->setMaximumWidth(80);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(7);
    grid->setColumnStretch(1, 1);
    // row is advanced as each row is placed and BuildSecurityControls advances it through its
    // reference, so the rows after it follow however many it adds.
    int row = 0;
    grid->addWidget(FieldLabel("Host:", m_host, "server"), row, 0);
    grid->addWidget(m_host, row++, 1);
    grid->addWidget(FieldLabel("Port:", m_port, "server"), row, 0);
    grid->addWidget(m_port, row++, 1, Qt::AlignLeft);
    grid->addWidget(FieldLabel("Timeout (seconds):", m_timeout, "server"), row, 0);
    grid->addWidget(m_timeout, row++, 1, Qt::AlignLeft);
    BuildSecurityControls(grid, row);
    auto* authRow = new QHBoxLayout;
    authRow->setSpacing(10);
    authRow->addWidget(m_authType, 1);
    authRow->addWidget(m_signIn);
    grid->addWidget(FieldLabel("Authentication:", m_authType), row, 0);
    grid->addLayout(authRow, row++, 1);
    grid->addWidget(FieldLabel("Username:", m_userID), row, 0);
    grid->addWidget(m_userID, row++, 1);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->setSpacing(10);
    passwordRow->addWidget(m_password, 1);
    passwordRow->addWidget(m_keyring);
    grid->addWidget(FieldLabel("Password:", m_password), row, 0);
    grid->addLayout(passwordRow, row++, 1);
    grid->addWidget(FieldLabel("Password command:", m_passwordCommand), row, 0);
    grid->addWidget(m_passwordCommand, row++, 1);
    auto* oauthRow = new QHBoxLayout;
    oauthRow->setSpacing(10);
    oauthRow->addWidget(m_oauthProvider, 1);
    oauthRow->addWidget(FieldLabel("Client ID:", m_oauthClientID));
    oauthRow->addWidget(m_oauthClientID, 1);
    grid->addWidget(FieldLabel("OAuth provider:", m_oauthProvider), row, 0);
    grid->addLayout(oauthRow, row++, 1);
    auto* clientRow = new QHBoxLayout;
    clientRow->setSpacing(10);
    clientRow->addWidget(m_oauthClientSecret, 1);
    clientRow->addWidget(FieldLabel("Scope:", m_oauthScope));
    clientRow->addWidget(m_oauthScope, 1);
    grid->addWidget(FieldLabel("Client secret:", m_oauthClientSecret), row, 0);
    grid->addLayout(clientRow, row++, 1);
    grid->addWidget(FieldLabel("Mail Agent Name:", m_mailAgent), row, 0);
    grid->addWidget(m_mailAgent, row++, 1);
    grid->addWidget(FieldLabel("Helo Name:", m_heloName), row, 0);
    grid->addWidget(m_heloName, row++, 1);

    // Retries for a send that fails for a passing reason; both are short numbers.
    m_retries = LineEdit("RetriesEdit",
                         "How many more times to try a send that failed for a passing reason (no "
                         "connection, time-out, connection lost, a 4xx reply). 0: once only.");
    m_retryWait = LineEdit("RetryWaitEdit",
                           "Seconds before the first retry, doubled before each further one (at "
                           "most an hour).");
    m_retries->setMaximumWidth(80);
    m_retryWait->setMaximumWidth(80);
    auto* retryRow = new QHBoxLayout;
    retryRow->setSpacing(10);
    retryRow->addWidget(m_retries);
    retryRow->addWidget(FieldLabel("Retry wait (seconds):", m_retryWait));
    retryRow->addWidget(m_retryWait);
    retryRow->addStretch(1);
    grid->addWidget(FieldLabel("Retries:", m_retries), row, 0);
    grid->addLayout(retryRow, row++, 1);

    m_queue = new QComboBox;
    m_queue->setObjectName("QueueComboBox");
    m_queue->setEditable(false);
    SetHint(m_queue,
            "What an unattended send does when the server is away or busy once its retries are "
            "spent: keep the message in the queue for a later queue run (larkpost --queue-run), "
            "or report the failure.");
    // The captions are indexed one above the choice number; each item's data holds the choice
    // itself, which ConnectEditors writes and RefreshControls looks up, so the row number never
    // stands for a choice.
    for (int choice = kQueueNotChosen; choice <= kQueueAlways; ++choice)
        m_queue->addItem(kQueueCaptions[choice + 1], choice);
    grid->addWidget(FieldLabel("When the server is away:", m_queue), row, 0);
    grid->addWidget(m_queue, row++, 1);

    auto* logs = new QGroupBox;
    auto* logsLayout = new QGridLayout(logs);
    logsLayout->setContentsMargins(10, 8, 10, 8);
    logsLayout->addWidget(m_saveLog, 0, 0);
    logsLayout->addWidget(m_saveSMTPLog, 1, 0);
    logsLayout->addWidget(viewLog, 1, 1, Qt::AlignRight);
    logsLayout->setColumnStretch(0, 1);

    // The window has a fixed size and the tab more rows than it has room for at some scales
    // and fonts: squeezed, a field cuts off the bottom of its text. In a scroll area every field
    // keeps the height its font needs, and the tab scrolls instead.
    auto* content = new QWidget;
    content->setObjectName("SettingsContent");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    layout->addLayout(grid);
    layout->addWidget(logs);
    layout->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("SettingsScrollArea");
    scroll->setFrameShape(QFrame::NoFrame);
    // The content widget follows the viewport's width, and with the horizontal bar off only the
    // vertical one ever shows.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(scroll);
}

void TForm1::BuildButtons(QWidget* area) {
    auto* send = Button("SendMsg", "&Send Message", "Send the email.");
    auto* save = Button("SaveSettings", "Sa&ve Settings as Default",
                        "Save the current settings for both Message and Settings tabs.");
    auto* donate = Button("DonateBitBtn", "D&onate", QString());
    auto* exit = Button("BitBtn2", "&Exit", "Exit the program.");
    // Every button has a letter of its own on its page, also against the menu bar's Alt+A and
    // Alt+H: a shared shortcut would only move the focus between its owners. The Exit button
    // and the Exit menu entry do the same thing: Alt+E goes to the menu entry, the button keeps
    // its underline.
    exit->setShortcut(QKeySequence());
    // Kept for SetSending, which retitles the send button and disables the save button during a
    // send.
    m_sendButton = send;
    m_saveButton = save;
    // The send button also cancels: SendOrCancel looks at m_sending.
    connect(send, &QPushButton::clicked, this, [this] { Handle([this] { SendOrCancel(); }); });
    connect(save, &QPushButton::clicked, this, [this] { Handle([this] { WriteINISettings(); }); });
    connect(donate, &QPushButton::clicked, this, [this] { Handle([this] { Donate1Click(); }); });
    connect(exit, &QPushButton::clicked, this, [this] { Handle([this] { Exit1Click(); }); });
    auto* row = new QHBoxLayout(area);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(send);
    row->addWidget(save);
    row->addStretch(1);
    row->addWidget(donate);
    row->addWidget(exit);
}

void TForm1::BuildMenu() {
    auto* bar = menuBar();
    bar->setObjectName("MainMenu1");
    auto addEntry = [&](const char* name, const QString& caption, const QString& hint,
                        void (TForm1::*handler)()) {
        // Entries sit straight on the bar and run on a click; the bar has no drop-down menus.
        QAction* action = bar->addAction(caption);
        action->setObjectName(name);
        action->setStatusTip(hint);
        // Each entry's handler runs through Handle, so what it raises goes to the shell's event
        // handling.
        connect(action, &QAction::triggered, this,
                [this, handler] { Handle([this, handler] { (this->*handler)(); }); });
        return action;
    };
    addEntry("About1", "&About", "About the program...", &TForm1::About1Click);
    addEntry("Help1", "&Help", "Help using the program...", &TForm1::Help1Click);
    addEntry("Donate1", "Donate", QString(), &TForm1::Donate1Click);
    addEntry("Exit1", "&Exit", "Exit the program.", &TForm1::Exit1Click);
    // F1 opens help wherever the focus is in this window.
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    f1->setContext(Qt::WindowShortcut);
    connect(f1, &QShortcut::activated, this, [this] { Handle([this] { Help1Click(); }); });
    // Esc stops a send under way, wherever the focus is in this window.
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    esc->setObjectName("CancelSendShortcut");
    esc->setContext(Qt::WindowShortcut);
    // Enabled only while a send runs: SetSending finds it by its object name.
    esc->setEnabled(false);
    connect(esc, &QShortcut::activated, this, [this] { CancelSendClick(); });
}

void TForm1::ConnectEditors() {
    // Each field writes to its setter on every change of text, except while RefreshControls holds
    // m_refreshing, so the program's own updates are not written back as if typed.
    auto bind = [this](QLineEdit* edit, void (TSendSettings::*setter)(const std::string&)) {
        connect(edit, &QLineEdit::textChanged, this, [this, setter](const QString& text) {
            if (!m_refreshing) (m_shell.SendSettings.*setter)(S(text));
        });
    };
    bind(m_fromName, &TSendSettings::SetFromName);
    bind(m_fromAddr, &TSendSettings::SetFromAddr);
    bind(m_to, &TSendSettings::SetTo);
    bind(m_replyTo, &TSendSettings::SetReplyTo);
    bind(m_cc, &TSendSettings::SetCc);
    bind(m_bcc, &TSendSettings::SetBcc);
    bind(m_subject, &TSendSettings::SetSubject);
    bind(m_host, &TSendSettings::SetHost);
    bind(m_port, &TSendSettings::SetPort);
    bind(m_timeout, &TSendSettings::SetTimeout);
    bind(m_userID, &TSendSettings::SetUserID);
    bind(m_password, &TSendSettings::SetPassword);
    bind(m_mailAgent, &TSendSettings::SetMailAgent);
    bind(m_heloName, &TSendSettings::SetHeloName);
    bind(m_passwordCommand, &TSendSettings::SetPasswordCommand);
    bind(m_retries, &TSendSettings::SetRetries);
    bind(m_retryWait, &TSendSettings::SetRetryWait);
    bind(m_oauthProvider, &TSendSettings::SetOAuthProvider);
    bind(m_oauthClientID, &TSendSettings::SetOAuthClientID);
    bind(m_oauthClientSecret, &TSendSettings::SetOAuthClientSecret);
    bind(m_oauthScope, &TSendSettings::SetOAuthScope);
    connect(m_keyring, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing)
            m_shell.SendSettings.SetPasswordStore(on ? kPasswordStoreKeyring : kPasswordStoreFile);
    });
    // activated fires only on a user's pick, never on setCurrentIndex in RefreshControls; the item
    // data, not the row, is the choice.
    connect(m_queue, &QComboBox::activated, this, [this](int index) {
        if (!m_refreshing && index >= 0)
            m_shell.SendSettings.SetQueue(m_queue->itemData(index).toInt());
    });

    connect(m_contentType, &QButtonGroup::idClicked, this, [this](int id) {
        if (!m_refreshing) m_shell.SendSettings.SetContentType(id);
    });
    connect(m_textAlternative, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing) m_shell.SendSettings.SetTextAlternative(on);
    });
    connect(m_body, &QTextEdit::textChanged, this, [this] {
        if (!m_refreshing) m_shell.SendSettings.SetBody(PlainTextLines(m_body->toPlainText()));
    });
    // currentIndexChanged also fires on the program's own changes, hence the m_refreshing test; an
    // index of -1 (nothing shown) is stored as kAuthNoEntry.
    connect(m_authType, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (m_refreshing) return;
        m_shell.SendSettings.SetAuthType(index < 0 ? kAuthNoEntry
                                                   : m_authType->itemData(index).toInt());
    });
    // Handlers that may raise run through AppException, as every event handler does.
    connect(m_saveLog, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing) Handle([this, on] { m_shell.SendSettings.SetSaveLog(on); });
    });
    connect(m_saveSMTPLog, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing) Handle([this, on] { m_shell.SendSettings.SetSaveSMTPLog(on); });
    });
    ConnectSecurityControls();
    ConnectOptionControls();
}

void TForm1::RefreshControls() {
    // A change made during the refresh would call back in through OnChange; that nested call
    // returns at once, and the refresh under way finishes with the current values.
    if (m_refreshing) return;
    m_refreshing = true;
    const auto& s = m_shell.SendSettings;
    SetTextIfChanged(m_fromName, s.FromName());
    SetTextIfChanged(m_fromAddr, s.FromAddr());
    SetTextIfChanged(m_to, s.To());
    SetTextIfChanged(m_replyTo, s.ReplyTo());
    SetTextIfChanged(m_cc, s.Cc());
    SetTextIfChanged(m_bcc, s.Bcc());
    SetTextIfChanged(m_subject, s.Subject());
    SetTextIfChanged(m_host, s.Host());
    SetTextIfChanged(m_port, s.Port());
    SetTextIfChanged(m_timeout, s.Timeout());
    SetTextIfChanged(m_userID, s.UserID());
    SetTextIfChanged(m_password, s.Password());
    SetTextIfChanged(m_mailAgent, s.MailAgent());
    SetTextIfChanged(m_heloName, s.HeloName());
    SetTextIfChanged(m_passwordCommand, s.PasswordCommand());
    // A send takes the password from the command then, so the field is not what counts.
    m_password->setEnabled(!UsesPasswordCommand(s, m_shell.SwitchValues));
    SetTextIfChanged(m_retries, s.Retries());
    SetTextIfChanged(m_retryWait, s.RetryWait());
    SetTextIfChanged(m_oauthProvider, s.OAuthProvider());
    SetTextIfChanged(m_oauthClientID, s.OAuthClientID());
    SetTextIfChanged(m_oauthClientSecret, s.OAuthClientSecret());
    SetTextIfChanged(m_oauthScope, s.OAuthScope());
    m_keyring->setChecked(s.PasswordStore() == kPasswordStoreKeyring);
    // A sign-in needs the provider and the application; one under way can only be cancelled.
    m_signIn->setEnabled(m_signingIn ? !m_cancelSignIn.load()
                                     : !s.OAuthProvider().empty() && !s.OAuthClientID().empty());
    // findData gives -1 for a value with no item, and index -1 leaves the list showing nothing.
    m_queue->setCurrentIndex(m_queue->findData(s.Queue()));

    // kContentTypeNone shows no type picked, e.g. when the settings name none.
    if (s.ContentType() == kContentTypeNone) {
        // An exclusive group cannot be emptied by unchecking its checked button.
        m_contentType->setExclusive(false);
        for (auto* button : m_contentType->buttons()) button->setChecked(false);
        m_contentType->setExclusive(true);
    } else if (auto* button = m_contentType->button(s.ContentType())) {
        button->setChecked(true);
    }

    m_textAlternative->setChecked(s.TextAlternative());
    // It says what happens to an HTML body; a text body goes as it is.
    m_textAlternative->setEnabled(s.ContentType() == kContentTypeHtml);

    // The body is rewritten only when its lines differ from the stored ones, so typing in it,
    // which stores each change, does not reset its cursor.
    if (PlainTextLines(m_body->toPlainText()) != s.Body())
        m_body->setPlainText(JoinLines(s.Body()));

    m_authType->setCurrentIndex(m_authType->findData(s.AuthType()));
    m_saveLog->setChecked(s.SaveLog());
    m_saveSMTPLog->setChecked(s.SaveSMTPLog());
    RefreshSecurityControls();
    RefreshOptionControls();

    QStringList files;
    for (const auto& f : s.Files()) files << Q(f);
    QStringList shown;
    for (int i = 0; i < m_files->count(); ++i) shown << m_files->item(i)->text();
    // The list is rebuilt only when the shown texts differ from the stored paths, which keeps the
    // selection otherwise; the tool tips hold the whole paths that the view elides.
    if (shown != files) {
        m_files->clear();
        m_files->addItems(files);
        for (int i = 0; i < m_files->count(); ++i) m_files->item(i)->setToolTip(files[i]);
    }
    m_refreshing = false;
}

void TForm1::RefreshLog() {
    const auto& lines = m_shell.ActivityLog.Lines();
    // Only lines not yet shown are added, counted by m_logLinesShown; a log shorter than that
    // count was cleared or replaced, so the view starts over. With 5 shown and 3 in the log, the
    // view is cleared and all 3 are written.
    if (lines.size() < m_logLinesShown) {
        m_memo->clear();
        m_logLinesShown = 0;
    }
    // One block per line, the empty separator line included (appending to an empty view would
    // merge it with the next line).
    QTextCursor cursor(m_memo->document());
    cursor.movePosition(QTextCursor::End);
    for (; m_logLinesShown < lines.size(); ++m_logLinesShown) {
        // The first line fills the document's existing empty block and each later line opens a new
        // one: "a", "", "b" become three blocks, the middle one empty.
        if (m_logLinesShown > 0) cursor.insertBlock();
        cursor.insertText(Q(lines[m_logLinesShown]));
    }
    QScrollBar* bar = m_memo->verticalScrollBar();
    // The view follows the newest line.
    bar->setValue(bar->maximum());
    // Lines written during a send, which blocks the event loop, are painted at once.
    if (m_memo->isVisible()) m_memo->viewport()->repaint();
}

void TForm1::FormCreate() {
    m_authType->clear();
    // The item data is the authentication number, which ConnectEditors stores and RefreshControls
    // looks up.
    for (int number = kAuthNone; number <= kAuthOAuth2; ++number)
        m_authType->addItem(kAuthEntryCaptions[number], number);
    m_authType->setCurrentIndex(0);
}

void TForm1::AddFileButtonClick() {
    // Each AddFile changes the settings, and OnChange refreshes the list.
    for (const QString& path : ChooseFiles()) m_shell.SendSettings.AddFile(S(path));
}

void TForm1::RemoveFileButtonClick() {
    const auto selected = m_files->selectedItems();
    if (selected.isEmpty()) return;
    // The list mirrors Files() in order, so the selected row is the index to remove.
    m_shell.SendSettings.RemoveFile(static_cast<std::size_t>(m_files->row(selected.first())));
}

void TForm1::SendMsgClick() {
    // One send at a time, whatever asks for another.
    if (m_sending) return;
    // With no send function wired in, the click raises instead of starting a thread.
    if (!m_shell.SendMsgClick)
        throw ELpException("Sending is not available in this build of Larkpost");
    // The pages are disabled before the thread starts, so the settings it reads cannot change
    // under it.
    SetSending(true);
    // The send runs on its own thread and its exceptions go through HandleEvent there; the queued
    // SendFinished then joins the thread and restores the controls on the window's thread.
    m_sendThread = std::thread([this] {
        m_shell.HandleEvent([this] { m_shell.SendMsgClick(); });
        QMetaObject::invokeMethod(this, [this] { SendFinished(); }, Qt::QueuedConnection);
    });
}

void TForm1::SignInClick() {
    // One sign-in at a time: while one runs, the button cancels it.
    if (m_signingIn) {
        CancelSignIn();
        return;
    }
    // Everything the sign-in needs is taken now, on this thread: the fields stay free to edit.
    TLpSignInJob job = PrepareSignIn(m_shell, false);
    // The sign-in's lines reach the log and the status bar through the event loop, never
    // waiting for it, so that closing the window can wait for the sign-in without a deadlock.
    QPointer<TForm1> form(this);
    const auto post = [form](std::string line) {
        // The QPointer turns a line posted after the window is gone into nothing.
        QMetaObject::invokeMethod(form.data(), [form, line = std::move(line)] {
            if (!form) return;
            form->m_shell.ActivityLog.Add(" " + line);
            form->m_shell.Windows().SetStatusText(line);
        }, Qt::QueuedConnection);
    };
    job.Context.Log = post;
    // A finished sign-in thread may still be joinable; assigning a new thread to a joinable
    // std::thread would end the program.
    if (m_signInThread.joinable()) m_signInThread.join();
    m_signingIn = true;
    m_cancelSignIn = false;
    m_signIn->setText(QString::fromUtf8(kCancelSignInText));
    SetHint(m_signIn, kCancelSignInHint);
    // With m_signingIn set and no cancel asked, the refresh leaves the button enabled, now as the
    // cancel button.
    RefreshControls();
    // The wait for the browser must not freeze the window: the sign-in runs on its own thread.
    m_signInThread = std::thread([this, form, job = std::move(job), post] {
        std::string outcome;
        std::exception_ptr failure;
        try {
            // The stop test reads the two atomic flags that closing and cancelling set; anything
            // RunSignIn raises is kept as an exception_ptr and handed back to the window's thread.
            outcome = RunSignIn(job, post, [this] { return m_closing.load() || m_cancelSignIn.load(); });
        } catch (...) {
            failure = std::current_exception();
        }
        // this is used only after form confirms the window still exists.
        QMetaObject::invokeMethod(form.data(), [this, form, outcome, failure] {
            if (!form) return;
            SignInFinished(outcome, failure);
        }, Qt::QueuedConnection);
    });
}

// Nothing happens when no sign-in runs or a cancel is already asked for; the button stays disabled
// until SignInFinished resets it.
void TForm1::CancelSignIn() {
    if (!m_signingIn || m_cancelSignIn) return;
    m_cancelSignIn = true;
    // Ends within a fifth of a second while it waits for the browser, within a second while a
    // request to the provider runs.
    m_signIn->setEnabled(false);
}

void TForm1::SignInFinished(const std::string& outcome, const std::exception_ptr& failure) {
    // The thread has posted this call as its last step, so the join waits at most for it to
    // return.
    if (m_signInThread.joinable()) m_signInThread.join();
    // Read before the flags are reset below.
    const bool cancelled = m_cancelSignIn.load();
    m_signingIn = false;
    m_cancelSignIn = false;
    m_signIn->setText(QString::fromUtf8(kSignInText));
    SetHint(m_signIn, kSignInHint);
    RefreshControls();
    // While the window closes, no message or box is shown for the outcome.
    if (m_closing) return;
    // A failure after a cancel is reported as the cancel; a sign-in that finished before it saw
    // the cancel still shows its outcome.
    if (failure && cancelled) {
        // The user's own choice: a line in the log, no error box.
        m_shell.ActivityLog.Add(" Sign-in cancelled; nothing was changed.");
        m_shell.Windows().SetStatusText("Sign-in cancelled; nothing was changed.");
        return;
    }
    if (failure) {
        // Rethrowing inside HandleEvent gives the failure the same reporting as any handler's
        // exception.
        m_shell.HandleEvent([&failure] { std::rethrow_exception(failure); });
        return;
    }
    m_shell.Windows().ShowInformation(outcome);
}

void TForm1::SendOrCancel() {
    if (m_sending) {
        CancelSendClick();
        return;
    }
    SendMsgClick();
}

void TForm1::CancelSendClick() {
    // Does nothing when no send runs or no cancel function is wired in.
    if (m_sending && m_shell.CancelSend) m_shell.CancelSend();
}

void TForm1::WaitForSend() {
    while (m_sending) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void TForm1::SendFinished() {
    if (m_sendThread.joinable()) m_sendThread.join();
    SetSending(false);
}

void TForm1::SetSending(bool sending) {
    m_sending = sending;
    m_sendButton->setText(sending ? "&Cancel" : "&Send Message");
    SetHint(m_sendButton, sending ? "Stop sending the email." : "Send the email.");
    // What the send reads stays as it was when it began.
    for (int i = 0; i < m_pages->count(); ++i)
        if (m_pages->widget(i)->objectName() != "LogTab") m_pages->widget(i)->setEnabled(!sending);
    m_saveButton->setEnabled(!sending);
    if (auto* esc = findChild<QShortcut*>("CancelSendShortcut")) esc->setEnabled(sending);
    // The bar also disappears when a send ends without a Done report.
    if (!sending) m_progress->hide();
}

void TForm1::ShowProgress(const TLpSendProgress& progress) {
    if (progress.Done) {
        m_progress->hide();
        return;
    }
    // A fraction of 0.4237 gives 423 of 1000, shown as 42%.
    m_progress->setValue(static_cast<int>(progress.Fraction * 1000));
    // simplified() collapses the line's breaks and runs of blanks into single spaces for the tool
    // tip.
    m_progress->setToolTip(Q(FormatProgressLine(progress)).simplified());
    m_progress->show();
    // The percent is on the bar; the text says the rest in the room the status bar has.
    QString text = "Sent " + Q(FormatBytes(static_cast<double>(progress.BytesSent))) + " of " +
                   Q(FormatBytes(static_cast<double>(progress.BytesTotal)));
    if (progress.BytesPerSecond > 0) text += ", " + Q(FormatBytes(progress.BytesPerSecond)) + "/s";
    // A negative SecondsLeft means no estimate, and the part is left out. 125.6 seconds rounds to
    // 126 and reads "2:06 left".
    if (progress.SecondsLeft >= 0) {
        const auto left = static_cast<long long>(progress.SecondsLeft + 0.5);
        text += QString(", %1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QChar('0'));
    }
    statusBar()->showMessage(text);
}

void TForm1::WriteINISettings() {
    larkpost::WriteINISettings(m_shell);
}

void TForm1::Exit1Click() {
    // A send under way stops first: its connection closes and its log lines are in.
    if (m_sending) {
        CancelSendClick();
        WaitForSend();
    }
    m_shell.Exit1Click();
}

void TForm1::About1Click() {
    // An empty callback makes the entry do nothing.
    if (OnAbout) OnAbout();
}

void TForm1::Help1Click() {
    if (OnHelp) OnHelp();
}

void TForm1::Donate1Click() {
    OpenWithDesktop(QUrl(kDonationUrl));
}

void TForm1::Handle(const std::function<void()>& handler) {
    m_shell.HandleEvent(handler);
}

bool TForm1::event(QEvent* event) {
    // Hints reach the status bar through the application's hint handler.
    if (event->type() == QEvent::StatusTip) {
        // Returning true keeps QMainWindow from showing the tip in its status bar itself; the
        // shell's hint handler decides.
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        Handle([this, tip] { m_shell.ShowHint(S(tip)); });
        return true;
    }
    return QMainWindow::event(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The same order as the destructor: the send ends first, then the sign-in thread is joined
    // after m_closing is set.
    if (m_sending) {
        CancelSendClick();
        WaitForSend();
    }
    // A sign-in waiting for the browser gives up within a fifth of a second.
    m_closing = true;
    if (m_signInThread.joinable()) m_signInThread.join();
    // The close box ends the run without ExitProgram: the activity log is not saved.
    event->accept();
    QApplication::quit();
}

// ---- Connection security ----------------------------------------------------------------------

void TForm1::BuildSecurityControls(QGridLayout* grid, int& row) {
    m_useTLS = new QComboBox;
    m_useTLS->setObjectName("UseTLSComboBox");
    m_useTLS->setEditable(false);
    SetHint(m_useTLS,
            "How the connection is encrypted. Automatic uses STARTTLS when the server offers it; "
            "port 465 uses implicit TLS unless you choose otherwise.");
    // The item data is the mode number, stored on activation and looked up by
    // RefreshSecurityControls.
    for (int mode = kUseTLSNone; mode <= kUseTLSAuto; ++mode)
        m_useTLS->addItem(kUseTLSCaptions[mode], mode);
    grid->addWidget(FieldLabel("Connection security:", m_useTLS), row, 0);
    grid->addWidget(m_useTLS, row++, 1);

    m_verifyCertificate = new QCheckBox("Verify server certificate");
    m_verifyCertificate->setObjectName("VerifyCertificateCheckBox");
    SetHint(m_verifyCertificate,
            "Refuse a server whose certificate is not from a trusted authority, has expired or "
            "names another host.");
    m_caFile = LineEdit("CAFileEdit",
                        "PEM file of the authorities to trust instead of the system's.");
    m_caFile->setPlaceholderText("system default");
    m_fingerprint = LineEdit("FingerprintEdit",
                             "SHA-256 fingerprint of the one certificate to accept, for a "
                             "self-signed server.");
    m_fingerprint->setPlaceholderText("sha256:AB:CD:... (optional)");
    auto* certificate = new QHBoxLayout;
    certificate->setSpacing(10);
    certificate->addWidget(m_verifyCertificate);
    certificate->addWidget(FieldLabel("CA file:", m_caFile));
    certificate->addWidget(m_caFile, 1);
    grid->addWidget(FieldLabel("Certificate:", m_verifyCertificate), row, 0);
    grid->addLayout(certificate, row++, 1);
    grid->addWidget(FieldLabel("Fingerprint:", m_fingerprint), row, 0);
    grid->addWidget(m_fingerprint, row++, 1);
}

void TForm1::ConnectSecurityControls() {
    // "activated": a user's pick, even of the entry shown, chooses that mode; with none chosen
    // the list only shows what the port implies.
    connect(m_useTLS, &QComboBox::activated, this, [this](int index) {
        // Picking any entry, even the one shown, stores an explicit choice, so a list that only
        // showed what the port implied now holds a chosen mode.
        if (!m_refreshing && index >= 0)
            m_shell.SendSettings.SetUseTLS(m_useTLS->itemData(index).toInt());
    });
    // The box shows what a send does. Ticked, verification is chosen; cleared, it is left to
    // the mode unless the mode would verify (REQUIRED, IMPLICIT, port 465, a CA file): then it
    // is turned off, as VerifyCertificate=0 does.
    connect(m_verifyCertificate, &QCheckBox::toggled, this, [this](bool on) {
        if (m_refreshing) return;
        TSendSettings& s = m_shell.SendSettings;
        if (on) {
            s.SetVerifyChoice(kVerifyOn);
            return;
        }
        s.SetVerifyChoice(kVerifyNotChosen);
        // With mode REQUIRED and no choice, verification is on by default; clearing the box resets
        // the choice, finds verification still on, and stores it as off. With AUTO the reset alone
        // turns verification off, so the choice stays open and a later switch to REQUIRED verifies
        // again.
        if (s.EffectiveVerify()) s.SetVerifyChoice(kVerifyOff);
    });
    connect(m_caFile, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!m_refreshing) m_shell.SendSettings.SetCAFile(S(text));
    });
    connect(m_fingerprint, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!m_refreshing) m_shell.SendSettings.SetCertificateFingerprint(S(text));
    });
}

void TForm1::RefreshSecurityControls() {
    const TSendSettings& s = m_shell.SendSettings;
    // The list shows the effective mode: nothing chosen on port 465 shows implicit TLS.
    m_useTLS->setCurrentIndex(m_useTLS->findData(s.EffectiveUseTLS()));
    m_verifyCertificate->setChecked(s.EffectiveVerify());
    SetTextIfChanged(m_caFile, s.CAFile());
    // The CA file counts only while certificates are verified.
    m_caFile->setEnabled(s.EffectiveVerify());
    SetTextIfChanged(m_fingerprint, s.CertificateFingerprint());
}

// ---- Options ---------------------------------------------------------------------------------

namespace {

// The keywords written into the notify list, in checkbox order; index 3, NEVER, excludes the
// others.
const char* const kDSNEvents[4] = {"SUCCESS", "FAILURE", "DELAY", "NEVER"};
const char* const kDSNEventCaptions[4] = {"Success", "Failure", "Delay", "Never"};

}  // namespace

void TForm1::BuildOptionsPage(QWidget* page) {
    m_messageID = new QCheckBox("Add a Message-ID header");
    m_messageID->setObjectName("MessageIDCheckBox");
    SetHint(m_messageID, "Give the message a Message-ID header; large receivers refuse or mark "
                         "mail without one.");
    m_allOrNothing = new QCheckBox("Send only if every recipient is accepted");
    m_allOrNothing->setObjectName("AllOrNothingCheckBox");
    SetHint(m_allOrNothing, "When the server refuses any recipient, send to none and fail; "
                            "otherwise the others still get the message.");
    // One choice a line: side by side they would not fit the window's width.
    auto* messageRow = new QVBoxLayout;
    messageRow->setSpacing(4);
    messageRow->addWidget(m_messageID);
    m_inlineImages = new QCheckBox("Local pictures of HTML inline");
    m_inlineImages->setObjectName("InlineImagesCheckBox");
    SetHint(m_inlineImages, "A picture an HTML body takes from a file on this computer goes along "
                            "as an inline part; off: the HTML goes as written.");
    messageRow->addWidget(m_inlineImages);

    m_priority = new QComboBox;
    m_priority->setObjectName("PriorityComboBox");
    m_priority->setEditable(false);
    SetHint(m_priority, "Priority of the message (the Priority, X-Priority and Importance lines).");
    for (int p = kPriorityHighest; p <= kPriorityLowest; ++p)
        m_priority->addItem(kPriorityCaptions[p], p);

    m_receipt = new QCheckBox("Ask for a read receipt");
    m_receipt->setObjectName("ReceiptCheckBox");
    SetHint(m_receipt, "Ask the recipient's mail reader to confirm that the message was read.");
    m_receiptTo = LineEdit("ReceiptToEdit", "Where the read receipt goes; empty: to the sender.");
    m_receiptTo->setPlaceholderText("the sender");
    auto* receipt = new QHBoxLayout;
    receipt->setSpacing(10);
    receipt->addWidget(m_receipt);
    receipt->addWidget(FieldLabel("to:", m_receiptTo));
    receipt->addWidget(m_receiptTo, 1);

    auto* dsn = new QHBoxLayout;
    dsn->setSpacing(10);
    for (int k = 0; k < 4; ++k) {
        m_dsnEvents[k] = new QCheckBox(kDSNEventCaptions[k]);
        m_dsnEvents[k]->setObjectName(QString("DSN%1CheckBox").arg(kDSNEventCaptions[k]));
        // The first three ask for a notice on an outcome; the fourth asks for none.
        SetHint(m_dsnEvents[k], k < 3 ? "Ask the servers for a delivery status notice on this "
                                        "outcome (only when the server offers DSN)."
                                      : "Ask the servers never to send a delivery status notice.");
        dsn->addWidget(m_dsnEvents[k]);
    }
    dsn->addStretch(1);
    m_dsnReturn = new QComboBox;
    m_dsnReturn->setObjectName("DSNReturnComboBox");
    m_dsnReturn->setEditable(false);
    SetHint(m_dsnReturn, "What a delivery status notice returns of the message.");
    // An empty string stands for the server's choice; RefreshOptionControls falls back to this row
    // for any stored value without an item.
    m_dsnReturn->addItem("Server's choice", QString());
    m_dsnReturn->addItem("Whole message", QString("FULL"));
    m_dsnReturn->addItem("Headers only", QString("HDRS"));

    m_headers = new QPlainTextEdit;
    m_headers->setObjectName("HeadersEdit");
    m_headers->setTabChangesFocus(true);
    m_headers->setPlaceholderText("X-Ticket: 42\nAuto-Submitted: auto-generated");
    SetHint(m_headers, "Header lines of your own, one \"Name: value\" per line, written after "
                       "Larkpost's own.");

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(7);
    grid->setColumnStretch(1, 1);
    int row = 0;
    grid->addWidget(FieldLabel("Message:", m_messageID), row, 0);
    grid->addLayout(messageRow, row++, 1);
    grid->addWidget(FieldLabel("Recipients:", m_allOrNothing), row, 0);
    grid->addWidget(m_allOrNothing, row++, 1);
    grid->addWidget(FieldLabel("Priority:", m_priority), row, 0);
    grid->addWidget(m_priority, row++, 1, Qt::AlignLeft);
    grid->addWidget(FieldLabel("Read receipt:", m_receipt), row, 0);
    grid->addLayout(receipt, row++, 1);
    grid->addWidget(FieldLabel("Delivery notices:", m_dsnEvents[0]), row, 0);
    grid->addLayout(dsn, row++, 1);
    grid->addWidget(FieldLabel("Notice returns:", m_dsnReturn), row, 0);
    grid->addWidget(m_dsnReturn, row++, 1, Qt::AlignLeft);
    grid->addWidget(FieldLabel("Extra headers:", m_headers), row, 0, Qt::AlignTop);
    grid->addWidget(m_headers, row++, 1);
    // The last row, the header editor, takes the height left over.
    grid->setRowStretch(row - 1, 1);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addLayout(grid, 1);
}

void TForm1::ConnectOptionControls() {
    connect(m_messageID, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing) m_shell.SendSettings.SetMessageID(on);
    });
    connect(m_allOrNothing, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing) m_shell.SendSettings.SetAllOrNothing(on);
    });
    // Guarded like the other lists, since filling and refreshing also change the index.
    connect(m_priority, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!m_refreshing && index >= 0)
            m_shell.SendSettings.SetPriority(m_priority->itemData(index).toInt());
    });
    connect(m_receipt, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing) m_shell.SendSettings.SetReceipt(on);
    });
    connect(m_inlineImages, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing) m_shell.SendSettings.SetInlineImages(on);
    });
    connect(m_receiptTo, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!m_refreshing) m_shell.SendSettings.SetReceiptTo(S(text));
    });
    for (QCheckBox* box : m_dsnEvents)
        connect(box, &QCheckBox::toggled, this, [this] {
            if (!m_refreshing) DSNBoxToggled();
        });
    connect(m_dsnReturn, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!m_refreshing && index >= 0)
            m_shell.SendSettings.SetDSNReturn(S(m_dsnReturn->itemData(index).toString()));
    });
    connect(m_headers, &QPlainTextEdit::textChanged, this, [this] {
        if (m_refreshing) return;
        // Blank lines separate nothing in a header block; they are left out.
        std::vector<std::string> headers;
        for (const std::string& line : PlainTextLines(m_headers->toPlainText()))
            if (line.find_first_not_of(" \t") != std::string::npos) headers.push_back(line);
        m_shell.SendSettings.SetHeaders(headers);
    });
}

void TForm1::DSNBoxToggled() {
    // Never stands alone: ticking it takes the others away.
    std::string notify;
    // Success and Delay ticked give "SUCCESS,DELAY"; Never ticked together with Failure gives
    // "NEVER" alone; no box ticked gives an empty list.
    if (m_dsnEvents[3]->isChecked()) {
        notify = "NEVER";
    } else {
        for (int k = 0; k < 3; ++k)
            if (m_dsnEvents[k]->isChecked()) notify += (notify.empty() ? "" : ",") + std::string(kDSNEvents[k]);
    }
    m_shell.SendSettings.SetDSNNotify(notify);
}

void TForm1::RefreshOptionControls() {
    const TSendSettings& s = m_shell.SendSettings;
    m_messageID->setChecked(s.MessageID());
    m_allOrNothing->setChecked(s.AllOrNothing());
    m_priority->setCurrentIndex(m_priority->findData(s.Priority()));
    m_receipt->setChecked(s.Receipt());
    SetTextIfChanged(m_receiptTo, s.ReceiptTo());
    m_receiptTo->setEnabled(s.Receipt());
    // An empty list splits into one empty item, which matches no keyword, so every box is cleared;
    // while NEVER is in the list the other three are disabled.
    const QStringList events = Q(s.DSNNotify()).split(',');
    for (int k = 0; k < 4; ++k) {
        m_dsnEvents[k]->setChecked(events.contains(kDSNEvents[k]));
        if (k < 3) m_dsnEvents[k]->setEnabled(!events.contains("NEVER"));
    }
    // A stored value without an item gives -1, and max turns it into row 0, the server's choice.
    m_dsnReturn->setCurrentIndex(std::max(0, m_dsnReturn->findData(Q(s.DSNReturn()))));
    m_inlineImages->setChecked(s.InlineImages());
    std::vector<std::string> shown;
    for (const std::string& line : PlainTextLines(m_headers->toPlainText()))
        if (line.find_first_not_of(" \t") != std::string::npos) shown.push_back(line);
    // Blank lines are dropped before the comparison, so blank lines being typed are not wiped; the
    // editor is rewritten only when its header lines differ from the stored ones.
    if (shown != s.Headers()) m_headers->setPlainText(JoinLines(s.Headers()));
}

}  // namespace larkpost
