# Install rules: the public headers flat into the include directory, the two static
# libraries, a CMake package (find_package(Kestrune CONFIG) gives Kestrune::kestrune, which
# brings Kestrune::host_runtime with it) and the pkg-config file kestrune.pc.
#
# Included by the top-level CMakeLists after both library targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A project that builds Kestrune as a part of itself (add_subdirectory, FetchContent) links
# it in and usually installs none of it.
option(KESTRUNE_INSTALL "Generate Kestrune's install rules" ${kestrune_top_level})
if(NOT KESTRUNE_INSTALL)
  return()
endif()

set(kestrune_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)

# Exported as Kestrune::kestrune and Kestrune::host_runtime, the names of the in-tree aliases,
# so a consumer's CMakeLists reads the same whichever way it gets the library.
set_target_properties(kestrune PROPERTIES EXPORT_NAME kestrune)
set_target_properties(kestrune_host_runtime PROPERTIES EXPORT_NAME host_runtime)

# The targets name the include directory "include" in their install interface already; only
# a different one needs adding.
if(NOT CMAKE_INSTALL_INCLUDEDIR STREQUAL "include")
  set(kestrune_includes INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(TARGETS kestrune kestrune_host_runtime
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
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

# pkg-config: the prefix is found from where the .pc file lies, so it holds for
# `cmake --install --prefix` and for an installed tree that is moved.
set(kestrune_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${kestrune_pc_dir}")
  set(kestrune_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH kestrune_pc_up /kestrune/${kestrune_pc_dir} /kestrune)
  string(REGEX REPLACE "/$" "" kestrune_pc_up "${kestrune_pc_up}")
  set(kestrune_pc_prefix "\${pcfiledir}/${kestrune_pc_up}")
endif()
foreach(kind libdir includedir)
  string(TOUPPER "${kind}" upper)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${upper}}")
    set(kestrune_pc_${kind} "${CMAKE_INSTALL_${upper}}")
  else()
    set(kestrune_pc_${kind} "\${prefix}/${CMAKE_INSTALL_${upper}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrune.pc.in ${PROJECT_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrune.pc DESTINATION ${kestrune_pc_dir})
