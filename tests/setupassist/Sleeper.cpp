// A process that waits until a signal ends it: the installer helper's tests run copies of it
// under image names of their own and stop them by those names.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
