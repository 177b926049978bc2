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

// The TarvexSupport functions; all but pin and unpin may stay null.
extern jl_value_t *jl_pin_func;
extern jl_value_t *jl_unpin_func;
extern jl_value_t *jl_minimum_func;
extern jl_value_t *jl_maximum_func;
extern jl_value_t *jl_error_text_func;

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
// True in a child forked after the library bound, or forked before a bind.
bool tarvex_is_forked_child();
// True when this process may call Julia: bound, and not a forked child.
bool tarvex_may_call_julia();

// How a call into Julia ended. On a failure, tarvex_julia_reason() holds
// Julia's own text for it ("" when the runtime cannot tell).
enum tarvex_outcome { TARVEX_RETURNED, TARVEX_THREW, TARVEX_INTERRUPTED };
tarvex_outcome tarvex_call(jl_value_t *f, jl_value_t *arg, jl_value_t **result);
tarvex_outcome tarvex_call_with_id(jl_value_t *f, uint64_t id, jl_value_t **result);
const char *tarvex_julia_reason();

// Lets a Ctrl-C that Julia caught during a call stop the R computation.
[[noreturn]] void tarvex_raise_interrupt();

SEXP C_tarvex_init_runtime();
SEXP C_tarvex_shutdown();

// ---- The view record -----------------------------------------------------
//
// data1, the pin handle: an external pointer whose address is the Julia
//   element memory (null once released) and whose tag is the pin cell, a
//   raw vector holding a tarvex_pin_cell (R_NilValue once the pin ended).
// data2, the state list: a list of 3.

struct tarvex_pin_cell {
    uint64_t id;      // names the pin in TarvexSupport
    uint64_t nbytes;  // what the pin added to the pinned-bytes count
};

enum { TARVEX_LENGTH_CELL = 0, TARVEX_FLAGS = 1, TARVEX_MATERIALIZED = 2,
       TARVEX_STATE_SIZE = 3 };
// The flags: an integer vector of 2.
enum { TARVEX_FLAG_WRITEABLE = 0, TARVEX_FLAG_ELTYPE = 1, TARVEX_NFLAGS = 2 };
// Element type codes, as TarvexSupport reports them.
enum { TARVEX_FLOAT64 = 1, TARVEX_INT32 = 2 };

inline R_xlen_t tarvex_length(SEXP x)
{
    return static_cast<R_xlen_t>(REAL(VECTOR_ELT(R_altrep_data2(x), TARVEX_LENGTH_CELL))[0]);
}

inline SEXP tarvex_materialized(SEXP x)
{
    return VECTOR_ELT(R_altrep_data2(x), TARVEX_MATERIALIZED);
}

inline int tarvex_flag(SEXP x, int which)
{
    return INTEGER(VECTOR_ELT(R_altrep_data2(x), TARVEX_FLAGS))[which];
}

inline bool tarvex_is_released(SEXP x)
{
    return R_ExternalPtrAddr(R_altrep_data1(x)) == nullptr;
}

inline tarvex_pin_cell tarvex_read_cell(SEXP tag)
{
    tarvex_pin_cell cell;
    std::memcpy(&cell, RAW(tag), sizeof cell);
    return cell;
}

// Whether x is a view: an object of one of the view classes.
bool tarvex_is_view(SEXP x);
// The view x is, or wraps in R's own wrapper classes; null if none.
SEXP tarvex_find_view(SEXP x);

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

// ---- The view classes (views.cpp) ----------------------------------------

extern R_altrep_class_t tarvex_integer_class;
extern R_altrep_class_t tarvex_real_class;
void tarvex_init_real_class(DllInfo *dll);
void tarvex_init_integer_class(DllInfo *dll);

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
