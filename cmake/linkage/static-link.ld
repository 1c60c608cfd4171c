/* SPDX-License-Identifier: MIT
 *
 * Installed as libkestrune_linkage.a: Kestrune's part of a static link (-static, -static-pie),
 * where -lkestrune_linkage finds this file since the linker takes archives only.
 * kestrune-static-link.o declares every name that kestrune-exports.rsp exports weak and
 * hidden, so the program exports none: a static program loads no shared object that could use
 * them, and the C library's start-up of a -static-pie program cannot relocate an exported
 * thread-local name (it would, before thread-local storage is set up). A linker script, read
 * in place of an archive. */
INPUT(kestrune-static-link.o)
