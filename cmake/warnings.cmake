# Project-wide compile options, applied to every target through this interface library.
add_library(veltrok_options INTERFACE)
target_compile_options(veltrok_options INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(veltrok_options INTERFACE -Wshadow=local)
  # g++ 12 reports false positives on coroutine frames and std::variant moves.
  target_compile_options(veltrok_options INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(veltrok_options INTERFACE -Wshadow-uncaptured-local)
endif()
if(VELTROK_WERROR)
  target_compile_options(veltrok_options INTERFACE -Werror)
endif()
if(VELTROK_SANITIZE)
  target_compile_options(veltrok_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(veltrok_options INTERFACE -fsanitize=address,undefined)
endif()
