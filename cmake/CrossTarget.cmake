# Shared part of the cross toolchain files (cmake/toolchain-*.cmake). Expects VORN_TRIPLE (the
# compiler's prefix) and VORN_MULTIARCH (Debian's library folder of the target). The target's
# library packages are unpacked by scripts/deps into VORN_SYSROOT; the C library and libstdc++
# are the cross compiler's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VORN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_TRIPLE}-g++)

if(NOT VORN_SYSROOT)
  set(VORN_SYSROOT $ENV{VORN_SYSROOT})
endif()
if(NOT VORN_SYSROOT)
  message(FATAL_ERROR "VORN_SYSROOT is not set: run ./scripts/test-targets")
endif()
# Seen by the compiler checks cmake runs in fresh folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_SYSROOT)

set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH ${VORN_SYSROOT} /usr/${VORN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VORN_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    ${VORN_SYSROOT}/usr/lib/${VORN_MULTIARCH}/pkgconfig:${VORN_SYSROOT}/usr/share/pkgconfig)

set(CMAKE_C_FLAGS_INIT "-isystem ${VORN_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${VORN_SYSROOT}/usr/include")
# DT_RPATH rather than DT_RUNPATH: it also serves the libraries' own dependencies.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags")
foreach(dir ${VORN_SYSROOT}/usr/lib/${VORN_MULTIARCH} ${VORN_SYSROOT}/lib/${VORN_MULTIARCH})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${dir} -Wl,-rpath,${dir} -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()
