#include "renderer/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/ascii.h"
#include "renderer/stop.h"

namespace vmx::renderer {
namespace {

namespace fs = std::filesystem;

std::string Reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // close(2)'s answer: a file system may report a write error only here.
    int Close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

[[noreturn]] void ThrowStopped() {
    throw png::ImageError("stopped before it was written");
}

// All of it, in chunks; the fd may be non-blocking. Waits poll with a timeout so that a stop
// is seen even when a reader stalls.
void WriteAll(int fd, const uint8_t* data, size_t size, size_t chunk, const std::string& what) {
    size_t done = 0;
    while (done < size) {
        if (StopRequested()) ThrowStopped();
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, 200);
        if (polled < 0 && errno != EINTR) throw png::ImageError(Reason(what, errno));
        if (polled <= 0) continue;
        const ssize_t put = ::write(fd, data + done, std::min(chunk, size - done));
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw png::ImageError(Reason(what, errno));
        }
        if (put == 0) throw png::ImageError(what + ": the file takes no more bytes");
        done += static_cast<size_t>(put);
    }
}

constexpr size_t kFileChunk = size_t{1} << 20;

// A pipe's writer that polls ready may put PIPE_BUF bytes without blocking.
size_t ChunkFor(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) ? size_t{PIPE_BUF} : kFileChunk;
}

uint32_t Fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

std::string Hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Which machine and which boot a temporary comes from: a temporary of this machine is stale
// when its process is gone or the machine has rebooted since. Folders shared by several
// machines (a render farm's) keep the others' temporaries.
struct Origin {
    std::string host, boot;
};

const Origin& ThisOrigin() {
    static const Origin origin = [] {
        char name[HOST_NAME_MAX + 1] = {};
        if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
        std::string bootId;
        std::ifstream("/proc/sys/kernel/random/boot_id") >> bootId;
        return Origin{Hex8(Fnv1a(name)), Hex8(Fnv1a(bootId))};
    }();
    return origin;
}

std::atomic<uint64_t> temporaryCount{0};

// ".vmx-HOST-BOOT-PID-N~" and as much of the target's name as the folder's name limit leaves.
constexpr const char* kTemporaryTag = ".vmx-";

std::string TemporaryName(const std::string& target, size_t nameMax) {
    const Origin& origin = ThisOrigin();
    const std::string prefix = kTemporaryTag + origin.host + "-" + origin.boot + "-" +
                               std::to_string(::getpid()) + "-" +
                               std::to_string(temporaryCount.fetch_add(1)) + "~";
    size_t keep = std::min(target.size(), nameMax > prefix.size() ? nameMax - prefix.size() : 0);
    while (keep > 0 && keep < target.size() && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80)
        --keep;
    return prefix + target.substr(0, keep);
}

struct TemporaryOrigin {
    std::string host, boot;
    pid_t pid = 0;
};

bool TakeHex8(std::string_view& text, std::string& out) {
    if (text.size() < 9 || text[8] != '-') return false;
    for (size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    out = text.substr(0, 8);
    text.remove_prefix(9);
    return true;
}

bool TakeNumber(std::string_view& text, char end, size_t maxDigits, uint64_t& out) {
    size_t n = 0;
    out = 0;
    while (n < text.size() && n < maxDigits && host::IsDigit(text[n]))
        out = out * 10 + static_cast<uint64_t>(text[n++] - '0');
    if (n == 0 || n >= text.size() || text[n] != end || (n > 1 && text[0] == '0')) return false;
    text.remove_prefix(n + 1);
    return true;
}

// Only names exactly of our form.
std::optional<TemporaryOrigin> ParseTemporaryName(std::string_view name) {
    if (name.substr(0, 5) != kTemporaryTag) return std::nullopt;
    name.remove_prefix(5);
    TemporaryOrigin origin;
    uint64_t pid = 0, count = 0;
    if (!TakeHex8(name, origin.host) || !TakeHex8(name, origin.boot) || !TakeNumber(name, '-', 10, pid) ||
        !TakeNumber(name, '~', 20, count) || pid == 0 || pid > INT32_MAX)
        return std::nullopt;
    origin.pid = static_cast<pid_t>(pid);
    return origin;
}

bool Stale(const TemporaryOrigin& found) {
    const Origin& origin = ThisOrigin();
    if (found.host != origin.host) return false;
    if (found.boot != origin.boot) return true;
    if (found.pid == ::getpid()) return false;
    return ::kill(found.pid, 0) != 0 && errno == ESRCH;
}

// Once per folder and run, before its first temporary.
void RemoveStaleTemporaries(const fs::path& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(folder.lexically_normal().string()).second) return;
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::optional<TemporaryOrigin> found = ParseTemporaryName(name);
        if (!found || !Stale(*found)) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
            ::unlink(it->path().c_str());
    }
}

