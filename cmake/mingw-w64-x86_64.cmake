# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, which
# std::thread and std::mutex need). Test programs run under Wine through wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KO_MINGW_TRIPLE}-windres)

# Look for libraries and headers in the cross sysroot only: a host library must never
# end up in a Windows program. Programs (git, the compilers' helpers) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and add_custom_command run the .exe files through Wine, in a prefix of this build.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix)
