/* What the Windows binary checks must catch: an aligned move of a ymm
 * register to the stack, and a path of the build tree. */
const char* ProbePath(void) { return PROBE_PATH; }

void AlignedSpillProbe(void) {
    /* vmovaps %ymm0,(%rsp), as bytes: an assembler may rewrite the name. */
    __asm__ volatile(".byte 0xc5, 0xfc, 0x29, 0x04, 0x24");
}
