// Answers the modal dialogs a flow opens: while it waits, the handler is called with each
// modal dialog of type T that comes up (a dialog shown again counts again) and closes it.
#pragma once

#include <QApplication>
#include <QTimer>
#include <functional>

template <typename T>
class ModalAnswer {
public:
    explicit ModalAnswer(std::function<void(T*)> handler) : m_handler(std::move(handler)) {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget());
            if (!dialog) return;
            ++m_nSeen;
            m_handler(dialog);
        });
        m_poll.start();
    }

    // Dialogs answered so far.
    int Seen() const { return m_nSeen; }

private:
    std::function<void(T*)> m_handler;
    QTimer m_poll;
    int m_nSeen = 0;
};
