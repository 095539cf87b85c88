// Where vmx-render's outputs go when the target is not a plain new file: devices, FIFOs,
// sockets, standard output, links, existing files' permissions, names at the length limit, and
// standard streams that are closed, full or a broken pipe.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/child.h"
#include "tests/cli/tool_fixture.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<uint8_t> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// What a path is now, in words.
std::string Describe(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    if (S_ISLNK(info.st_mode)) return "link to " + fs::read_symlink(path).string();
    if (S_ISCHR(info.st_mode))
        return "character device " + std::to_string(major(info.st_rdev)) + "," +
               std::to_string(minor(info.st_rdev));
    if (S_ISFIFO(info.st_mode)) return "FIFO";
    if (S_ISSOCK(info.st_mode)) return "socket";
    if (S_ISREG(info.st_mode)) return "regular file";
    return "other";
}

std::vector<uint8_t> ReadAll(int fd) {
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;)
        bytes.insert(bytes.end(), block, block + got);
    return bytes;
}

class OutputsTest : public ToolTest {
  protected:
    OutputsTest() {
        WritePicture(Path("in.png"), SoftPicture(40, 30, 5));
        RunOk({Path("in.png"), Path("reference.png")});
        reference_ = FileBytes(Path("reference.png"));
    }

    // One run with standard output and error going to files of the test.
    Ended RunTo(const std::vector<std::string>& args, const std::string& out = "") {
        Launch launch;
        launch.args = args;
        launch.out = out.empty() ? Path("out.txt").string() : out;
        launch.err = Path("err.txt");
        return Wait(Start(launch));
    }
    std::string Err() const { return TextOf(Path("err.txt")); }

    std::vector<uint8_t> reference_;
};

