/*
 * What tests switch on and read back in the stand-in runtime: the faults
 * the module's mirror and the C API obey, the calls they count, and the
 * log of unpins. Set and read through the .Call routines of controls.h.
 */
#ifndef STANDIN_FAULTS_H
#define STANDIN_FAULTS_H

#include <stdint.h>

/* ---- call counting ----------------------------------------------------- */

enum counter {
    C_EVAL_STRING, C_CALL1, C_BOX_UINT64, C_UNBOX_INT64, C_UNBOX_UINT64,
    C_EXCEPTION_OCCURRED, C_UNBOX_FLOAT64, C_PIN, C_UNPIN, C_MINIMUM, C_MAXIMUM,
    C_ERROR_TEXT, C_LAYOUT, C_SHARE, C_UNROOT, C_BOUND, C_FRAME, C_UNPIN_ALL, C_FRAME_DONE,
    C_SHARE_TABLE, C_INCLUDE, C_UNKNOWN_UNPINS, C_FOREIGN, N_COUNTERS
};
extern const char *counter_names[N_COUNTERS];
extern double counters[N_COUNTERS];

/* Set in the child of a fork of the process that loaded the stand-in; a
   fork handler rather than getpid() at every call, which is a system call
   and would dominate the cost of creating a view. */
extern int forked;

static inline void count(enum counter c)
{
    counters[c]++;
    if (forked) counters[C_FOREIGN]++;
}

/* ---- faults ------------------------------------------------------------ */

/* *_throws: 1 throws an error, 2 an InterruptException (a Ctrl-C that
   Julia caught). share_throws 2 throws after the share has its id. */
struct faults {
    int no_module, no_reductions, not_started, rcall;
    int pin_throws, unpin_throws, reduce_throws, unroot_throws, share_throws;
    int eltype_code, ndims, null_ptr, dim1_set, nbytes_set;
    int64_t dim1, nbytes;
    char layout_name[64];     /* a layout name answered 8 too high */
    char layout_missing[64];  /* a layout name answered as unknown */
};
extern struct faults fault;

/* Where every unpin is logged ("unpin <id>" a line), or "". */
extern char log_path[4096];

#endif
