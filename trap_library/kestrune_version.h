/* SPDX-License-Identifier: MIT */
/* Kestrune's version. These three lines are where the version is set: the build reads them
 * for the CMake package and the pkg-config files.
 *
 * KESTRUNE_VERSION is the three in one number, MAJOR * 10000 + MINOR * 100 + PATCH, for
 * comparisons in #if: 0.1.0 is 100. */
#ifndef KESTRUNE_VERSION_H
#define KESTRUNE_VERSION_H

#define KESTRUNE_VERSION_MAJOR 0
#define KESTRUNE_VERSION_MINOR 1
#define KESTRUNE_VERSION_PATCH 0

#define KESTRUNE_VERSION                                                                           \
  (KESTRUNE_VERSION_MAJOR * 10000 + KESTRUNE_VERSION_MINOR * 100 + KESTRUNE_VERSION_PATCH)

#endif
