#include "platform/KernelRelease.h"

#include <charconv>

namespace {

// The number at the head of *text, taken from it; false when there is none that fits.
bool TakeNumber(std::string_view* text, int* number) {
    if (text->empty() || (*text)[0] < '0' || (*text)[0] > '9') return false;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), *number);
    if (error != std::errc()) {
        *number = 0;
        return false;
    }
    text->remove_prefix(static_cast<std::size_t>(end - text->data()));
    return true;
}

bool TakeDot(std::string_view* text) {
    if (!text->starts_with('.')) return false;
    text->remove_prefix(1);
    return true;
}

}  // namespace

KernelVersion ParseKernelRelease(std::string_view release) {
    KernelVersion version;
    if (TakeNumber(&release, &version.major) && TakeDot(&release) &&
        TakeNumber(&release, &version.minor) && TakeDot(&release))
        TakeNumber(&release, &version.build);
    return version;
}