fs::path FolderOf(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

void SyncFolder(const fs::path& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot sync a folder (EINVAL); the file itself is synced by then.
    if (fd.Get() < 0 || (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != EROFS))
        throw png::ImageError(
            Reason("written, but the folder " + folder.string() + " could not be synced", errno));
}

// A temporary beside the target, renamed over it.
void ReplaceFile(const fs::path& file, const std::vector<uint8_t>& bytes, bool sync,
                 const struct stat* existing) {
    const fs::path folder = FolderOf(file);
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : size_t{NAME_MAX};
    const std::string name = file.filename().string();
    if (name.size() > nameMax)
        throw png::ImageError("cannot write: the file name is " + std::to_string(name.size()) +
                         " bytes long; the folder takes at most " + std::to_string(nameMax));
    RemoveStaleTemporaries(folder);
    const fs::path temporary = folder / TemporaryName(name, nameMax);
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.Get() < 0) throw png::ImageError(Reason("cannot write into " + folder.string(), errno));
    const int slot = RegisterTemporary(temporary.c_str());
    const auto discard = [&] {
        if (ClaimTemporary(slot)) ::unlink(temporary.c_str());
        UnregisterTemporary(slot);
    };
    try {
        if (StopRequested()) ThrowStopped();
        WriteAll(fd.Get(), bytes.data(), bytes.size(), kFileChunk, "cannot write");
        if (existing != nullptr) {
            // Run as root, the owner stays too; otherwise the file becomes ours, as any rewrite does.
            if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
                [[maybe_unused]] const int ignored = ::fchown(fd.Get(), existing->st_uid, existing->st_gid);
            }
            if (::fchmod(fd.Get(), existing->st_mode & 0777) != 0)
                throw png::ImageError(Reason("cannot keep the file's permissions", errno));
        }
        if (sync && ::fsync(fd.Get()) != 0) throw png::ImageError(Reason("cannot write", errno));
        if (fd.Close() != 0) throw png::ImageError(Reason("cannot write", errno));
        if (StopRequested()) ThrowStopped();
    } catch (...) {
        discard();
        throw;
    }
    // Past this claim the signal handler leaves the temporary alone; a frame this far is finished.
    if (!ClaimTemporary(slot)) {
        UnregisterTemporary(slot);
        ThrowStopped();
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        UnregisterTemporary(slot);
        throw png::ImageError(Reason("cannot put the file in place", error));
    }
    UnregisterTemporary(slot);
    if (sync) SyncFolder(folder);
    CountOutputWritten();
}

// Opens an existing device, FIFO or socket for writing. A FIFO with no reader yet is waited
// for (as a blocking open would, but a stop still ends the wait).
int OpenSpecial(const fs::path& file, const struct stat& target) {
    for (;;) {
        if (StopRequested()) ThrowStopped();
        if (S_ISSOCK(target.st_mode)) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (file.native().size() >= sizeof address.sun_path)
                throw png::ImageError("cannot write to the socket: its path is too long to connect to");
            std::memcpy(address.sun_path, file.c_str(), file.native().size());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) throw png::ImageError(Reason("cannot write to the socket", errno));
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                const int error = errno;
                ::close(fd);
                throw png::ImageError(Reason("cannot write to the socket", error));
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        const int fd = ::open(file.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != ENXIO || !S_ISFIFO(target.st_mode)) throw png::ImageError(Reason("cannot open", errno));
        ::poll(nullptr, 0, 50);
    }
}

// Written in place, never replaced. Returns false when the file turned out to be a regular one
// after all (it was swapped in since it was looked at), for the caller to replace it.
bool WriteSpecial(const fs::path& file, const std::vector<uint8_t>& bytes, bool sync,
                  bool openFileOfProcess) {
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) throw png::ImageError(Reason("cannot open", errno));
    Descriptor fd(OpenSpecial(file, target));
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0) throw png::ImageError(Reason("cannot open", errno));
    if (S_ISREG(opened.st_mode)) {
        if (!openFileOfProcess) return false;
        if (::ftruncate(fd.Get(), 0) != 0) throw png::ImageError(Reason("cannot write", errno));
    }
    WriteAll(fd.Get(), bytes.data(), bytes.size(), ChunkFor(opened.st_mode), "cannot write");
    if (sync && S_ISREG(opened.st_mode) && ::fsync(fd.Get()) != 0)
        throw png::ImageError(Reason("cannot write", errno));
    if (fd.Close() != 0) throw png::ImageError(Reason("cannot write", errno));
    CountOutputWritten();
    return true;
}

void WriteStandardOutput(const std::vector<uint8_t>& bytes, bool sync) {
    const std::string what = "cannot write to standard output";
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0) throw png::ImageError(Reason(what, errno));
    WriteAll(STDOUT_FILENO, bytes.data(), bytes.size(), ChunkFor(out.st_mode), what);
    if (sync && S_ISREG(out.st_mode) && ::fsync(STDOUT_FILENO) != 0) throw png::ImageError(Reason(what, errno));
    CountOutputWritten();
}

