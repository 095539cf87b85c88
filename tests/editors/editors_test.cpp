// The editor descriptions, read by the real Kdenlive and Shotcut. Each test installs the
// descriptions with `cmake --install` into a fresh prefix, starts the editor on a private X
// server with FREI0R_PATH at the built bridge, and reads the editor's own log. The start-up
// runs also hold a deliberately broken copy, which the editor must report: that report is
// what the test waits for (the editor reads its files in name order, the copy last), and it
// shows that the log would have named our file had it been refused.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/editors/editor_session.h"

namespace vmx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the editors may take for a step (a cold start, an install, a request answered) on a
// loaded machine. Every wait is for the event itself; the limit only ends a wait that would
// otherwise hold the test for ever.
constexpr auto kStartLimit = 300s;

const char* const kKdenliveFile = "frei0r_vmx_inner_shadow.xml";
const char* const kService = "frei0r.vmx_inner_shadow";

fs::path Required(const std::string& program) {
    const std::optional<fs::path> found = FindOnPath(program);
    if (!found) ADD_FAILURE() << program << " is not installed: run scripts/install-test-deps";
    return found.value_or(fs::path());
}

void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vmx-editors-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        home_ = dir_ / "home";
        fs::create_directories(home_ / ".config");
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir_ / "no-frei0r");
        fs::create_directories(dir_ / "tmp");
    }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    // The descriptions as `cmake --install` lays them out under `prefix`.
    void Install(const fs::path& prefix) {
        const fs::path log = dir_ / "install.log";
        Child install({VMX_CMAKE_COMMAND, "--install", VMX_BUILD_DIR, "--component", "vmx_editors",
                       "--prefix", prefix.string()},
                      EnvironmentWith({}), log);
        const auto end = std::chrono::steady_clock::now() + kStartLimit;
        while (install.Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(fs::is_regular_file(prefix / "share/kdenlive/effects" / kKdenliveFile)) << ReadText(log);
        ASSERT_TRUE(fs::is_regular_file(prefix / "share/shotcut/qml/filters/vmx_inner_shadow/meta.qml"));
        ASSERT_TRUE(fs::is_regular_file(prefix / "share/shotcut/qml/filters/vmx_inner_shadow/ui.qml"));
    }

    std::map<std::string, std::string> Session(const VirtualDisplay& display,
                                               const fs::path& frei0rPath) const {
        return EnvironmentWith({{"DISPLAY", display.Name()},
                                {"HOME", home_.string()},
                                {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                // Kdenlive keeps a lock file there while it runs; a killed one
                                // leaves it, and the next start asks whether to reset.
                                {"TMPDIR", (dir_ / "tmp").string()},
                                {"FREI0R_PATH", frei0rPath.string()},
                                {"QT_QPA_PLATFORM", "xcb"},
                                {"SDL_AUDIODRIVER", "dummy"},
                                {"KDE_DEBUG", "1"},  // no crash dialog that would wait for a click
                                {"LANG", "C.UTF-8"},
                                {"LC_ALL", "C.UTF-8"},
                                {"QT_LOGGING_RULES", ""},
                                {"DBUS_SESSION_BUS_ADDRESS", ""}});
    }

    fs::path dir_, home_;
};

struct Frei0rDouble {
    const char* index;
    const char* suffix;
    const char* range;
    const char* defaultShown;   // in the unit
    const char* defaultStored;  // default ÷ range, shortest decimal (as both editors print it)
};
// The frei0r bridge's numeric parameters, as the contract between the bridge and its hosts fixes them.
const Frei0rDouble kDoubles[] = {
    {"1", "°", "360", "120", "0.3333333333333333"},
    {"2", "px", "300", "5", "0.016666666666666666"},
    {"3", "px", "50", "5", "0.1"},
    {"4", "%", "600", "0", "0"},
    {"5", "%", "100", "100", "1"},
};

// --- Kdenlive ---------------------------------------------------------------------------
// Kdenlive scans every kdenlive/effects folder of the XDG data folders at start-up. A file
// that is not XML is logged as `Failed to parse file "<path>"`, an effect whose MLT service
// does not exist as `plugin not available: "<tag>"`; an accepted effect is not logged.

class KdenliveTest : public EditorTest {
  protected:
    struct Run {
        std::string log;
        bool sawBrokenCopy = false;
    };

    // A copy of our description cut in half: no longer XML.
    fs::path PlaceBrokenCopy(const fs::path& folder, const fs::path& original) {
        const std::string text = ReadText(original);
        const fs::path copy = folder / "zz_broken_copy.xml";
        WriteText(copy, text.substr(0, text.size() / 2));
        return copy;
    }

    Run RunKdenlive(const fs::path& dataDirs, const fs::path& frei0rPath, const fs::path& brokenCopy) {
        const fs::path kdenlive = Required("kdenlive"), dbus = Required("dbus-run-session");
        if (kdenlive.empty() || dbus.empty()) return {};
        VirtualDisplay display(dir_ / "xvfb.log");
        auto environment = Session(display, frei0rPath);
        environment["XDG_DATA_DIRS"] = dataDirs.string() + ":/usr/local/share:/usr/share";
        const fs::path log = dir_ / "kdenlive.log";
        // Kdenlive wants a session bus; a private one ends with it.
        Child editor({dbus.string(), "--", kdenlive.string()}, environment, log);
        Run run;
        run.sawBrokenCopy =
            WaitForText(log, "Failed to parse file \"" + brokenCopy.string() + "\"", kStartLimit, editor);
        editor.Stop();
        run.log = ReadText(log);
        return run;
    }
};

TEST_F(KdenliveTest, InstalledEffectIsAcceptedWhereTheBrokenCopyIsReported) {
    const fs::path prefix = dir_ / "prefix";
    ASSERT_NO_FATAL_FAILURE(Install(prefix));
    // The copy sits in the user's folder, which Kdenlive reads after the system ones.
    const fs::path broken = PlaceBrokenCopy(home_ / ".local/share/kdenlive/effects",
                                            prefix / "share/kdenlive/effects" / kKdenliveFile);
    const Run run = RunKdenlive(prefix / "share", VMX_FREI0R_DIR, broken);
    ASSERT_TRUE(run.sawBrokenCopy) << "Kdenlive did not report the broken copy; its log:\n" << run.log;
    EXPECT_EQ(LinesWith(run.log, kKdenliveFile), std::vector<std::string>{}) << run.log;
    EXPECT_EQ(LinesWith(run.log, kService), std::vector<std::string>{}) << run.log;
}

TEST_F(KdenliveTest, PerUserEffectIsAcceptedBesideTheBrokenCopy) {
    const fs::path prefix = dir_ / "prefix";
    ASSERT_NO_FATAL_FAILURE(Install(prefix));
    const fs::path userEffects = home_ / ".local/share/kdenlive/effects";
    fs::create_directories(userEffects);
    fs::copy_file(prefix / "share/kdenlive/effects" / kKdenliveFile, userEffects / kKdenliveFile);
    const fs::path broken = PlaceBrokenCopy(userEffects, userEffects / kKdenliveFile);
    const Run run = RunKdenlive(dir_ / "no-such-share", VMX_FREI0R_DIR, broken);
    ASSERT_TRUE(run.sawBrokenCopy) << "Kdenlive did not report the broken copy; its log:\n" << run.log;
    EXPECT_EQ(LinesWith(run.log, kKdenliveFile), std::vector<std::string>{}) << run.log;
    EXPECT_EQ(LinesWith(run.log, kService), std::vector<std::string>{}) << run.log;
}

// The same file with no bridge on FREI0R_PATH is refused by name: so Kdenlive does read it,
// and its silence in the runs above means the bridge's service was there.
TEST_F(KdenliveTest, EffectIsRefusedWhenTheBridgeIsNotOnFrei0rPath) {
    const fs::path prefix = dir_ / "prefix";
    ASSERT_NO_FATAL_FAILURE(Install(prefix));
    const fs::path broken = PlaceBrokenCopy(home_ / ".local/share/kdenlive/effects",
                                            prefix / "share/kdenlive/effects" / kKdenliveFile);
    const Run run = RunKdenlive(prefix / "share", dir_ / "no-frei0r", broken);
    ASSERT_TRUE(run.sawBrokenCopy) << "Kdenlive did not report the broken copy; its log:\n" << run.log;
    EXPECT_EQ(LinesWith(run.log, std::string("plugin not available: \"") + kService + "\"").size(), 1u)
        << run.log;
}

// Kdenlive builds an effect's parameters from its description when the effect is applied.
// The test applies it as a script would, over Kdenlive's D-Bus interface (a picture into the
// project, onto the timeline, then the effect onto that clip), and reads Kdenlive's own
// account of the parameters it built: Kdenlive 22.12's debug lines, one per parameter.
TEST_F(KdenliveTest, AppliedEffectHasItsNineParametersAtTheirDefaults) {
    const fs::path kdenlive = Required("kdenlive"), gdbus = Required("gdbus");
    if (kdenlive.empty() || gdbus.empty()) return;
    const fs::path prefix = dir_ / "prefix";
    ASSERT_NO_FATAL_FAILURE(Install(prefix));
    VirtualDisplay display(dir_ / "xvfb.log");
    SessionBus bus(dir_ / "bus");
    auto environment = Session(display, VMX_FREI0R_DIR);
    environment["XDG_DATA_DIRS"] = (prefix / "share").string() + ":/usr/local/share:/usr/share";
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
    const fs::path log = dir_ / "kdenlive.log", reply = dir_ / "gdbus.out";
    Child editor({kdenlive.string()}, environment, log);

    // Kdenlive's name on the bus, org.kde.kdenlive-<pid>, and then its main window's object,
    // once the window is up: each is asked for until it is there.
    std::string name;
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    const auto ask = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{gdbus.string(), "call", "--session", "--timeout", "120"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunToEnd(argv, environment, reply, kStartLimit);
    };
    while (name.empty() && editor.Running() && std::chrono::steady_clock::now() < end) {
        const std::string names = ask({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                       "--method", "org.freedesktop.DBus.ListNames"});
        const size_t at = names.find("org.kde.kdenlive-");
        if (at != std::string::npos) {
            name = names.substr(at, names.find('\'', at) - at);
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_FALSE(name.empty()) << ReadText(log);
    bool windowUp = false;
    while (!windowUp && editor.Running() && std::chrono::steady_clock::now() < end) {
        const std::string description =
            RunToEnd({gdbus.string(), "introspect", "--session", "--dest", name, "--object-path",
                      "/kdenlive/MainWindow_1"},
                     environment, reply, kStartLimit);
        windowUp = description.find("addEffect") != std::string::npos;
        if (!windowUp) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(windowUp) << ReadText(log);
    // Each request, then what Kdenlive logs once it has carried it out: the clip in the bin,
    // the clip on the timeline, the effect's parameters built. Only what the log gains counts.
    const auto call = [&](const std::string& method, const std::string& argument, const std::string& carriedOut) {
        const size_t before = ReadText(log).size();
        EXPECT_EQ(ask({"--dest", name, "--object-path", "/kdenlive/MainWindow_1", "--method",
                       "org.kde.kdenlive.MainWindow." + method, "'" + argument + "'"}),
                  "()\n")
            << method;
        return WaitForText(log, carriedOut, kStartLimit, editor, before);
    };
    const std::string picture = (fs::path(VMX_SOURCE_DIR) / "samples/badge.png").string();
    const std::string done =
        std::string("END parsing of  \"") + kService + "\" . Number of found parameters ";
    ASSERT_TRUE(call("addProjectClip", picture, "ProjectClip::setproducer")) << ReadText(log);
    ASSERT_TRUE(call("addTimelineClip", picture, "qml: loaded clip: ")) << ReadText(log);
    ASSERT_TRUE(call("addEffect", kService, done)) << ReadText(log);
    editor.Stop();
    const std::string text = ReadText(log);
    const std::string applied = text.substr(text.find(std::string("XML parsing of  \"") + kService));

    EXPECT_EQ(LinesWith(applied, "XML parsing of").front(),
              std::string("XML parsing of  \"") + kService + "\" . found 9 parameters");
    EXPECT_EQ(LinesWith(applied, "END parsing of").front(), done + "9");
    // Each parameter at its declared default, in frei0r units; the numbers as animations.
    std::vector<std::string> expected{" = = SET EFFECT PARAM:  \"0\"  =  #000000"};
    for (const Frei0rDouble& d : kDoubles)
        expected.push_back(std::string(" = = SET EFFECT PARAM:  \"") + d.index +
                           "\"  =  0=" + d.defaultStored);
    for (const char* index : {"6", "7", "8"})
        expected.push_back(std::string(" = = SET EFFECT PARAM:  \"") + index + "\"  =  0");
    const std::vector<std::string> set = LinesWith(applied, "SET EFFECT PARAM");
    EXPECT_EQ(std::vector<std::string>(set.begin(), set.begin() + std::min<size_t>(set.size(), 9)), expected);
    // A keyframe model for each number, and for nothing else.
    std::vector<std::string> animations;
    for (const std::string& line : LinesWith(applied, "animation properties:"))
        animations.push_back(line.substr(line.find("animation properties:")));
    std::vector<std::string> expectedAnimations;
    for (const Frei0rDouble& d : kDoubles)
        expectedAnimations.push_back(std::string("animation properties:  \"0=") + d.defaultStored + "\"");
    EXPECT_EQ(std::vector<std::string>(animations.begin(),
                                       animations.begin() + std::min<size_t>(animations.size(), 5)),
              expectedAnimations);
    EXPECT_EQ(LinesWith(text, "Unknown type"), std::vector<std::string>{}) << text;
}

// --- Shotcut ----------------------------------------------------------------------------
// Shotcut reads filters only from share/shotcut/qml/filters beside its own program. The test
// builds that layout around a copy of the installed program: its share files are links to
// the installed ones, and the filters folder is ours as `cmake --install` put it. For each
// filter folder Shotcut logs `reading filter metadata`, then `added filter "<name>"` when the
// MLT service exists, or the QML error when the metadata does not load.

class ShotcutTest : public EditorTest {
  protected:
    // A prefix that Shotcut runs from, holding our installed filter and a broken copy of it.
    void MakeShotcutPrefix(const fs::path& prefix) {
        const fs::path shotcut = Required("shotcut");
        if (shotcut.empty()) return;
        const fs::path program = fs::canonical(shotcut);
        const fs::path share = program.parent_path().parent_path() / "share/shotcut";
        ASSERT_TRUE(fs::is_directory(share / "qml/filters")) << share;
        ASSERT_NO_FATAL_FAILURE(Install(prefix));
        fs::create_directories(prefix / "bin");
        fs::copy_file(program, prefix / "bin/shotcut");             // a link would resolve back to /usr
        for (const char* helper : {"melt", "ffmpeg", "ffprobe"}) {  // what it runs from its own folder
            if (fs::exists(program.parent_path() / helper))
                fs::create_symlink(program.parent_path() / helper, prefix / "bin" / helper);
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(share)) {
            if (entry.path().filename() != "qml")
                fs::create_symlink(entry.path(), prefix / "share/shotcut" / entry.path().filename());
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(share / "qml")) {
            if (entry.path().filename() != "filters")
                fs::create_symlink(entry.path(), prefix / "share/shotcut/qml" / entry.path().filename());
        }
        const fs::path filters = prefix / "share/shotcut/qml/filters";
        const std::string meta = ReadText(filters / "vmx_inner_shadow/meta.qml");
        brokenCopy_ = filters / "vmx_inner_shadow_broken/meta.qml";
        WriteText(brokenCopy_, meta.substr(0, meta.rfind('}')));  // the last brace missing
        program_ = prefix / "bin/shotcut";
    }

    std::string RunShotcut(const fs::path& frei0rPath) {
        if (program_.empty()) return {};
        VirtualDisplay display(dir_ / "xvfb.log");
        const fs::path appdata = dir_ / "appdata", log = appdata / "shotcut-log.txt";
        fs::create_directories(appdata);
        Child editor({program_.string(), "--noupgrade", "--appdata", appdata.string()},
                     Session(display, frei0rPath), dir_ / "shotcut.out");
        // The broken copy's folder sorts after ours: its error is the last word on our filter.
        sawBrokenCopy_ = WaitForText(log, brokenCopy_.string(), kStartLimit, editor);
        editor.Stop();
        return ReadText(log);  // standard error repeats it
    }

    fs::path program_, brokenCopy_;
    bool sawBrokenCopy_ = false;
};

TEST_F(ShotcutTest, FilterIsAddedWhereTheBrokenCopyIsReported) {
    ASSERT_NO_FATAL_FAILURE(MakeShotcutPrefix(dir_ / "prefix"));
    const std::string log = RunShotcut(VMX_FREI0R_DIR);
    ASSERT_TRUE(sawBrokenCopy_) << "Shotcut did not report the broken copy; its log:\n" << log;
    EXPECT_EQ(LinesWith(log, "reading filter metadata \"vmx_inner_shadow\" \"meta.qml\"").size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, "added filter \"Vellumark Inner Shadow\"").size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, "vmx_inner_shadow/").size(), 0u) << "a message about our files:\n" << log;
}

// "added filter" depends on the service: without the bridge the same metadata is read and
// not added, so the line above is the editor seeing our frei0r filter.
TEST_F(ShotcutTest, FilterIsNotAddedWhenTheBridgeIsNotOnFrei0rPath) {
    ASSERT_NO_FATAL_FAILURE(MakeShotcutPrefix(dir_ / "prefix"));
    const std::string log = RunShotcut(dir_ / "no-frei0r");
    ASSERT_TRUE(sawBrokenCopy_) << "Shotcut did not report the broken copy; its log:\n" << log;
    EXPECT_EQ(LinesWith(log, "reading filter metadata \"vmx_inner_shadow\" \"meta.qml\"").size(), 1u) << log;
    EXPECT_EQ(LinesWith(log, "added filter \"Vellumark Inner Shadow\"").size(), 0u) << log;
}

// --- Shotcut's panel (FALLBACK) ------------------------------------------------------
// Shotcut builds a filter's panel from ui.qml only when the user selects the filter in a
// clip's list; no start-up option or project file selects it, so the real program cannot be
// made to load it unattended. This runs the panel in the same Qt 5.15 QML engine
// (qmlscene) with Shotcut's own installed Controls modules, stand-ins for the few types and
// objects Shotcut provides from C++, and checks what a user would see and what reaches the
// frei0r parameters.

class ShotcutPanelFallbackTest : public EditorTest {};

TEST_F(ShotcutPanelFallbackTest, PanelShowsRealUnitsAndStoresFrei0rValues) {
    const fs::path qmlscene = Required("qmlscene"), shotcut = Required("shotcut");
    if (qmlscene.empty() || shotcut.empty()) return;
    const fs::path prefix = dir_ / "prefix";
    ASSERT_NO_FATAL_FAILURE(Install(prefix));
    const fs::path controls =
        fs::canonical(shotcut).parent_path().parent_path() / "share/shotcut/qml/modules/Shotcut/Controls";
    ASSERT_TRUE(fs::is_regular_file(controls / "qmldir")) << controls;

    // Shotcut's Controls module as installed, plus the stand-ins for its C++ types.
    const fs::path overlay = dir_ / "modules/Shotcut/Controls";
    fs::create_directories(overlay);
    for (const fs::directory_entry& entry : fs::directory_iterator(controls)) {
        if (entry.path().extension() == ".qml")
            fs::create_symlink(entry.path(), overlay / entry.path().filename());
    }
    std::string qmldir = ReadText(controls / "qmldir");
    for (const char* stub : {"ColorPickerItem", "EditContextMenu"}) {
        fs::copy_file(fs::path(VMX_SOURCE_DIR) / "tests/editors/shotcut_stubs" / (std::string(stub) + ".qml"),
                      overlay / (std::string(stub) + ".qml"));
        qmldir += std::string(stub) + " 1.0 " + stub + ".qml\n";
    }
    WriteText(overlay / "qmldir", qmldir);

    std::string host = ReadText(fs::path(VMX_SOURCE_DIR) / "tests/editors/shotcut_panel_host.qml");
    const fs::path ui = prefix / "share/shotcut/qml/filters/vmx_inner_shadow/ui.qml";
    host.replace(host.find("@UI_URL@"), 8, "file://" + ui.string());
    WriteText(dir_ / "host.qml", host);

    const fs::path log = dir_ / "qmlscene.log";
    Child scene({qmlscene.string(), (dir_ / "host.qml").string()},
                EnvironmentWith({{"QT_SELECT", "5"},
                                 {"QT_QPA_PLATFORM", "offscreen"},
                                 {"QT_QUICK_BACKEND", "software"},
                                 {"QML2_IMPORT_PATH", (dir_ / "modules").string()},
                                 {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                 {"HOME", home_.string()}}),
                log);
    ASSERT_TRUE(WaitForText(log, "VMX-END", kStartLimit, scene)) << ReadText(log);
    scene.Stop();
    const std::string text = ReadText(log);

    EXPECT_EQ(LinesWith(text, "ui.qml:"), std::vector<std::string>{}) << "QML errors in our panel:\n" << text;
    EXPECT_EQ(LinesWith(text, "ReferenceError"), std::vector<std::string>{}) << text;
    // A new filter: every parameter set, the numbers to default ÷ range.
    std::vector<std::string> expected{"qml: VMX-SET 0=#000000"};
    for (const Frei0rDouble& d : kDoubles)
        expected.push_back(std::string("qml: VMX-SET ") + d.index + "=" + d.defaultStored);
    for (const char* index : {"6", "7", "8"}) expected.push_back(std::string("qml: VMX-SET ") + index + "=0");
    expected.push_back("qml: VMX-UI-LOADED");
    // Stored 0.25, 0.04, 0.5, 0.5, 0.6 shown in units; the switches and the colour as stored.
    for (const char* shown : {"° 360 90", "px 300 12", "px 50 25", "% 600 300", "% 100 60"})
        expected.push_back(std::string("qml: VMX-SHOWN ") + shown);
    for (const char* shown : {"Multiply true", "Draft quality false", "Layer only true"})
        expected.push_back(std::string("qml: VMX-SWITCH ") + shown);
    expected.push_back("qml: VMX-COLOR #203040");
    // Distance dragged to 30 px reaches the filter as 30 ÷ 300.
    expected.push_back("qml: VMX-SET 2=0.1");
    expected.push_back("qml: VMX-END");
    EXPECT_EQ(LinesWith(text, "qml: VMX-"), expected) << text;
}

// --- Both descriptions against the bridge's parameters ----------------------------------

TEST(EditorDescriptions, KdenliveRangesAreTheFrei0rMappings) {
    const std::string xml =
        ReadText(fs::path(VMX_SOURCE_DIR) / "bridges/frei0r/editors/kdenlive" / kKdenliveFile);
    const auto attribute = [](const std::string& element, const std::string& name) {
        const size_t at = element.find(" " + name + "=\"");
        if (at == std::string::npos) return std::string("(none)");
        const size_t start = at + name.size() + 3;
        return element.substr(start, element.find('"', start) - start);
    };
    std::map<std::string, std::string> parameters;  // frei0r index -> its <parameter ...> tag
    for (size_t at = xml.find("<parameter "); at != std::string::npos; at = xml.find("<parameter ", at + 1)) {
        const std::string element = xml.substr(at, xml.find('>', at) - at);
        parameters[attribute(element, "name")] = element;
    }
    ASSERT_EQ(parameters.size(), 9u) << xml;
    EXPECT_EQ(attribute(parameters["0"], "type"), "color");
    EXPECT_EQ(attribute(parameters["0"], "default"), "#000000");
    for (const Frei0rDouble& d : kDoubles) {
        SCOPED_TRACE(d.index);
        const std::string& p = parameters[d.index];
        EXPECT_EQ(attribute(p, "type"), "animated");
        EXPECT_EQ(attribute(p, "min"), "0");
        EXPECT_EQ(attribute(p, "max"), d.range);
        EXPECT_EQ(attribute(p, "factor"), d.range);
        EXPECT_EQ(attribute(p, "suffix"), d.suffix);
        // Kdenlive's defaults are in stored units; shown they must be the declared default.
        EXPECT_NEAR(std::stod(attribute(p, "default")) * std::stod(d.range), std::stod(d.defaultShown), 1e-9);
        EXPECT_EQ(attribute(p, "default"), d.defaultStored);
    }
    for (const char* index : {"6", "7", "8"}) {
        EXPECT_EQ(attribute(parameters[index], "type"), "bool") << index;
        EXPECT_EQ(attribute(parameters[index], "default"), "0") << index;
    }
}

}  // namespace
}  // namespace vmx::testing
