// What the host takes from a plug-in that fills its texts to the end and hands back values at
// the ends of their range: every text is read no further than its field, every sum is
// computed where it cannot overflow. Under ASan and UBSan a read past a field or a signed
// overflow stops the test; without them the guards after each field show it.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <ostream>
#include <string>

#include "host/composite.h"
#include "host/frame.h"
#include "host/host.h"
#include "host/loader.h"

namespace vmx::host {
namespace {

const std::string kFull(HostMessageSize, 'M');

// The command whose message is filled to the end; the others behave.
int32_t gFullAt = -1;
ErrorCode gFullCode = ErrNone;

ErrorCode FillingEntry(int32_t command, HostInput* in, HostOutput* out, ParamRecord* params[], PixelWorld*) {
    if (command == gFullAt) {
        std::memset(out->message, 'M', sizeof out->message);
        out->outFlags |= OutFlagShowMessage;
        if (gFullCode != ErrNone) return gFullCode;
    }
    switch (command) {
        case CmdGlobalSetup:
            out->globalData = in->utils->NewHandle(8);
            return ErrNone;
        case CmdGlobalSetdown:
            in->utils->DisposeHandle(out->globalData);
            out->globalData = nullptr;
            return ErrNone;
        case CmdParamsSetup:
            for (int32_t type :
                 {ParamTypeColor, ParamTypeAngle, ParamTypeSlider, ParamTypeSlider, ParamTypeSlider}) {
                ParamRecord param{};
                param.type = type;
                std::memset(param.name, 'N', sizeof param.name - 1);
                const ErrorCode code = in->interact->AddParam(in->effectRef, -1, &param);
                if (code != ErrNone) return code;
            }
            return ErrNone;
        case CmdFrameSetup:
            out->width = params[0]->u.layer.width;
            out->height = params[0]->u.layer.height;
            return ErrNone;
        default:
            return ErrNone;
    }
}

struct MessageCase {
    int32_t command;
    ErrorCode code;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << "command " << c.command << ", code " << c.code;
}

class FullMessageTest : public ::testing::TestWithParam<MessageCase> {
  protected:
    FullMessageTest() {
        gFullAt = GetParam().command;
        gFullCode = GetParam().code;
    }
    ~FullMessageTest() override { gFullAt = -1; }
};

TEST_P(FullMessageTest, IsTakenToTheEndOfItsFieldAndNoFurther) {
    const MessageCase& c = GetParam();
    Host host;
    {
        Effect effect(host, FillingEntry);
        if (c.command == CmdGlobalSetup || c.command == CmdParamsSetup || c.command == CmdAbout) {
            const CommandResult result = c.command == CmdGlobalSetup   ? effect.GlobalSetup()
                                         : c.command == CmdParamsSetup ? effect.ParamsSetup()
                                                                       : effect.About();
            EXPECT_EQ(result.code, c.code);
            EXPECT_EQ(result.Message(), kFull);
        } else {
            OwnedWorld input = host.MakeWorld(3, 2);
            FrameRequest request;
            request.input = input.get();
            const Frame frame = RenderFrame(effect, request);
            EXPECT_EQ(frame.code, c.code);
            EXPECT_EQ(frame.message, kFull);
            EXPECT_TRUE(frame.showsMessage);
            EXPECT_FALSE(frame.hostRefused);
        }
    }
    EXPECT_EQ(host.LiveHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FullMessageTest,
    ::testing::Values(MessageCase{CmdGlobalSetup, ErrGeneric}, MessageCase{CmdParamsSetup, ErrGeneric},
                      MessageCase{CmdAbout, ErrNone}, MessageCase{CmdFrameSetup, ErrGeneric},
                      MessageCase{CmdRender, ErrNone}, MessageCase{CmdRender, ErrGeneric}),
    [](const ::testing::TestParamInfo<MessageCase>& info) {
        std::string name = info.param.command == CmdGlobalSetup   ? "GlobalSetup"
                           : info.param.command == CmdParamsSetup ? "ParamsSetup"
                           : info.param.command == CmdAbout       ? "About"
                           : info.param.command == CmdFrameSetup  ? "FrameSetup"
                                                                  : "Render";
        return name + (info.param.code == ErrNone ? "Succeeding" : "Failing");
    });

// The bytes after a result in memory are not a NUL: a message read past its field would
// take them.
TEST(BoundaryTexts, AResultsMessageEndsWithItsField) {
    alignas(CommandResult) unsigned char memory[sizeof(CommandResult) + 64];
    std::memset(memory, 'X', sizeof memory);
    auto* result = new (memory) CommandResult;
    std::memset(result->output.message, 'M', sizeof result->output.message);
    EXPECT_EQ(result->Message(), kFull);
    result->output.message[5] = '\0';
    EXPECT_EQ(result->Message(), "MMMMM");
    result->~CommandResult();
}

// Strcpy cannot see its destination's size; it writes no more than the largest field, and
// reads a source no further.
TEST(BoundaryTexts, StrcpyWritesAndReadsAtMostAMessage) {
    Host host;
    HostScope scope(host);
    const HostUtilities& utils = *host.NewInput().utils;
    struct Guarded {
        char field[HostMessageSize];
        char guard[64];
    } destination;
    const std::string longer(400, 's');
    std::memset(&destination, '#', sizeof destination);
    utils.Strcpy(destination.field, longer.c_str());
    EXPECT_EQ(std::string(destination.field), std::string(HostMessageSize - 1, 's'));
    EXPECT_EQ(std::string(destination.guard, sizeof destination.guard), std::string(64, '#'));

    // A source of 300 bytes with no NUL, alone in its block.
    auto* source = new char[300];
    std::memset(source, 't', 300);
    utils.Strcpy(destination.field, source);
    EXPECT_EQ(std::string(destination.field), std::string(HostMessageSize - 1, 't'));
    delete[] source;

    utils.Strcpy(destination.field, nullptr);
    EXPECT_EQ(destination.field[0], '\0');
    utils.Strcpy(destination.field, "short");
    EXPECT_STREQ(destination.field, "short");
}

// A format that never ends is read to 4096 bytes at most.
TEST(BoundaryTexts, SprintfReadsAFormatThatNeverEndsNoFurtherThanItsLimit) {
    Host host;
    HostScope scope(host);
    const HostUtilities& utils = *host.NewInput().utils;
    auto* format = new char[8192];
    std::memset(format, 'f', 8192);
    std::memcpy(format, "%d %n", 5);
    char message[HostMessageSize];
    utils.Sprintf(message, format, 42);
    EXPECT_EQ(std::string(message), "42 " + std::string(HostMessageSize - 4, 'f'));
    // Conversions that write nothing do not take the reading past the limit either.
    for (int i = 0; i + 2 <= 8192; i += 2) std::memcpy(format + i, "%n", 2);
    utils.Sprintf(message, format);
    EXPECT_EQ(std::string(message), "");
    delete[] format;
}

// The origin at either end of the 32-bit range puts the shadow layer nowhere near the layer:
// the composite leaves every colour as it was.
TEST(BoundaryValues, CompositeTakesAnyOriginWithoutOverflow) {
    Host host;
    OwnedWorld layer = host.MakeWorld(5, 4);
    OwnedWorld shadow = host.MakeWorld(7, 6);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x)
            layer.At8(x, y) = Pixel8{255, static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 50), 9};
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 7; ++x) shadow.At8(x, y) = Pixel8{255, 1, 2, 3};
    OwnedWorld before = host.MakeWorld(5, 4);
    std::memcpy(before->pixels, layer->pixels, static_cast<size_t>(layer->rowBytes) * 4);
    const std::pair<int32_t, int32_t> origins[] = {{INT32_MAX, 0},         {0, INT32_MAX},
                                                   {INT32_MIN, 0},         {0, INT32_MIN},
                                                   {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}};
    for (const auto& [x, y] : origins) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y);
        for (const Blend blend : {Blend::Normal, Blend::Multiply}) {
            Composite(*layer, *shadow, x, y, 100 * Fixed16One, blend, 2);
            EXPECT_EQ(std::memcmp(layer->pixels, before->pixels, static_cast<size_t>(layer->rowBytes) * 4),
                      0);
        }
    }
    // An ordinary origin: the shadow covers the layer.
    Composite(*layer, *shadow, 1, 1, 100 * Fixed16One, Blend::Normal, 1);
    EXPECT_EQ(layer.At8(0, 0).red, 1);
}

}  // namespace
}  // namespace vmx::host
