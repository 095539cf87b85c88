// Loads a plug-in file and drives its commands the way the compositing host does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/boundary_text.h"
#include "host/host.h"
#include "plugin/shell/host_interface.h"

namespace vmx::host {

// What one call of the registration callback told the host.
struct Registration {
    std::string name;
    std::string matchName;
    std::string category;
    std::string entryPoint;
    int32_t kind = 0;
    int32_t fixedA = 0;  // 13 in this format
    int32_t fixedB = 0;  // 21 in this format
    int32_t registrationInfo = 0;
};

// A plug-in file that cannot be used: the message names the file and what is wrong.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A loaded plug-in file (dlopen with RTLD_NOW | RTLD_LOCAL). Only a regular file is opened
// (a FIFO or a device is refused before dlopen). Registration runs when the file is opened:
// the registrations are copied during the call, every registered text must be non-NULL and
// at most 1024 bytes, and every registered entry point (and PluginDataEntryFunction) must be
// exported as a function, as far as the library's symbol table tells, or Open throws.
class Plugin {
public:
    static Plugin Open(const std::filesystem::path& file);  // throws LoadError
    Plugin(Plugin&& other) noexcept;
    Plugin& operator=(Plugin&& other) noexcept;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin();

    const std::filesystem::path& File() const { return file_; }
    const std::vector<Registration>& Effects() const { return effects_; }
    int32_t RegistrationResult() const { return registrationResult_; }

    // The entry point that an effect registered, found by its name; throws LoadError.
    FilterMainFunction EntryPoint(const Registration& effect) const;
    PluginDataEntryFunctionType DataEntry() const { return dataEntry_; }

private:
    Plugin() = default;
    std::filesystem::path file_;
    void* library_ = nullptr;
    PluginDataEntryFunctionType dataEntry_ = nullptr;
    std::vector<Registration> effects_;
    int32_t registrationResult_ = 0;
};

// The result of one command: its code and what it wrote to the output record.
struct CommandResult {
    ErrorCode code = ErrNone;
    HostOutput output{};
    // At most the field's 256 bytes: the plug-in need not end a full message with a NUL.
    std::string Message() const { return FieldText(output.message); }
    bool ShowsMessage() const { return (output.outFlags & OutFlagShowMessage) != 0; }
};

// One effect instance, driven in the host's order: global set-up first, tear-down last,
// with the global data handle kept between commands. Every command binds the host to the
// calling thread and starts with a cleared HostOutput. ParamsSetup and About set the effect
// up first when it is not; ParamsSetup replaces the host's declared parameters. Command may
// be called from several threads at once for frames; set-up and tear-down are not to race
// with other commands.
class Effect {
public:
    Effect(Host& host, FilterMainFunction entry);
    ~Effect();  // tears down if still set up
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    CommandResult GlobalSetup();
    CommandResult ParamsSetup();
    CommandResult About();
    CommandResult GlobalSetdown();
    bool IsSetUp() const { return GlobalData() != nullptr; }

    // Any command with records the caller prepared. out is cleared; in gets the host's
    // tables and EffectRef where it has none, and the global data handle (out too at
    // tear-down). The handle the plug-in leaves in out after set-up and tear-down (or
    // any non-null one after another command) is the one kept.
    ErrorCode Command(int32_t command, HostInput& in, HostOutput& out, ParamRecord* params[],
                      PixelWorld* output);

    Host& GetHost() { return host_; }
    HostHandle GlobalData() const;

private:
    CommandResult Simple(int32_t command);
    Host& host_;
    FilterMainFunction entry_;
    mutable std::mutex mutex_;
    HostHandle globalData_ = nullptr;
};

}  // namespace vmx::host
