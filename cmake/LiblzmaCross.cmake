# liblzma for the Windows build, compiled from the xz-utils source tree by its own configure
# script: static, 32-bit, no threads. Two variants:
#   qmb_lzma_dec - raw LZMA1 decoder only, for the launcher
#   qmb_lzma_enc - LZMA1 encoder and decoder, for Windows builds of the packaging code
# Each is configured and built once into the build tree; later builds reuse it.

set(QMB_XZ_SOURCE_DIR "" CACHE PATH "Unpacked xz-utils source tree (default: build/deps/xz-utils-*)")
option(QMB_LZMA_SMALL "Build the launcher's liblzma with --enable-small and -Os (its code about 14 KiB smaller, decoding about a quarter slower: bench/lzma/run.sh)" ON)

if(NOT QMB_XZ_SOURCE_DIR)
  file(GLOB _qmb_xz_candidates LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/build/deps/xz-utils-*")
  list(FILTER _qmb_xz_candidates EXCLUDE REGEX "[.](tar|dsc|asc)")
  list(SORT _qmb_xz_candidates)
  list(GET _qmb_xz_candidates -1 _qmb_xz_found)
  if(NOT _qmb_xz_found OR NOT EXISTS "${_qmb_xz_found}/configure")
    message(FATAL_ERROR "No xz-utils source: run scripts/setup.sh, or pass -DQMB_XZ_SOURCE_DIR=<unpacked xz source>")
  endif()
  set(QMB_XZ_SOURCE_DIR "${_qmb_xz_found}" CACHE PATH "Unpacked xz-utils source tree" FORCE)
endif()
message(STATUS "liblzma source: ${QMB_XZ_SOURCE_DIR}")

include(ExternalProject)

function(qmb_add_lzma name)
  cmake_parse_arguments(ARG "" "" "CONFIGURE_ARGS;CFLAGS" ${ARGN})
  set(prefix ${CMAKE_BINARY_DIR}/lzma/${name})
  set(lib ${prefix}/lib/liblzma.a)
  string(JOIN " " cflags ${ARG_CFLAGS})
  ExternalProject_Add(${name}_build
    SOURCE_DIR ${QMB_XZ_SOURCE_DIR}
    BINARY_DIR ${prefix}/obj
    INSTALL_DIR ${prefix}
    CONFIGURE_COMMAND ${QMB_XZ_SOURCE_DIR}/configure --quiet
      --host=${QMB_MINGW_PREFIX} --prefix=<INSTALL_DIR>
      --enable-static --disable-shared --enable-threads=no
      --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links
      --disable-scripts --disable-doc --disable-nls --disable-rpath
      --enable-checks=crc32 --disable-assembler
      ${ARG_CONFIGURE_ARGS}
      "CC=${CMAKE_C_COMPILER}" "CFLAGS=${cflags}"
      "AR=${QMB_MINGW_PREFIX}-gcc-ar" "RANLIB=${QMB_MINGW_PREFIX}-gcc-ranlib" "NM=${QMB_MINGW_PREFIX}-gcc-nm"
    # Configure runs again when its arguments change; objects built with the old flags go then.
    COMMAND make -s -C src/liblzma clean
    BUILD_COMMAND make -s -C src/liblzma
    INSTALL_COMMAND make -s -C src/liblzma install
    BUILD_BYPRODUCTS ${lib}
    LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
  file(MAKE_DIRECTORY ${prefix}/include)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${lib})
  target_include_directories(${name} INTERFACE ${prefix}/include)
  target_compile_definitions(${name} INTERFACE LZMA_API_STATIC)
  add_dependencies(${name} ${name}_build)
endfunction()

# A section per function: the launcher's link keeps only the functions it reaches.
set(_qmb_lzma_cflags -DNDEBUG -fno-asynchronous-unwind-tables -fno-stack-protector -ffunction-sections)
if(QMB_LZMA_SMALL)
  set(_qmb_small --enable-small)
  set(_qmb_dec_opt -Os)
else()
  set(_qmb_dec_opt -O2)
endif()
# With QMB_LTO the decoder's objects also carry the intermediate form (see cmake/QmbFlags.cmake).
if(QMB_LTO)
  set(_qmb_dec_lto ${QMB_LTO_COMPILE_FLAGS})
endif()
qmb_add_lzma(qmb_lzma_dec
  CONFIGURE_ARGS --disable-encoders --enable-decoders=lzma1 ${_qmb_small}
  CFLAGS ${_qmb_dec_opt} ${_qmb_lzma_cflags} ${_qmb_dec_lto})
qmb_add_lzma(qmb_lzma_payload
  CONFIGURE_ARGS --disable-encoders --enable-decoders=lzma1
  CFLAGS -O2 ${_qmb_lzma_cflags})
qmb_add_lzma(qmb_lzma_enc
  CONFIGURE_ARGS --enable-encoders=lzma1 --enable-decoders=lzma1 --enable-match-finders=hc3,hc4,bt2,bt3,bt4
  CFLAGS -O2 ${_qmb_lzma_cflags})
