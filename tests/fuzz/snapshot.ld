/* The static variables of everything but the sanitizers and libFuzzer. */
SECTIONS {
  .statics : ALIGN(64) {
    statics_start = .;
    EXCLUDE_FILE(*libclang_rt*) *(.data .data._* .bss .bss.*)
    . = ALIGN(64);
    statics_end = .;
  }
} INSERT BEFORE .data;
