/*
 * Finds processes by image name through /proc. ReadImageName takes the file name of a process's
 * exe link, or of its argv[0] from cmdline when the link can't be read. FindProcessIdsByName reads
 * each numeric /proc entry and collects the ids whose image name matches. It stops with false once
 * kMaxProcessesPerName is exceeded.
 */
#include "setupassist/ProcessImage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "setupassist/NameList.h"

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string ProcFile(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::string_view FileNameOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ReadLink(const std::string& link, std::string* target) {
    // readlink adds no NUL and truncates without saying so, so a result that fills the buffer may
    // be cut; the buffer doubles, 256 to 512 and on, until a read leaves room.
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            *target = std::move(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// argv[0]: the command line up to its first NUL.
bool ReadFirstArgument(pid_t pid, std::string* argument) {
    const int fd = ::open(ProcFile(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    argument->clear();
    char chunk[1024];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Stops at the first NUL or at end of file; an empty cmdline, as a kernel thread has,
        // leaves argument empty, which ReadImageName turns into false.
        const auto* end = static_cast<const char*>(std::memchr(chunk, 0, got));
        argument->append(chunk, end ? end - chunk : got);
        if (end) break;
    }
    ::close(fd);
    return true;
}

// A process's folder in /proc: its decimal id.
bool ParseProcessId(const char* entry, pid_t* pid) {
    const char* end = entry + std::strlen(entry);
    const auto [stop, error] = std::from_chars(entry, end, *pid);
    // Rejects non-numeric entries such as "self" and ".", trailing text and 0; from_chars also
    // fails on overflow.
    return error == std::errc() && stop == end && *pid > 0;
}

}  // namespace

bool ReadImageName(pid_t pid, std::string* name) {
    std::string path;
    if (ReadLink(ProcFile(pid, "exe"), &path)) {
        if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
    } else if (!ReadFirstArgument(pid, &path)) {
        return false;
    }
    *name = FileNameOf(path);
    return !name->empty();
}

bool FindProcessIdsByName(std::string_view name, std::vector<pid_t>* pids) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return false;
    pids->clear();
    std::string image;
    while (const dirent* entry = ::readdir(proc.get())) {
        pid_t pid = 0;
        if (!ParseProcessId(entry->d_name, &pid) || !ReadImageName(pid, &image) ||
            !EqualsIgnoringCase(image, name))
            continue;
        // The limit is checked before each further match is added: 40 matches pass, and a 41st
        // returns false.
        if (pids->size() == kMaxProcessesPerName) return false;
        pids->push_back(pid);
    }
    return true;
}
