/* The Julia C API of the stand-in runtime (api.h). */
#include "faults.h"
#include "objects.h"
#include "module.h"
#include "api.h"

#include <string.h>

static jl_value_t *exception_slot = NULL;

/* A result of kind K_EXC is a throw: store it and return NULL. */
static jl_value_t *catch_throw(jl_value_t *r)
{
    /* r is read without a null check, so every support function must return an object. */
    if (r->kind == K_EXC) {
        exception_slot = r;
        return NULL;
    }
    exception_slot = NULL;
    return r;
}

jl_value_t *jl_eval_string(const char *str)
{
    count(C_EVAL_STRING);
    /* Runs before the lookup, so a caller must have read earlier results by now. */
    collect(NULL);
    static const char include[] = "p -> try; Base.include(Main, ";
    /* Only the opening text is compared; loading waits until the returned function is called. */
    if (strncmp(str, include, sizeof include - 1) == 0) {
        static jl_value_t fv = {K_FUNC, {.i = F_INCLUDE}};
        return catch_throw(&fv);
    }
    static const char prefix[] = "TarvexSupport.";
    if (fault.no_module || strncmp(str, prefix, sizeof prefix - 1) != 0)
        return catch_throw(&exc_undefvar);
    for (int f = 0; f < N_FUNCS; f++) {
        /* sizeof prefix - 1 is 14, so the comparison starts just after the dot and needs the whole
           name. */
        if (!func_names[f] || strcmp(str + sizeof prefix - 1, func_names[f]) != 0) continue;
        /* Leaving the loop ends in the same undefined-variable throw as an unknown name. */
        if ((f == F_MINIMUM || f == F_MAXIMUM) && fault.no_reductions) break;
        /* The set of function objects alternates with each load: load 3 uses set 1, load 4 set 0.
           A pointer resolved before a reload then fails the check in jl_call1. */
        jl_value_t *fv = &funcs[module_loads % 2][f];
        /* One bit per function, so N_FUNCS must fit the width of an unsigned int. */
        resolved_functions |= 1u << f;
        fv->kind = K_FUNC;
        fv->v.i = f;
        return catch_throw(fv);
    }
    return catch_throw(&exc_undefvar);
}

jl_value_t *jl_call1(jl_value_t *f, jl_value_t *a)
{
    count(C_CALL1);
    /* The argument is spared because the support function below still reads it. */
    collect(a);
    if (f->kind != K_FUNC) return catch_throw(&exc_method);
    int which = (int)f->v.i;
    /* The include function is exempt: its object is a static outside funcs. */
    if (which != F_INCLUDE && f != &funcs[module_loads % 2][which])
        return catch_throw(refusal("a function of a replaced TarvexSupport was called%s", ""));
    /* Relies on the counters from C_PIN on following the order of the F_ values. */
    count((enum counter)(C_PIN + which));
    switch (which) {
    case F_PIN: return catch_throw(support_pin(a));
    case F_UNPIN: return catch_throw(support_unpin(a));
    case F_ERROR_TEXT: return catch_throw(support_error_text(a));
    case F_LAYOUT: return catch_throw(support_layout(a));
    case F_SHARE: return catch_throw(support_share(a));
    case F_UNROOT: return catch_throw(support_unroot(a));
    case F_BOUND: return catch_throw(support_bound(a));
    case F_FRAME: return catch_throw(support_frame_of(a));
    case F_UNPIN_ALL: return catch_throw(support_unpin_all(a));
    case F_FRAME_DONE: return catch_throw(support_frame_done(a));
    case F_SHARE_TABLE: return catch_throw(support_share_table(a));
    case F_INCLUDE: return catch_throw(support_include(a));
    /* Any function without its own case, such as F_MINIMUM, is treated as a reduction. */
    default: return catch_throw(support_reduce(which, a));
    }
}

jl_value_t *jl_box_uint64(uint64_t x)
{
    count(C_BOX_UINT64);
    return box_value(K_UINT64, 0, x, 0);
}

/* The unboxers read their union member without checking the kind, so the caller must know the
   type. */
int64_t jl_unbox_int64(jl_value_t *v) { count(C_UNBOX_INT64); return v->v.i; }
uint64_t jl_unbox_uint64(jl_value_t *v) { count(C_UNBOX_UINT64); return v->v.u; }
double jl_unbox_float64(jl_value_t *v) { count(C_UNBOX_FLOAT64); return v->v.f; }
jl_value_t *jl_exception_occurred(void) { count(C_EXCEPTION_OCCURRED); return exception_slot; }
const char *jl_string_ptr(jl_value_t *s) { return (const char *)s->v.p; }
int jl_is_initialized(void) { return !fault.not_started; }

