/*
 * The core of the R-Julia bridge, for tarvex's tests against a real Julia:
 * it loads libjulia by its path with its symbols global, starts Julia with
 * its system image, and makes references of the bridge's layout: an
 * external pointer (tag and protected value R_NilValue) to the address of
 * a Ref box that holds the object, the box kept reachable from Julia for as
 * long as the external pointer lives, in a registry keyed by the external
 * pointer's address (the registry of the bridge's RCall).
 *
 * Everything else is Julia code in bridge.jl, called with one boxed UInt64
 * (the address of a C string or of R memory), so that no Julia value waits
 * unrooted while another call allocates.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <dlfcn.h>
#include <stdint.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

typedef struct jl_value_t jl_value_t;

static jl_value_t *(*eval_string)(const char *);
static jl_value_t *(*call1)(jl_value_t *, jl_value_t *);
static jl_value_t *(*box_uint64)(uint64_t);
static uint64_t (*unbox_uint64)(jl_value_t *);
static jl_value_t *(*exception_occurred)(void);
static const char *(*string_ptr)(jl_value_t *);
static pid_t julia_pid;   /* the process that started Julia */

static void *symbol(void *lib, const char *name)
{
    void *p = dlsym(lib, name);
    if (!p) Rf_error("bridge: libjulia has no %s", name);
    return p;
}

/* bridge_start(libjulia, bindir, sysimage): once per process. */
SEXP bridge_start(SEXP lib, SEXP bindir, SEXP image)
{
    if (eval_string) return R_NilValue;
    void *h = dlopen(CHAR(STRING_ELT(lib, 0)), RTLD_NOW | RTLD_GLOBAL);
    if (!h) Rf_error("bridge: %s", dlerror());
    void (*init)(const char *, const char *) = symbol(h, "jl_init_with_image__threading");
    eval_string = symbol(h, "jl_eval_string");
    call1 = symbol(h, "jl_call1");
    box_uint64 = symbol(h, "jl_box_uint64");
    unbox_uint64 = symbol(h, "jl_unbox_uint64");
    exception_occurred = symbol(h, "jl_exception_occurred");
    string_ptr = symbol(h, "jl_string_ptr");
    init(CHAR(STRING_ELT(bindir, 0)), CHAR(STRING_ELT(image, 0)));
    julia_pid = getpid();
    return R_NilValue;
}

/* Calls the Julia function that the text f names with the address p. */
static jl_value_t *call_with_address(const char *f, const void *p)
{
    if (!eval_string) Rf_error("bridge: Julia is not started");
    jl_value_t *fn = eval_string(f);   /* a named function: rooted in its module */
    if (!fn) Rf_error("bridge: %s is not defined", f);
    jl_value_t *r = call1(fn, box_uint64((uint64_t)(uintptr_t)p));
    if (!r || exception_occurred()) Rf_error("bridge: %s threw", f);
    return r;
}

/* Runs Julia code in Main (TarvexTestBridge.run): "OK\n<string(value)>"
   or "ERROR\n<showerror text>". */
SEXP bridge_run(SEXP code)
{
    jl_value_t *r = call_with_address("TarvexTestBridge.run", CHAR(STRING_ELT(code, 0)));
    return Rf_mkString(string_ptr(r));
}

/* Loads bridge.jl itself: its path travels as an address. */
SEXP bridge_include(SEXP path)
{
    if (!eval_string) Rf_error("bridge: Julia is not started");
    jl_value_t *fn = eval_string("p -> (Base.include(Main, unsafe_string(Ptr{UInt8}(p))); nothing)");
    if (!fn) Rf_error("bridge: include is not defined");
    jl_value_t *r = call1(fn, box_uint64((uint64_t)(uintptr_t)CHAR(STRING_ELT(path, 0))));
    if (!r || exception_occurred()) Rf_error("bridge: loading %s failed", CHAR(STRING_ELT(path, 0)));
    return R_NilValue;
}

/* Julia runs only in the process that started it: a forked child (R's
   parallel) that collects a reference leaves the box to the parent. */
static void release_ref(SEXP ref)
{
    if (!R_ExternalPtrAddr(ref)) return;
    if (getpid() != julia_pid) {
        R_ClearExternalPtr(ref);
        return;
    }
    jl_value_t *fn = eval_string("TarvexTestBridge.release");
    if (fn) call1(fn, box_uint64((uint64_t)(uintptr_t)ref));
    R_ClearExternalPtr(ref);
}

/* Julia code dropping the reference now. */
SEXP bridge_drop(SEXP ref)
{
    release_ref(ref);
    return R_NilValue;
}

/* A reference to the value of Julia code, as the bridge makes it:
   TarvexTestBridge.newref boxes the value in a Ref, keeps the box pending
   and returns its address; register files the box under the external
   pointer's address. */
SEXP bridge_ref(SEXP code)
{
    jl_value_t *r = call_with_address("TarvexTestBridge.newref", CHAR(STRING_ELT(code, 0)));
    uint64_t box = unbox_uint64(r);
    if (box == 0) Rf_error("bridge: %s", string_ptr(eval_string("TarvexTestBridge.last_error[]")));
    SEXP ref = PROTECT(R_MakeExternalPtr((void *)(uintptr_t)box, R_NilValue, R_NilValue));
    call_with_address("TarvexTestBridge.register", ref);
    R_RegisterCFinalizerEx(ref, release_ref, FALSE);
    UNPROTECT(1);
    return ref;
}

/* The address an external pointer holds, as Julia hex text. */
SEXP bridge_address(SEXP ref)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)(uintptr_t)R_ExternalPtrAddr(ref));
    return Rf_mkString(buf);
}

/* The address of an R vector's data, as Julia hex text. */
SEXP bridge_data_address(SEXP x)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)(uintptr_t)DATAPTR(x));
    return Rf_mkString(buf);
}
