// The process-wide logger: settings from the registry per module, size-rotated files,
// lines of all processes serialised on "LogMutex". Call sites use the QXLOG macros, which
// check the level before doing any work and carry the source file and line.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/ForkChild.h"
#include "platform/InProcessLock.h"
#include "platform/NSMutex.h"
#include "platform/Registry.h"
#include "platform/SharedLockWait.h"

enum LogLevel : int { LOG_CRI = 1, LOG_ERR = 2, LOG_WRN = 3, LOG_INF = 4, LOG_DBG = 5 };

#define QX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

class CLogger;

// What a channel writes with; the defaults are those of a logger never configured.
struct LogSettings {
    std::string folder = ".";
    std::string moduleName = "XQ";
    std::int32_t maxFileSize = 100000;  // 0 or less: one file, never rotated
    std::int32_t maxFileNumber = 2;
    std::int32_t maxLogLevel = LOG_ERR;
    bool isLogFileInfo = true;
};

class CLogChannel {
public:
    CLogChannel(const CLogChannel&) = delete;
    CLogChannel& operator=(const CLogChannel&) = delete;

    // True when the line is to be written: the file is then open, "LogMutex" held and the
    // prefix written; the caller ends the line with exactly one PrintLine or PrintHexDump.
    // A thread that has a line open gets false.
    bool BeginLine(int level, int sourceLine, const char* sourceFile);
    // False when the calling thread has no line of this channel open.
    bool PrintLine(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
    bool PrintHexDump(const void* data, std::size_t size, const char* format, ...)
        QX_PRINTF_FORMAT(4, 5);
    // One whole line at level 2, 3, 4 or 5 without source position.
    void LogError(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
    void LogWarning(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
    void LogInfo(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
    void LogDebug(const char* format, ...) QX_PRINTF_FORMAT(2, 3);

private:
    friend class CLogger;
    CLogChannel(CLogger* logger, std::string name, LogSettings settings);

    bool _OpenFile();
    void _WriteWholeLine(int level, const char* format, va_list arguments);
    bool _EndLine();
    bool _IsOwnLine() const {
        return m_lineWriter.load() == std::this_thread::get_id() && m_fd >= 0;
    }

    CLogger* m_pLogger;
    std::string m_name;
    LogSettings m_settings;
    // Between the start and the end of one line only, used by the thread holding the lock.
    std::atomic<std::thread::id> m_lineWriter{};
    CNSMutex* m_pLineLock = nullptr;
    int m_fd = -1;
    std::string m_line;  // written in one piece at the end of the line
};

class CLogger {
public:
    static CLogger* GetInstance();
    static void DestroyInstance();
    CLogChannel* GetChannel(const char* name);
    // Settings for channels made from now on; a null text keeps the current one.
    void Configure(const char* folder, const char* moduleName, std::int32_t maxFileSize,
                   std::int32_t maxFileNumber, std::int32_t maxLogLevel, bool isLogFileInfo);

private:
    friend class CLogChannel;
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    // "LogMutex" taken, or a lock of this process when the named one could not be made;
    // null while another process keeps "LogMutex" (platform/SharedLockWait.h): the line is
    // dropped.
    CNSMutex* _TakeLineLock();
    // Counts the calling thread in among those starting or writing a line, of any channel;
    // false when it already is, for a log call it makes meanwhile (the lock's own, say) is
    // dropped. Kept here rather than in thread-local storage, which a library unloaded
    // would leave behind in every thread that touched it.
    bool _EnterLine();
    void _LeaveLine();

    std::unique_ptr<CNamedMutex> m_pLogMutex;
    CSharedLockWait m_lineWait;
    CNSMutexInProcess m_processLineLock;
    CInProcessMutex m_channelsMutex;
    LogSettings m_settings;
    std::vector<std::unique_ptr<CLogChannel>> m_channels;
    std::atomic<std::int32_t> m_missedLines{0};  // lines missed in a row
    CInProcessMutex m_lineThreadsMutex;
    std::vector<std::thread::id> m_lineThreads;
    // A forked child's one thread writes no line: the list starts empty over what the
    // parent's threads left.
    CForkChildReset m_forgetLineThreadsInChild{
        [](void* logger) {
            new (&static_cast<CLogger*>(logger)->m_lineThreads) std::vector<std::thread::id>();
        },
        this};
};

// Configures the logger of one module from its registry sub key. Folder mode 0: the
// folder of the module's file by default; 1: the per-user temporary log folder.
void InitLogFromRegistry(RegHive root, const char* subKey, int folderMode, const char* moduleName);

// The level-4 start banner with process id, process name, build time and OS version.
void WriteStartBanner();

#define QXLOG(level, ...)                                                    \
    do {                                                                     \
        CLogChannel* qxLogChannel_ = CLogger::GetInstance()->GetChannel(""); \
        if (qxLogChannel_->BeginLine((level), __LINE__, __FILE__))           \
            qxLogChannel_->PrintLine(__VA_ARGS__);                           \
    } while (0)

#define QXLOG_CRI(...) QXLOG(LOG_CRI, __VA_ARGS__)
#define QXLOG_ERR(...) QXLOG(LOG_ERR, __VA_ARGS__)
#define QXLOG_WRN(...) QXLOG(LOG_WRN, __VA_ARGS__)
#define QXLOG_INF(...) QXLOG(LOG_INF, __VA_ARGS__)
#define QXLOG_DBG(...) QXLOG(LOG_DBG, __VA_ARGS__)
