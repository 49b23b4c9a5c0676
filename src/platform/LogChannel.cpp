/*
 * Builds each log line in a string and writes it to the file in one piece. BeginLine checks the
 * level and re-entry, takes the line lock, opens the file and writes the prefix. PrintLine or
 * PrintHexDump then appends the text, and _EndLine writes, closes and lets go, in that order. The
 * file is opened and closed for every line, so a rotation or a removed folder is seen at the next
 * line. Lines missed because the lock or the file failed are counted in the logger and reported in
 * front of the next line that gets through.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Log.h"
#include "platform/LogFiles.h"

namespace {

// Any level other than 1, 3, 4 or 5 is named "ERR", including 2 and values out of range.
const char* LevelName(int level) {
    switch (level) {
        case LOG_CRI:
            return "CRI";
        case LOG_WRN:
            return "WRN";
        case LOG_INF:
            return "INF";
        case LOG_DBG:
            return "DBG";
        default:
            return "ERR";
    }
}

// Takes the text after the last '/' or '\\', so "src\\a/b.cpp" gives "b.cpp". A null path gives
// "", which makes BeginLine leave out the source position.
const char* BaseName(const char* path) {
    if (!path) return "";
    const char* name = path;
    for (const char* c = path; *c; ++c) {
        if (*c == '/' || *c == '\\') name = c + 1;
    }
    return name;
}

// Measures with a copy of the list first, because one vsnprintf uses a va_list up. The second pass
// writes into room for length+1 bytes, the NUL included, and the NUL is then trimmed. A format
// that gives no text or fails leaves out unchanged.
void AppendFormatV(std::string* out, const char* format, va_list arguments) {
    va_list measuring;
    va_copy(measuring, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length <= 0) return;
    const std::size_t start = out->size();
    out->resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out->data() + start, static_cast<std::size_t>(length) + 1, format, arguments);
    out->resize(start + static_cast<std::size_t>(length));
}

void AppendFormat(std::string* out, const char* format, ...) QX_PRINTF_FORMAT(2, 3);
void AppendFormat(std::string* out, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendFormatV(out, format, arguments);
    va_end(arguments);
}

// Local time to the second in the %Y-%m-%d %H:%M:%S form.
std::string LocalTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Loops until every byte is out, so a short write goes on from where it stopped. A write
// interrupted by a signal is retried; a result of 0 or another error gives false.
bool WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CLogChannel::CLogChannel(CLogger* logger, std::string name, LogSettings settings)
    : m_pLogger(logger), m_name(std::move(name)), m_settings(std::move(settings)) {}

bool CLogChannel::BeginLine(int level, int sourceLine, const char* sourceFile) {
    // The level is checked before _EnterLine, so a filtered line costs no lock. _EnterLine is
    // false when this thread is already inside a line, for example when the lock's own code logs;
    // nothing is released then.
    if (level > m_settings.maxLogLevel || !m_pLogger->_EnterLine()) return false;
    const char* fileName = BaseName(sourceFile);
    // Read before _OpenFile, which resets the count to 0 on success; the number from before is the
    // one reported.
    const std::int32_t missed = m_pLogger->m_missedLines.load();
    if (!_OpenFile()) {
        m_pLogger->_LeaveLine();
        return false;
    }
    // Set only once the lock is held and the file open, so _IsOwnLine ties the rest of the line to
    // this thread.
    m_lineWriter.store(std::this_thread::get_id());
    const std::string time = LocalTime();
    const long pid = ::getpid();
    m_line.clear();
    if (missed > 0) {
        AppendFormat(&m_line,
                     "%s - %ld - %s: ...ERROR: This file could not be opened. %ld logging "
                     "line(s) are missing...\n",
                     time.c_str(), pid, m_name.c_str(), static_cast<long>(missed));
    }
    // The source position goes in only when the setting allows it and the caller gave one.
    // _WriteWholeLine passes 0 and "", so its lines get the short prefix. With pid 7 and thread 12
    // the ids read "0007|0012".
    if (m_settings.isLogFileInfo && sourceLine > 0 && *fileName) {
        AppendFormat(&m_line, "%s - %04ld|%04ld - %s - %s -'%-14s'[%03d] - ", time.c_str(), pid,
                     static_cast<long>(::gettid()), m_name.c_str(), LevelName(level), fileName,
                     sourceLine);
    } else {
        AppendFormat(&m_line, "%s - %04ld|%04ld - %s - %s - ", time.c_str(), pid,
                     static_cast<long>(::gettid()), m_name.c_str(), LevelName(level));
    }
    return true;
}

// Holds the line lock and the file open on success; a failure counts one missed line.
// While many lines have been missed in a row only every hundredth tries again.
bool CLogChannel::_OpenFile() {
    std::atomic<std::int32_t>& missed = m_pLogger->m_missedLines;
    const std::int32_t count = missed.load();
    // Counts 0 to 5 always try. Past 5, a count from 6 to 99 fails at once and grows by one, and
    // at 100 a real attempt is made. A broken folder therefore costs one lock and one open per
    // hundred lines.
    if (count > 5 && count % 100 != 0) {
        ++missed;
        return false;
    }
    CNSMutex* lock = m_pLogger->_TakeLineLock();
    // Null means another process keeps the lock; there is nothing to let go.
    if (!lock) {
        ++missed;
        return false;
    }
    // A folder removed while the process runs is made again, as at the start; the line is
    // dropped when it cannot be.
    if (IsLogFolderMissing(m_settings.folder)) ::mkdir(m_settings.folder.c_str(), S_IRWXU);
    m_fd = OpenLogFileForLine(m_settings.folder, m_settings.moduleName, m_settings.maxFileSize,
                              m_settings.maxFileNumber);
    if (m_fd < 0) {
        // No line will be ended, so the lock taken above is let go here.
        lock->Unlock();
        ++missed;
        return false;
    }
    missed = 0;
    m_pLineLock = lock;
    return true;
}

// The result of the write is ignored: the file is closed and the lock let go whether or not the
// text reached the file.
bool CLogChannel::_EndLine() {
    if (!_IsOwnLine()) return false;
    WriteAll(m_fd, m_line);
    ::close(m_fd);
    m_fd = -1;
    m_line.clear();
    // The pointer is cleared before the unlock, since another thread may begin a line on this
    // channel as soon as the lock is free.
    CNSMutex* lock = m_pLineLock;
    m_pLineLock = nullptr;
    m_lineWriter.store(std::thread::id());
    lock->Unlock();
    // _LeaveLine comes after the unlock, so a log call made while unlocking is still dropped as
    // re-entrant.
    m_pLogger->_LeaveLine();
    return true;
}

bool CLogChannel::PrintLine(const char* format, ...) {
    if (!_IsOwnLine()) return false;
    va_list arguments;
    va_start(arguments, format);
    AppendFormatV(&m_line, format, arguments);
    va_end(arguments);
    m_line.push_back('\n');
    return _EndLine();
}

// Null data dumps zero bytes. Rows hold 16 bytes after a four-digit hex offset, so 20 bytes give a
// row "0000 : " with 16 bytes and a row "0010 : " with 4.
bool CLogChannel::PrintHexDump(const void* data, std::size_t size, const char* format, ...) {
    if (!_IsOwnLine()) return false;
    if (!data) size = 0;
    va_list arguments;
    va_start(arguments, format);
    AppendFormatV(&m_line, format, arguments);
    va_end(arguments);
    AppendFormat(&m_line, "  BufSize:%08x. %c", static_cast<unsigned>(size), '\n');
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t row = 0; row < size; row += 16) {
        AppendFormat(&m_line, "%04x : ", static_cast<unsigned>(row));
        for (std::size_t i = row; i < size && i < row + 16; ++i)
            AppendFormat(&m_line, "%02x ", bytes[i]);
        m_line.push_back('\n');
    }
    return _EndLine();
}

// The list is used once, by AppendFormatV; each public wrapper opens and ends it around this call.
void CLogChannel::_WriteWholeLine(int level, const char* format, va_list arguments) {
    if (!BeginLine(level, 0, "")) return;
    AppendFormatV(&m_line, format, arguments);
    m_line.push_back('\n');
    _EndLine();
}

void CLogChannel::LogError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    _WriteWholeLine(LOG_ERR, format, arguments);
    va_end(arguments);
}

void CLogChannel::LogWarning(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    _WriteWholeLine(LOG_WRN, format, arguments);
    va_end(arguments);
}

void CLogChannel::LogInfo(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    _WriteWholeLine(LOG_INF, format, arguments);
    va_end(arguments);
}

void CLogChannel::LogDebug(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    _WriteWholeLine(LOG_DBG, format, arguments);
    va_end(arguments);
}
