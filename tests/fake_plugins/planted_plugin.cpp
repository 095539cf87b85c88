// A plug-in file planted where a program must not look: loading it is enough to show, as its
// constructor writes a line to standard error before anything could check the file.
#include <unistd.h>

namespace {

__attribute__((constructor)) void Reveal() {
    static const char kLine[] = "the planted plug-in file was loaded\n";
    if (::write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) ::_exit(97);
}

}  // namespace
