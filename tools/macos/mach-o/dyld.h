/* Stand-in for macOS's <mach-o/dyld.h>, for a syntax-only compile of the
   macOS branch of src/julia.cpp on Linux: the two dyld functions tarvex
   calls, declared as macOS declares them. */
#ifndef TARVEX_STANDIN_MACH_O_DYLD_H
#define TARVEX_STANDIN_MACH_O_DYLD_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
uint32_t _dyld_image_count(void);
const char *_dyld_get_image_name(uint32_t image_index);
#ifdef __cplusplus
}
#endif
#endif
