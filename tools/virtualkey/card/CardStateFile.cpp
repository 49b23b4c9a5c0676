// Reading and writing the state file.
#include "virtualkey/card/CardStateFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileReplace.h"

namespace {

// Wipes the text on the way out: a state file holds keys.
class CWipedText {
public:
    // Clears the string's bytes before its memory is released, on every return path of the
    // function that holds one.
    ~CWipedText() {
        if (!m_text.empty()) OPENSSL_cleanse(m_text.data(), m_text.size());
    }
    std::string& Text() { return m_text; }

private:
    std::string m_text;
};

bool ReadAll(int fd, std::string& text) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // The stack buffer held state-file bytes, so it is wiped once the whole file has been read.
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

}  // namespace

QXR SaveCardState(const CardState& state, const std::filesystem::path& path) {
    CWipedText text;
    text.Text() = SerialiseCardState(state);
    const std::string& content = text.Text();
    return ReplaceFileContent(path, content.data(), content.size(), S_IRUSR | S_IWUSR) == 0
               ? QXR_OK
               : QXR_FAILED;
}

QXR LoadCardState(const std::filesystem::path& path, CardState* state, std::string* fault) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only ENOENT maps to QXR_FILE_NOT_EXIST; every other open error gives QXR_FAILED.
    if (fd < 0) return errno == ENOENT ? QXR_FILE_NOT_EXIST : QXR_FAILED;
    CWipedText text;
    const bool ok = ReadAll(fd, text.Text());
    ::close(fd);
    if (!ok) return QXR_FAILED;
    auto parsed = ParseCardState(text.Text(), fault);
    if (!parsed) return QXR_INVALID_DATA;
    *state = std::move(*parsed);
    return QXR_OK;
}
