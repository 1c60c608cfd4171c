/* SPDX-License-Identifier: MIT
 *
 * Installed as libkestrune_linkage.so: Kestrune's part of a dynamic link, where
 * -lkestrune_linkage finds this file since the linker may take shared libraries. Nothing to
 * add: the program exports Kestrune's names (kestrune-exports.rsp), so that the shared objects
 * it loads use its Kestrune. A linker script, as libc.so is one. */
