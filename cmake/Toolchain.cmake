# Compiler settings shared by every target: warnings, ccache, sanitizers.

find_program(BX_CCACHE ccache)
if(BX_CCACHE)
  # Precompiled headers are cacheable only with these sloppiness settings and, with GCC,
  # -fpch-preprocess; without them every compile that uses one misses the cache. Paths
  # are hashed relative to the source tree, so two checkouts share their hits.
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      ${BX_CCACHE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang stamps a precompiled header with its build time unless told not to.
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

add_compile_options(-Wall -Wextra)
# Designated initializers leave the fields they do not name at their defaults on purpose.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-missing-field-initializers)
endif()

if(BX_SANITIZE)
  # Signed overflow is undefined: the time arithmetic must saturate or wrap on purpose.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14 cannot place its function-type check beside the split parts of a
    # C++20 coroutine (the assembler fails); GCC has no such check at all.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
# A module dlopened by the programs names every library it needs: an undefined
# symbol fails its link, not its load. Clang keeps the sanitizers' runtime in
# the program, so a sanitized module leaves those symbols to it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (BX_SANITIZE OR BX_TSAN))
  set(BX_MODULE_LINK_CHECK "")
else()
  set(BX_MODULE_LINK_CHECK -Wl,--no-undefined)
endif()
if(BX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The gold linker links the test programs noticeably faster than bfd; with
# Clang, LLVM's own linker is faster still.
find_program(BX_LLD ld.lld)
find_program(BX_GOLD ld.gold)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND BX_LLD)
  add_link_options(-fuse-ld=lld)
elseif(BX_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# The optimised build's debug information goes into a .dwo file beside each
# object instead of into every program that links the object, and what the
# programs keep of it (the skeleton, and the name tables GCC adds for split
# debug information) is compressed: its forty-odd programs are then a sixth of
# their size, and the links have less to write. gdb finds the files through
# the paths the programs keep and reads compressed sections. The sanitised
# build keeps its debug information inline, which the sanitizers' symbolizer
# reads.
option(BX_SPLIT_DEBUG "Keep the optimised build's debug information in .dwo files" ON)
if(BX_SPLIT_DEBUG AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-gsplit-dwarf>)
  add_link_options($<$<CONFIG:RelWithDebInfo>:-Wl,--compress-debug-sections=zlib>)
endif()
