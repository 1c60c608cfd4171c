// SPDX-License-Identifier: MIT
// Linked into the training build of a profile-guided shape program, with -Wl,--wrap=_exit:
// Kestrune ends the process with _exit, which skips the profile runtime's writing at exit, so
// the profile is written here first. The references are strong: a weak one would pull nothing
// out of the compiler's profile runtime archive.
extern "C" {
#ifdef __clang__
int __llvm_profile_write_file(void);
#define KESTRUNE_WRITE_PROFILE() __llvm_profile_write_file()
#else
void __gcov_dump(void);
#define KESTRUNE_WRITE_PROFILE() __gcov_dump()
#endif
[[noreturn]] void __real__exit(int status);

[[noreturn]] void __wrap__exit(int status) {
  KESTRUNE_WRITE_PROFILE();
  __real__exit(status);
}
}
