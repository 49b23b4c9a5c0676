// The progress dialog of a long operation of the caller (type 4): RunWithProgress runs the
// caller's function on a worker thread while the bar sweeps every 100 ms, and closes the
// dialog once the function returned. It cannot be closed before.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>

#include "safeui/Picture.h"
#include "safeui/SafeUIObject.h"

class CProEx;
class QTimer;

class CDlgGenerateRSA : public QDialog, public CSafeUI {
    Q_OBJECT

public:
    explicit CDlgGenerateRSA(QWidget* owner);
    ~CDlgGenerateRSA() override;

    // QXR_INVALID_PARAM for a null function, shown nothing; QXR_FAILED when no thread could
    // run it; SAFEUI_DIALOG_NOT_RUN while the dialog runs already; else the function's result.
    std::uint32_t RunWithProgress(SafeUIWorker worker, void* argument1, void* argument2,
                                  void* argument3, void* argument4) override;

    void accept() override;
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _OnTick();

    CPicture m_picture;
    CProEx* m_pBar;
    QTimer* m_pTimer;
    int m_nStep = 0;
    std::atomic<std::uint32_t> m_nFunctionResult{0};
    std::atomic<bool> m_bRunning{false};
};
