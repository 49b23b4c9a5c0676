/*
 * Shows a progress bar while a caller's function runs on its own thread. RunWithProgress starts
 * the thread and a 100 ms timer, then blocks in the dialog's event loop. Each tick moves the bar
 * one step. The first tick that finds m_bRunning cleared marks the bar complete and accepts the
 * dialog. Until then accept, reject and close events are refused, so exec returns only after the
 * function finished, and the thread is joined before its result is returned.
 */
#include "safeui/DlgGenerateRSA.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <system_error>
#include <thread>

#include "platform/StatusCode.h"
#include "platform/UILanguage.h"
#include "safeui/ProEx.h"
#include "safeui/Texts.h"

namespace {

constexpr int kTickMs = 100;
constexpr int kLastStep = 100;
constexpr int kDialogWidth = 380;
constexpr int kBarHeight = 26;
constexpr int kBackgroundPicture = 1040;

}  // namespace

CDlgGenerateRSA::CDlgGenerateRSA(QWidget* owner)
    : CSafeUI(nullptr), m_pBar(new CProEx(this)), m_pTimer(new QTimer(this)) {
    setWindowTitle(SafeUIText(GetThreadUILanguage(), IDS_GENERATING_RSA));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setFixedWidth(kDialogWidth);
    m_pBar->setObjectName("progressBar");
    m_pBar->setFixedHeight(kBarHeight);
    m_pBar->SetColors(QColor(104, 201, 243), QColor(1, 60, 114), QColor(242, 242, 242), Qt::white);
    m_pBar->SetTextFont(100, font().family());
    m_pBar->SetRange(0, kLastStep, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 24, 12, 24);
    layout->addWidget(m_pBar);
    m_picture.LoadFromResource("JPG", kBackgroundPicture);
    m_pTimer->setInterval(kTickMs);
    connect(m_pTimer, &QTimer::timeout, this, [this] { _OnTick(); });
    if (owner && owner->window()->windowHandle()) {
        // winId creates the native window so that windowHandle is not null, and the owner's window
        // then becomes its transient parent.
        winId();
        windowHandle()->setTransientParent(owner->window()->windowHandle());
    }
}

CDlgGenerateRSA::~CDlgGenerateRSA() { m_pTimer->stop(); }

std::uint32_t CDlgGenerateRSA::RunWithProgress(SafeUIWorker worker, void* argument1,
                                               void* argument2, void* argument3, void* argument4) {
    try {
        if (!worker) return QXR_INVALID_PARAM;
        // A second call while the dialog is shown or a worker still runs is turned away, so the
        // running worker keeps m_nFunctionResult to itself.
        if (m_bRunning || isVisible()) return SAFEUI_DIALOG_NOT_RUN;
        CThreadUILangGuard language;
        m_nStep = 0;
        m_pBar->Reset();
        m_bRunning = true;
        std::thread thread;
        try {
            // The worker touches no widget: the timer sees it done and closes the dialog.
            thread = std::thread([=, this] {
                m_nFunctionResult = worker(argument1, argument2, argument3, argument4);
                // This atomic flag is what the timer polls. The result itself is read only after
                // the join below.
                m_bRunning = false;
            });
        } catch (const std::system_error&) {
            // Without a thread nothing would clear the flag, so it is reset here before the dialog
            // is ever shown.
            m_bRunning = false;
            return QXR_FAILED;
        }
        m_pTimer->start();
        exec();
        // exec ends only through _OnTick's accept after the flag went false, so this join waits at
        // most for the lambda to return.
        thread.join();
        return m_nFunctionResult;
    } catch (...) {
        return QXR_FAILED;
    }
}

void CDlgGenerateRSA::accept() {
    if (!m_bRunning) QDialog::accept();
}

void CDlgGenerateRSA::reject() {
    if (!m_bRunning) QDialog::reject();
}

void CDlgGenerateRSA::closeEvent(QCloseEvent* event) {
    if (m_bRunning)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void CDlgGenerateRSA::_OnTick() {
    if (!m_bRunning) {
        m_pTimer->stop();
        m_pBar->MarkComplete();
        m_pBar->repaint();
        QDialog::accept();
        return;
    }
    m_pBar->SetPos(m_nStep);
    // The bar shows steps 0 to 100 and then resets to 0: after 101 ticks, about 10 s, a new sweep
    // begins.
    if (++m_nStep > kLastStep) {
        m_nStep = 0;
        m_pBar->Reset();
    }
}

// The background picture, stretched over the dialog.
void CDlgGenerateRSA::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    m_picture.Render(painter, 0, 0, width(), height());
}
