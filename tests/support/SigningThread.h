// A second thread of a program that signs in a loop until it is stopped. Its first signature
// waits for another holder of the key's node, so that the program can fork while the thread
// is inside a call: it holds the call's locks and the key then.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/KernelLockHolder.h"

class SigningThread {
public:
    using Signature = std::vector<std::uint8_t>;

    // sign answers one signature, empty when it failed.
    SigningThread(const std::string& node, std::function<Signature()> sign)
        : m_holder(node), m_sign(std::move(sign)) {
        if (m_holder.Held()) m_thread = std::thread([this] { _Run(); });
    }
    ~SigningThread() { Stop(); }
    SigningThread(const SigningThread&) = delete;
    SigningThread& operator=(const SigningThread&) = delete;

    // Whether the thread is inside its first call, waiting for the holder, within a generous
    // bound.
    bool InsideACall() const { return m_thread.joinable() && m_holder.WaitForAWaiter(); }

    // The holder lets go: the first signature goes on and the others follow.
    void LetGo() {
        if (!m_bLetGo.exchange(true)) m_holder.ReleaseOnceWaitedFor();
    }

    // Stops the loop after the signature it is making: every signature, an empty one for each
    // that failed.
    std::vector<Signature> Stop() {
        m_bStop = true;
        LetGo();
        if (m_thread.joinable()) m_thread.join();
        return m_signatures;
    }

private:
    void _Run() {
        do m_signatures.push_back(m_sign());
        while (!m_bStop);
    }

    KernelLockHolder m_holder;
    std::function<Signature()> m_sign;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bLetGo{false};
    std::vector<Signature> m_signatures;
    std::thread m_thread;
};
