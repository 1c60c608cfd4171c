// SPDX-License-Identifier: MIT
// How a failing read(2) or write(2) on a text file becomes an I/O result: one table, from
// the system's error number to the runtime's error codes. Hardware trouble on a device
// takes the critical-error codes (150 + the device error), everything else the runtime's
// own read and write errors.
#include "runtime_internal.h"

#include <cerrno>

namespace kestrune {
namespace {

struct IoErrorRule {
  int error_number;
  int16_t input_code;
  int16_t output_code;
};

constexpr IoErrorRule kIoErrorRules[] = {
    {EBADF, 104, 105},  // descriptor not open: "File not open for input" / "... for output"
    {EACCES, 5, 5},     // "File access denied"
    {EPERM, 5, 5},      //
    {ENOSPC, 100, 101}, // full device: "Disk write error"
    {EDQUOT, 100, 101}, //
    {EFBIG, 100, 101},  //
    {EPIPE, 100, 101},  // pipe without a reader: "Disk write error"
    {EROFS, 150, 150},  // "Disk is write-protected"
    {ENXIO, 152, 152},  // device gone: "Drive not ready"
    {ENODEV, 152, 152}, //
    {EIO, 161, 160},    // "Device read fault" / "Device write fault"
};

constexpr int16_t kOtherInput = 100;  // "Disk read error"
constexpr int16_t kOtherOutput = 101; // "Disk write error"

} // namespace

int16_t IoErrorCode(int error_number, IoDirection direction) {
  for (const IoErrorRule &rule : kIoErrorRules)
    if (rule.error_number == error_number)
      return direction == IoDirection::Input ? rule.input_code : rule.output_code;
  return direction == IoDirection::Input ? kOtherInput : kOtherOutput;
}

} // namespace kestrune
