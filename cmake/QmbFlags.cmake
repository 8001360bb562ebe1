# The project's compile rules in one place: warnings for every target, the freestanding rules of
# the launcher core, and the sanitizer switch of the host build.

option(QMB_WERROR "Treat warnings as errors" OFF)
option(QMB_LTO "Windows build: link-time optimisation over the launcher core and liblzma in executables without a C runtime" ON)
# Fat objects: the code for ordinary links (the unit tests, the engine) and the intermediate form
# for the links of executables without a C runtime, which optimise across all of it.
set(QMB_LTO_COMPILE_FLAGS -flto -ffat-lto-objects)
set(QMB_SANITIZE "" CACHE STRING "Sanitizers for the host build, e.g. address,undefined")

function(qmb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wundef -Wno-missing-field-initializers)
  if(QMB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Flags of the code that ends up in loader.exe: no exceptions, no RTTI, no unwind tables, nothing
# that assumes a hosted C runtime. The same flags apply in the host build, so that the host tests
# exercise the code as the launcher compiles it.
set(QMB_FREESTANDING_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-unwind-tables -fno-threadsafe-statics -fno-stack-protector)

function(qmb_freestanding target)
  qmb_warnings(${target})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${QMB_FREESTANDING_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:-ffreestanding -fno-asynchronous-unwind-tables -fno-stack-protector>)
  if(WIN32)
    # -Os: every setup executable carries this code. A section per function, so that the link
    # keeps only what the entry point reaches (a section per object would move zero-filled objects
    # out of .bss into .data, with their zeros in the file).
    # No frame pointer: the 32-bit Windows target keeps one by default, which costs the launcher
    # about 350 bytes and one register.
    target_compile_options(${target} PRIVATE -Os -ffunction-sections -fomit-frame-pointer)
    if(QMB_LTO)
      target_compile_options(${target} PRIVATE ${QMB_LTO_COMPILE_FLAGS})
    endif()
  endif()
endfunction()

# The link options that the launcher's executables and the engine library share: no C runtime,
# our own entry point, relocations with DYNAMIC_BASE and NX_COMPAT, Windows 2000 as the oldest
# system, only what the entry point reaches, and no link time in the header (the same sources
# give the same bytes).
function(qmb_nostdlib_link target entry)
  target_link_options(${target} PRIVATE -nostdlib -nostartfiles -static -Wl,--entry=${entry}
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--enable-reloc-section
    -Wl,--major-os-version,5 -Wl,--minor-os-version,0 -s -Wl,--gc-sections -Wl,--no-insert-timestamp)
endfunction()

# An executable without any C runtime: our own entry point, our own memcpy family (qmb_crt),
# kernel32 and user32 for the system, libgcc for compiler helpers only. The link keeps only what
# the entry point reaches (with QMB_LTO, after optimising the whole program at once) and writes a
# map (<executable>.map) beside the executable.
#   qmb_nostdlib_executable(target entry [COMPACT] [LIBS libraries...])
# COMPACT lays the file out with cmake/qmb_nostdlib.ld: code, read-only data and imports in one
# section, which saves the tails of two sections. Such a file has one or two section headers
# fewer; with fewer than four sections its headers fit into 0x200 bytes without room for the two
# that the packaging step adds, so only executables with four or more sections may ask for it.
function(qmb_nostdlib_executable target entry)
  cmake_parse_arguments(ARG "COMPACT" "" "LIBS" ${ARGN})
  qmb_freestanding(${target})
  qmb_nostdlib_link(${target} ${entry})
  target_link_options(${target} PRIVATE -Wl,--subsystem,windows:4.0 -Wl,--tsaware -Wl,--no-seh
    "-Wl,-Map=$<TARGET_FILE:${target}>.map")
  if(QMB_LTO)
    # The whole program at once, liblzma included: calls inlined or dropped across the layers.
    target_link_options(${target} PRIVATE -flto -Os)
  endif()
  if(ARG_COMPACT)
    target_link_options(${target} PRIVATE -Wl,-T,${PROJECT_SOURCE_DIR}/cmake/qmb_nostdlib.ld)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/qmb_nostdlib.ld)
  endif()
  # The libraries first, so that what they need of libgcc is resolved after them; qmb_crt, an
  # object library, goes into the link whole.
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} qmb_crt kernel32 user32 gcc)
endfunction()

if(QMB_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=${QMB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QMB_SANITIZE})
endif()

# Fuzzing (host build, clang): every library carries libFuzzer's coverage instrumentation, so that
# the fuzz targets see the edges of the code under test, not only those of their harnesses. The
# fuzz targets themselves link libFuzzer (tests/fuzz/). Coverage builds the same code with
# clang's source-based coverage, for llvm-cov reports of what a corpus reaches; it runs corpora,
# it does not fuzz, so its libraries go without libFuzzer's instrumentation (whose callbacks only
# the sanitizer runtimes and libFuzzer provide).
option(QMB_COVERAGE "Host build with clang: source-based coverage (llvm-cov)" OFF)
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  if(QMB_FUZZ AND NOT QMB_COVERAGE)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  if(QMB_COVERAGE)
    add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
    add_link_options(-fprofile-instr-generate)
  endif()
endif()
