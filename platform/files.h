// Files as descriptors, with the POSIX conventions on every system: a call that fails returns
// -1 (or false) and sets errno, so that std::strerror words the reason alike everywhere. File
// names are UTF-8 on both sides: PathFromUtf8 and Utf8 convert, as a narrow path on Windows is
// taken in the ANSI code page otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vmx::platform {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// Whether devices, FIFOs and sockets are written to in place as on Linux. Windows names its
// devices and pipes apart from its files (NUL, \\.\pipe\...), so there an output is a file.
bool WritesSpecialFilesInPlace();

// Whether file names one of Windows' devices (NUL, CON, COM1, ...) or a path in its device
// namespace (\\.\...), which no file-system call treats as a file; false on POSIX, where
// devices and FIFOs are files of their own kinds.
bool NamesDeviceOrPipe(const std::filesystem::path& file);

// What a pipe's writer can put at once without blocking once it polls ready (PIPE_BUF).
size_t PipeAtomicWrite();

enum class FileKind { Regular, Directory, Link, Fifo, Socket, CharacterDevice, BlockDevice, Other };

struct FileStatus {
    FileKind kind = FileKind::Other;
    uint32_t mode = 0;  // the permission bits
    uint32_t owner = 0, group = 0;
};

// stat(2) or, with followLinks false, lstat(2).
bool StatusOf(const std::filesystem::path& file, bool followLinks, FileStatus* status);
bool StatusOfDescriptor(int descriptor, FileStatus* status);

// What tells a file apart from every other on its volume (the inode, the file index); 0 when
// the file cannot be looked at. A file replaced by a rename gets a new one.
uint64_t FileIdentity(const std::filesystem::path& file);

enum OpenFlag : unsigned {
    kOpenRead = 1,
    kOpenWrite = 2,
    kOpenCreateNew = 4,    // fails when the file exists
    kOpenNoFollow = 8,     // a link is not followed
    kOpenNonBlocking = 16,  // a FIFO without a writer is not waited for
};

// Never inherited by child processes; on POSIX a terminal never becomes the controlling one.
int Open(const std::filesystem::path& file, unsigned flags);
// Interrupted calls are retried.
ptrdiff_t Read(int descriptor, void* into, size_t count);
ptrdiff_t Write(int descriptor, const void* from, size_t count);
// 1 when the descriptor takes bytes, 0 when milliseconds passed without; a regular file
// always does.
int WaitWritable(int descriptor, int milliseconds);
// A file system may report a write error only here.
int Close(int descriptor);
// To the disk: fsync(2), FlushFileBuffers.
int Sync(int descriptor);
int TruncateToZero(int descriptor);
int SetNonBlocking(int descriptor);
// The owner (when it can be given: run as root) and the permission bits of status.
int KeepOwnerAndMode(int descriptor, const FileStatus& status);
bool IsTerminal(int descriptor);
// A standard stream closed by the caller is held by the null device opened the wrong way
// round, so that no file of ours becomes standard output or error by accident and writing to
// it still fails (EBADF), as it would on the closed stream.
void HoldClosedStandardStreams();
// The standard streams carry bytes as they are: no text-mode line endings on Windows, so that a
// PNG passes whole and every message ends in \n as on Linux.
void UseBinaryStandardStreams();
// A stream socket connected to the socket file at file (POSIX only).
int ConnectSocket(const std::filesystem::path& file);

// A FIFO at file (POSIX only).
int MakeFifo(const std::filesystem::path& file);

// rename(2), or MoveFileExW replacing the target, with write-through, so that the new name is
// on disk when it returns.
int ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
int RemoveFile(const std::filesystem::path& file);
// The folder's entries to disk after a rename; a file system that cannot sync a folder is
// not an error. Nothing to do on Windows, where the rename wrote through.
int SyncFolder(const std::filesystem::path& folder);
// The longest file name the folder takes, in bytes.
size_t NameMax(const std::filesystem::path& folder);

}  // namespace vmx::platform
