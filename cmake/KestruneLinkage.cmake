# SPDX-License-Identifier: MIT
# What a program that links Kestrune::kestrune gets at its link, whether it is dynamic or
# static, through CMake and through pkg-config alike (the files here are installed beside the
# libraries):
#
#  - kestrune-exports.rsp (-Wl,@FILE): the program exports Kestrune's public names, so that
#    the shared objects it loads use its Kestrune. Written once the libraries are built, from
#    the names they define (cmake/linkage/kestrune_link_names.cmake), thread-local ones
#    included, whatever they are.
#  - -lkestrune_linkage: a linker script that the linker's own search picks by the kind of
#    link. A dynamic link takes libkestrune_linkage.so, which adds nothing; a static link
#    (-static, -static-pie) takes libkestrune_linkage.a, which adds kestrune-static-link.o,
#    where the same names are hidden: the program exports nothing, and a -static-pie program
#    has no exported thread-local name that its start-up would have to relocate.
#  - with GCC and Kestrune::checks, kestrune-checks-gcc.driver: -static-libubsan only where
#    the link is dynamic.
#
# Included by the top-level CMakeLists once the library targets exist.
include_guard(GLOBAL)

set(KESTRUNE_LINKAGE_DIR ${PROJECT_BINARY_DIR}/linkage)
set(kestrune_linkage_sources ${CMAKE_CURRENT_LIST_DIR}/linkage)
file(MAKE_DIRECTORY ${KESTRUNE_LINKAGE_DIR})
configure_file(${kestrune_linkage_sources}/dynamic-link.ld
               ${KESTRUNE_LINKAGE_DIR}/libkestrune_linkage.so COPYONLY)
configure_file(${kestrune_linkage_sources}/static-link.ld
               ${KESTRUNE_LINKAGE_DIR}/libkestrune_linkage.a COPYONLY)
configure_file(${kestrune_linkage_sources}/kestrune-checks-gcc.driver
               ${KESTRUNE_LINKAGE_DIR}/kestrune-checks-gcc.driver COPYONLY)

if(NOT CMAKE_READELF)
  find_program(CMAKE_READELF NAMES readelf llvm-readelf REQUIRED)
endif()
add_custom_command(
  OUTPUT ${KESTRUNE_LINKAGE_DIR}/kestrune-exports.rsp ${KESTRUNE_LINKAGE_DIR}/kestrune-static-link.o
  COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DASSEMBLER=${CMAKE_C_COMPILER}
          -DOUTPUT_DIR=${KESTRUNE_LINKAGE_DIR}
          "-DARCHIVES=$<TARGET_FILE:kestrune>|$<TARGET_FILE:kestrune_host_runtime>"
          -P ${kestrune_linkage_sources}/kestrune_link_names.cmake
  DEPENDS kestrune kestrune_host_runtime ${kestrune_linkage_sources}/kestrune_link_names.cmake
  COMMENT "Listing the names a program that links Kestrune exports"
  VERBATIM)
add_custom_target(kestrune_link_names ALL
                  DEPENDS ${KESTRUNE_LINKAGE_DIR}/kestrune-exports.rsp
                          ${KESTRUNE_LINKAGE_DIR}/kestrune-static-link.o)
# Whatever links Kestrune in this build waits for the files; an interface library passes the
# dependency on, and Kestrune's own archives, which it does not reach, do not wait.
add_library(kestrune_linkage INTERFACE)
add_dependencies(kestrune_linkage kestrune_link_names)
target_link_libraries(kestrune INTERFACE $<BUILD_INTERFACE:kestrune_linkage>)

set(kestrune_linkage_in_tree ${KESTRUNE_LINKAGE_DIR})
include(GNUInstallDirs)
set(kestrune_linkage_installed $<INSTALL_PREFIX>/${CMAKE_INSTALL_LIBDIR})
# -Wl,@FILE, not LINKER:@FILE: Clang's driver would expand the file itself after -Xlinker.
target_link_options(kestrune INTERFACE
  "$<BUILD_INTERFACE:-Wl,@${kestrune_linkage_in_tree}/kestrune-exports.rsp>"
  "$<INSTALL_INTERFACE:-Wl,@${kestrune_linkage_installed}/kestrune-exports.rsp>"
  "$<BUILD_INTERFACE:-L${kestrune_linkage_in_tree}>"
  "$<INSTALL_INTERFACE:-L${kestrune_linkage_installed}>")
target_link_libraries(kestrune INTERFACE -lkestrune_linkage)
set(kestrune_gnu_link "$<OR:$<LINK_LANG_AND_ID:C,GNU>,$<LINK_LANG_AND_ID:CXX,GNU>>")
target_link_options(kestrune_checks INTERFACE
  "$<${kestrune_gnu_link}:$<BUILD_INTERFACE:-specs=${kestrune_linkage_in_tree}/kestrune-checks-gcc.driver>>"
  "$<${kestrune_gnu_link}:$<INSTALL_INTERFACE:-specs=${kestrune_linkage_installed}/kestrune-checks-gcc.driver>>")