bool UnderProc(const fs::path& path) {
    auto part = path.begin();
    if (part == path.end() || *part != "/") return false;
    ++part;
    return part != path.end() && *part == "proc";
}

// Whether the link stands for an open file of the process: /dev/stdout and /dev/fd/N lead
// into /proc, and writing to them is what the user means.
bool LeadsIntoProc(const fs::path& link) {
    std::error_code error;
    fs::path at = fs::absolute(link, error);
    if (error) return false;
    if (UnderProc(fs::weakly_canonical(at.parent_path(), error))) return true;
    for (int hop = 0; hop < 40; ++hop) {
        const fs::path next = fs::read_symlink(at, error);
        if (error) return false;
        at = (next.is_absolute() ? next : at.parent_path() / next).lexically_normal();
        if (UnderProc(at)) return true;
        if (!fs::is_symlink(at, error)) return false;
    }
    return false;
}

}  // namespace

void MakeOutputFolder(const fs::path& file) {
    if (file == kStandardStream) {
        if (::isatty(STDOUT_FILENO) == 1)
            throw png::ImageError("standard output is a terminal; send it to a file or a pipe");
        return;
    }
    const fs::path folder = FolderOf(file);
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    // The nearest part that exists says why a folder cannot be made under it.
    for (fs::path part = folder; !part.empty(); part = part.parent_path()) {
        if (fs::exists(part, error) && !fs::is_directory(part, error))
            throw png::ImageError("cannot write: " + part.string() + " is not a folder");
        if (part == part.parent_path()) break;
    }
    fs::create_directories(folder, error);
    if (error && !fs::is_directory(folder))
        throw png::ImageError("cannot make the folder " + folder.string() + ": " + error.message());
}

bool WrittenInPlace(const fs::path& file) {
    struct stat existing {};
    if (::lstat(file.c_str(), &existing) != 0) return false;
    if (S_ISLNK(existing.st_mode)) {
        if (LeadsIntoProc(file)) return true;
        if (::stat(file.c_str(), &existing) != 0) return false;
    }
    return !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode);
}

bool IsCompletePng(const fs::path& file, int32_t width, int32_t height) {
    if (file == kStandardStream) return false;
    // Not followed, and not waited on: a FIFO swapped in since would otherwise block the open.
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat target {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
    try {
        png::PngDecoder decoder(fd.Get());
        if (decoder.Width() != width || decoder.Height() != height) return false;
        // Every row into one row's room: the whole file is read and checked, at one row's cost.
        std::vector<uint8_t> row(static_cast<size_t>(decoder.Width()) * 4);
        decoder.Decode(row.data(), 0);
        return true;
    } catch (const png::ImageError&) {
        return false;
    }
}

void WriteOutputFile(const fs::path& file, const std::vector<uint8_t>& bytes, bool sync) {
    if (StopRequested()) ThrowStopped();
    if (file == kStandardStream) return WriteStandardOutput(bytes, sync);
    MakeOutputFolder(file);
    struct stat existing {};
    if (::lstat(file.c_str(), &existing) != 0) return ReplaceFile(file, bytes, sync, nullptr);
    if (S_ISLNK(existing.st_mode)) {
        if (LeadsIntoProc(file) && WriteSpecial(file, bytes, sync, true)) return;
        struct stat target {};
        if (::stat(file.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode) &&
            WriteSpecial(file, bytes, sync, false))
            return;
        // The link itself is replaced; a new file has no permissions to keep.
        return ReplaceFile(file, bytes, sync, nullptr);
    }
    if (!S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode) && WriteSpecial(file, bytes, sync, false))
        return;
    ReplaceFile(file, bytes, sync, S_ISREG(existing.st_mode) ? &existing : nullptr);
}

void WritePngFile(const fs::path& file, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width,
                  int32_t height, const png::PngWriteSettings& settings) {
    WriteOutputFile(file, png::EncodePng(pixels, rowBytes, width, height, settings), settings.sync);
}

void WritePng16File(const fs::path& file, const Plate& plate, const png::PngWriteSettings& settings) {
    std::vector<uint16_t> rgba(size_t(plate.width) * size_t(plate.height) * 4);
    const auto* samples = reinterpret_cast<const uint16_t*>(plate.samples.data());
    for (size_t i = 0, count = size_t(plate.width) * size_t(plate.height); i < count; ++i) {
        const uint16_t* p = samples + i * size_t(plate.channels);
        rgba[i * 4] = p[0], rgba[i * 4 + 1] = p[1], rgba[i * 4 + 2] = p[2];
        rgba[i * 4 + 3] = plate.alpha < 0 ? uint16_t{65535} : p[plate.alpha];
    }
    WriteOutputFile(
        file, png::EncodePng16(rgba.data(), ptrdiff_t{plate.width} * 8, plate.width, plate.height, settings),
        settings.sync);
}

}  // namespace vmx::renderer
