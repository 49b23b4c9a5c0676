// A shell command line run to its end, with what it wrote.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

struct CommandOutput {
    int status = -1;   // the exit status, -1 when the command did not run or did not exit
    std::string text;  // standard output and error
};

inline CommandOutput RunCommand(const std::string& command) {
    CommandOutput output;
    FILE* program = ::popen((command + " 2>&1").c_str(), "r");
    if (!program) return output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, program))
        output.text.append(buffer, n);
    const int status = ::pclose(program);
    if (WIFEXITED(status)) output.status = WEXITSTATUS(status);
    return output;
}
