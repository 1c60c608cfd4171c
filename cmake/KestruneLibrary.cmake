# kestrune_library(NAME ALIAS SOURCES...)
# One of Kestrune's static libraries, Kestrune::ALIAS in the tree: its public headers lie beside
# the CMakeLists.txt that defines it (and in include/ once installed). Its C++ is built without
# exceptions or RTTI, and all of it with -fstack-clash-protection: no frame of Kestrune steps
# over a guard (the emergency stack's, or the end of a used-up stack) without touching it.
function(kestrune_library name alias)
  add_library(${name} STATIC ${ARGN})
  add_library(Kestrune::${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include>)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
                         -fstack-clash-protection)
  kestrune_warnings(${name})
endfunction()
