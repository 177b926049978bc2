// tarvex: zero-copy R views of arrays owned by an embedded Julia runtime.
//
// Shared by the runtime binding (runtime.cpp), the view classes
// (views.cpp) and creation, release and accounting (create.cpp): the Julia
// function table and binding state, the view record's layout, the class
// handles, and the one path by which pins end.
//
// R errors are longjmps: no function here keeps a C++ object with a
// destructor alive across a call that can raise an R error or allocate.
#ifndef TARVEX_H
#define TARVEX_H

#define R_NO_REMAP
// Without R's legacy macros (Realloc, Free, ...), which break windows.h.
#define STRICT_R_HEADERS
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// ---- Julia runtime binding (runtime.cpp) ---------------------------------

// An opaque Julia value; the library never looks inside one.
struct jl_value_t;

// The Julia C API, resolved by name at bind time.
extern jl_value_t *(*jl_eval_string_ptr)(const char *);
extern jl_value_t *(*jl_call1_ptr)(jl_value_t *, jl_value_t *);
extern jl_value_t *(*jl_box_uint64_ptr)(uint64_t);
extern int64_t (*jl_unbox_int64_ptr)(jl_value_t *);
extern uint64_t (*jl_unbox_uint64_ptr)(jl_value_t *);
extern void *(*jl_unbox_voidpointer_ptr)(jl_value_t *);
extern jl_value_t *(*jl_get_field_ptr)(jl_value_t *, const char *);
extern jl_value_t *(*jl_exception_occurred_ptr)(void);
extern void *(*jl_array_ptr_ptr)(jl_value_t *);
extern double (*jl_unbox_float64_ptr)(jl_value_t *);
// Optional: without it, Julia's reasons for a failure are not shown.
extern const char *(*jl_string_ptr_ptr)(jl_value_t *);
extern int (*jl_is_initialized_ptr)(void);

// The TarvexSupport functions; all but pin and unpin may stay null.
extern jl_value_t *jl_pin_func;
extern jl_value_t *jl_unpin_func;
extern jl_value_t *jl_minimum_func;
extern jl_value_t *jl_maximum_func;
extern jl_value_t *jl_error_text_func;
// Sharing R vectors with Julia (share.cpp); a module without them still
// serves views.
extern jl_value_t *jl_share_func;
extern jl_value_t *jl_share_pinned_func;
extern jl_value_t *jl_shared_func;
extern jl_value_t *jl_unroot_func;
extern jl_value_t *jl_drain_finished_func;

// The binding's states. A failed bind leaves it partly bound; only a bound
// runtime is called, and never from a forked child.
enum tarvex_binding {
    TARVEX_UNBOUND = 0,
    TARVEX_PARTLY_BOUND = 1,
    TARVEX_BOUND = 2,
    TARVEX_SHUT_DOWN = 3
};
// The binding's state, a tarvex_binding.
extern int tarvex_julia_is_alive;
// The process id at the most recent bind.
extern int64_t tarvex_init_pid;

// Records the process that loaded the library; run at load.
void tarvex_note_load();
// True in a child forked after the first bind; a bind also refuses a
// child forked before it (by process id).
bool tarvex_is_forked_child();
// True when this process may call Julia: bound, and not a forked child.
bool tarvex_may_call_julia();
// Refuses to do what (a phrase: "create a view") unless this process may
// call Julia, saying why.
void tarvex_check_bound(const char *what);

// How a call into Julia ended. On a failure, tarvex_julia_reason() holds
// Julia's own text for it ("" when the runtime cannot tell).
enum tarvex_outcome { TARVEX_RETURNED, TARVEX_THREW, TARVEX_INTERRUPTED };
tarvex_outcome tarvex_call(jl_value_t *f, jl_value_t *arg, jl_value_t **result);
tarvex_outcome tarvex_call_with_id(jl_value_t *f, uint64_t id, jl_value_t **result);
const char *tarvex_julia_reason();

// Lets a Ctrl-C that Julia caught during a call stop the R computation.
[[noreturn]] void tarvex_raise_interrupt();

// Warns without stopping what is under way, even where warnings are errors
// (options(warn = 2)): a save, a release or a creation goes on.
void tarvex_warning(const char *fmt, ...);

SEXP C_tarvex_init_runtime();
SEXP C_tarvex_shutdown();
SEXP C_tarvex_load_module(SEXP path);

// ---- The view record -----------------------------------------------------
//
// A view is an ALTREP vector of one of the view classes (views.cpp) whose
// record is the fewest R objects that serve, so that many live views cost
// R's collector little:
// data1, the pin handle: an external pointer whose address is the Julia
//   array's first element (null once released) and whose tag is the state
//   cell, a raw vector holding a tarvex_state and, for views read through
//   strides, the dims and strides after it. Its finalizer ends the pin.
// data2, the materialized copy: R_NilValue, or an R vector of the view's
//   type and length that stands in for the Julia memory from then on.

