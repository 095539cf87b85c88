// Loading a plug-in file and driving its commands.
#include "host/loader.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "host/boundary_text.h"
#include "host/host_state.h"
#include "platform/files.h"
#include "platform/library.h"

namespace vmx::host {
namespace {

// A registered text longer than this is taken for one that never ends.
constexpr size_t kMaxRegistrationText = 1024;

// Reaches RecordRegistration as the opaque hostContext pointer that the plug-in passes through. It
// points into the Plugin being opened, so it serves for that one data entry call only.
struct RegistrationContext {
    std::vector<Registration>* effects;
    std::string problem;  // the first text the host could not take, said for the user
};

// Why text cannot be taken, or empty; the text itself is read at most one byte past the limit.
std::string TextProblem(const char* text, const char* what) {
    if (text == nullptr) return std::string("an effect whose ") + what + " is NULL";
    // Counting to one past the limit is enough: 1024 bytes are accepted, while a longer text gives
    // 1025 and is refused without a search for its NUL.
    if (strnlen(text, kMaxRegistrationText + 1) > kMaxRegistrationText)
        return std::string("an effect whose ") + what + " is longer than " +
               std::to_string(kMaxRegistrationText) + " bytes";
    return "";
}

// Copies what the plug-in registers; its texts are valid only during the call. A text that
// is missing or runs on ends the registration.
int32_t RecordRegistration(void* hostContext, const char* name, const char* matchName, const char* category,
                           const char* entryPoint, int32_t kind, int32_t a13, int32_t b21,
                           int32_t registrationInfo) {
    auto* context = static_cast<RegistrationContext*>(hostContext);
    // Once one text was bad, later registrations are refused as well, so problem keeps naming the
    // first.
    if (!context->problem.empty()) return ErrBadArgument;
    const std::pair<const char*, const char*> texts[] = {
        {name, "name"}, {matchName, "match name"}, {category, "category"}, {entryPoint, "entry point"}};
    // All four texts are checked before any is copied, so a refused effect leaves no entry in the
    // list.
    for (const auto& [text, what] : texts) {
        std::string problem = TextProblem(text, what);
        if (problem.empty()) continue;
        context->problem = std::move(problem);
        return ErrBadArgument;
    }
    // The plug-in's code is the caller here, so running out of memory is answered with a code
    // instead of an exception unwinding through its frames.
    try {
        context->effects->push_back(Registration{
            BoundedText(name, kMaxRegistrationText), BoundedText(matchName, kMaxRegistrationText),
            BoundedText(category, kMaxRegistrationText), BoundedText(entryPoint, kMaxRegistrationText), kind,
            a13, b21, registrationInfo});
    } catch (const std::bad_alloc&) {
        return ErrOutOfMemory;
    }
    return ErrNone;
}

}  // namespace

// Runs from file checks through loading and registration to a check of the entry points, throwing
// LoadError at the first obstacle. Once library_ is set, a throw closes the library through the
// local Plugin's destructor.
Plugin Plugin::Open(const std::filesystem::path& file) {
    const std::string shown = platform::Utf8(file);
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        throw LoadError("plug-in file " + shown + " does not exist");
    // The loader would block in open() on a FIFO, and a device is no library either.
    if (!std::filesystem::is_regular_file(file, error))
        throw LoadError("plug-in file " + shown + " is not a regular file");
    Plugin plugin;
    plugin.file_ = file;
    // A name without a slash would make the loader search the library path instead.
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (error) throw LoadError("plug-in file " + shown + " cannot be located: " + error.message());
    std::string reason;
    plugin.library_ = platform::OpenLibrary(absolute, &reason);
    if (plugin.library_ == nullptr)
        throw LoadError("plug-in file " + shown + " is not a loadable shared library: " + reason);
    plugin.dataEntry_ = reinterpret_cast<PluginDataEntryFunctionType>(
        platform::FindSymbol(plugin.library_, "PluginDataEntryFunction"));
    if (plugin.dataEntry_ == nullptr)
        throw LoadError("plug-in file " + shown + " does not export PluginDataEntryFunction");
    if (!platform::IsCodeSymbol(plugin.library_, reinterpret_cast<void*>(plugin.dataEntry_)))
        throw LoadError("plug-in file " + shown +
                        " exports PluginDataEntryFunction as data, not a function");
    RegistrationContext context{&plugin.effects_, ""};
    // The effects arrive during this call, through RecordRegistration. The plug-in's own result is
    // only stored; what stops the load here is a recorded problem.
    plugin.registrationResult_ = plugin.dataEntry_(&context, RecordRegistration);
    if (!context.problem.empty())
        throw LoadError("plug-in file " + shown + " registers " + context.problem);
    // Called for its exceptions alone: an effect whose entry point is missing or is data fails the
    // load now rather than at its first use.
    for (const Registration& effect : plugin.effects_) plugin.EntryPoint(effect);
    return plugin;
}

// Nulling the source's library_ leaves one owner, so the library is closed once.
Plugin::Plugin(Plugin&& other) noexcept
    : file_(std::move(other.file_)),
      library_(std::exchange(other.library_, nullptr)),
      dataEntry_(std::exchange(other.dataEntry_, nullptr)),
      effects_(std::move(other.effects_)),
      registrationResult_(other.registrationResult_) {}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
    // Without this test, self-assignment would close the library and then keep its dead handle.
    if (this != &other) {
        if (library_ != nullptr) platform::CloseLibrary(library_);
        file_ = std::move(other.file_);
        library_ = std::exchange(other.library_, nullptr);
        dataEntry_ = std::exchange(other.dataEntry_, nullptr);
        effects_ = std::move(other.effects_);
        registrationResult_ = other.registrationResult_;
    }
    return *this;
}

