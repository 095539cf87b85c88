// The POSIX side of the platform layer (Linux and its relatives).
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "platform/process.h"

// Implements the platform calls on POSIX systems: libraries and symbols, page mappings and memory
// limits, files and descriptors, standard streams, signals, child processes and facts about the
// process and host. Most functions wrap a system call or two and pass on its result, with the
// reason of a failure left in errno; the memory figures are read from /proc and the cgroup files,
// and an empty optional means that no figure or limit was found. The main shared state is the stop
// handler, which has to be stored before its signals are hooked up. A child runs from StartChild
// to WaitChild, which collects it and turns its status into one exit code.
extern char** environ;

namespace vmx::platform {

void* OpenLibrary(const std::filesystem::path& file, std::string* error) {
    // Clears a message left by an earlier call, so that the one read below belongs to this dlopen.
    dlerror();
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && error != nullptr) {
        const char* message = dlerror();
        *error = message != nullptr ? message : "unknown reason";
    }
    return library;
}

void CloseLibrary(void* library) {
    dlclose(library);
}

void* FindSymbol(void* library, const char* name) {
    return dlsym(library, name);
}

// Looks up the ELF symbol entry by address alone. A variable has the type STT_OBJECT and gives
// false; an address without a symbol entry gives true.
bool IsCodeSymbol(void*, void* symbol) {
    Dl_info info{};
    void* found = nullptr;
    if (dladdr1(symbol, &info, &found, RTLD_DL_SYMENT) == 0 || found == nullptr) return true;
    const auto* entry = static_cast<const ElfW(Sym)*>(found);
    // A symbol without a type (hand-written assembly) cannot be told either way.
    const unsigned type = ELF64_ST_TYPE(entry->st_info);
    return type == STT_FUNC || type == STT_GNU_IFUNC || type == STT_NOTYPE;
}

std::filesystem::path ModuleFileOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

