/*
 * A stand-in for the Julia runtime, used only by tarvex's tests.
 *
 * It exports the Julia C API functions tarvex binds to, with Julia's C
 * signatures, over a tiny object model, and implements the TarvexSupport
 * module (pin, unpin, min and max, error_text) as the shipped Julia module
 * does. Where tarvex can observe the runtime, it behaves like Julia:
 *
 * - jl_eval_string, jl_call1 and jl_get_field catch every "throw": they
 *   return NULL and store the exception in a slot, and clear the slot on
 *   success; jl_exception_occurred only reads it.
 * - jl_eval_string resolves "TarvexSupport.<name>" in Main only when the
 *   module is loaded, and evaluates nothing else. Loading the module again
 *   makes new function values over the same registry, as the shipped
 *   module keeps its registry outside the module.
 * - Exceptions carry the text Julia's showerror gives them, which
 *   TarvexSupport.error_text returns as a String.
 * - jl_unbox_* and jl_array_ptr do no checks: they read the first payload
 *   word of whatever they are given.
 * - Boxed values and PinInfo objects are garbage: they are freed at the
 *   next jl_call1 or jl_eval_string, so a caller that keeps one across
 *   calls reads freed memory (which AddressSanitizer and valgrind report).
 * - An array lives while R holds a reference to it, while it is pinned,
 *   or while a view into it lives; a pin counts the bytes of the array
 *   whose memory it keeps alive (the parent, for a view).
 * - pin refuses elements not aligned to their size, enters the registry
 *   last, and unpin of an id it does not hold returns -1.
 * - Pin ids are above 2^63 and odd, so none survives a trip through a
 *   double.
 *
 * The .Call routines named standin_* let tests make arrays, read and write
 * the Julia-side memory, count calls and inject faults.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- object model ------------------------------------------------------ */

/* Every value starts with a kind and one payload word, so that an unbox of
   the wrong kind reinterprets memory (as Julia does) without overrunning. */
enum kind { K_FLOAT64, K_INT64, K_UINT64, K_PTR, K_ARRAY, K_FUNC, K_PININFO, K_EXC,
            K_STRING };

typedef struct jl_value_t {
    int kind;
    union { double f; int64_t i; uint64_t u; void *p; } v;
} jl_value_t;

/* Element types: TarvexSupport's codes 1 to 12, and types it refuses
   (code 0), which tests make to see the refusal. */
enum eltype { EL_FLOAT64 = 1, EL_INT32, EL_FLOAT32, EL_INT64, EL_COMPLEXF64, EL_UINT8,
              EL_BOOL, EL_INT8, EL_INT16, EL_UINT16, EL_UINT32, EL_COMPLEXF32,
              EL_FLOAT16, EL_UINT64, EL_STRING, N_ELTYPES };
static const struct { const char *name; size_t size; int code; } eltypes[N_ELTYPES] = {
    {NULL, 0, 0}, {"Float64", 8, 1}, {"Int32", 4, 2}, {"Float32", 4, 3}, {"Int64", 8, 4},
    {"ComplexF64", 16, 5}, {"UInt8", 1, 6}, {"Bool", 1, 7}, {"Int8", 1, 8}, {"Int16", 2, 9},
    {"UInt16", 2, 10}, {"UInt32", 4, 11}, {"ComplexF32", 8, 12}, {"Float16", 2, 0},
    {"UInt64", 8, 0}, {"String", 8, 0}};

typedef struct array_t {
    jl_value_t hdr;        /* v.p: the first element, as in a Julia array */
    struct array_t *parent; /* the array a view looks into, or NULL */
    int eltype;
    int ndims;
    int64_t *dims;
    int64_t *strides;      /* in elements; column-major for a plain array */
    int64_t length;
    size_t elsize;
    int roots;             /* references held from R */
    int pins;              /* entries in the pin registry */
    struct mem_t *mem;     /* for an array over shared R memory: its Memory */
} array_t;

/* The Memory of a share of R memory: the arrays over it (the share and its
   aliases) and the share id its finalizer records. */
typedef struct mem_t { uint64_t share_id; int arrays; } mem_t;

typedef struct {
    jl_value_t hdr;        /* v.u: the pin id */
    void *ptr;
    int64_t nbytes, eltype_code, ndims;
    array_t *dims, *strides;
} pininfo_t;

enum func { F_PIN, F_UNPIN, F_MINIMUM, F_MAXIMUM, F_ERROR_TEXT, F_SHARE, F_SHARE_PINNED,
            F_SHARED, F_UNROOT, F_DRAIN, F_INCLUDE, N_FUNCS };
static const char *func_names[N_FUNCS] = {
    "pin", "unpin", "pinned_minimum", "pinned_maximum", "error_text", "share",
    "share_pinned", "shared", "unroot", "drain_finished", NULL};
/* The function values of two loads of the module, in turn. */
static jl_value_t funcs[2][N_FUNCS];
static int module_loads;

/* Exceptions: v.p is their showerror text. */
#define EXCEPTION(name, text) static jl_value_t name = {K_EXC, {.p = (void *)(text)}}
EXCEPTION(exc_undefvar, "UndefVarError: `TarvexSupport` not defined");
EXCEPTION(exc_error, "stand-in failure");
EXCEPTION(exc_field, "FieldError: type PinInfo has no field");
EXCEPTION(exc_key, "KeyError: key not found");
EXCEPTION(exc_method, "MethodError: no method matching");
EXCEPTION(exc_argument, "ArgumentError: reducing over an empty collection is not allowed");
EXCEPTION(exc_unaligned, "ArgumentError: the elements of a ReinterpretArray are not "
                         "aligned to their size");
