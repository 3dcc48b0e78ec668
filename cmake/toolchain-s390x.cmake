# Big-endian target: Debian's s390x cross compiler; programs run under qemu-s390x.
set(VORN_TRIPLE s390x-linux-gnu)
set(VORN_MULTIARCH s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/CrossTarget.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${VORN_TRIPLE})
