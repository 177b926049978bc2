/* Faults, call counts and the unpin log of the stand-in (faults.h). */
#include "faults.h"

#include <pthread.h>

/* Indexed by enum counter, so both must keep the same order: standin_counts labels counters[c]
   with counter_names[c]. */
const char *counter_names[N_COUNTERS] = {
    "jl_eval_string", "jl_call1", "jl_box_uint64", "jl_unbox_int64", "jl_unbox_uint64",
    "jl_exception_occurred", "jl_unbox_float64", "pin", "unpin", "pinned_minimum",
    "pinned_maximum", "error_text", "layout", "share", "unroot", "bound", "frame_of",
    "unpin_all", "frame_done", "share_table", "include",
    "unknown_unpins", "foreign_calls"};
double counters[N_COUNTERS];

int forked;
static void standin_forked(void) { forked = 1; }

__attribute__((constructor)) static void standin_loaded(void)
{
    /* Only the child handler is set, so forked stays 0 in the parent, while count() in the child
       also raises C_FOREIGN. */
    pthread_atfork(NULL, NULL, standin_forked);
}

struct faults fault;

char log_path[4096];