EXCEPTION(exc_interrupt, "InterruptException:");
static jl_value_t *exception_slot = NULL;

/* ---- call counting ----------------------------------------------------- */

enum counter {
    C_EVAL_STRING, C_CALL1, C_BOX_UINT64, C_UNBOX_INT64, C_UNBOX_UINT64,
    C_UNBOX_VOIDPOINTER, C_GET_FIELD, C_EXCEPTION_OCCURRED, C_ARRAY_PTR,
    C_UNBOX_FLOAT64, C_PIN, C_UNPIN, C_MINIMUM, C_MAXIMUM, C_ERROR_TEXT, C_SHARE,
    C_SHARE_PINNED, C_SHARED, C_UNROOT, C_DRAIN, C_INCLUDE, C_UNKNOWN_UNPINS, C_FOREIGN, N_COUNTERS
};
static const char *counter_names[N_COUNTERS] = {
    "jl_eval_string", "jl_call1", "jl_box_uint64", "jl_unbox_int64",
    "jl_unbox_uint64", "jl_unbox_voidpointer", "jl_get_field",
    "jl_exception_occurred", "jl_array_ptr", "jl_unbox_float64", "pin",
    "unpin", "pinned_minimum", "pinned_maximum", "error_text", "share", "share_pinned",
    "shared", "unroot", "drain_finished", "include", "unknown_unpins", "foreign_calls"};
static double counters[N_COUNTERS];

/* Set in the child of a fork of the process that loaded the stand-in; a
   fork handler rather than getpid() at every call, which is a system call
   and would dominate the cost of creating a view. */
static int forked;
static void standin_forked(void) { forked = 1; }

__attribute__((constructor)) static void standin_loaded(void)
{
    pthread_atfork(NULL, NULL, standin_forked);
}

static void count(enum counter c)
{
    counters[c]++;
    if (forked) counters[C_FOREIGN]++;
}

/* ---- faults ------------------------------------------------------------ */

/* pin_throws, unpin_throws and reduce_throws: 1 throws an error, 2 an
   InterruptException (a Ctrl-C that Julia caught). */
static struct {
    int no_module, no_reductions, no_error_text, no_sharing, not_started;
    int pin_throws, unpin_throws, reduce_throws;
    int eltype_code, ndims, null_ptr, dim1_set, nbytes_set, no_strides;
    int64_t dim1, nbytes;
    char missing_field[32];
} fault;

/* ---- garbage: values that only live until the next call ---------------- */

static jl_value_t **garbage;
static size_t n_garbage, cap_garbage;

static void free_value(jl_value_t *v)
{
    if (v->kind == K_STRING) free(v->v.p);
    if (v->kind == K_PININFO) {
        array_t *arrays[2] = {((pininfo_t *)v)->dims, ((pininfo_t *)v)->strides};
        for (int k = 0; k < 2; k++) {
            free(arrays[k]->dims);
            free(arrays[k]->strides);
            free(arrays[k]->hdr.v.p);
            free(arrays[k]);
        }
    }
    free(v);
}

static void *new_garbage(size_t size, int kind)
{
    if (n_garbage == cap_garbage) {
        cap_garbage = cap_garbage ? 2 * cap_garbage : 64;
        garbage = realloc(garbage, cap_garbage * sizeof *garbage);
        if (!garbage) abort();
    }
    jl_value_t *v = calloc(1, size);
    if (!v) abort();
    v->kind = kind;
    garbage[n_garbage++] = v;
    return v;
}

/* Collect every garbage value except keep (an argument in flight). */
static void collect(jl_value_t *keep)
{
    size_t kept = 0;
    for (size_t i = 0; i < n_garbage; i++) {
        if (garbage[i] == keep) garbage[kept++] = keep;
        else free_value(garbage[i]);
    }
    n_garbage = kept;
}

static jl_value_t *box(int kind, int64_t i, uint64_t u, double f, void *p)
{
    jl_value_t *b = new_garbage(sizeof(jl_value_t), kind);
    if (kind == K_INT64) b->v.i = i;
    else if (kind == K_UINT64) b->v.u = u;
    else if (kind == K_FLOAT64) b->v.f = f;
    else b->v.p = p;
    return b;
}

/* ---- arrays ------------------------------------------------------------ */

static size_t eltype_size(int eltype) { return eltypes[eltype].size; }

/* An array header of the given type and dims, column-major strides, and no
   memory yet. */
static array_t *new_header(int eltype, int ndims, const int64_t *dims)
{
    array_t *a = calloc(1, sizeof *a);
    if (!a) abort();
    a->hdr.kind = K_ARRAY;
    a->eltype = eltype;
    a->ndims = ndims;
    a->elsize = eltype_size(eltype);
    a->dims = calloc(ndims > 0 ? ndims : 1, sizeof(int64_t));
    a->strides = calloc(ndims > 0 ? ndims : 1, sizeof(int64_t));
    if (!a->dims || !a->strides) abort();
    a->length = 1;
    for (int k = 0; k < ndims; k++) {
        a->dims[k] = dims[k];
        a->strides[k] = a->length;
        a->length *= dims[k];
    }
    return a;
}

/* Large arrays are committed lazily (calloc maps them), so a test of a
   long vector touches only the pages it reads. */
