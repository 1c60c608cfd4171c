# SPDX-License-Identifier: MIT
# Install rules: the public headers flat into the include directory, the three static
# libraries, a CMake package (find_package(Kestrune CONFIG) gives Kestrune::kestrune, which
# brings Kestrune::host_runtime with it, and Kestrune::checks, which brings both) and the
# pkg-config files kestrune.pc and kestrune-checks.pc (with -gcc and -clang forms).
#
# Included by the top-level CMakeLists after the library targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A project that builds Kestrune as a part of itself (add_subdirectory, FetchContent) links
# it in and usually installs none of it.
option(KESTRUNE_INSTALL "Generate Kestrune's install rules" ${kestrune_top_level})
if(NOT KESTRUNE_INSTALL)
  return()
endif()

set(kestrune_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)

# Exported as Kestrune::kestrune, Kestrune::host_runtime and Kestrune::checks, the names of the in-tree aliases,
# so a consumer's CMakeLists reads the same whichever way it gets the library.
set_target_properties(kestrune PROPERTIES EXPORT_NAME kestrune)
set_target_properties(kestrune_host_runtime PROPERTIES EXPORT_NAME host_runtime)
set_target_properties(kestrune_checks PROPERTIES EXPORT_NAME checks)
set_target_properties(kestrune_fault_unwinding PROPERTIES EXPORT_NAME fault_unwinding)

# The targets name the include directory "include" in their install interface already; only
# a different one needs adding.
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set(kestrune_includes INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS kestrune kestrune_host_runtime kestrune_checks kestrune_fault_unwinding
        EXPORT KestruneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ${kestrune_includes})
# The headers include each other by bare name, so they go side by side.
install(FILES
          ${PROJECT_SOURCE_DIR}/host_runtime/kestrune_runtime.h
          ${PROJECT_SOURCE_DIR}/trap_library/kestrune.h
          ${PROJECT_SOURCE_DIR}/trap_library/kestrune_trap_record.h
          ${PROJECT_SOURCE_DIR}/trap_library/kestrune_trap_sequences.h
          ${PROJECT_SOURCE_DIR}/trap_library/kestrune_protected_call.h
          ${PROJECT_SOURCE_DIR}/trap_library/kestrune.hpp
          ${PROJECT_SOURCE_DIR}/trap_library/kestrune_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The license goes with every installed copy.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT KestruneTargets
        NAMESPACE Kestrune::
        FILE KestruneTargets.cmake
        DESTINATION ${kestrune_package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestruneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/KestruneConfig.cmake
                              INSTALL_DESTINATION ${kestrune_package_dir})
# The interface is still settling before 1.0: a minor release may change it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestruneConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestruneConfig.cmake
              ${PROJECT_BINARY_DIR}/KestruneConfigVersion.cmake
        DESTINATION ${kestrune_package_dir})

# pkg-config. The files name the prefix they are installed under as a plain absolute path, so
# that compiler messages and addr2line show the include and library paths as they are. The
# prefix is the one of the install step (cmake --install --prefix included), so the files are
# written then; an installed tree that is moved needs `pkg-config --define-prefix`.
#
# kestrune-checks-gcc.pc and kestrune-checks-clang.pc carry the check options of each
# compiler (see cmake/KestruneChecks.cmake: GCC and Clang name the array-bounds check
# differently, and only Clang keeps its runtime out of the link); kestrune-checks.pc is the
# one of the compiler that Kestrune is built with.
include(KestruneChecks)
set(kestrune_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(kind libdir includedir)
  string(TOUPPER "${kind}" upper)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${upper}}")
    set(kestrune_pc_${kind} "${CMAKE_INSTALL_${upper}}")
  else()
    set(kestrune_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${upper}}")
  endif()
endforeach()
# First everything but the prefix, now; the prefix at install time.
set(kestrune_pc_prefix "@kestrune_install_prefix@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrune.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/kestrune.pc.in
               @ONLY)
foreach(compiler gcc clang)
  if(compiler STREQUAL "gcc")
    set(options ${KESTRUNE_CHECK_OPTIONS_GNU})
    set(link_options ${KESTRUNE_CHECK_LINK_OPTIONS_GNU}
                     "-specs=\${libdir}/kestrune-checks-gcc.driver")
    set(kestrune_pc_checks_compiler GCC)
  else()
    set(options ${KESTRUNE_CHECK_OPTIONS_CLANG})
    set(link_options ${KESTRUNE_CHECK_LINK_OPTIONS_CLANG})
    set(kestrune_pc_checks_compiler Clang)
  endif()
  list(JOIN options " " kestrune_pc_check_options)
  list(JOIN link_options " " kestrune_pc_check_link_options)
  set(names kestrune-checks-${compiler})
  if(compiler STREQUAL KESTRUNE_CHECKS_BUILD_COMPILER)
    list(APPEND names kestrune-checks)
  endif()
  foreach(name IN LISTS names)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrune-checks.pc.in
                   ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.in @ONLY)
  endforeach()
endforeach()
foreach(pc kestrune kestrune-checks kestrune-checks-gcc kestrune-checks-clang)
  install(CODE "
    set(kestrune_install_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in\"
                   \"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${kestrune_pc_dir})
endforeach()
# What a program's link takes besides the libraries, for the CMake package and the
# pkg-config files alike (cmake/KestruneLinkage.cmake).
install(FILES ${KESTRUNE_LINKAGE_DIR}/kestrune-exports.rsp
              ${KESTRUNE_LINKAGE_DIR}/kestrune-static-link.o
              ${KESTRUNE_LINKAGE_DIR}/libkestrune_linkage.so
              ${KESTRUNE_LINKAGE_DIR}/libkestrune_linkage.a
              ${KESTRUNE_LINKAGE_DIR}/kestrune-checks-gcc.driver
        DESTINATION ${CMAKE_INSTALL_LIBDIR})
