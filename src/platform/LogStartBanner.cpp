/*
 * Writes one info-level banner on the default channel. It goes through LogInfo, so it appears only
 * when the level setting is 4 or more.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/KernelRelease.h"
#include "platform/Log.h"

namespace {

std::string ProcessName() {
    char path[4096] = {};
    // readlink adds no NUL, so the length is passed on. On failure the short invocation name is
    // used. A path without '/' is kept whole, as npos plus one is 0.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return program_invocation_short_name;
    std::string image(path, static_cast<std::size_t>(length));
    return image.substr(image.rfind('/') + 1);
}

KernelVersion RunningKernelVersion() {
    utsname system{};
    // A failed uname reports version 0.0.0.
    return ::uname(&system) == 0 ? ParseKernelRelease(system.release) : KernelVersion{};
}

}  // namespace

void WriteStartBanner() {
    const KernelVersion kernel = RunningKernelVersion();
    CLogger::GetInstance()->GetChannel("")->LogInfo(
        "----- PID : %04d | ProcessName : %s [%s] | CompileTime : %s %s | OS:%d.%d Build:%d"
        "---------",
        static_cast<int>(::getpid()), ProcessName().c_str(), "x64", __DATE__, __TIME__,
        kernel.major, kernel.minor, kernel.build);
}
