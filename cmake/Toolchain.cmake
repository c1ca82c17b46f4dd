# Compiler settings shared by every target: warnings, ccache, sanitizers.

find_program(BX_CCACHE ccache)
if(BX_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${BX_CCACHE})
endif()

add_compile_options(-Wall -Wextra)

if(BX_SANITIZE)
  # Signed overflow is undefined: the time arithmetic must saturate or wrap on purpose.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(BX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The gold linker links the test programs noticeably faster than bfd.
find_program(BX_GOLD ld.gold)
if(BX_GOLD)
  add_link_options(-fuse-ld=gold)
endif()
