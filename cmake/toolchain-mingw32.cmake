# Cross build for Windows with Debian's mingw-w64 in its posix thread model.
# The product is 32-bit (i686, the default); VELMORIX_MINGW_ARCH=x86_64 gives
# the same code as a 64-bit build for hosts that cannot run 32-bit code.
if(NOT VELMORIX_MINGW_ARCH)
  set(VELMORIX_MINGW_ARCH i686)
endif()
set(VELMORIX_MINGW_ARCH ${VELMORIX_MINGW_ARCH} CACHE STRING "i686 or x86_64")
set(triple ${VELMORIX_MINGW_ARCH}-w64-mingw32)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VELMORIX_MINGW_ARCH})
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows XP is the oldest target: every call the backend makes exists there
# (the delete through a handle goes through ntdll, not the Vista-only call),
# and PSAPI_VERSION 1 keeps EmptyWorkingSet in psapi.dll.
add_compile_definitions(_WIN32_WINNT=0x0501 WINVER=0x0501 UNICODE _UNICODE PSAPI_VERSION=1)
# No runtime DLLs to ship: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