static array_t *new_array(int eltype, int ndims, const int64_t *dims)
{
    array_t *a = new_header(eltype, ndims, dims);
    /* Julia gives even an empty array a non-null data pointer. */
    a->hdr.v.p = calloc(a->length > 0 ? (size_t)a->length : 1, a->elsize);
    if (!a->hdr.v.p) abort();
    return a;
}

/* The address of element i (0-based, column-major) of a. */
static char *element(array_t *a, int64_t i)
{
    int64_t offset = 0;
    for (int k = 0; k < a->ndims; k++) {
        offset += (i % a->dims[k]) * a->strides[k];
        i /= a->dims[k];
    }
    return (char *)a->hdr.v.p + offset * (int64_t)a->elsize;
}

static void drop_array(array_t *a)
{
    /* Julia frees arrays over shared memory only when it collects. */
    if (a->roots > 0 || a->pins > 0 || a->mem) return;
    array_t *parent = a->parent;
    free(a->dims);
    free(a->strides);
    if (!parent) free(a->hdr.v.p);
    free(a);
    if (parent) {
        parent->roots--;
        drop_array(parent);
    }
}

/* The array whose memory a pin of a keeps alive. */
static array_t *storage(array_t *a)
{
    return a->parent ? storage(a->parent) : a;
}

/* ---- TarvexSupport: the pin registry ---------------------------------- */

typedef struct { uint64_t id; array_t *a; int64_t nbytes; } pin_t;
static pin_t *pins;
static size_t n_pins, cap_pins;
static uint64_t next_id = UINT64_C(0x8000000000000001);
static char log_path[4096];

static pin_t *find_pin(uint64_t id)
{
    for (size_t i = 0; i < n_pins; i++)
        if (pins[i].id == id) return &pins[i];
    return NULL;
}

static jl_value_t *thrown(int fault_value)
{
    return fault_value == 2 ? &exc_interrupt : &exc_error;
}

/* Whether every element of a lies in the memory of the array it views. */
static int inside_storage(array_t *a)
{
    array_t *root = storage(a);
    if (a->length == 0) return 1;
    int64_t low = 0, high = 0;
    for (int k = 0; k < a->ndims; k++) {
        int64_t span = (a->dims[k] - 1) * a->strides[k];
        if (span < 0) low += span; else high += span;
    }
    char *first = (char *)a->hdr.v.p + low * (int64_t)a->elsize;
    char *last = (char *)a->hdr.v.p + (high + 1) * (int64_t)a->elsize;
    return first >= (char *)root->hdr.v.p &&
           last <= (char *)root->hdr.v.p + root->length * (int64_t)root->elsize;
}

static int contiguous(array_t *a)
{
    int64_t expected = 1;
    for (int k = 0; k < a->ndims; k++) {
        if (a->dims[k] != 1 && a->strides[k] != expected) return 0;
        expected *= a->dims[k];
    }
    return 1;
}

static jl_value_t *refusal(const char *text)
{
    static jl_value_t exc = {K_EXC, {0}};
    static char buf[256];
    snprintf(buf, sizeof buf, "ArgumentError: %s", text);
    exc.v.p = buf;
    return &exc;
}

static jl_value_t *support_pin(jl_value_t *arg)
{
    if (fault.pin_throws) return thrown(fault.pin_throws);
    if (arg->kind != K_ARRAY) return &exc_method;
    array_t *a = (array_t *)arg;
    char why[160];
    if (eltypes[a->eltype].code == 0) {
        snprintf(why, sizeof why, "tarvex cannot view elements of type %s",
                 eltypes[a->eltype].name);
        return refusal(why);
    }
    for (int k = 0; k < a->ndims && a->length > 0; k++)
        if (a->strides[k] == 0 && a->dims[k] > 1) return refusal("the array has a zero stride");
    if ((uintptr_t)a->hdr.v.p % a->elsize != 0) return &exc_unaligned;
    if (!inside_storage(a)) return refusal("the elements reach outside the parent's memory");
    /* A module from before strides refused what is not contiguous. */
    if (fault.no_strides && !contiguous(a))
        return refusal("the elements are not contiguous in column-major order");
    if (n_pins == cap_pins) {
        cap_pins = cap_pins ? 2 * cap_pins : 64;
        pins = realloc(pins, cap_pins * sizeof *pins);
        if (!pins) abort();
    }
    pin_t *p = &pins[n_pins++];
    p->id = next_id;
    next_id += 2;
    p->a = a;
    p->nbytes = storage(a)->length * (int64_t)storage(a)->elsize;
    a->pins++;

    pininfo_t *info = new_garbage(sizeof *info, K_PININFO);
    info->hdr.v.u = p->id;
    info->ptr = fault.null_ptr ? NULL : a->hdr.v.p;
    info->nbytes = fault.nbytes_set ? fault.nbytes : p->nbytes;
    info->eltype_code = fault.eltype_code ? fault.eltype_code : a->eltype;
    info->ndims = fault.ndims ? fault.ndims : a->ndims;
    /* dims always holds at least ndims entries; extra ones read as 1 */
    int n = info->ndims > a->ndims ? (int)info->ndims : a->ndims;
    int64_t *d = malloc((n > 0 ? n : 1) * sizeof *d);
    if (!d) abort();
    for (int k = 0; k < n; k++) d[k] = k < a->ndims ? a->dims[k] : 1;
    if (fault.dim1_set && n > 0) d[0] = fault.dim1;
    info->dims = new_array(EL_INT64, 1, (int64_t[]){n});
    memcpy(info->dims->hdr.v.p, d, n * sizeof *d);
    for (int k = 0; k < n; k++) d[k] = k < a->ndims ? a->strides[k] : 0;
    info->strides = new_array(EL_INT64, 1, (int64_t[]){n});
    memcpy(info->strides->hdr.v.p, d, n * sizeof *d);
    free(d);
    return &info->hdr;
}

