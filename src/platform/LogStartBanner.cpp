#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/Log.h"

namespace {

std::string ProcessName() {
    char path[4096] = {};
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return program_invocation_short_name;
    std::string image(path, static_cast<std::size_t>(length));
    return image.substr(image.rfind('/') + 1);
}

struct KernelVersion {
    int major = 0;
    int minor = 0;
    int build = 0;
};

KernelVersion RunningKernelVersion() {
    KernelVersion version;
    utsname system{};
    if (::uname(&system) == 0)
        std::sscanf(system.release, "%d.%d.%d", &version.major, &version.minor, &version.build);
    return version;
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
