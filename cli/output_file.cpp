/*
 * Delivers finished image bytes to a path or to standard output, choosing between a rename over
 * the target and a write in place. WriteOutputFile looks at what the path names now and picks the
 * way; WriteSpecial may hand a file back to it when that file has turned out to be regular. Bytes
 * leave through WriteAll, which watches for a stop between chunks, and failures are thrown as
 * png::ImageError. ReplaceFile shares its temporary with the signal handler through a slot that is
 * registered, claimed and unregistered in that order, so that only one side disposes of it.
 */
#include "cli/output_file.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <chrono>

#include "host/ascii.h"
#include "platform/files.h"
#include "platform/process.h"
#include "cli/stop.h"

namespace vmx::renderer {
namespace {

namespace fs = std::filesystem;

std::string Reason(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Owns one file descriptor and closes it on every way out, exceptions included. It cannot be
// copied, since two owners would close the same number twice; a negative value means there is
// nothing to close.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) platform::Close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // A file system may report a write error only here.
    int Close() {
        const int result = platform::Close(fd_);
        // Forgotten even when closing failed: the system may already have given the number to
        // another file, which the destructor would then close.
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
        // Checked before each chunk and after each poll that timed out, so a stalled reader delays
        // a stop by about 200 ms at most.
        if (StopRequested()) ThrowStopped();
        const int polled = platform::WaitWritable(fd, 200);
        if (polled < 0) throw png::ImageError(Reason(what, errno));
        if (polled == 0) continue;
        const ptrdiff_t put = platform::Write(fd, data + done, std::min(chunk, size - done));
        if (put < 0) {
            // The descriptor polled ready but would still have blocked; go back to polling with
            // nothing counted as written.
            if (errno == EAGAIN) continue;
            throw png::ImageError(Reason(what, errno));
        }
        // Without this, a target that accepts nothing and reports no error would keep the loop
        // running for ever.
        if (put == 0) throw png::ImageError(what + ": the file takes no more bytes");
        // A write may take less than it was offered, so progress follows what was put and the next
        // chunk starts there.
        done += static_cast<size_t>(put);
    }
}

constexpr size_t kFileChunk = size_t{1} << 20;

// A pipe's writer that polls ready may put PIPE_BUF bytes without blocking.
size_t ChunkFor(platform::FileKind kind) {
    return kind == platform::FileKind::Fifo || kind == platform::FileKind::Socket ? platform::PipeAtomicWrite()
                                                                                  : kFileChunk;
}

uint32_t Fnv1a(const std::string& text) {
    uint32_t hash = 2166136261u;
    // The result must stay the same from run to run: it goes into the names of temporaries, and a
    // later run compares it with its own to find stale ones.
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    return hash;
}

std::string Hex8(uint32_t value) {
    char text[9];
    // Always eight lower-case digits, zero-padded, which is the only form TakeHex8 accepts; the
    // ninth byte is the terminator.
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
        // Hashing gives both parts a fixed width and keeps a '-' in a host name from being taken
        // for a separator.
        return Origin{Hex8(Fnv1a(platform::HostName())), Hex8(Fnv1a(platform::BootId()))};
    }();
    return origin;
}

// Keeps names apart when several threads of this process write at once, even to the same target.
std::atomic<uint64_t> temporaryCount{0};

// ".vmx-HOST-BOOT-PID-N~" and as much of the target's name as the folder's name limit leaves.
constexpr const char* kTemporaryTag = ".vmx-";

std::string TemporaryName(const std::string& target, size_t nameMax) {
    const Origin& origin = ThisOrigin();
    const std::string prefix = kTemporaryTag + origin.host + "-" + origin.boot + "-" +
                               std::to_string(platform::ProcessId()) + "-" +
                               std::to_string(temporaryCount.fetch_add(1)) + "~";
    // The prefix is kept whole and the target's name gets the rest: with a limit of 255 and a
    // prefix of 40 bytes, at most 215 bytes of it. When the prefix alone fills the limit, nothing
    // of the target is added.
    size_t keep = std::min(target.size(), nameMax > prefix.size() ? nameMax - prefix.size() : 0);
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so that no
    // character is split. If the cut falls between the two bytes of "é" (C3 A9), keep moves back
    // one and the whole letter goes.
    while (keep > 0 && keep < target.size() && (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80)
        --keep;
    return prefix + target.substr(0, keep);
}

struct TemporaryOrigin {
    std::string host, boot;
    uint32_t pid = 0;
};

// Takes eight lower-case hex digits and the '-' after them off the front of text. On failure text
// stays as it was; upper case is refused because Hex8 never writes it.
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

// Takes a decimal number and its end character off the front of text. A leading zero is refused,
// as std::to_string never writes one, though "0" by itself passes. A count of 20 digits may wrap
// around, but the caller needs only to know that it parsed.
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
    // The 5 here and in the next line is the length of kTemporaryTag and has to change with it.
    if (name.substr(0, 5) != kTemporaryTag) return std::nullopt;
    name.remove_prefix(5);
    TemporaryOrigin origin;
    uint64_t pid = 0, count = 0;
    // The fields are taken in the order TemporaryName writes them, each call leaving name at the
    // start of the next. What follows the '~' is the target's name and is not looked at.
    if (!TakeHex8(name, origin.host) || !TakeHex8(name, origin.boot) || !TakeNumber(name, '-', 10, pid) ||
        !TakeNumber(name, '~', 20, count) || pid == 0 || pid > INT32_MAX)
        return std::nullopt;
    origin.pid = static_cast<uint32_t>(pid);
    return origin;
}

// The order of the tests matters: a boot can be compared only on the same host, and a process id
// only within the same boot. With another boot the process cannot still be running, whatever its
// id.
bool Stale(const TemporaryOrigin& found) {
    const Origin& origin = ThisOrigin();
    if (found.host != origin.host) return false;
    if (found.boot != origin.boot) return true;
    // Our own temporaries may be in use by another thread right now.
    if (found.pid == platform::ProcessId()) return false;
    return platform::ProcessGone(found.pid);
}

// Once per folder and run, before its first temporary.
void RemoveStaleTemporaries(const fs::path& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        // The folder is marked before it is swept, so other threads go on without waiting. Their
        // new temporaries are in no danger from the sweep, because they carry this process's id.
        if (!swept.insert(folder.lexically_normal().string()).second) return;
    }
    std::error_code error;
    // An error ends the sweep quietly: clearing up is a courtesy and must not fail the output.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = platform::Utf8(it->path().filename());
        const std::optional<TemporaryOrigin> found = ParseTemporaryName(name);
        if (!found || !Stale(*found)) continue;
        platform::FileStatus info;
        // The name alone is not enough to delete by: the entry itself, not what a link points to,
        // has to be a regular file owned by the user we run as.
        if (platform::StatusOf(it->path(), false, &info) && info.kind == platform::FileKind::Regular &&
            info.owner == platform::EffectiveUser())
            platform::RemoveFile(it->path());
    }
}