static void log_unpin(uint64_t id)
{
    if (!log_path[0]) return;
    FILE *f = fopen(log_path, "a");
    if (!f) return;
    fprintf(f, "unpin %llu\n", (unsigned long long)id);
    fclose(f);
}

static jl_value_t *support_unpin(jl_value_t *arg)
{
    if (fault.unpin_throws) return thrown(fault.unpin_throws);
    uint64_t id = arg->v.u;
    pin_t *p = find_pin(id);
    if (!p) {
        counters[C_UNKNOWN_UNPINS]++;
        return box(K_INT64, -1, 0, 0, NULL);
    }
    int64_t nbytes = p->nbytes;
    array_t *a = p->a;
    *p = pins[--n_pins];
    a->pins--;
    drop_array(a);
    log_unpin(id);
    return box(K_INT64, nbytes, 0, 0, NULL);
}

/* R's NA_real_: a NaN whose low word is 1954. */
static int is_r_na(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return isnan(x) && (uint32_t)bits == 1954;
}

/* TarvexSupport's min and max, by R's rules: NA if any element is NA;
   otherwise NaN if any is NaN; otherwise the first element strictly better
   than all before it (of 0.0 and -0.0, the first). */
static jl_value_t *support_reduce(int which, jl_value_t *arg)
{
    if (fault.reduce_throws) return thrown(fault.reduce_throws);
    pin_t *p = find_pin(arg->v.u);
    if (!p) return &exc_key;
    array_t *a = p->a;
    if (a->eltype != EL_FLOAT64 && a->eltype != EL_FLOAT32) return &exc_method;
    int64_t n = a->length;
    if (n == 0) return &exc_argument;
    double s = 0.0;
    for (int64_t i = 0; i < n; i++) {
        double x;
        if (a->eltype == EL_FLOAT64) {
            memcpy(&x, element(a, i), 8);
        } else {
            float f;
            memcpy(&f, element(a, i), 4);
            x = f;
        }
        if (isnan(x)) {
            if (!is_r_na(s)) s = x;
        } else if (i == 0 || (which == F_MINIMUM ? x < s : x > s)) {
            s = x;
        }
    }
    return box(K_FLOAT64, 0, 0, s, NULL);
}

/* TarvexSupport.error_text: showerror's text of an exception. */
static jl_value_t *support_error_text(jl_value_t *arg)
{
    if (arg->kind != K_EXC) return &exc_method;
    jl_value_t *s = new_garbage(sizeof(jl_value_t), K_STRING);
    s->v.p = strdup((const char *)arg->v.p);
    if (!s->v.p) abort();
    return s;
}

/* ---- TarvexSupport: shares of R memory -------------------------------- */

/* The arrays over shared R memory (for the collector), the arrays R's
   handles root by share id, and the ids whose Memory Julia collected. */
static array_t **share_arrays;
static size_t n_share_arrays;
static struct root { uint64_t id; array_t *a; } *roots;
static size_t n_roots;
static uint64_t *finished, next_share = 1;
static size_t n_finished;

/* Grows a list of n items of size bytes each to room for one more. */
static void *grow(void *list, size_t n, size_t size)
{
    if (n & (n - 1)) return list;       /* room left until the next power of 2 */
    list = realloc(list, (n ? 2 * n : 1) * size);
    if (!list) abort();
    return list;
}

static jl_value_t *add_root(array_t *a)
{
    roots = grow(roots, n_roots, sizeof *roots);
    roots[n_roots].id = next_share++;
    roots[n_roots].a = a;
    a->roots++;
    return box(K_UINT64, 0, roots[n_roots++].id, 0, NULL);
}

static void track_share_array(array_t *a)
{
    share_arrays = grow(share_arrays, n_share_arrays, sizeof *share_arrays);
    share_arrays[n_share_arrays++] = a;
}

/* share(addr): the request is {data, eltype, ndims, name, dims...}. */
static jl_value_t *support_share(jl_value_t *arg)
{
    const int64_t *req = (const int64_t *)(uintptr_t)arg->v.u;
    int eltype = (int)req[1], nd = (int)req[2];
    if (eltype != EL_FLOAT64 && eltype != EL_INT32 && eltype != EL_COMPLEXF64 && eltype != EL_UINT8)
        return &exc_key;
    array_t *a = new_header(eltype, nd, req + 4);
    a->hdr.v.p = (void *)(uintptr_t)req[0];
    a->mem = calloc(1, sizeof *a->mem);
    if (!a->mem) abort();
    a->mem->arrays = 1;
    track_share_array(a);
    jl_value_t *id = add_root(a);
    a->mem->share_id = id->v.u;
    return id;
}

static jl_value_t *support_share_pinned(jl_value_t *arg)
{
    pin_t *p = find_pin(arg->v.u);
    return p ? add_root(p->a) : &exc_key;
}

