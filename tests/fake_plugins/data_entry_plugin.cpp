// A library whose PluginDataEntryFunction is a table of bytes, not code: calling it would jump
// into data.
extern "C" __attribute__((visibility("default"))) const unsigned char PluginDataEntryFunction[64] = {0xC3};
