# The build of ./scripts/test and ./scripts/fuzz (cmake -C cmake/TestBuild.cmake; the "test"
# preset of CMakePresets.json gives the same settings): one clang
# build with AddressSanitizer and UndefinedBehaviorSanitizer whose library also carries
# libFuzzer's coverage, so the tests and the fuzz harnesses share one compile of it.
set(CMAKE_C_COMPILER clang CACHE STRING "" FORCE)
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "" FORCE)
set(CMAKE_BUILD_TYPE Debug CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_DEBUG "-O1 -g" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_DEBUG "-O1 -g" CACHE STRING "" FORCE)
# lld links the many test programs faster; without position independence they start faster.
set(CMAKE_EXE_LINKER_FLAGS "-fuse-ld=lld -no-pie" CACHE STRING "" FORCE)
set(VORN_SANITIZE ON CACHE BOOL "" FORCE)
set(VORN_FUZZ ON CACHE BOOL "" FORCE)