static array_t *rooted(uint64_t id, size_t *at)
{
    for (size_t i = 0; i < n_roots; i++)
        if (roots[i].id == id) { *at = i; return roots[i].a; }
    return NULL;
}

static jl_value_t *support_shared(jl_value_t *arg)
{
    size_t at;
    array_t *a = rooted(arg->v.u, &at);
    return a ? &a->hdr : &exc_key;
}

static jl_value_t *support_unroot(jl_value_t *arg)
{
    size_t at;
    array_t *a = rooted(arg->v.u, &at);
    if (a) {
        roots[at] = roots[--n_roots];
        a->roots--;
        drop_array(a);
    }
    return box(K_INT64, 0, 0, 0, NULL);
}

/* drain_finished(addr): {capacity, ids...}; returns how many it wrote. */
static jl_value_t *support_drain(jl_value_t *arg)
{
    int64_t *buf = (int64_t *)(uintptr_t)arg->v.u;
    size_t n = n_finished < (size_t)buf[0] ? n_finished : (size_t)buf[0];
    if (n > 0) {
        memcpy(buf + 1, finished, n * sizeof *finished);
        memmove(finished, finished + n, (n_finished - n) * sizeof *finished);
        n_finished -= n;
    }
    return box(K_INT64, (int64_t)n, 0, 0, NULL);
}

/* ---- the Julia C API --------------------------------------------------- */

/* A result of kind K_EXC is a throw: store it and return NULL. */
static jl_value_t *catch_throw(jl_value_t *r)
{
    if (r->kind == K_EXC) {
        exception_slot = r;
        return NULL;
    }
    exception_slot = NULL;
    return r;
}

/* include(path) of a module file into Main, for a path at an address:
   returns "" or the reason as a String. A file that defines TarvexSupport
   loads the module. */
static jl_value_t *support_include(jl_value_t *arg)
{
    const char *path = (const char *)(uintptr_t)arg->v.u;
    jl_value_t *s = new_garbage(sizeof(jl_value_t), K_STRING);
    char text[8192] = "";
    FILE *f = fopen(path, "r");
    if (f) {
        size_t n = fread(text, 1, sizeof text - 1, f);
        text[n] = '\0';
        fclose(f);
    }
    char reason[4200] = "";
    if (!f) snprintf(reason, sizeof reason, "SystemError: opening file \"%s\": No such file or directory", path);
    else if (!strstr(text, "module TarvexSupport")) snprintf(reason, sizeof reason, "UndefVarError: TarvexSupport not defined");
    else {
        fault.no_module = 0;
        module_loads++;
    }
    s->v.p = strdup(reason);
    if (!s->v.p) abort();
    return s;
}

jl_value_t *jl_eval_string(const char *str)
{
    count(C_EVAL_STRING);
    collect(NULL);
    static const char include[] = "p -> try; Base.include(Main, ";
    if (strncmp(str, include, sizeof include - 1) == 0) {
        static jl_value_t fv = {K_FUNC, {.i = F_INCLUDE}};
        return catch_throw(&fv);
    }
    static const char prefix[] = "TarvexSupport.";
    if (fault.no_module || strncmp(str, prefix, sizeof prefix - 1) != 0)
        return catch_throw(&exc_undefvar);
    for (int f = 0; f < N_FUNCS; f++) {
        if (!func_names[f] || strcmp(str + sizeof prefix - 1, func_names[f]) != 0) continue;
        if ((f == F_MINIMUM || f == F_MAXIMUM) && fault.no_reductions) break;
        if (f == F_ERROR_TEXT && fault.no_error_text) break;
        if (f >= F_SHARE && fault.no_sharing) break;
        jl_value_t *fv = &funcs[module_loads % 2][f];
        fv->kind = K_FUNC;
        fv->v.i = f;
        return catch_throw(fv);
    }
    return catch_throw(&exc_undefvar);
}

jl_value_t *jl_call1(jl_value_t *f, jl_value_t *a)
{
    count(C_CALL1);
    collect(a);
    if (f->kind != K_FUNC) return catch_throw(&exc_method);
    int which = (int)f->v.i;
    count((enum counter)(C_PIN + which));
    switch (which) {
    case F_PIN: return catch_throw(support_pin(a));
    case F_UNPIN: return catch_throw(support_unpin(a));
    case F_ERROR_TEXT: return catch_throw(support_error_text(a));
    case F_SHARE: return catch_throw(support_share(a));
    case F_SHARE_PINNED: return catch_throw(support_share_pinned(a));
    case F_SHARED: return catch_throw(support_shared(a));
    case F_UNROOT: return catch_throw(support_unroot(a));
    case F_DRAIN: return catch_throw(support_drain(a));
    case F_INCLUDE: return catch_throw(support_include(a));
    default: return catch_throw(support_reduce(which, a));
    }
}

jl_value_t *jl_box_uint64(uint64_t x)
{
    count(C_BOX_UINT64);
    return box(K_UINT64, 0, x, 0, NULL);
}

int64_t jl_unbox_int64(jl_value_t *v) { count(C_UNBOX_INT64); return v->v.i; }
uint64_t jl_unbox_uint64(jl_value_t *v) { count(C_UNBOX_UINT64); return v->v.u; }
void *jl_unbox_voidpointer(jl_value_t *v) { count(C_UNBOX_VOIDPOINTER); return v->v.p; }
double jl_unbox_float64(jl_value_t *v) { count(C_UNBOX_FLOAT64); return v->v.f; }
void *jl_array_ptr(jl_value_t *a) { count(C_ARRAY_PTR); return a->v.p; }
jl_value_t *jl_exception_occurred(void) { count(C_EXCEPTION_OCCURRED); return exception_slot; }
const char *jl_string_ptr(jl_value_t *s) { return (const char *)s->v.p; }
int jl_is_initialized(void) { return !fault.not_started; }

