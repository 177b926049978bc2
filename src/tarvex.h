// tarvex: zero-copy R views of arrays owned by an embedded Julia runtime.
//
// Shared by the runtime binding and the routines: the Julia function table
// and runtime state.
//
// R errors are longjmps: no function here keeps a C++ object with a
// destructor alive across a call that can raise an R error or allocate.
#ifndef TARVEX_H
#define TARVEX_H

#define R_NO_REMAP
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

// The TarvexSupport functions; the three reductions may stay null.
extern jl_value_t *jl_pin_func;
extern jl_value_t *jl_unpin_func;
extern jl_value_t *jl_sum_func;
extern jl_value_t *jl_minimum_func;
extern jl_value_t *jl_maximum_func;

// 1 from the start of a bind until shutdown, even if the bind failed.
extern int tarvex_julia_is_alive;
// The process id at the most recent bind.
extern int64_t tarvex_init_pid;

int64_t tarvex_current_pid();
// True after a bind that ran to its end and before shutdown.
bool tarvex_bind_completed();
SEXP C_tarvex_init_runtime();
SEXP C_tarvex_shutdown();

#endif
