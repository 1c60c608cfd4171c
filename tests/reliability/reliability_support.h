/* SPDX-License-Identifier: MIT */
// Shared pieces of the reliability tests: where a scenario's error address points, and the
// report lines the library and the runtime write.
#pragma once

#include "child_process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

// Whether the error address `address` (as written in a report) lies on the marked line of
// reliability_scenarios.cpp. `after_call` for addresses just after a call (IoCheck).
bool AddressIsAtMarker(const std::string &program, uint32_t address, const std::string &marker,
                       bool after_call = false);

// "SSSS:OOOO" -> 0xSSSSOOOO; false if `text` does not start with that form.
bool ParseErrorAddress(const std::string &text, uint32_t *address);

// The report lines, split off the output at each CR LF.
std::vector<std::string> Lines(const std::string &output);

// A library report "Turbo runtime error NNN (TEXT) at SSSS:OOOO." for `code`; the address is
// returned through `address`.
bool IsReport(const std::string &line, int code, const std::string &text, uint32_t *address);

// The defined end every fault here must come to: the process exited by itself, neither
// killed by a signal nor stopped by the timeout, with `return_code`.
void ExpectExitedWith(const kestrune_test::ChildResult &result, int return_code);

// The runtime's own line "Runtime error NNN at SSSS:OOOO." for `code`.
bool IsRuntimeLine(const std::string &line, int code, uint32_t *address);

// Whether this test program (and so the whole build) is built with AddressSanitizer.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// A temporary file name that is removed when the object goes.
class TemporaryPath {
public:
  explicit TemporaryPath(const std::string &stem);
  ~TemporaryPath();
  TemporaryPath(const TemporaryPath &) = delete;
  TemporaryPath &operator=(const TemporaryPath &) = delete;
  const std::string &path() const { return path_; }
  std::string Read() const; // empty when there is no such file

private:
  std::string path_;
};

} // namespace reliability