jl_value_t *jl_get_field(jl_value_t *o, const char *fld)
{
    count(C_GET_FIELD);
    if (o->kind != K_PININFO || strcmp(fld, fault.missing_field) == 0)
        return catch_throw(&exc_field);
    pininfo_t *info = (pininfo_t *)o;
    if (strcmp(fld, "id") == 0) return catch_throw(box(K_UINT64, 0, info->hdr.v.u, 0, NULL));
    if (strcmp(fld, "ptr") == 0) return catch_throw(box(K_PTR, 0, 0, 0, info->ptr));
    if (strcmp(fld, "nbytes") == 0) return catch_throw(box(K_INT64, info->nbytes, 0, 0, NULL));
    if (strcmp(fld, "eltype_code") == 0) return catch_throw(box(K_INT64, info->eltype_code, 0, 0, NULL));
    if (strcmp(fld, "ndims") == 0) return catch_throw(box(K_INT64, info->ndims, 0, 0, NULL));
    if (strcmp(fld, "dims") == 0) return catch_throw(&info->dims->hdr);
    if (strcmp(fld, "strides") == 0 && !fault.no_strides) return catch_throw(&info->strides->hdr);
    return catch_throw(&exc_field);
}

/* ---- .Call control routines for tests ---------------------------------- */

static void ref_finalizer(SEXP ref)
{
    jl_value_t **slot = R_ExternalPtrAddr(ref);
    if (!slot) return;
    if (*slot) {
        array_t *a = (array_t *)*slot;
        a->roots--;
        drop_array(a);
    }
    free(slot);
    R_ClearExternalPtr(ref);
}

/* A reference as the bridge hands it over: an external pointer whose
   address is a slot holding the array's object reference. */
static SEXP make_ref(array_t *a)
{
    jl_value_t **slot = malloc(sizeof *slot);
    if (!slot) abort();
    *slot = a ? &a->hdr : NULL;
    if (a) a->roots++;
    SEXP ref = PROTECT(R_MakeExternalPtr(slot, R_NilValue, R_NilValue));
    R_RegisterCFinalizer(ref, ref_finalizer);
    UNPROTECT(1);
    return ref;
}

static array_t *ref_array(SEXP ref)
{
    jl_value_t **slot = R_ExternalPtrAddr(ref);
    if (!slot || !*slot) Rf_error("standin: not an array reference");
    return (array_t *)*slot;
}

static int eltype_from_name(const char *name)
{
    for (int k = 1; k < N_ELTYPES; k++)
        if (strcmp(name, eltypes[k].name) == 0) return k;
    Rf_error("standin: unknown element type '%s'", name);
}

/* Stores R's value k of values (double, or complex for complex types) as
   an element of type eltype at p, converted as Julia's convert would. */
static void store(int eltype, char *p, SEXP values, R_xlen_t k)
{
    Rcomplex z;
    z.r = z.i = 0;
    if (TYPEOF(values) == CPLXSXP) z = COMPLEX(values)[k];
    else z.r = REAL(values)[k];
    double v = z.r;
    switch (eltype) {
    case EL_FLOAT64: memcpy(p, &v, 8); break;
    case EL_INT32: { int32_t x = ISNA(v) ? INT32_MIN : (int32_t)v; memcpy(p, &x, 4); break; }
    case EL_FLOAT32: { float x = (float)v; memcpy(p, &x, 4); break; }
    case EL_INT64: case EL_UINT64: case EL_STRING: { int64_t x = (int64_t)v; memcpy(p, &x, 8); break; }
    case EL_COMPLEXF64: memcpy(p, &z, 16); break;
    case EL_UINT8: case EL_INT8: { int8_t x = (int8_t)(int)v; memcpy(p, &x, 1); break; }
    case EL_BOOL: { uint8_t x = v != 0; memcpy(p, &x, 1); break; }
    case EL_INT16: case EL_UINT16: case EL_FLOAT16: { int16_t x = (int16_t)(int)v; memcpy(p, &x, 2); break; }
    case EL_UINT32: { uint32_t x = (uint32_t)v; memcpy(p, &x, 4); break; }
    default: { float x[2] = {(float)z.r, (float)z.i}; memcpy(p, x, 8); break; }
    }
}

/* standin_make_array("Float64", dims, values): values are recycled. */
SEXP standin_make_array(SEXP type, SEXP dims, SEXP values)
{
    int eltype = eltype_from_name(CHAR(STRING_ELT(type, 0)));
    int nd = Rf_length(dims);
    int64_t d[64];
    if (nd > 64) Rf_error("standin: too many dimensions");
    for (int k = 0; k < nd; k++) d[k] = (int64_t)REAL(dims)[k];
    array_t *a = new_array(eltype, nd, d);
    R_xlen_t nv = XLENGTH(values);
    for (int64_t i = 0; i < a->length && nv > 0; i++)
        store(eltype, (char *)a->hdr.v.p + i * (int64_t)a->elsize, values, i % nv);
    return make_ref(a);
}

/* A reference whose slot holds no object. */
SEXP standin_null_ref(void) { return make_ref(NULL); }

