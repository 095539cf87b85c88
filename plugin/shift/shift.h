// The sub-pixel shift engine: moves the content of a whole world in place by signed
// fractions of a pixel, a row pass and then a column pass, with linear interpolation.
//
// One line of length len is resampled from a copy S of itself. With the shift split into a
// whole part n = shift >> 16 (rounded toward minus infinity) and a fraction f = shift & 0xFFFF,
// every channel of output pixel i is
//
//     out(i) = (f * S(i - n - 1) + (65536 - f) * S(i - n) + 32768) >> 16
//
// where S(k) is the zero pixel outside 0 <= k < len. A positive shift moves the content
// toward higher x (rows) or higher y (columns). The arithmetic is integer only, so the
// result is identical on every machine and on every code path.
//
// Limits: lengths, line indices and scratch rows are 16-bit (0 to 32767). The resamplers
// refuse a line or scratch row that does not exist in its world with ErrBadArgument;
// SubPixelShift refuses a world wider or taller than 32767 pixels with ErrBadArgument before
// it calls the host.
#pragma once

#include <cstdint>

#include "plugin/shell/host_interface.h"

namespace vmx {

enum : int32_t {
    ShiftDone = 0,
    ShiftScratchTooShort = 1,  // the scratch line holds fewer pixels than the line
    ShiftMaxLength = 32767
};

// Resample row or column `line` of world through row `scratchRow` of scratch, whose pixels
// should be the size of the world's. The scratch's capacity is its row in bytes counted in
// pixels of the world's size; when that is below the line's length the result is
// ShiftScratchTooShort and nothing is touched. On success the scratch row holds the line as
// it was before the shift.
int32_t ShiftRow8(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow, PixelWorld* scratch);
int32_t ShiftRow16(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow, PixelWorld* scratch);
int32_t ShiftColumn8(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow, PixelWorld* scratch);
int32_t ShiftColumn16(PixelWorld* world, Fixed16 shift, int16_t line, int16_t scratchRow,
                      PixelWorld* scratch);

// Choose the 8-bit or the 16-bit member by the world's WorldFlagDeep bit; scratch row 0.
int32_t ShiftRow(PixelWorld* world, Fixed16 shift, int16_t line, PixelWorld* scratch);
int32_t ShiftColumn(PixelWorld* world, Fixed16 shift, int16_t line, PixelWorld* scratch);

// Shifts world in place by shiftX, then shiftY, through one scratch line from the host's
// NewWorld (max(width, height) + 1 by 1; WorldFlagDeep for a 16-bit world). Reports
// Progress(progressBase + r) after row r and Progress(progressBase + height + c) after
// column c, always against progressTotal. The first non-zero code of the host or of a
// resampler ends the work and is returned; the lines already done stay shifted and the
// others are unchanged. The scratch is returned with DisposeWorld on every path, and its
// code is the result only when nothing failed before. Both shifts 0: nothing happens and
// no host operation is called.
ErrorCode SubPixelShift(HostInput* in, Fixed16 shiftX, Fixed16 shiftY, int32_t progressBase,
                        int32_t progressTotal, PixelWorld* world);

}  // namespace vmx
