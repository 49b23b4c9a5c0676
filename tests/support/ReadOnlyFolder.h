// A folder into which nobody can write, root included: its mode takes writing away, and a
// process that is to be refused first gives up root's power to ignore the mode.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

// Takes CAP_DAC_OVERRIDE out of the calling process's effective capabilities (a process
// without it stays as it is); false when the kernel refused. For a child process only.
inline bool DropFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Makes the folder readable only while the object lives, then the owner's again.
class ScopedReadOnlyFolder {
public:
    explicit ScopedReadOnlyFolder(std::filesystem::path folder) : m_folder(std::move(folder)) {
        ::chmod(m_folder.c_str(), 0555);
    }
    ~ScopedReadOnlyFolder() { ::chmod(m_folder.c_str(), 0700); }
    ScopedReadOnlyFolder(const ScopedReadOnlyFolder&) = delete;
    ScopedReadOnlyFolder& operator=(const ScopedReadOnlyFolder&) = delete;

private:
    std::filesystem::path m_folder;
};
