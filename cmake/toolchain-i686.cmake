# 32-bit target: Debian's i686 cross compiler against the i386 packages; programs run natively.
set(VORN_TRIPLE i686-linux-gnu)
set(VORN_MULTIARCH i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/CrossTarget.cmake)
# No i386 C library on the build machine: the programs load the cross compiler's.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
       " -Wl,--dynamic-linker=/usr/${VORN_TRIPLE}/lib/ld-linux.so.2 -Wl,-rpath,/usr/${VORN_TRIPLE}/lib")
