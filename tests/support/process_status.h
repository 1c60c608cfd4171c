/* SPDX-License-Identifier: MIT */
// What a scenario program reports about itself: figures from /proc/self, read with plain
// system calls so that reading them allocates nothing and moves no figure.
#ifndef KESTRUNE_TEST_PROCESS_STATUS_H
#define KESTRUNE_TEST_PROCESS_STATUS_H

namespace kestrune_test {

// A "Name:   123 kB" field of /proc/self/status ("VmHWM:", "VmRSS:"), in KiB, or -1.
long StatusKiB(const char *field);

// A field of /proc/self/smaps_rollup ("Anonymous:", "Rss:"), in KiB, or -1. The kernel counts
// these by walking the page tables when the file is read, so they are exact; the figures of
// /proc/self/status come from counters that may lag behind by a few dozen pages per processor
// the process has run on.
long MappedKiB(const char *field);

// The descriptors open in this process, not counting the one that reads the list, or -1.
int OpenDescriptors();

} // namespace kestrune_test

#endif
