// Whether a process sleeps in a futex call, as its thread waiting for a mutex does: read from
// /proc until it does, for at most 30 s, so that a test knows a wait is in the kernel before
// it lets the mutex go.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

inline bool SleepsInFutex(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if (syscall >> number && number == SYS_futex) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
