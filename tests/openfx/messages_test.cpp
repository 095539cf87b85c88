// How the bundle tells of failed renders: on a host with the message suite's version 2 a
// persistent error on the instance, set once and cleared by the next render that succeeds; on
// one without it each reason posted once in the instance's life. Standard error has one line
// until a render succeeds again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/cli/tool_fixture.h"
#include "tests/openfx/openfx_fixture.h"

namespace vmx::ofx_test {
namespace {

using testing::LineCount;

constexpr int32_t kW = 64, kH = 48;
constexpr const char* kRefusal = "This test effect renders nothing.";

// The refusing plug-in, which fails every frame whose Distance is below the middle of its range.
class OfxMessages : public ::testing::Test {
  protected:
    void SetUp() override { platform::SetEnvironment("VMX_INNER_SHADOW_PLUGIN", VMX_REFUSING_PLUGIN_FILE); }
    void TearDown() override { platform::UnsetEnvironment("VMX_INNER_SHADOW_PLUGIN"); }

    // Renders that fail (count of them) or, with distance 250, succeed; what went to stderr. A
    // mask of the wrong components fails them for another reason.
    static std::string Renders(Loaded& loaded, int count, bool succeed, const Picture* mask = nullptr) {
        SetParam(*loaded.instance, "distance", {succeed || mask != nullptr ? 250.0 : 1.0});
        const Picture source = Picture::Make(kOfxBitDepthByte, OfxRectI{0, 0, kW, kH});
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(RenderWhole(loaded, source, kW, kH, 1.0, -1, mask).status,
                      succeed ? kOfxStatOK : kOfxStatFailed);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(OfxMessages, WithVersionTwoAFailureStaysOnTheInstanceUntilARenderSucceeds) {
    Host::Options options;
    options.persistentMessages = true;
    Loaded loaded(options);
    ASSERT_TRUE(loaded.Ok());
    const std::string errors = Renders(loaded, 3, false);
    EXPECT_EQ(LineCount(errors), 1) << errors;
    const std::string shown = loaded.host->Persistent(loaded.instance);
    EXPECT_EQ(shown.rfind(kOfxMessageError, 0), 0u) << shown;
    EXPECT_NE(shown.find(kRefusal), std::string::npos) << shown;
    EXPECT_EQ(loaded.host->PersistentLog().size(), 1u) << "set once, however many frames fail";
    EXPECT_TRUE(loaded.host->Messages().empty()) << "no transient message beside it";

    Renders(loaded, 2, true);
    EXPECT_EQ(loaded.host->Persistent(loaded.instance), "");
    const std::vector<std::string> log = loaded.host->PersistentLog();
    ASSERT_EQ(log.size(), 2u) << "cleared once";
    EXPECT_EQ(log[1], "clear");

    // The next failure is shown again, and has its line again.
    EXPECT_EQ(LineCount(Renders(loaded, 1, false)), 1);
    EXPECT_NE(loaded.host->Persistent(loaded.instance).find(kRefusal), std::string::npos);
    EXPECT_EQ(loaded.host->PersistentLog().size(), 3u);
}

TEST_F(OfxMessages, WithoutVersionTwoEachReasonIsPostedOnceAnInstance) {
    Loaded loaded;
    ASSERT_TRUE(loaded.Ok());
    EXPECT_EQ(LineCount(Renders(loaded, 3, false)), 1);
    ASSERT_EQ(loaded.host->Messages().size(), 1u);
    EXPECT_NE(loaded.host->Messages()[0].find(kRefusal), std::string::npos);

    // Another reason is posted too; a render that succeeds does not make an old one new.
    ConnectMask(*loaded.host, *loaded.instance, true);
    Picture rgb = Picture::Make(kOfxBitDepthByte, OfxRectI{0, 0, kW, kH});
    rgb.components = kOfxImageComponentRGB;
    Renders(loaded, 2, false, &rgb);
    ASSERT_EQ(loaded.host->Messages().size(), 2u);
    EXPECT_NE(loaded.host->Messages()[1].find("neither alpha nor RGBA"), std::string::npos)
        << loaded.host->Messages()[1];
    Renders(loaded, 1, true);
    EXPECT_EQ(LineCount(Renders(loaded, 2, false)), 1) << "standard error has its line again";
    EXPECT_EQ(loaded.host->Messages().size(), 2u);
    EXPECT_TRUE(loaded.host->PersistentLog().empty());

    // A second instance posts for itself.
    Effect* other = loaded.host->CreateInstance();
    ASSERT_NE(other, nullptr);
    Effect* first = loaded.instance;
    loaded.instance = other;
    Renders(loaded, 2, false);
    loaded.instance = first;
    loaded.host->DestroyInstance(other);
    EXPECT_EQ(loaded.host->Messages().size(), 3u);
}

}  // namespace
}  // namespace vmx::ofx_test
