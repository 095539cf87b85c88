// What the registration entry tells the host, through the loaded file and through the set walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/registration/registration.h"
#include "tests/fixture/plugin_fixture.h"

namespace vmx::testing {
namespace {

// Checks what the registration entry passes to the host's callback, both through the loaded file
// and by calling RegisterEffects on sets built in the test. Record stands in for the host: it
// finds its Recorder through the context pointer, stores the call and gives back the chosen
// answer. Comparing whole Call values covers the arguments at once, context included.
struct Call {
    void* context;
    std::string name, matchName, category, entryPoint;
    int32_t kind, fixedA, fixedB, info;
    bool operator==(const Call&) const = default;
};

struct Recorder {
    std::vector<Call> calls;
    int32_t answer = 0;
};

// The texts are copied into strings, so the stored calls stay valid whatever the caller does with
// its buffers. A null text would be undefined here, as std::string can't be built from it.
int32_t Record(void* context, const char* name, const char* matchName, const char* category,
               const char* entryPoint, int32_t kind, int32_t fixedA, int32_t fixedB, int32_t info) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->calls.push_back({context, name, matchName, category, entryPoint, kind, fixedA, fixedB, info});
    return recorder->answer;
}

// The null context is a placeholder: a test that compares whole calls puts its own Recorder's
// address there first.
const Call kExpected = {nullptr,
                        "$$$/CV/Effect/Name/VellumarkInnerShadow=Vellumark Inner Shadow",
                        "ZRVN VMX Inner Shadow",
                        "$$$/Tessel/FiltersAndEffects/Category/VellumarkLayerEffects=Vellumark Layer Effects",
                        "FilterMain",
                        0x65464B54,
                        13,
                        21,
                        0};

using RegistrationTest = PluginTest;

TEST_F(RegistrationTest, TheHostLearnsTheEffectWithItsTextsWhole) {
    ASSERT_EQ(plugin_.Effects().size(), 1u);
    const host::Registration& effect = plugin_.Effects()[0];
    EXPECT_EQ(effect.name, kExpected.name);
    EXPECT_EQ(effect.matchName, kExpected.matchName);
    EXPECT_EQ(effect.category, kExpected.category);
    EXPECT_EQ(effect.entryPoint, "FilterMain");
    EXPECT_EQ(effect.kind, 0x65464B54);
    EXPECT_EQ(effect.fixedA, 13);
    EXPECT_EQ(effect.fixedB, 21);
    EXPECT_EQ(effect.registrationInfo, 0);
    EXPECT_EQ(plugin_.RegistrationResult(), 0);
}

TEST_F(RegistrationTest, EachCallMakesTheSameSingleCallOfTheCallback) {
    Recorder recorder;
    Call expected = kExpected;
    expected.context = &recorder;
    EXPECT_EQ(plugin_.DataEntry()(&recorder, Record), 0);
    EXPECT_EQ(plugin_.DataEntry()(&recorder, Record), 0);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0], expected);
    EXPECT_EQ(recorder.calls[1], expected);
}

TEST_F(RegistrationTest, ACallbackRefusalIsReturnedUnchanged) {
    for (const int32_t answer : {7, -1, 0x7FFFFFFF}) {
        Recorder recorder;
        recorder.answer = answer;
        EXPECT_EQ(plugin_.DataEntry()(&recorder, Record), answer);
        EXPECT_EQ(recorder.calls.size(), 1u);
    }
}

TEST(RegistrationSetWalk, StopsAtTheFirstRefusalAndRegistersNothingFromAnEmptySet) {
    RegistrationSet two = MakeRegistrationSet();
    // The second effect is a copy with another match name, which lets the test tell which of the
    // two reached the callback.
    two.effects.push_back(two.effects.front());
    two.effects.back().matchName = "second";

    Recorder refusing;
    refusing.answer = 5;
    EXPECT_EQ(RegisterEffects(two, &refusing, Record), 5);
    ASSERT_EQ(refusing.calls.size(), 1u);
    EXPECT_EQ(refusing.calls[0].matchName, "ZRVN VMX Inner Shadow");

    Recorder accepting;
    EXPECT_EQ(RegisterEffects(two, &accepting, Record), 0);
    ASSERT_EQ(accepting.calls.size(), 2u);
    EXPECT_EQ(accepting.calls[1].matchName, "second");

    Recorder none;
    // With no effect to offer, the callback isn't called, so its refusal of 3 can't surface and
    // the walk returns 0.
    none.answer = 3;
    EXPECT_EQ(RegisterEffects(RegistrationSet{}, &none, Record), 0);
    EXPECT_TRUE(none.calls.empty());
}

TEST(RegistrationSetWalk, TheSetCarriesItsFolderAndTheCapabilities) {
    const RegistrationSet set = MakeRegistrationSet();
    EXPECT_EQ(set.folderPath, "Plug-Ins/Effects/VMX_Inner_Shadow");
    EXPECT_TRUE(set.extraText.empty());
    ASSERT_EQ(set.effects.size(), 1u);
    // The same two bits that global set-up puts in outFlags; the lifecycle test checks them there,
    // so a change to one needs the other.
    EXPECT_EQ(set.effects[0].outputFlags, 0x200200);
    EXPECT_EQ(set.effects[0].extraValue, 0);
}

}  // namespace
}  // namespace vmx::testing
