# Every library comes from Debian's packages (scripts/deps installs them).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(DIVSUFSORT REQUIRED IMPORTED_TARGET libdivsufsort)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
find_package(BZip2 REQUIRED)
find_package(TBB REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
if(PTM_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the reference C implementation as Debian installs it in source form.
file(GLOB PTM_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT PTM_BLAKE3_DIRS)
list(POP_BACK PTM_BLAKE3_DIRS PTM_BLAKE3_DIR)
if(NOT PTM_BLAKE3_DIR OR NOT EXISTS "${PTM_BLAKE3_DIR}/blake3_impl.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 sources: ${PTM_BLAKE3_DIR}")
add_library(ptm_blake3 STATIC
  ${PTM_BLAKE3_DIR}/blake3.c
  ${PTM_BLAKE3_DIR}/blake3_dispatch.c
  ${PTM_BLAKE3_DIR}/blake3_portable.c
  ${PTM_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${PTM_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${PTM_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${PTM_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(ptm_blake3 SYSTEM PUBLIC ${PTM_BLAKE3_DIR})
set_target_properties(ptm_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
