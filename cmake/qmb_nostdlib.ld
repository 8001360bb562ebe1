/* Section layout of the executables without a C runtime that ask for it (qmb_nostdlib_executable
   with COMPACT: loader.exe), given to GNU ld for pei-i386 with -T in place of its default script.

   Every section of the file costs its tail up to the next 0x200 bytes, so code, read-only data
   and the import tables share one section, .text; then the writable data, the uninitialised
   data, the resources and the relocations, where the default script puts them. Read-only data
   come first and every group is sorted by alignment, so that aligned tables cost no padding. The
   import tables keep their order (descriptors, their end, lookup table, address table, hints and
   names); the linker takes the import and address-table directories from the four .idata$
   symbols below, and the system's loader makes the address table writable while it binds it.
   The compiler's version strings (.rdata$zzz) and everything for debuggers are dropped. Nothing
   here runs static constructors: the code has none, and a .ctors, .CRT or .tls section fails the
   link. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  /* First, so that these go nowhere else. */
  /DISCARD/ :
  {
    *(.rdata$zzz)
    *(.debug*)
    *(.zdebug*)
    *(.stab)
    *(.stabstr)
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
    *(.eh_frame*)
    *(.pdata*)
    *(.xdata*)
  }
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(SORT_BY_ALIGNMENT(.rdata) SORT_BY_ALIGNMENT(.rdata$*) SORT_BY_ALIGNMENT(.rdata.*))
    *(SORT_BY_ALIGNMENT(.text) SORT_BY_ALIGNMENT(.text$*) SORT_BY_ALIGNMENT(.text.*))
    . = ALIGN(4);
    /* Without an .idata section the linker takes the import directory (from here to the lookup
       table) and the address-table directory from these four symbols, as image-relative values. */
    ".idata$2" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$2))
    KEEP (SORT(*)(.idata$3))
    /* These zeroes mark the end of the import list.  */
    LONG (0); LONG (0); LONG (0); LONG (0); LONG (0);
    ".idata$4" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$4))
    ".idata$5" = ABSOLUTE(. - __image_base__);
    __IAT_start__ = .;
    KEEP (SORT(*)(.idata$5))
    __IAT_end__ = .;
    ".idata$6" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$6))
    KEEP (SORT(*)(.idata$7))
    /* Must stay empty. */
    __qmb_ctors_start__ = .;
    KEEP (*(.ctors)) KEEP (*(.ctor)) KEEP (*(.ctors.*))
    KEEP (*(.dtors)) KEEP (*(.dtor)) KEEP (*(.dtors.*))
    KEEP (*(.CRT$*)) KEEP (*(.tls)) KEEP (*(.tls$*))
    __qmb_ctors_end__ = .;
  }
  ASSERT(__qmb_ctors_end__ == __qmb_ctors_start__,
         "static constructors, destructors, CRT or TLS sections in an executable without a C runtime")
  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data2)
    *(SORT(.data$*))
    *(.data.*)
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(.bss.*)
    *(COMMON)
  }
  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    KEEP (*(.rsrc))
    KEEP (*(.rsrc$*))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
}