// Entry points taken from this library must not be called afterwards. An Effect made from one may
// call it in its destructor, so it has to go before the Plugin.
Plugin::~Plugin() {
    if (library_ != nullptr) platform::CloseLibrary(library_);
}

// Looks the name up anew at each call. A moved-from Plugin has no library and throws as for a
// missing symbol.
FilterMainFunction Plugin::EntryPoint(const Registration& effect) const {
    void* symbol = library_ != nullptr ? platform::FindSymbol(library_, effect.entryPoint.c_str()) : nullptr;
    if (symbol == nullptr)
        throw LoadError("plug-in file " + platform::Utf8(file_) + " does not export " + effect.entryPoint +
                        ", the entry point of effect " + effect.matchName);
    if (!platform::IsCodeSymbol(library_, symbol))
        throw LoadError("plug-in file " + platform::Utf8(file_) + " exports " + effect.entryPoint +
                        ", the entry point of effect " + effect.matchName + ", as data, not a function");
    return reinterpret_cast<FilterMainFunction>(symbol);
}

// The host is held by reference and must outlive the effect, whose destructor may still send a
// command.
Effect::Effect(Host& host, FilterMainFunction entry) : host_(host), entry_(entry) {
    if (entry_ == nullptr) throw std::invalid_argument("an effect needs an entry point");
}

Effect::~Effect() {
    if (IsSetUp()) GlobalSetdown();
}

HostHandle Effect::GlobalData() const {
    std::lock_guard lock(mutex_);
    return globalData_;
}

// Every command passes through here, those of Simple included: it completes the input, lends the
// stored global data, calls the plug-in and keeps the handle that comes back.
ErrorCode Effect::Command(int32_t command, HostInput& in, HostOutput& out, ParamRecord* params[],
                          PixelWorld* output) {
    // Only null fields are filled in, so a caller may bring its own tables or EffectRef.
    if (in.interact == nullptr) in.interact = &kInteract;
    if (in.utils == nullptr) in.utils = &kUtilities;
    if (in.effectRef == nullptr) in.effectRef = host_.Ref();
    std::memset(&out, 0, sizeof out);
    {
        std::lock_guard lock(mutex_);
        in.globalData = globalData_;
        // Tear-down starts with the current handle in out, so the handle is forgotten only if the
        // plug-in clears that field.
        if (command == CmdGlobalSetdown) out.globalData = globalData_;
    }
    ErrorCode code = ErrNone;
    {
        // The mutex is not held while the plug-in runs, so commands from several threads can
        // overlap.
        HostScope scope(host_);
        code = entry_(command, &in, &out, params, output);
    }
    // For other commands a null handle means no change and the stored one stays. A set-up that
    // fails but still wrote a handle has it stored.
    if (command == CmdGlobalSetup || command == CmdGlobalSetdown || out.globalData != nullptr) {
        std::lock_guard lock(mutex_);
        // A failed set-up writes no handle; tear-down leaves none.
        if (command != CmdGlobalSetup || code == ErrNone || out.globalData != nullptr)
            globalData_ = out.globalData;
    }
    return code;
}

CommandResult Effect::Simple(int32_t command) {
    CommandResult result;
    HostInput in = host_.NewInput();
    result.code = Command(command, in, result.output, nullptr, nullptr);
    return result;
}

CommandResult Effect::GlobalSetup() {
    // A second set-up could overwrite the stored handle, and the first one's data could no longer
    // be reached.
    if (IsSetUp()) throw std::logic_error("the effect is already set up; the host sends global set-up once");
    return Simple(CmdGlobalSetup);
}

CommandResult Effect::ParamsSetup() {
    // Set-up is done on demand; if it fails, its result is returned and the parameter command is
    // never sent.
    if (!IsSetUp()) {
        CommandResult setup = GlobalSetup();
        if (setup.code != ErrNone) return setup;
    }
    // Cleared first, so that repeating the command does not add to the declarations of an earlier
    // run.
    host_.ClearDeclaredParams();
    return Simple(CmdParamsSetup);
}

CommandResult Effect::About() {
    if (!IsSetUp()) {
        CommandResult setup = GlobalSetup();
        if (setup.code != ErrNone) return setup;
    }
    return Simple(CmdAbout);
}

// Sends the command without asking IsSetUp; the destructor asks before it calls this.
CommandResult Effect::GlobalSetdown() {
    return Simple(CmdGlobalSetdown);
}

}  // namespace vmx::host