// Element type codes, as TarvexSupport reports them.
enum tarvex_eltype {
    TARVEX_FLOAT64 = 1, TARVEX_INT32 = 2, TARVEX_FLOAT32 = 3, TARVEX_INT64 = 4,
    TARVEX_COMPLEXF64 = 5, TARVEX_UINT8 = 6, TARVEX_BOOL = 7, TARVEX_INT8 = 8,
    TARVEX_INT16 = 9, TARVEX_UINT16 = 10, TARVEX_UINT32 = 11, TARVEX_COMPLEXF32 = 12,
    TARVEX_NTYPES = 13
};

struct tarvex_state {
    uint64_t id;          // names the pin in TarvexSupport
    uint64_t nbytes;      // what the pin added to the pinned-bytes count
    int64_t length;
    int32_t writeable;    // 1, 0 or NA, as Rf_asLogical gave it
    int32_t eltype;       // a tarvex_eltype
    int32_t ended;        // the pin has ended: released, collected or materialized
    int32_t contiguous;   // the elements lie one after another, column-major
    int32_t ndims;
    int32_t integer64;    // Int64 elements shown as bit64's integer64
    // int64_t dims[ndims], strides[ndims] (in elements) follow.
};

inline tarvex_state *tarvex_state_of_handle(SEXP handle)
{
    return reinterpret_cast<tarvex_state *>(RAW(R_ExternalPtrTag(handle)));
}

inline tarvex_state *tarvex_state_of(SEXP x)
{
    return tarvex_state_of_handle(R_altrep_data1(x));
}

inline const int64_t *tarvex_dims_of(const tarvex_state *s)
{
    return reinterpret_cast<const int64_t *>(s + 1);
}

inline const int64_t *tarvex_strides_of(const tarvex_state *s)
{
    return tarvex_dims_of(s) + s->ndims;
}

inline R_xlen_t tarvex_length(SEXP x)
{
    return static_cast<R_xlen_t>(tarvex_state_of(x)->length);
}

inline SEXP tarvex_materialized(SEXP x) { return R_altrep_data2(x); }

inline bool tarvex_is_released(SEXP x)
{
    return R_ExternalPtrAddr(R_altrep_data1(x)) == nullptr;
}

// What the queue of pins to end keeps of a pin.
struct tarvex_pin_cell {
    uint64_t id;
    uint64_t nbytes;
};

// The Julia name of an element type code, or null for an unknown code.
const char *tarvex_eltype_name(int eltype);

// Whether x is a view: an object of one of the view classes.
bool tarvex_is_view(SEXP x);
// The view x is, or wraps in R's own wrapper classes; null if none.
SEXP tarvex_find_view(SEXP x);
// The class for a view of elements of type eltype, read in place when
// direct, else converted and through strides; integer64 shows Int64
// elements as bit64's integer64.
R_altrep_class_t tarvex_view_class(int eltype, bool direct, bool integer64);
// Whether R can read elements of type eltype in place, as its own vector.
bool tarvex_is_direct_type(int eltype, bool integer64);

// ---- Pins and accounting (create.cpp) -------------------------------------

// The finalizer of every pin handle, and what release runs: ends the pin
// once; never raises an R condition.
void tarvex_pointer_finalizer(SEXP handle);
// Empties a pin handle, then ends its pin, or queues it; returns how the
// call into Julia ended.
tarvex_outcome tarvex_end_pin(SEXP handle);
// Ends the pins queued while they could not be ended; run by a bind.
void tarvex_end_queued_pins();
// Warns of what finalizers could not report; run by the routines.
void tarvex_report_deferred();

// ---- Sharing R vectors with Julia (share.cpp) -----------------------------

// Releases the R vectors of shares whose memory Julia no longer reaches;
// run at tarvex's calls into Julia and at R's collections.
void tarvex_end_finished_shares();
// Bytes of R memory shared with Julia.
double tarvex_shared_bytes();
SEXP C_tarvex_share(SEXP x, SEXP name, SEXP handle);
SEXP C_tarvex_unroot(SEXP id);
SEXP C_tarvex_shares();

// ---- The view classes (views.cpp) ----------------------------------------

// Makes every view class; run at load.
void tarvex_init_classes(DllInfo *dll);

[[noreturn]] inline void tarvex_access_error()
{
    Rf_error("tarvex: cannot access data \u2014 this object was released via "
             "tarvex_release(). Create a new view with tarvex().");
}

[[noreturn]] inline void tarvex_copy_error()
{
    Rf_error("tarvex: cannot copy \u2014 this object was released. "
             "Create a new view with tarvex().");
}

#endif
