// A loaded plug-in file and a host to drive it, for tests of the library's contract.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "host/host.h"
#include "host/loader.h"

namespace vmx::testing {

class PluginTest : public ::testing::Test {
protected:
    PluginTest() : plugin_(host::Plugin::Open(VMX_PLUGIN_FILE)), filterMain_(plugin_.EntryPoint(plugin_.Effects().at(0))) {}

    // Runs one command with the plug-in's own entry point on records the test prepared.
    ErrorCode Run(int32_t command, HostInput& in, HostOutput& out, ParamRecord** params = nullptr,
                  PixelWorld* output = nullptr) {
        host::HostScope scope(host_);
        return filterMain_(command, &in, &out, params, output);
    }

    host::Host host_;
    host::Plugin plugin_;
    FilterMainFunction filterMain_;
};

}  // namespace vmx::testing
