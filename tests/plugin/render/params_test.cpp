// The five controls that parameter set-up declares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/fixture/plugin_fixture.h"

namespace vmx::testing {
namespace {

// The members are built in the order they are declared and destroyed in reverse; effect_ is made
// from the other two, so it must stay last.
class ParamsTest : public ::testing::Test {
protected:
    // An ASSERT cannot be used in a constructor, so a failing global set-up is recorded here and
    // the test body still runs.
    ParamsTest() : plugin_(OpenPlugin()), effect_(host_, plugin_.EntryPoint(plugin_.Effects().at(0))) {
        EXPECT_EQ(effect_.GlobalSetup().code, ErrNone);
    }
    // This body runs before the members are destroyed, so the set-down still finds the plug-in and
    // the host in place.
    ~ParamsTest() override { effect_.GlobalSetdown(); }

    host::Host host_;
    host::Plugin plugin_;
    host::Effect effect_;
};

// Checks the whole field, including bytes past a terminator that a string comparison would not
// look at. A size of zero counts as all zero.
bool AllZero(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

TEST_F(ParamsTest, DeclaresColourAngleDistanceBlurAndIntensityWithTheirDefaultsAndRanges) {
    const host::CommandResult result = effect_.ParamsSetup();
    ASSERT_EQ(result.code, ErrNone);
    // One more than the five declared records: the count includes the input layer, which takes
    // slot 0 when a render is given its parameters.
    EXPECT_EQ(result.output.paramCount, 6);
    const std::vector<ParamRecord> params = host_.DeclaredParams();
    ASSERT_EQ(params.size(), 5u);

    EXPECT_EQ(params[0].type, 5);
    EXPECT_STREQ(params[0].name, "Color");
    EXPECT_EQ(params[0].u.color.value.alpha, 255);
    EXPECT_EQ(params[0].u.color.value.red, 0);
    EXPECT_EQ(params[0].u.color.value.green, 0);
    EXPECT_EQ(params[0].u.color.value.blue, 0);
    // Compares the four channels at once, so the default is held to the same opaque black as the
    // value.
    EXPECT_EQ(std::memcmp(&params[0].u.color.value, &params[0].u.color.defaultValue, sizeof(Pixel8)), 0);

    EXPECT_EQ(params[1].type, 3);
    EXPECT_STREQ(params[1].name, "Angle");
    // 0x78 is 120, so this is 120 degrees in 16.16 fixed point.
    EXPECT_EQ(params[1].u.angle.value, 0x780000);
    EXPECT_EQ(params[1].u.angle.defaultValue, 0x780000);

    struct Slider {
        const char* name;
        Fixed16 value, maximum;
    };
    // In 16.16 fixed point these are Distance 5 of at most 300, Blur 5 of at most 50 and Intensity
    // 0 of at most 600.
    const Slider sliders[] = {{"Distance", 0x50000, 0x12C0000}, {"Blur", 0x50000, 0x320000}, {"Intensity", 0, 0x2580000}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(sliders[i].name);
        // The sliders follow the colour and the angle, hence the 2.
        const ParamRecord& p = params[2 + i];
        EXPECT_EQ(p.type, 2);
        EXPECT_STREQ(p.name, sliders[i].name);
        EXPECT_EQ(p.flags, 0);
        EXPECT_EQ(p.u.slider.value, sliders[i].value);
        EXPECT_EQ(p.u.slider.defaultValue, sliders[i].value);
        EXPECT_EQ(p.u.slider.validMin, 0);
        EXPECT_EQ(p.u.slider.validMax, sliders[i].maximum);
        EXPECT_EQ(p.u.slider.sliderMin, 0);
        EXPECT_EQ(p.u.slider.sliderMax, sliders[i].maximum);
        EXPECT_EQ(p.u.slider.precision, 1);
        EXPECT_EQ(p.u.slider.displayFlags, 0);
        EXPECT_TRUE(AllZero(p.u.slider.valueText, sizeof p.u.slider.valueText));
        EXPECT_TRUE(AllZero(p.u.slider.description, sizeof p.u.slider.description));
    }
}

TEST_F(ParamsTest, AFailingDeclarationStopsTheRestAndLeavesTheCount) {
    // The third declaration, Distance, fails with 17. The two before it stay declared, the call
    // count of 3 shows that Blur and Intensity were not tried, and the parameter count keeps its
    // zero.
    host_.FailCall(host::Op::AddParam, 3, 17);
    const host::CommandResult result = effect_.ParamsSetup();
    EXPECT_EQ(result.code, 17);
    EXPECT_EQ(result.output.paramCount, 0);
    EXPECT_EQ(host_.CallCount(host::Op::AddParam), 3u);
    const std::vector<ParamRecord> params = host_.DeclaredParams();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_STREQ(params[0].name, "Color");
    EXPECT_STREQ(params[1].name, "Angle");
}

TEST_F(ParamsTest, TranslatedNamesAreUsedAndCutToTheField) {
    host_.SetTranslation("$$$/CV/VellumarkLayerStyleSupport/LStr/0001", "Farbe");
    std::string longName;
    for (int i = 0; i < 20; ++i) longName += "\xC3\xA9";  // 40 bytes of two-byte characters
    host_.SetTranslation("$$$/CV/VellumarkLayerStyleSupport/LStr/0004", longName);
    host_.SetTranslation("$$$/CV/VellumarkLayerStyleSupport/LStr/0005", "%s%n%x");
    // A second effect, because the fixture's own has already been through global set-up; this one
    // goes through it with the translations in place.
    host::Effect translated(host_, plugin_.EntryPoint(plugin_.Effects().at(0)));
    ASSERT_EQ(translated.GlobalSetup().code, ErrNone);
    host_.ClearDeclaredParams();
    ASSERT_EQ(translated.ParamsSetup().code, ErrNone);
    const std::vector<ParamRecord> params = host_.DeclaredParams();
    ASSERT_EQ(params.size(), 5u);
    EXPECT_STREQ(params[0].name, "Farbe");
    // No translation was set for this name, so the built-in one stands.
    EXPECT_STREQ(params[2].name, "Distance");
    // The cut comes after 30 of the 40 bytes, which is 15 whole two-byte characters, so the
    // expected text does not end inside a character.
    EXPECT_EQ(std::string(params[3].name), longName.substr(0, 30));
    // The percent signs must arrive as they are: a name used as a format string would be changed
    // by them.
    EXPECT_STREQ(params[4].name, "%s%n%x");
    // The fixture's destructor ends its own effect, not this one.
    translated.GlobalSetdown();
}

}  // namespace
}  // namespace vmx::testing
