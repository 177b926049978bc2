/*
 * The Julia C API functions tarvex binds to, with Julia's C signatures, as
 * the stand-in runtime exports them (tests/standin/standin.R lists them for
 * the build's export map).
 *
 * - jl_eval_string, jl_call1 catch every "throw": they return NULL and
 *   store the exception in a slot, and clear the slot on success;
 *   jl_exception_occurred only reads it.
 * - jl_eval_string resolves "TarvexSupport.<name>" in Main only when the
 *   module is loaded, and evaluates nothing else but the include of a
 *   module file.
 * - Each call but jl_string_ptr and jl_is_initialized is counted
 *   (faults.h); jl_call1 and jl_eval_string free the garbage the calls
 *   before left (jl_call1 all but its argument).
 */
#ifndef STANDIN_API_H
#define STANDIN_API_H

#include "objects.h"

jl_value_t *jl_eval_string(const char *str);
jl_value_t *jl_call1(jl_value_t *f, jl_value_t *a);
jl_value_t *jl_box_uint64(uint64_t x);
int64_t jl_unbox_int64(jl_value_t *v);
uint64_t jl_unbox_uint64(jl_value_t *v);
double jl_unbox_float64(jl_value_t *v);
jl_value_t *jl_exception_occurred(void);
const char *jl_string_ptr(jl_value_t *s);
int jl_is_initialized(void);

#endif
