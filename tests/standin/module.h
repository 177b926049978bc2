/*
 * TarvexSupport in the stand-in runtime: a C mirror, by hand, of the Julia
 * module inst/julia/TarvexSupport.jl, reading and answering the same
 * structs at the addresses tarvex passes.
 *
 * A change to the module's contract is made here too: its version
 * (STANDIN_CONTRACT_VERSION), its structs (the *_call structs below, which
 * describe() answers layout() from), its functions (enum func and
 * func_names), and its element type codes (the eltypes table of
 * objects.c); and in src/layout.h.
 * tests/testthat/test-standin-mirror.R holds this mirror's layout()
 * answers and function list to the module file's.
 *
 *   module.c         the module's functions by name, its loads, layout,
 *                    error_text, include of a module file, and finding
 *                    the object a reference holds
 *   module_pins.c    the pin registry: pin, unpin, unpin_all,
 *                    pinned_minimum, pinned_maximum
 *   module_shares.c  shares of R memory: share, unroot, bound
 *   module_tables.c  tables: frame_of, frame_done, share_table
 *
 * Where tarvex can observe it, the mirror behaves like the module on a
 * real Julia:
 *
 * - Loading the module again makes new function values over the same
 *   registries and bumps the load generation; a function value of the
 *   replaced module refuses to run.
 * - With the "rcall" fault set, the bridge's registry of live references
 *   is there, and pin refuses what it does not hold.
 * - A pin counts the bytes of the array whose memory it keeps alive.
 * - pin sets the shared flag of a Vector it pins, as the module sets it in
 *   the array's header on Julia 1.5-1.10: Julia then refuses to change the
 *   Vector's size (standin_change) until allow_resize!, which clears a
 *   flag pin set once no pin holds the Vector, and refuses otherwise.
 * - unsafe_wrap refuses pointers not aligned to the element type, such as
 *   the (void *) 1 that R 4.5 and later give for an empty vector.
 * - Pin ids are above 2^63 and odd, so none survives a trip through a
 *   double.
 * - frame_of pins each column R views itself and copies the strings of
 *   the others; frame_done ends the pins R did not take.
 */
#ifndef STANDIN_MODULE_H
#define STANDIN_MODULE_H

#include "objects.h"

/* ---- the module's functions and loads ----------------------------------- */

enum func { F_PIN, F_UNPIN, F_MINIMUM, F_MAXIMUM, F_ERROR_TEXT, F_LAYOUT, F_SHARE,
            F_UNROOT, F_BOUND, F_FRAME, F_UNPIN_ALL, F_FRAME_DONE, F_SHARE_TABLE, F_INCLUDE,
            N_FUNCS };
extern const char *func_names[N_FUNCS];
/* The function values of two loads of the module, in turn. */
extern jl_value_t funcs[2][N_FUNCS];
extern int module_loads;
/* TarvexSupportState.generation: grows at every load of the module. */
extern int64_t generation;
/* The functions resolved by name since the stand-in was loaded: bit f for
   func_names[f]. */
extern unsigned resolved_functions;

/* ---- what tarvex and TarvexSupport exchange ----------------------------- */

/* The contract's version, as layout() answers it for "contract": the one
   of src/layout.h and TarvexSupport.jl, changed with them. */
#define STANDIN_CONTRACT_VERSION 1

/* What tarvex and TarvexSupport exchange (TarvexSupport.PinCall, ...). */
typedef struct {
    uint64_t box, extptr;
    int64_t integer64;
    uint64_t id, data;
    int64_t nbytes, eltype, ndims;
    uint64_t layout, tags;
    int64_t missing_tag;
    uint64_t missing;
} pin_call;

typedef struct {
    uint64_t data, pin;
    int64_t eltype, ndims;
    uint64_t dims, name, done, signal, id, box;
} share_call;

typedef struct {
    uint64_t names;
    int64_t count;
    uint64_t answers, generation;
} layout_call;

typedef struct {
    uint64_t box, extptr;
    int64_t taken, others, ncol, nrow;
    uint64_t names, columns;
} frame_call;

typedef struct {
    int64_t kind;
    uint64_t id, data;
    int64_t nbytes, eltype, ndims;
    uint64_t layout, tags;
    int64_t missing_tag;
    uint64_t missing;
    uint64_t bytes, ends, missings;
} frame_column;

typedef struct {
    uint64_t ids;
    int64_t step, count, done;
} unpin_call;

typedef struct {
    int64_t ncol, nrow;
    uint64_t names, ids, bytes, ends, missings, name, id, box;
} table_call;

/* ---- module.c: references and refusals ---------------------------------- */

jl_value_t *thrown(int fault_value);
jl_value_t *refusal(const char *fmt, const char *arg);

/* TarvexSupport's refusal of what is not an array, for the type named. */
jl_value_t *refusal_not_array(const char *type);
jl_value_t *find_box(uint64_t address, uint64_t extptr, box_t **out);
jl_value_t *referenced(uint64_t address, uint64_t extptr, array_t **array);
jl_value_t *support_error_text(jl_value_t *arg);
jl_value_t *support_layout(jl_value_t *arg);
jl_value_t *support_include(jl_value_t *arg);

/* ---- module_pins.c: the pin registry ------------------------------------ */

typedef struct { uint64_t id; array_t *a; int64_t nbytes; } pin_t;
extern pin_t *pins;
extern size_t n_pins;
pin_t *find_pin(uint64_t id);
void remove_pin(pin_t *p);
/* What pin answers: in a PinCall, or in a FrameColumn of frame_of. */
typedef struct {
    uint64_t id, data;
    int64_t nbytes, eltype, ndims;
    uint64_t layout, tags;
    int64_t missing_tag;
    uint64_t missing;
} pin_answer;
/* Pins a, its sizes and strides at *layout (grown to *cap), as
   TarvexSupport.pin_array does; or a refusal. */
jl_value_t *pin_array(array_t *a, int64_t integer64, int64_t **layout, size_t *cap,
                      pin_answer *out);
/* Ends a pin: its bytes, or -1 for an id that is not pinned. */
int64_t end_pin(uint64_t id);
jl_value_t *support_pin(jl_value_t *arg);
jl_value_t *support_unpin(jl_value_t *arg);
jl_value_t *support_unpin_all(jl_value_t *arg);
jl_value_t *support_reduce(int which, jl_value_t *arg);
/* TarvexSupport.allow_resize!(a): Julia's refusal, or "" when it cleared
   the flag or there was none to clear. */
const char *support_allow_resize(array_t *a);

/* ---- module_shares.c: shares of R memory -------------------------------- */

/* Shares' roots: the boxes R's handles hold, by share id. */
typedef struct { uint64_t id; box_t *box; char name[128]; array_t *array; } root_t;
extern root_t *roots;
extern size_t n_roots;
extern uint64_t next_share;
/* The arrays over shared R memory, for the collector. */
extern array_t **share_arrays;
extern size_t n_share_arrays;
void track_share_array(array_t *a);
root_t *find_root(uint64_t id);
int name_taken(const char *name);
void release_name(const char *name, root_t *keep);
jl_value_t *support_share(jl_value_t *arg);
jl_value_t *support_unroot(jl_value_t *arg);
jl_value_t *support_bound(jl_value_t *arg);

/* ---- module_tables.c: tables -------------------------------------------- */

jl_value_t *support_frame_done(jl_value_t *arg);
jl_value_t *support_frame_of(jl_value_t *arg);
jl_value_t *support_share_table(jl_value_t *arg);

#endif