bool IsLibraryLoaded(const std::filesystem::path& file) {
    // RTLD_NOLOAD yields a handle only for a library already present, but that handle counts as a
    // reference. Without the dlclose below, asking would keep the library loaded for good.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

bool ProcessDefines(const char* name) {
    return dlsym(RTLD_DEFAULT, name) != nullptr;
}

void* MapPages(uint64_t length, uint64_t alignment, bool hugePages) {
    // mmap promises page alignment only, so one alignment more than needed is reserved: an aligned
    // run of length bytes then fits wherever the block lands.
    const uint64_t reserve = length + alignment;
    // An unsigned sum that wrapped round would ask for a mapping far too small.
    if (reserve < length) return nullptr;
    void* base = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    // Trim the reservation to an aligned run of exactly length bytes.
    const auto start = reinterpret_cast<uintptr_t>(base);
    // Rounds start up to the next multiple; this works only for a power of two. With start
    // 0x7f0000003000, alignment 0x200000 and length 0x400000, aligned is 0x7f0000200000, head
    // 0x1fd000 and tail 0x3000.
    const uintptr_t aligned = (start + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    const uintptr_t head = aligned - start;
    // The same as alignment minus head, and head is always less than alignment, so this cannot
    // wrap below zero.
    const uintptr_t tail = reserve - head - length;
    if (head != 0) munmap(base, head);
    if (tail != 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
    void* address = reinterpret_cast<void*>(aligned);
    madvise(address, length, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);  // advice only
    return address;
}

void UnmapPages(void* address, uint64_t length) {
    munmap(address, static_cast<size_t>(length));
}

uint64_t PageSize() {
    return static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

int MakeInaccessible(void* address, uint64_t length) {
    return ::mprotect(address, static_cast<size_t>(length), PROT_NONE);
}

void* AllocateAligned(uint64_t size, uint64_t alignment) {
    void* address = nullptr;
    // posix_memalign returns its error instead of setting errno, and wants a power of two that is
    // also a multiple of the pointer size.
    if (posix_memalign(&address, static_cast<size_t>(alignment), static_cast<size_t>(size)) != 0) return nullptr;
    return address;
}

void FreeAligned(void* address) {
    std::free(address);
}

void ReturnLargeBlocksToSystem(size_t bytes) {
    // mallopt takes an int, so bytes has to fit in one. Setting the threshold by hand is also what
    // stops glibc from adjusting it.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

namespace {

// A limit this large means none (cgroup v1 says 2^63 rounded down to a page).
constexpr uint64_t kNoLimit = uint64_t{1} << 60;

// Reads the first word of a file as a number. A missing file, the word "max" and a word with
// anything but digits all give nothing, so callers see "no limit" and "cannot tell" alike.
std::optional<uint64_t> ReadNumber(const std::string& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint64_t> AvailablePhysicalMemory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kilobytes = 0;
    std::string unit;
    // Reads in threes: name, number, unit. A line without a unit, as the huge page counts are,
    // would put this out of step, but MemAvailable stands before those.
    while (in >> key >> kilobytes >> unit)
        if (key == "MemAvailable:") return kilobytes * 1024;
    return std::nullopt;
}

// Goes through the process's memory cgroup and each of its parents, since a limit on any of them
// binds the process, and keeps the smallest room. With 724 MiB left in /a/b and 512 MiB left in /a
// the answer is 512 MiB; with no limit at all it is empty.
std::optional<uint64_t> ContainerRoom() {
    std::ifstream in("/proc/self/cgroup");
    std::optional<uint64_t> room;
    const auto consider = [&](const std::string& folder, const char* limitName, const char* usageName) {
        const auto limit = ReadNumber(folder + "/" + limitName);
        if (!limit || *limit >= kNoLimit) return;
        // Usage that cannot be read counts as zero, so the whole limit is then taken as room.
        const uint64_t used = ReadNumber(folder + "/" + usageName).value_or(0);
        // Usage can stand above a limit, for example one lowered later; a plain subtraction would
        // wrap to a huge number.
        const uint64_t left = *limit > used ? *limit - used : 0;
        room = std::min(room.value_or(left), left);
    };
    for (std::string line; std::getline(in, line);) {
        // "0::/path" for the unified hierarchy, "N:memory:/path" for the old one.
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        // The unified hierarchy leaves the field between the colons empty. In the old one it may
        // list several controllers, hence the search for "memory" within it.
        const bool unified = controllers.empty();
        if (!unified && controllers.find("memory") == std::string::npos) continue;
        const std::string root = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char* limitName = unified ? "memory.max" : "memory.limit_in_bytes";
        const char* usageName = unified ? "memory.current" : "memory.usage_in_bytes";
        // Climbs from the process's own group to the root: "/a/b", then "/a", then the empty path,
        // which is looked at before the loop ends.
        while (true) {
            consider(root + path, limitName, usageName);
            if (path.empty() || path == "/") break;
            path = path.substr(0, path.find_last_of('/'));
        }
    }
    return room;
}

// With a limit of 8 GiB and 2 GiB already mapped this gives 3 GiB, half of what is left. Without a
// limit it gives nothing.
std::optional<uint64_t> AddressSpaceRoom() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::ifstream in("/proc/self/status");
    uint64_t used = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) used = std::stoull(line.substr(7)) * 1024;
    const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
    // Threads' stacks and malloc's arenas take address space that is never touched.
    return cap > used ? (cap - used) / 2 : 0;
}

bool WritesSpecialFilesInPlace() {
    return true;
}

bool NamesDeviceOrPipe(const std::filesystem::path&) {
    return false;
}

// Writes to a pipe of up to this many bytes are not mixed with those of other writers.
size_t PipeAtomicWrite() {
    return PIPE_BUF;
}

namespace {

// Splits st_mode into the file type and the low twelve bits, which are the permissions with
// set-user-ID, set-group-ID and sticky. 0100644 becomes Regular with mode 0644.
FileStatus StatusFrom(const struct stat& info) {
    FileStatus status;
    const mode_t type = info.st_mode & S_IFMT;
    status.kind = type == S_IFREG    ? FileKind::Regular
                  : type == S_IFDIR  ? FileKind::Directory
                  : type == S_IFLNK  ? FileKind::Link
                  : type == S_IFIFO  ? FileKind::Fifo
                  : type == S_IFSOCK ? FileKind::Socket
                  : type == S_IFCHR  ? FileKind::CharacterDevice
                  : type == S_IFBLK  ? FileKind::BlockDevice
                                     : FileKind::Other;
    status.mode = info.st_mode & 07777;
    status.owner = info.st_uid;
    status.group = info.st_gid;
    return status;
}

}  // namespace

bool StatusOf(const std::filesystem::path& file, bool followLinks, FileStatus* status) {
    struct stat info {};
    // Only lstat can report a link as such; with followLinks the kind is that of the target, and a
    // dangling link fails.
    if ((followLinks ? ::stat(file.c_str(), &info) : ::lstat(file.c_str(), &info)) != 0) return false;
    *status = StatusFrom(info);
    return true;
}

bool StatusOfDescriptor(int descriptor, FileStatus* status) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return false;
    *status = StatusFrom(info);
    return true;
}

// The inode number, unique only within one file system; 0 when the file cannot be examined.
uint64_t FileIdentity(const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

int Open(const std::filesystem::path& file, unsigned flags) {
    // Without kOpenWrite the file is opened for reading, whether or not kOpenRead is given.
    int mode = (flags & kOpenWrite) != 0 ? ((flags & kOpenRead) != 0 ? O_RDWR : O_WRONLY) : O_RDONLY;
    // O_CLOEXEC keeps the descriptor out of programs started by StartChild, and O_NOCTTY keeps an
    // opened terminal from becoming the controlling one.
    mode |= O_CLOEXEC | O_NOCTTY;
    // O_EXCL makes the call fail if the name exists, even as a dangling link, so success means
    // that this call made the file.
    if ((flags & kOpenCreateNew) != 0) mode |= O_CREAT | O_EXCL;
    if ((flags & kOpenNoFollow) != 0) mode |= O_NOFOLLOW;
    if ((flags & kOpenNonBlocking) != 0) mode |= O_NONBLOCK;
    int descriptor = -1;
    do {
        // Opening can block, as on a FIFO waiting for its other end, and a signal may then
        // interrupt it. The umask takes its bits from 0666.
        descriptor = ::open(file.c_str(), mode, 0666);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Retries only when a signal came before any data did. The count can be smaller than asked for,
// and 0 is the end of the file.
ptrdiff_t Read(int descriptor, void* into, size_t count) {
    for (;;) {
        const ssize_t got = ::read(descriptor, into, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ptrdiff_t Write(int descriptor, const void* from, size_t count) {
    for (;;) {
        const ssize_t put = ::write(descriptor, from, count);
        if (put >= 0 || errno != EINTR) return put;
    }
}

// Positive when a write would not block or the descriptor has an error to report, 0 when the time
// is up, -1 on failure. An interruption counts as time up, so the caller gets a chance to look
// round before it waits again.
int WaitWritable(int descriptor, int milliseconds) {
    pollfd ready{descriptor, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, milliseconds);
    if (polled < 0 && errno == EINTR) return 0;
    return polled;
}

int Close(int descriptor) {
    return ::close(descriptor);
}

int Sync(int descriptor) {
    return ::fsync(descriptor);
}

int TruncateToZero(int descriptor) {
    return ::ftruncate(descriptor, 0);
}

int SetNonBlocking(int descriptor) {
    // F_SETFL replaces the whole set of flags, so the present ones are read first. The flag
    // belongs to the open file, and duplicates of the descriptor share it.
    return ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// The mode comes after the owner because a change of owner may clear mode bits. Only the outcome
// of fchmod is returned, and the mask drops set-user-ID, set-group-ID and sticky.
int KeepOwnerAndMode(int descriptor, const FileStatus& status) {
    // Run as root, the owner stays too; otherwise the file becomes ours, as any rewrite does.
    if (status.owner != ::geteuid() || status.group != ::getegid()) {
        [[maybe_unused]] const int ignored = ::fchown(descriptor, status.owner, status.group);
    }
    return ::fchmod(descriptor, status.mode & 0777);
}

bool IsTerminal(int descriptor) {
    return ::isatty(descriptor) == 1;
}

// Fills each closed descriptor among 0, 1 and 2; otherwise the next file opened would get that
// number, and output meant for the terminal could land in it.
void HoldClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Opened the wrong way round on purpose: reading from the held input, or writing to a held
        // output, fails as it would on a closed descriptor.
        const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

void UseBinaryStandardStreams() {}

int ConnectSocket(const std::filesystem::path& file) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which comes from the zeroed struct and not from the
    // copy below.
    if (file.native().size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, file.c_str(), file.native().size());
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may change errno, and the caller needs the reason why connect failed.
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int MakeFifo(const std::filesystem::path& file) {
    return ::mkfifo(file.c_str(), 0600);
}

// rename swaps the name in one step, so others see either the old file or the new one. Both paths
// must lie on the same file system.
int ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str());
}

int RemoveFile(const std::filesystem::path& file) {
    return ::unlink(file.c_str());
}

// A rename or a new name is sure to survive a crash only once its folder is synced too.
int SyncFolder(const std::filesystem::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    int result = ::fsync(descriptor);
    // Some file systems cannot sync a folder; the file itself is synced by then.
    if (result != 0 && (errno == EINVAL || errno == EROFS)) result = 0;
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return result;
}

size_t NameMax(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both for an error and for "no limit"; the usual maximum serves for either.
    return limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX};
}

uint32_t ProcessId() {
    return static_cast<uint32_t>(::getpid());
}

bool ProcessGone(uint32_t pid) {
    // Signal 0 sends nothing and only checks the target. EPERM means the process exists but
    // belongs to someone else, so only ESRCH counts as gone.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

uint32_t EffectiveUser() {
    return ::geteuid();
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is held back because a name cut short may come without its terminating zero.
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return name;
}

// The kernel draws this identifier anew at each boot; the result is empty if it cannot be read.
std::string BootId() {
    std::string id;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
    return id;
}

std::filesystem::path ProgramFile(std::error_code* error) {
    std::error_code failure;
    std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", failure);
    if (error != nullptr) *error = failure;
    return failure ? std::filesystem::path() : file;
}

std::string ProgramName() {
    return program_invocation_short_name;
}

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

int SetEnvironment(const char* name, const std::string& value) {
    return ::setenv(name, value.c_str(), 1);
}

int UnsetEnvironment(const char* name) {
    return ::unsetenv(name);
}

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

namespace {
StopHandler stopHandler = nullptr;

// A signal can arrive between a failed call and the reading of its errno, so the handler must
// leave errno as it was. The stored handler may do only what is allowed in a signal handler.
void OnSignal(int signal) {
    const int savedErrno = errno;
    stopHandler(signal);
    errno = savedErrno;
}
}  // namespace

void InstallStopHandler(StopHandler handler) {
    // Stored before the signals are hooked up: one arriving in between would otherwise call a null
    // pointer.
    stopHandler = handler;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls keep other code free of EINTR; our own waits poll with a timeout.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a write to a pipe without a reader returns EPIPE instead of ending the
    // process. Children inherit this setting.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void RemoveFileNow(const char* utf8Path) {
    ::unlink(utf8Path);
}

void WriteStandardErrorNow(const char* text, size_t length) {
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, length);
}

// Ends the process without running exit handlers or destructors and without flushing stdio
// buffers, so it can be called from a signal handler.
void ExitNow(int code) {
    ::_exit(code);
}

namespace {

// Follows the shell's convention: an exit with 3 gives 3, and an end by SIGKILL, signal 9, gives
// 137.
int CodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Starts program with its three standard streams sent to files; an empty input reads from
// /dev/null. The returned pid has to go to WaitChild, or the ended child stays behind as a zombie.
int64_t StartChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const ChildStreams& streams, const std::vector<std::string>* environment) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers are taken only after argv is complete, since a growing vector moves its
    // strings. argv and entries must outlive the spawn call.
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    std::vector<std::string> entries = environment != nullptr ? *environment : std::vector<std::string>{};
    std::vector<char*> environmentPointers;
    for (std::string& e : entries) environmentPointers.push_back(e.data());
    environmentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input = streams.input.empty() ? std::string("/dev/null") : streams.input.string();
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, streams.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, streams.error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // The program is not searched for in PATH. An error comes back as the result, not in errno, so
    // it is copied there below.
    const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(),
                                    environment != nullptr ? environmentPointers.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errno = spawned;
        return -1;
    }
    return pid;
}

int WaitChild(int64_t child) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
    }
    return CodeOf(status);
}

uint32_t ChildId(int64_t child) {
    return static_cast<uint32_t>(child);
}

int KillChild(int64_t child) {
    return ::kill(static_cast<pid_t>(child), SIGKILL);
}

std::filesystem::path MakeTemporaryFolder(const std::string& prefix) {
    // mkdtemp overwrites the six X in this string with a unique ending and makes the folder for
    // its owner alone.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

bool IsExecutable(const std::filesystem::path& file) {
    return ::access(file.c_str(), X_OK) == 0;
}

// The system lists one entry per thread of the process; an error on the way ends the count with
// what was found so far.
size_t ThreadCount() {
    size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

// SIGPIPE goes to the thread that wrote, so blocking it here is enough for that thread's writes to
// return EPIPE. Threads it starts afterwards inherit the mask.
void BlockBrokenPipeOnThisThread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace vmx::platform