/* A view into the memory of the array ref that keeps its parent alive:
   its first element at byte offset of the parent's first, the given dims
   and strides (in elements); the type is the parent's unless given
   (reinterpret). */
SEXP standin_view(SEXP ref, SEXP type, SEXP offset, SEXP dims, SEXP strides)
{
    array_t *parent = ref_array(ref);
    int eltype = eltype_from_name(CHAR(STRING_ELT(type, 0)));
    int nd = Rf_length(dims);
    int64_t d[64];
    if (nd > 64 || Rf_length(strides) != nd) Rf_error("standin: bad dims or strides");
    for (int k = 0; k < nd; k++) d[k] = (int64_t)REAL(dims)[k];
    array_t *a = new_header(eltype, nd, d);
    for (int k = 0; k < nd; k++) a->strides[k] = (int64_t)REAL(strides)[k];
    a->hdr.v.p = (char *)parent->hdr.v.p + (int64_t)Rf_asReal(offset);
    a->parent = parent;
    parent->roots++;
    return make_ref(a);
}

/* Loads the module again, as julia_source() of the file would. */
SEXP standin_reload_module(void)
{
    module_loads++;
    return R_NilValue;
}

/* Empties the pin registry, as a Julia session that lost it would. */
SEXP standin_forget_pins(void)
{
    for (size_t i = 0; i < n_pins; i++) {
        pins[i].a->pins--;
        drop_array(pins[i].a);
    }
    n_pins = 0;
    return R_NilValue;
}

/* The R type the elements of eltype are read back as. */
static SEXPTYPE r_type(int eltype)
{
    switch (eltype) {
    case EL_INT32: case EL_INT8: case EL_INT16: case EL_UINT16: return INTSXP;
    case EL_BOOL: return LGLSXP;
    case EL_UINT8: return RAWSXP;
    case EL_COMPLEXF64: case EL_COMPLEXF32: return CPLXSXP;
    default: return REALSXP;
    }
}

/* The Julia-side elements, in Julia's order, as an R vector: double for
   Float64, Float32, Int64 and UInt32, integer for Int32 (typemin is NA),
   Int8, Int16 and UInt16, logical for Bool, raw for UInt8, complex for
   the complex types. */
SEXP standin_read(SEXP ref)
{
    array_t *a = ref_array(ref);
    SEXP out = PROTECT(Rf_allocVector(r_type(a->eltype), a->length));
    for (int64_t i = 0; i < a->length; i++) {
        const char *p = element(a, i);
        switch (a->eltype) {
        case EL_FLOAT64: memcpy(&REAL(out)[i], p, 8); break;
        case EL_INT32: memcpy(&INTEGER(out)[i], p, 4); break;
        case EL_FLOAT32: { float x; memcpy(&x, p, 4); REAL(out)[i] = x; break; }
        case EL_INT64: { int64_t x; memcpy(&x, p, 8); REAL(out)[i] = (double)x; break; }
        case EL_COMPLEXF64: memcpy(&COMPLEX(out)[i], p, 16); break;
        case EL_UINT8: RAW(out)[i] = *(const uint8_t *)p; break;
        case EL_BOOL: LOGICAL(out)[i] = *(const uint8_t *)p != 0; break;
        case EL_INT8: INTEGER(out)[i] = *(const int8_t *)p; break;
        case EL_INT16: { int16_t x; memcpy(&x, p, 2); INTEGER(out)[i] = x; break; }
        case EL_UINT16: { uint16_t x; memcpy(&x, p, 2); INTEGER(out)[i] = x; break; }
        case EL_UINT32: { uint32_t x; memcpy(&x, p, 4); REAL(out)[i] = x; break; }
        case EL_COMPLEXF32: {
            float x[2];
            memcpy(x, p, 8);
            COMPLEX(out)[i].r = x[0];
            COMPLEX(out)[i].i = x[1];
            break;
        }
        default: Rf_error("standin: cannot read elements of type %s", eltypes[a->eltype].name);
        }
    }
    UNPROTECT(1);
    return out;
}

/* Julia code writing element i (1-based, in Julia's order). */
SEXP standin_write(SEXP ref, SEXP i, SEXP value)
{
    array_t *a = ref_array(ref);
    int64_t k = (int64_t)Rf_asReal(i) - 1;
    if (k < 0 || k >= a->length) Rf_error("standin: index out of range");
    SEXP v = PROTECT(TYPEOF(value) == CPLXSXP ? value : Rf_coerceVector(value, REALSXP));
    store(a->eltype, element(a, k), v, 0);
    UNPROTECT(1);
    return R_NilValue;
}

