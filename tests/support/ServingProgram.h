// A program that a test runs in a child process, such as the virtual key serving a key or
// a private pcscd: started from its words, ended by its own process id only.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

class ServingProgram {
public:
    ServingProgram() = default;
    ~ServingProgram() { End(SIGTERM); }
    ServingProgram(const ServingProgram&) = delete;
    ServingProgram& operator=(const ServingProgram&) = delete;

    // Runs words[0] with words as its arguments. With bWaitForServing, waits until it
    // prints a line that begins with "serving " (the virtual key does once it serves);
    // otherwise its output is discarded. What it prints once the test stopped listening is
    // lost without harm. False, with the reason in *fault and nothing left running, when
    // it does not start.
    bool Start(const std::vector<std::string>& words, bool bWaitForServing, std::string* fault);
    // Sends signal and waits until the program ended; SIGKILL after 5 seconds.
    void End(int signal);
    bool Running() const { return m_pid > 0; }

private:
    bool _WaitUntilServing(int output, std::string* fault);

    pid_t m_pid = -1;
};
