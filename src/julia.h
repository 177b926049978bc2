// The Julia runtime that another package has started in this process, and
// the TarvexSupport module loaded into it: finding the runtime among the
// objects already loaded (nothing links against Julia, nothing here loads
// or starts it), its C API and the module's functions resolved by name,
// the binding's state, the guard against calling Julia from a forked
// child, and the calls themselves.
#ifndef TARVEX_JULIA_H
#define TARVEX_JULIA_H

#include "rapi.h"

// An opaque Julia value; the library never looks inside one.
struct jl_value_t;

// The Julia C API functions, resolved by name at bind time, in this order;
// X(result, name, parameters). jl_unbox_float64 is resolved after the
// module's functions.
#define TARVEX_JULIA_API(X)                                   \
    X(jl_value_t *, jl_eval_string, (const char *))           \
    X(jl_value_t *, jl_call1, (jl_value_t *, jl_value_t *))   \
    X(jl_value_t *, jl_box_uint64, (uint64_t))                \
    X(int64_t, jl_unbox_int64, (jl_value_t *))                \
    X(jl_value_t *, jl_exception_occurred, (void))            \
    X(const char *, jl_string_ptr, (jl_value_t *))            \
    X(int, jl_is_initialized, (void))
#define TARVEX_JULIA_API_LAST(X) X(double, jl_unbox_float64, (jl_value_t *))

#define TARVEX_DECLARE_API(result, name, params) extern result(*name##_ptr) params;
TARVEX_JULIA_API(TARVEX_DECLARE_API)
TARVEX_JULIA_API_LAST(TARVEX_DECLARE_API)
#undef TARVEX_DECLARE_API

// TarvexSupport's functions, each called with one UInt64 (a pin id, or the
// address of a struct of layout.h); X(name in the module, required). A
// module without one of the two optional reductions still binds, and R
// computes that reduction itself.
#define TARVEX_MODULE_FUNCTIONS(X) \
    X(pin, true)                   \
    X(unpin, true)                 \
    X(unpin_all, true)             \
    X(layout, true)                \
    X(error_text, true)            \
    X(pinned_minimum, false)       \
    X(pinned_maximum, false)       \
    X(share, true)                 \
    X(unroot, true)                \
    X(bound, true)                 \
    X(frame_of, true)              \
    X(frame_done, true)            \
    X(share_table, true)

enum tarvex_function {
#define TARVEX_FUNCTION_ENUM(name, required) TARVEX_FN_##name,
    TARVEX_MODULE_FUNCTIONS(TARVEX_FUNCTION_ENUM)
#undef TARVEX_FUNCTION_ENUM
    TARVEX_NFUNCTIONS
};

// Binds: resolves the C API and the module's functions and checks that the
// module's structs and element types are tarvex's (layout.h). Raises an R
// error that says what is missing; a failed bind leaves the runtime flag
// set but nothing callable.
void tarvex_julia_bind();
// Records the process that loaded the library; run at load.
void tarvex_julia_note_load();
// Unbinds: nothing in Julia is called from now on.
void tarvex_julia_unbind();
// Loads a TarvexSupport file into the running Julia (include in Main).
void tarvex_julia_load_module(const char *path);

// True in a child process forked after the library was loaded.
bool tarvex_is_forked_child();
// True when this process may call Julia: bound, and not a forked child.
bool tarvex_may_call_julia();
// Refuses to do what (a phrase: "create a view") unless this process may
// call Julia, saying why.
void tarvex_check_bound(const char *what);
// The binding's state (unbound, bound, partly bound, stale, forked child)
// and what it is made of, as a named list: tarvex:::binding_state().
SEXP tarvex_binding_report();
// Whether the bound module has the function.
bool tarvex_has(tarvex_function f);

// How a call into Julia ended. After a throw, tarvex_julia_reason() holds
// Julia's text for it.
enum tarvex_outcome { TARVEX_RETURNED, TARVEX_THREW, TARVEX_INTERRUPTED };

// Calls a module function with one UInt64. Every call into Julia after the
// bind goes through here; only a caller that tarvex_may_call_julia() allows
// may call it, and only for a function the module has.
tarvex_outcome tarvex_call(tarvex_function f, uint64_t arg, jl_value_t **result);
const char *tarvex_julia_reason();
// Julia's text for a refusal of TarvexSupport's own (an ArgumentError),
// without the type; any other exception's with it.
const char *tarvex_julia_refusal();

// The one way a call into Julia that did not return is raised: reason
// (Julia's text, copied first) is kept while undo(data) runs, if given (it
// may call Julia: drop a root, end a frame); then a Ctrl-C that reached
// Julia is raised as R's interrupt, and anything else as the R error
// "tarvex: " what reason.
[[noreturn]] void tarvex_julia_failed(tarvex_outcome outcome, const char *what, const char *reason,
                                      void (*undo)(void *) = nullptr, void *data = nullptr);

template <typename T> inline uint64_t tarvex_address(T *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

#endif