SEXP standin_counts(void)
{
    SEXP out = PROTECT(Rf_allocVector(REALSXP, N_COUNTERS + 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, N_COUNTERS + 1));
    for (int c = 0; c < N_COUNTERS; c++) {
        REAL(out)[c] = counters[c];
        SET_STRING_ELT(names, c, Rf_mkChar(counter_names[c]));
    }
    REAL(out)[N_COUNTERS] = (double)n_pins;
    SET_STRING_ELT(names, N_COUNTERS, Rf_mkChar("live_pins"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

SEXP standin_reset_counts(void)
{
    memset(counters, 0, sizeof counters);
    return R_NilValue;
}

/* standin_fault(name, value); standin_fault("clear", 0) clears them all. */
SEXP standin_fault(SEXP name, SEXP value)
{
    const char *n = CHAR(STRING_ELT(name, 0));
    if (strcmp(n, "missing_field") == 0) {
        snprintf(fault.missing_field, sizeof fault.missing_field, "%s",
                 CHAR(STRING_ELT(value, 0)));
        return R_NilValue;
    }
    double v = Rf_asReal(value);
    if (strcmp(n, "clear") == 0) memset(&fault, 0, sizeof fault);
    else if (strcmp(n, "no_module") == 0) fault.no_module = (int)v;
    else if (strcmp(n, "not_started") == 0) fault.not_started = (int)v;
    else if (strcmp(n, "no_reductions") == 0) fault.no_reductions = (int)v;
    else if (strcmp(n, "no_error_text") == 0) fault.no_error_text = (int)v;
    else if (strcmp(n, "no_sharing") == 0) fault.no_sharing = (int)v;
    else if (strcmp(n, "pin_throws") == 0) fault.pin_throws = (int)v;
    else if (strcmp(n, "unpin_throws") == 0) fault.unpin_throws = (int)v;
    else if (strcmp(n, "reduce_throws") == 0) fault.reduce_throws = (int)v;
    else if (strcmp(n, "eltype_code") == 0) fault.eltype_code = (int)v;
    else if (strcmp(n, "ndims") == 0) fault.ndims = (int)v;
    else if (strcmp(n, "null_ptr") == 0) fault.null_ptr = (int)v;
    else if (strcmp(n, "no_strides") == 0) fault.no_strides = (int)v;
    else if (strcmp(n, "dim1") == 0) { fault.dim1_set = 1; fault.dim1 = (int64_t)v; }
    else if (strcmp(n, "nbytes") == 0) { fault.nbytes_set = 1; fault.nbytes = (int64_t)v; }
    else Rf_error("standin: unknown fault '%s'", n);
    return R_NilValue;
}

/* Log every unpin to a file ("unpin <id>" a line); "" stops logging. */
SEXP standin_log(SEXP path)
{
    snprintf(log_path, sizeof log_path, "%s", CHAR(STRING_ELT(path, 0)));
    return R_NilValue;
}

/* The ids of live pins, as text (they do not fit a double). */
SEXP standin_pin_ids(void)
{
    SEXP out = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)n_pins));
    char buf[32];
    for (size_t i = 0; i < n_pins; i++) {
        snprintf(buf, sizeof buf, "%llu", (unsigned long long)pins[i].id);
        SET_STRING_ELT(out, (R_xlen_t)i, Rf_mkChar(buf));
    }
    UNPROTECT(1);
    return out;
}

/* Not part of the runtime: R's own region access to a vector, for tests of
   a class's Get_region method. Asks for n elements from index i (0-based)
   into a buffer of n + 2 elements filled with -7 and returns the count R
   got and the whole buffer. */
SEXP standin_get_region(SEXP x, SEXP i, SEXP n)
{
    R_xlen_t from = (R_xlen_t)Rf_asReal(i), count = (R_xlen_t)Rf_asReal(n), got;
    SEXP buf = PROTECT(Rf_allocVector(TYPEOF(x), count + 2));
    if (TYPEOF(x) == INTSXP) {
        for (R_xlen_t k = 0; k < count + 2; k++) INTEGER(buf)[k] = -7;
        got = INTEGER_GET_REGION(x, from, count, INTEGER(buf));
    } else {
        for (R_xlen_t k = 0; k < count + 2; k++) REAL(buf)[k] = -7;
        got = REAL_GET_REGION(x, from, count, REAL(buf));
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal((double)got));
    SET_VECTOR_ELT(out, 1, buf);
    UNPROTECT(2);
    return out;
}

/* Not part of the runtime: asks R for the data pointer of a vector, as
   most of R's vectorized code does, and returns nothing. */
SEXP standin_dataptr(SEXP x)
{
    (void)DATAPTR_RO(x);
    return R_NilValue;
}

/* Julia code keeping its own reference to the array of ref (a variable). */
SEXP standin_hold(SEXP ref) { return make_ref(ref_array(ref)); }

/* reshape(a, ...) or vec(a): a new Array over the same Memory, which does
   not keep a alive. */
SEXP standin_alias(SEXP ref)
{
    array_t *a = ref_array(ref);
    if (!a->mem) Rf_error("standin: not a shared array");
    array_t *alias = new_header(a->eltype, 1, &a->length);
    alias->hdr.v.p = a->hdr.v.p;
    alias->mem = a->mem;
    a->mem->arrays++;
    track_share_array(alias);
    return make_ref(alias);
}

/* Julia code dropping its reference now. */
SEXP standin_drop(SEXP ref)
{
    ref_finalizer(ref);
    return R_NilValue;
}

/* Julia's collection: arrays over shared memory that nothing reaches are
   freed, and a Memory that no array reaches runs its finalizer, which
   records the share as finished. */
SEXP standin_julia_gc(void)
{
    size_t kept = 0;
    for (size_t i = 0; i < n_share_arrays; i++) {
        array_t *a = share_arrays[i];
        if (a->roots > 0 || a->pins > 0) {
            share_arrays[kept++] = a;
            continue;
        }
        if (--a->mem->arrays == 0) {
            finished = grow(finished, n_finished, sizeof *finished);
            finished[n_finished++] = a->mem->share_id;
            free(a->mem);
        }
        free(a->dims);
        free(a->strides);
        free(a);
    }
    n_share_arrays = kept;
    return R_NilValue;
}
