// The process-wide logger: settings from the registry per module, size-rotated files,
// lines of all processes serialised on "LogMutex". Call sites use the QXLOG macros, which
// check the level before doing any work and carry the source file and line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Registry.h"

enum LogLevel : int { LOG_CRI = 1, LOG_ERR = 2, LOG_WRN = 3, LOG_INF = 4, LOG_DBG = 5 };

#define QX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

class CLogChannel {
public:
    // True when the line is to be written: the file is then open, "LogMutex" held and the
    // prefix written; the caller ends the line with exactly one PrintLine or PrintHexDump.
    bool BeginLine(int level, int sourceLine, const char* sourceFile);
    bool PrintLine(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
    bool PrintHexDump(const void* data, std::size_t size, const char* format, ...)
        QX_PRINTF_FORMAT(4, 5);
    void LogError(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
    void LogWarning(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
    void LogInfo(const char* format, ...) QX_PRINTF_FORMAT(2, 3);
};

class CLogger {
public:
    static CLogger* GetInstance();
    static void DestroyInstance();
    CLogChannel* GetChannel(const char* name);
    void Configure(const char* folder, const char* moduleName, std::int32_t maxFileSize,
                   std::int32_t maxFileNumber, std::int32_t maxLogLevel, bool isLogFileInfo);
};

// Configures the logger of one module from its registry sub key (folder mode 1: the
// per-user temporary log folder by default).
void InitLogFromRegistry(RegHive root, const char* subKey, int folderMode, const char* moduleName);

// The level-4 start banner with process id, process name, build time and OS version.
void WriteStartBanner();

#define QXLOG(level, ...)                                                   \
    do {                                                                    \
        CLogChannel* qxLogChannel_ = CLogger::GetInstance()->GetChannel(""); \
        if (qxLogChannel_->BeginLine((level), __LINE__, __FILE__))          \
            qxLogChannel_->PrintLine(__VA_ARGS__);                          \
    } while (0)

#define QXLOG_CRI(...) QXLOG(LOG_CRI, __VA_ARGS__)
#define QXLOG_ERR(...) QXLOG(LOG_ERR, __VA_ARGS__)
#define QXLOG_WRN(...) QXLOG(LOG_WRN, __VA_ARGS__)
#define QXLOG_INF(...) QXLOG(LOG_INF, __VA_ARGS__)
#define QXLOG_DBG(...) QXLOG(LOG_DBG, __VA_ARGS__)