// Stand-ins for /dev/null and /dev/full (fresh nodes of the same devices), a FIFO and a socket
// with a reader, and a link to a device: each is written to, none replaced.
TEST_F(OutputsTest, SpecialFilesAreWrittenInPlace) {
    ASSERT_EQ(::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(::mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
    fs::create_symlink(Path("null"), Path("link-to-null.png"));
    ASSERT_EQ(::mkfifo(Path("fifo.png").c_str(), 0644), 0);

    for (const char* name : {"null", "link-to-null.png"}) {
        SCOPED_TRACE(name);
        const Ended ended = RunTo({Path("in.png"), Path(name)});
        EXPECT_TRUE(ended.exited && ended.code == 0) << Err();
        EXPECT_EQ(Err(), "");
    }
    EXPECT_EQ(Describe(Path("null")), "character device 1,3");
    EXPECT_EQ(Describe(Path("link-to-null.png")), "link to " + Path("null").string());

    const Ended full = RunTo({Path("in.png"), Path("full")});
    EXPECT_TRUE(full.exited && full.code == 1);
    EXPECT_EQ(Err(), "vmx-render: " + Path("full").string() + ": cannot write: No space left on device\n");
    EXPECT_EQ(Describe(Path("full")), "character device 1,7");

    // A reader on the FIFO. The keeper (opened read-write, as only a FIFO allows) holds the FIFO
    // open so that the reader cannot block for ever, whatever the run does with the name; the
    // reader sees the end once the run and the keeper have closed it.
    const int keeper = ::open(Path("fifo.png").c_str(), O_RDWR);
    ASSERT_GE(keeper, 0);
    const int reader = ::open(Path("fifo.png").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> fromFifo;
    std::thread reading([&] {
        fromFifo = ReadAll(reader);
        ::close(reader);
    });
    const Ended fifo = RunTo({Path("in.png"), Path("fifo.png")});
    ::close(keeper);
    reading.join();
    EXPECT_TRUE(fifo.exited && fifo.code == 0) << Err();
    EXPECT_EQ(fromFifo, reference_);
    EXPECT_EQ(Describe(Path("fifo.png")), "FIFO");

    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Path("socket.png").string();
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    std::vector<uint8_t> fromSocket;
    std::thread accepting([&] {
        const int connection = ::accept(listening, nullptr, nullptr);
        if (connection < 0) return;
        fromSocket = ReadAll(connection);
        ::close(connection);
    });
    const Ended socket = RunTo({Path("in.png"), socketPath});
    ::shutdown(listening, SHUT_RDWR);  // wakes the accept when the run never connected
    accepting.join();
    ::close(listening);
    EXPECT_TRUE(socket.exited && socket.code == 0) << Err();
    EXPECT_EQ(fromSocket, reference_);
    EXPECT_EQ(Describe(Path("socket.png")), "socket");
}

// --skip-existing takes only a regular file for a finished frame: a device, a FIFO that holds
// a whole PNG, and /dev/stdout onto a file that holds one are written as without it, and
// nothing is read from them.
TEST_F(OutputsTest, SkipExistingNeverSkipsSpecialFiles) {
    const std::string written = "vmx-render: 1 frame: 1 written, 0 skipped (already complete), 0 failed\n";
    WritePicture(Path("other.png"), SoftPicture(20, 20, 77));
    const std::vector<uint8_t> other = FileBytes(Path("other.png"));

    ASSERT_EQ(::mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    fs::create_symlink(Path("null"), Path("link-to-null.png"));
    for (const char* name : {"null", "link-to-null.png"}) {
        SCOPED_TRACE(name);
        const Ended ended = RunTo({"--skip-existing", Path("in.png"), Path(name)});
        EXPECT_TRUE(ended.exited && ended.code == 0) << Err();
        EXPECT_EQ(Err(), written);
    }

    // The FIFO already holds a complete PNG, in its buffer behind a read-write keeper.
    ASSERT_EQ(::mkfifo(Path("fifo.png").c_str(), 0644), 0);
    const int keeper = ::open(Path("fifo.png").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(keeper, 0);
    ASSERT_EQ(::write(keeper, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    const Ended fifo = RunTo({"--skip-existing", Path("in.png"), Path("fifo.png")});
    EXPECT_TRUE(fifo.exited && fifo.code == 0) << Err();
    EXPECT_EQ(Err(), written);
    std::vector<uint8_t> expected = other;
    expected.insert(expected.end(), reference_.begin(), reference_.end());
    EXPECT_EQ(ReadAll(keeper), expected);
    ::close(keeper);

    // /dev/stdout leads into /proc: standard output is a stream, whatever file it lands in.
    WriteBytes(Path("held.png"), other);
    const int held = ::open(Path("held.png").c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    Launch launch{{"--skip-existing", Path("in.png"), "/dev/stdout"}, "", Path("err.txt")};
    launch.outFd = held;
    const Ended ended = Wait(Start(launch));
    ::close(held);
    EXPECT_TRUE(ended.exited && ended.code == 0) << Err();
    EXPECT_EQ(Err(), written);
    const std::vector<uint8_t> after = FileBytes(Path("held.png"));
    ASSERT_GE(after.size(), reference_.size());
    EXPECT_TRUE(std::equal(reference_.begin(), reference_.end(), after.begin()));
}

// The real names under /dev, in a mount namespace of the test's own with a fresh /dev, so that
// a renderer that replaced them would replace only those. The child gathers what each run did
// and left; the test compares.
TEST_F(OutputsTest, DevicesUnderDevAreNeverReplaced) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const std::string in = Path("in.png"), captured = Path("captured.png"), errors = Path("err.txt");
    const std::string linkToNull = Path("to-null.png");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        std::string text;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0 ||
            ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            ::mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)) != 0 ||
            ::symlink("/proc/self/fd/1", "/dev/stdout") != 0 || ::symlink("/proc/self/fd", "/dev/fd") != 0 ||
            ::symlink("/dev/null", linkToNull.c_str()) != 0) {
            text = std::string("cannot make the namespace: ") + std::strerror(errno) + "\n";
        } else {
            // Each target, and what to look at afterwards (/dev/fd/1 is a link of the process).
            const std::pair<std::string, std::string> cases[] = {{"/dev/null", "/dev/null"},
                                                                 {"/dev/full", "/dev/full"},
                                                                 {"/dev/stdout", "/dev/stdout"},
                                                                 {"/dev/fd/1", "/dev/fd"},
                                                                 {linkToNull, linkToNull}};
            for (const auto& [target, watched] : cases) {
                const Ended ended = Wait(Start(Launch{{in, target}, captured, errors}));
                const bool png = FileBytes(captured) == FileBytes(Path("reference.png"));
                text += target + ": exit " + std::to_string(ended.exited ? ended.code : 128 + ended.code) +
                        ", " + Describe(watched) + (png ? ", the PNG on standard output" : "") +
                        (TextOf(errors).empty() ? "" : ", " + TextOf(errors));
                if (text.back() != '\n') text += "\n";
            }
            text += "/dev/null is " + Describe("/dev/null") + "\n";
        }
        [[maybe_unused]] const ssize_t put = ::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    const std::vector<uint8_t> bytes = ReadAll(report[0]);
    ::close(report[0]);
    Wait(child);
    const std::string expected =
        "/dev/null: exit 0, character device 1,3\n"
        "/dev/full: exit 1, character device 1,7, vmx-render: /dev/full: cannot write: No space left on "
        "device\n"
        "/dev/stdout: exit 0, link to /proc/self/fd/1, the PNG on standard output\n"
        "/dev/fd/1: exit 0, link to /proc/self/fd, the PNG on standard output\n" +
        linkToNull +
        ": exit 0, link to /dev/null\n"
        "/dev/null is character device 1,3\n";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

// "-": the PNG on standard output, whatever it is; refused for a sequence, and an error when
// standard output is closed.
TEST_F(OutputsTest, DashIsStandardOutput) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Launch launch{{Path("in.png"), "-"}, "", Path("err.txt")};
    launch.outFd = pipeFds[1];
    const pid_t pid = Start(launch);
    ::close(pipeFds[1]);
    const std::vector<uint8_t> piped = ReadAll(pipeFds[0]);
    ::close(pipeFds[0]);
    const Ended ended = Wait(pid);
    EXPECT_TRUE(ended.exited && ended.code == 0) << Err();
    EXPECT_EQ(piped, reference_);

    EXPECT_EQ(RunTo({Path("in.png"), "-"}, Path("redirected.png")).code, 0);
    EXPECT_EQ(FileBytes(Path("redirected.png")), reference_);

    fs::copy_file(Path("in.png"), Path("in1.png"));
    fs::copy_file(Path("in.png"), Path("in2.png"));
    const Ended sequence = RunTo({"--frames", "1-2", Path("in%d.png"), "-"});
    EXPECT_TRUE(sequence.exited && sequence.code == 2);
    EXPECT_EQ(Err(),
              "vmx-render: '-' as OUTPUT is standard output and takes one frame; a sequence needs an OUTPUT "
              "pattern or folder\n");

    const Ended closed = RunTo({Path("in.png"), "-"}, Launch::kClosed);
    EXPECT_TRUE(closed.exited && closed.code == 1);
    EXPECT_EQ(Err(), "vmx-render: -: cannot write to standard output: Bad file descriptor\n");

    // A terminal gets no PNG: refused before the plug-in renders anything.
    int terminal = -1;
    const pid_t onTerminal = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(onTerminal, 0);
    if (onTerminal == 0) {
        ::execl(VMX_RENDER_PROGRAM, VMX_RENDER_PROGRAM, Path("in.png").c_str(), "-",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<size_t>(got));
    ::close(terminal);
    const Ended refused = Wait(onTerminal);
    EXPECT_TRUE(refused.exited && refused.code == 1);
    EXPECT_EQ(seen, "vmx-render: -: standard output is a terminal; send it to a file or a pipe\r\n");
}

// A link is replaced by the new file and what it points to is left alone (a link to a device
// is written through: see SpecialFilesAreWrittenInPlace).
TEST_F(OutputsTest, LinksToFilesAreReplacedNotFollowed) {
    fs::create_directories(Path("elsewhere"));
    WriteBytes(Path("elsewhere/target.png"), {'o', 'l', 'd'});
    fs::create_symlink(Path("elsewhere/target.png"), Path("link.png"));
    fs::create_symlink(Path("elsewhere/nothing.png"), Path("dangling.png"));
    for (const char* name : {"link.png", "dangling.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RunTo({Path("in.png"), Path(name)}).code, 0) << Err();
        EXPECT_EQ(Describe(Path(name)), "regular file");
        EXPECT_EQ(FileBytes(Path(name)), reference_);
    }
    EXPECT_EQ(FileBytes(Path("elsewhere/target.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(Names(Path("elsewhere")), (std::vector<std::string>{"target.png"}));
}

// An existing file keeps its permission bits and, run as root, its owner; a new one gets the
// umask's.
TEST_F(OutputsTest, ReplacedFilesKeepTheirPermissionsAndOwner) {
    ASSERT_EQ(::geteuid(), 0u) << "these machines run the tests as root";
    for (const mode_t mode : {0600, 0640, 0755, 0444, 0666, 0707}) {
        SCOPED_TRACE(mode);
        const fs::path file = Path("existing.png");
        WriteBytes(file, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_EQ(::chown(file.c_str(), 1234, 4321), 0);
        EXPECT_EQ(RunTo({Path("in.png"), file}).code, 0) << Err();
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 4321u);
        EXPECT_EQ(FileBytes(file), reference_);
        fs::remove(file);
    }
    for (const mode_t mask : {022, 027, 077, 0}) {
        SCOPED_TRACE(mask);
        Launch launch{{Path("in.png"), Path("new.png")}, Path("out.txt"), Path("err.txt")};
        launch.umask = mask;
        EXPECT_EQ(Wait(Start(launch)).code, 0) << Err();
        struct stat info {};
        ASSERT_EQ(::stat(Path("new.png").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
        fs::remove(Path("new.png"));
    }
}

// Every name the folder takes is written, up to its limit (255 bytes here), also when cut
// inside a UTF-8 character; one byte more is refused in one line.
TEST_F(OutputsTest, NamesUpToTheLimitAreWritten) {
    fs::create_directories(Path("out"));
    std::vector<std::string> names;
    for (size_t length = 240; length <= 255; ++length) names.push_back(std::string(length - 4, 'n') + ".png");
    std::string accents;
    while (accents.size() + 2 <= 251) accents += "\xc3\xa9";
    names.push_back(accents + "x.png");  // 250 + 1 + 4 bytes
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ASSERT_LE(name.size(), 255u);
        EXPECT_EQ(RunTo({Path("in.png"), Path("out/" + name)}).code, 0) << Err();
        EXPECT_EQ(Names(Path("out")), (std::vector<std::string>{name}));
        EXPECT_EQ(FileBytes(Path("out/" + name)), reference_);
        fs::remove(Path("out/" + name));
    }
    const std::string tooLong = std::string(252, 'n') + ".png";
    const Ended refused = RunTo({Path("in.png"), Path("out/" + tooLong)});
    EXPECT_TRUE(refused.exited && refused.code == 1);
    EXPECT_EQ(LineCount(Err()), 1) << Err();
    EXPECT_NE(Err().find("cannot write: the file name is 256 bytes long; the folder takes at most 255"),
              std::string::npos)
        << Err();
    EXPECT_TRUE(Names(Path("out")).empty());
}

// Every file is synced before it is renamed into place, and its folder after; --no-sync
// leaves both out. A regular file as standard output is synced too.
TEST_F(OutputsTest, OutputsAreSyncedAroundTheirRename) {
    fs::create_directories(Path("out"));
    const std::string log = Path("calls.txt");
    const auto calls = [&](std::vector<std::string> args, const std::string& out) {
        fs::remove(log);
        Launch launch{std::move(args), out, Path("err.txt")};
        // The sanitizers' runtime insists on being loaded first; the logger does not mind.
        launch.environment = {"LD_PRELOAD=" VMX_SYNC_LOG_LIBRARY, "VMX_SYNC_LOG=" + log,
                              "ASAN_OPTIONS=verify_asan_link_order=0"};
        const Ended ended = Wait(Start(launch));
        EXPECT_TRUE(ended.exited && ended.code == 0) << Err();
        std::vector<std::string> lines;
        std::istringstream in(TextOf(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    };
    const std::vector<std::string> synced = calls({Path("in.png"), Path("out/a.png")}, Path("out.txt"));
    ASSERT_EQ(synced.size(), 3u) << TextOf(log);
    const std::string temporary = synced[0].substr(std::string("fsync ").size());
    EXPECT_EQ(fs::path(temporary).parent_path(), Path("out"));
    EXPECT_EQ(fs::path(temporary).filename().string().rfind(".vmx-", 0), 0u) << temporary;
    EXPECT_EQ(synced[1], "rename " + temporary + " " + Path("out/a.png").string());
    EXPECT_EQ(synced[2], "fsync " + Path("out").string());
    EXPECT_EQ(FileBytes(Path("out/a.png")), reference_);

    const std::vector<std::string> unsynced =
        calls({"--no-sync", Path("in.png"), Path("out/b.png")}, Path("out.txt"));
    ASSERT_EQ(unsynced.size(), 1u) << TextOf(log);
    EXPECT_EQ(unsynced[0].rfind("rename ", 0), 0u) << unsynced[0];
    EXPECT_EQ(FileBytes(Path("out/b.png")), reference_);

    EXPECT_EQ(calls({Path("in.png"), "-"}, Path("stdout.png")),
              (std::vector<std::string>{"fsync " + Path("stdout.png").string()}));
    EXPECT_EQ(FileBytes(Path("stdout.png")), reference_);
}

// Standard output or error closed, full or a pipe nobody reads: the run is not killed, every
// frame it can write is written, and a failed write to standard output is an error.
TEST_F(OutputsTest, ClosedFullAndBrokenStandardStreams) {
    ASSERT_EQ(::mknod(Path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << std::strerror(errno);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(args[0]);
        const Ended full = RunTo(args, Path("full"));
        EXPECT_TRUE(full.exited && full.code == 1);
        EXPECT_EQ(Err(), "vmx-render: cannot write to standard output: No space left on device\n");
        const Ended closed = RunTo(args, Launch::kClosed);
        EXPECT_TRUE(closed.exited && closed.code == 1);
        EXPECT_EQ(Err(), "vmx-render: cannot write to standard output: Bad file descriptor\n");

        int broken[2];
        ASSERT_EQ(::pipe(broken), 0);
        ::close(broken[0]);
        Launch launch{args, "", Path("err.txt")};
        launch.outFd = broken[1];
        const Ended piped = Wait(Start(launch));
        ::close(broken[1]);
        EXPECT_TRUE(piped.exited && piped.code == 1) << "ended by signal " << piped.code;
        EXPECT_EQ(Err(), "vmx-render: cannot write to standard output: Broken pipe\n");
    }

    int broken[2];
    ASSERT_EQ(::pipe(broken), 0);
    ::close(broken[0]);
    Launch dash{{Path("in.png"), "-"}, "", Path("err.txt")};
    dash.outFd = broken[1];
    const Ended piped = Wait(Start(dash));
    EXPECT_TRUE(piped.exited && piped.code == 1) << "ended by signal " << piped.code;
    EXPECT_EQ(Err(), "vmx-render: -: cannot write to standard output: Broken pipe\n");

    // The first frame fails; its error goes nowhere, and the others are still written.
    WriteBytes(Path("seq1.png"), {'b', 'a', 'd'});
    fs::copy_file(Path("in.png"), Path("seq2.png"));
    fs::copy_file(Path("in.png"), Path("seq3.png"));
    fs::create_directories(Path("out"));
    const std::vector<std::string> sequence = {"--jobs",          "1", "--frames", "1-3", Path("seq%d.png"),
                                               Path("out/%d.png")};
    Launch brokenErr{sequence, Path("out.txt"), ""};
    brokenErr.errFd = broken[1];
    const Ended noReader = Wait(Start(brokenErr));
    ::close(broken[1]);
    EXPECT_TRUE(noReader.exited && noReader.code == 1) << "ended by signal " << noReader.code;
    EXPECT_EQ(Names(Path("out")), (std::vector<std::string>{"2.png", "3.png"}));
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out"));
    const Ended closedErr = Wait(Start(Launch{sequence, Path("out.txt"), Launch::kClosed}));
    EXPECT_TRUE(closedErr.exited && closedErr.code == 1);
    EXPECT_EQ(Names(Path("out")), (std::vector<std::string>{"2.png", "3.png"}));
    for (const char* name : {"out/2.png", "out/3.png"}) EXPECT_EQ(FileBytes(Path(name)), reference_) << name;
}

}  // namespace
}  // namespace vmx::testing
