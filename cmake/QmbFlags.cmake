# The project's compile rules in one place: warnings for every target, the freestanding rules of
# the launcher core, and the sanitizer switch of the host build.

option(QMB_WERROR "Treat warnings as errors" OFF)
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
    # -Os: every setup executable carries this code.
    target_compile_options(${target} PRIVATE -Os)
  endif()
endfunction()

# An executable without any C runtime: our own entry point, our own memcpy family (qmb_crt),
# kernel32 and user32 for the system, libgcc for compiler helpers only.
#   qmb_nostdlib_executable(target entry [LIBS libraries...])
function(qmb_nostdlib_executable target entry)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  qmb_freestanding(${target})
  target_link_options(${target} PRIVATE -nostdlib -nostartfiles -static
    -Wl,--entry=${entry} -Wl,--subsystem,windows:4.0
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware -Wl,--no-seh -Wl,--enable-reloc-section
    -Wl,--major-os-version,5 -Wl,--minor-os-version,0 -s)
  # The libraries first, so that what they need of qmb_crt and libgcc is resolved after them.
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} qmb_crt kernel32 user32 gcc)
endfunction()

if(QMB_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=${QMB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QMB_SANITIZE})
endif()
