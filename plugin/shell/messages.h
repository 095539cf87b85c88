// Texts that reach the user, fetched through the host's string table.
//
// A looked-up text may be a translation, which is outside input: it is never used as a
// format as it stands, and it is cut to the field it goes into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx {

// The string-table handle kept in GlobalState, or null before global set-up.
void* StringTableOf(const HostInput* in);

// The display text of entry index; the empty text without a string table.
const char* LookupText(const HostInput* in, int32_t index);

// Writes text into a field of fieldSize bytes, cut on a UTF-8 character boundary so that it
// and its NUL fit. The result is the number of bytes written before the NUL.
size_t CopyTextToField(const char* text, char* field, size_t fieldSize);

// Builds a format for the host's Sprintf from text: the first `keptConversions` "%ld" stay,
// "%%" stays the escape it is, every other '%' is escaped, and the result is cut (never
// inside an escape or a character) so that what Sprintf writes fits HostMessageSize bytes.
void MakeSafeFormat(const char* text, int keptConversions, char* format, size_t formatSize);

// Reports a failure to the user: the text of entry index as the message, flag 0x100.
void ReportFailure(const HostInput* in, HostOutput* out, int32_t index);

}  // namespace vmx
