# Libraries from Debian's packages; nothing is copied in.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET libtomcrypt)
pkg_check_modules(TOMMATH REQUIRED IMPORTED_TARGET libtommath)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBBSD REQUIRED IMPORTED_TARGET libbsd)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)

find_library(JSONPARSER_LIB jsonparser REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)

add_library(vorn_deps INTERFACE)
target_link_libraries(vorn_deps INTERFACE
  PkgConfig::JANSSON PkgConfig::TOMCRYPT PkgConfig::TOMMATH PkgConfig::UUID
  PkgConfig::LIBBSD PkgConfig::MINIZIP ZLIB::ZLIB
  ${JSONPARSER_LIB} ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB}
  Threads::Threads util)
# LibTomCrypt needs its math provider chosen at compile time.
target_compile_definitions(vorn_deps INTERFACE LTM_DESC USE_LTM)
