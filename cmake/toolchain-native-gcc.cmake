# The build machine's own target with Debian's g++ instead of clang (scripts/test-targets
# native-gcc): the tree, its tests included, builds with both compilers.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