fs::path FolderOf(const fs::path& file) {
    // A bare "frame.png" has an empty parent path, which would not name a folder.
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

void SyncFolder(const fs::path& folder) {
    // The rename has already happened by now, which is why the message begins with "written".
    if (platform::SyncFolder(folder) != 0)
        throw png::ImageError(
            Reason("written, but the folder " + platform::Utf8(folder) + " could not be synced", errno));
}

// A temporary beside the target, renamed over it.
void ReplaceFile(const fs::path& file, const std::vector<uint8_t>& bytes, bool sync,
                 const platform::FileStatus* existing) {
    const fs::path folder = FolderOf(file);
    const size_t nameMax = platform::NameMax(folder);
    const std::string name = platform::Utf8(file.filename());
    // Tested up front because the temporary's name is shortened to fit: otherwise all the bytes
    // would be written before the rename failed on the full name.
    if (name.size() > nameMax)
        throw png::ImageError("cannot write: the file name is " + std::to_string(name.size()) +
                         " bytes long; the folder takes at most " + std::to_string(nameMax));
    RemoveStaleTemporaries(folder);
    const fs::path temporary = folder / platform::PathFromUtf8(TemporaryName(name, nameMax));
    // Creating only a new file, without following links, makes the open fail if anything already
    // has this name, instead of writing into it.
    Descriptor fd(platform::Open(temporary, platform::kOpenWrite | platform::kOpenCreateNew | platform::kOpenNoFollow));
    if (fd.Get() < 0) throw png::ImageError(Reason("cannot write into " + platform::Utf8(folder), errno));
    // Registered only after the open succeeded, so the slot never names a file that this call did
    // not create.
    const int slot = RegisterTemporary(platform::Utf8(temporary).c_str());
    const auto discard = [&] {
        // Whoever claims the slot removes the file. When the claim fails the signal handler has
        // it, and only the slot is given back here.
        if (ClaimTemporary(slot)) platform::RemoveFile(temporary);
        UnregisterTemporary(slot);
    };
    try {
        if (StopRequested()) ThrowStopped();
        WriteAll(fd.Get(), bytes.data(), bytes.size(), kFileChunk, "cannot write");
        // Done on the temporary, before the rename, so the file never appears under its final name
        // with other permissions, and before the sync.
        if (existing != nullptr && platform::KeepOwnerAndMode(fd.Get(), *existing) != 0)
            throw png::ImageError(Reason("cannot keep the file's permissions", errno));
        if (sync && platform::Sync(fd.Get()) != 0) throw png::ImageError(Reason("cannot write", errno));
        // Closed before the rename, so that an error reported late still discards the temporary
        // and leaves the old file in place.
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
    if (platform::ReplaceFile(temporary, file) != 0) {
        // Saved at once, since removing the temporary may overwrite errno.
        const int error = errno;
        platform::RemoveFile(temporary);
        UnregisterTemporary(slot);
        throw png::ImageError(Reason("cannot put the file in place", error));
    }
    UnregisterTemporary(slot);
    if (sync) SyncFolder(folder);
    CountOutputWritten();
}

// Opens an existing device, FIFO or socket for writing. A FIFO with no reader yet is waited
// for (as a blocking open would, but a stop still ends the wait).
int OpenSpecial(const fs::path& file, const platform::FileStatus& target) {
    for (;;) {
        if (StopRequested()) ThrowStopped();
        if (target.kind == platform::FileKind::Socket) {
            // A socket in the file system cannot be opened like a file, only connected to. It is
            // made non-blocking afterwards so that WriteAll can see a stop.
            const int fd = platform::ConnectSocket(file);
            if (fd < 0 && errno == ENAMETOOLONG)
                throw png::ImageError("cannot write to the socket: its path is too long to connect to");
            if (fd < 0) throw png::ImageError(Reason("cannot write to the socket", errno));
            platform::SetNonBlocking(fd);
            return fd;
        }
        const int fd = platform::Open(file, platform::kOpenWrite | platform::kOpenNonBlocking);
        if (fd >= 0) return fd;
        // A non-blocking open for writing fails with ENXIO while a FIFO has no reader; only that
        // case is tried again, after a short sleep and another look for a stop.
        if (errno != ENXIO || target.kind != platform::FileKind::Fifo) throw png::ImageError(Reason("cannot open", errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Written in place, never replaced. Returns false when the file turned out to be a regular one
// after all (it was swapped in since it was looked at), for the caller to replace it.
bool WriteSpecial(const fs::path& file, const std::vector<uint8_t>& bytes, bool sync,
                  bool openFileOfProcess) {
    platform::FileStatus target;
    if (!platform::StatusOf(file, true, &target)) throw png::ImageError(Reason("cannot open", errno));
    Descriptor fd(OpenSpecial(file, target));
    platform::FileStatus opened;
    // Asks the descriptor, not the path, because the path may name another file since the first
    // look. From here on only the answer for the opened file counts.
    if (!platform::StatusOfDescriptor(fd.Get(), &opened)) throw png::ImageError(Reason("cannot open", errno));
    const bool regular = opened.kind == platform::FileKind::Regular;
    if (regular) {
        // With openFileOfProcess a regular file is expected: when /dev/stdout leads to a
        // redirected file, that file is emptied and rewritten, not replaced. Otherwise the caller
        // gets false before a byte is written.
        if (!openFileOfProcess) return false;
        if (platform::TruncateToZero(fd.Get()) != 0) throw png::ImageError(Reason("cannot write", errno));
    }
    WriteAll(fd.Get(), bytes.data(), bytes.size(), ChunkFor(opened.kind), "cannot write");
    // Only a regular file is synced; a pipe or a socket has no storage to sync and would report an
    // error.
    if (sync && regular && platform::Sync(fd.Get()) != 0)
        throw png::ImageError(Reason("cannot write", errno));
    if (fd.Close() != 0) throw png::ImageError(Reason("cannot write", errno));
    CountOutputWritten();
    return true;
}

void WriteStandardOutput(const std::vector<uint8_t>& bytes, bool sync) {
    const std::string what = "cannot write to standard output";
    platform::FileStatus out;
    // The kind decides the chunk size and whether a sync makes sense. The descriptor belongs to
    // the process and is left open.
    if (!platform::StatusOfDescriptor(platform::kStandardOutput, &out)) throw png::ImageError(Reason(what, errno));
    WriteAll(platform::kStandardOutput, bytes.data(), bytes.size(), ChunkFor(out.kind), what);
    if (sync && out.kind == platform::FileKind::Regular && platform::Sync(platform::kStandardOutput) != 0)
        throw png::ImageError(Reason(what, errno));
    CountOutputWritten();
}

// Compares whole path components, so "/proc/self/fd/1" matches and "/process/x" does not. The path
// has to be absolute already.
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
    // Resolves the folder first, for links in the middle of the path: in /dev/fd/1 it is /dev/fd
    // that leads into /proc, while the last part alone would not show it.
    if (UnderProc(fs::weakly_canonical(at.parent_path(), error))) return true;
    // Follows the last component one link at a time, as /dev/stdout needs: its first hop gives
    // /proc/self/fd/1. The limit ends a cycle of links.
    for (int hop = 0; hop < 40; ++hop) {
        const fs::path next = fs::read_symlink(at, error);
        if (error) return false;
        // A relative target counts from the folder that holds the link, not from the working
        // directory.
        at = (next.is_absolute() ? next : at.parent_path() / next).lexically_normal();
        if (UnderProc(at)) return true;
        if (!fs::is_symlink(at, error)) return false;
    }
    return false;
}

}  // namespace

void MakeOutputFolder(const fs::path& file) {
    if (file == kStandardStream) {
        if (platform::IsTerminal(platform::kStandardOutput))
            throw png::ImageError("standard output is a terminal; send it to a file or a pipe");
        return;
    }
    const fs::path folder = FolderOf(file);
    std::error_code error;
    if (fs::is_directory(folder, error)) return;
    // The nearest part that exists says why a folder cannot be made under it.
    for (fs::path part = folder; !part.empty(); part = part.parent_path()) {
        if (fs::exists(part, error) && !fs::is_directory(part, error))
            throw png::ImageError("cannot write: " + platform::Utf8(part) + " is not a folder");
        // The root is its own parent, so an absolute path would never leave the loop; a relative
        // one ends at the empty path.
        if (part == part.parent_path()) break;
    }
    fs::create_directories(folder, error);
    // An error does not count if the folder exists now, for instance because another process made
    // it in the meantime.
    if (error && !fs::is_directory(folder))
        throw png::ImageError("cannot make the folder " + platform::Utf8(folder) + ": " + error.message());
}

// A link counts as special here, so callers resolve links before they ask.
bool IsSpecial(const platform::FileStatus& status) {
    return status.kind != platform::FileKind::Regular && status.kind != platform::FileKind::Directory;
}

bool WrittenInPlace(const fs::path& file) {
    platform::FileStatus existing;
    if (!platform::StatusOf(file, false, &existing)) return false;
    if (existing.kind == platform::FileKind::Link) {
        if (LeadsIntoProc(file)) return true;
        // A link that leads nowhere is not written through; the writer replaces it.
        if (!platform::StatusOf(file, true, &existing)) return false;
    }
    return IsSpecial(existing);
}

bool IsCompletePng(const fs::path& file, int32_t width, int32_t height) {
    if (file == kStandardStream) return false;
    // Not followed, and not waited on: a FIFO swapped in since would otherwise block the open.
    Descriptor fd(platform::Open(file, platform::kOpenRead | platform::kOpenNoFollow | platform::kOpenNonBlocking));
    platform::FileStatus target;
    if (fd.Get() < 0 || !platform::StatusOfDescriptor(fd.Get(), &target) ||
        target.kind != platform::FileKind::Regular)
        return false;
    try {
        // The constructor is inside the try as well: a file that is no PNG, or is cut short, means
        // "render it again", not an error of the run.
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
    if (platform::NamesDeviceOrPipe(file))
        throw png::ImageError("cannot write: it names a Windows device or pipe, not a file (- is standard output)");
    MakeOutputFolder(file);
    platform::FileStatus existing;
    // Links are not followed here, so a link whose target is missing still counts as existing and
    // is dealt with below.
    if (!platform::StatusOf(file, false, &existing)) return ReplaceFile(file, bytes, sync, nullptr);
    if (platform::WritesSpecialFilesInPlace()) {
        if (existing.kind == platform::FileKind::Link) {
            // The process's open files come first, as only they may be regular files written in
            // place. A false from either WriteSpecial falls through to replacing the link.
            if (LeadsIntoProc(file) && WriteSpecial(file, bytes, sync, true)) return;
            platform::FileStatus target;
            if (platform::StatusOf(file, true, &target) && IsSpecial(target) && WriteSpecial(file, bytes, sync, false))
                return;
            // The link itself is replaced; a new file has no permissions to keep.
            return ReplaceFile(file, bytes, sync, nullptr);
        }
        if (IsSpecial(existing) && WriteSpecial(file, bytes, sync, false)) return;
    }
    // Only a regular file passes on its owner and mode.
    ReplaceFile(file, bytes, sync, existing.kind == platform::FileKind::Regular ? &existing : nullptr);
}

void WritePngFile(const fs::path& file, const uint8_t* pixels, ptrdiff_t rowBytes, int32_t width,
                  int32_t height, const png::PngWriteSettings& settings) {
    // The picture is encoded in memory before the target is touched, so a failure to encode leaves
    // no trace on disk.
    WriteOutputFile(file, png::EncodePng(pixels, rowBytes, width, height, settings), settings.sync);
}

void WritePng16File(const fs::path& file, const Plate& plate, const png::PngWriteSettings& settings) {
    std::vector<uint16_t> rgba(size_t(plate.width) * size_t(plate.height) * 4);
    // Read as 16-bit samples without a look at plate.depth: the plate must already be at
    // Depth::U16 and have at least three channels.
    const auto* samples = reinterpret_cast<const uint16_t*>(plate.samples.data());
    for (size_t i = 0, count = size_t(plate.width) * size_t(plate.height); i < count; ++i) {
        const uint16_t* p = samples + i * size_t(plate.channels);
        rgba[i * 4] = p[0], rgba[i * 4 + 1] = p[1], rgba[i * 4 + 2] = p[2];
        // Without an alpha channel each pixel is made fully opaque. Channels beyond colour and
        // alpha are dropped.
        rgba[i * 4 + 3] = plate.alpha < 0 ? uint16_t{65535} : p[plate.alpha];
    }
    // Four samples of two bytes make 8 bytes a pixel, so a row 1920 wide is 15360 bytes.
    WriteOutputFile(
        file, png::EncodePng16(rgba.data(), ptrdiff_t{plate.width} * 8, plate.width, plate.height, settings),
        settings.sync);
}

}  // namespace vmx::renderer
