# SPDX-License-Identifier: MIT
# Warnings for every target of the project; errors in Kestrune's own builds.
function(kestrune_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wformat=2 -Wundef
    $<$<BOOL:${KESTRUNE_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
endfunction()
