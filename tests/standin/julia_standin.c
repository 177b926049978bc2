/*
 * A stand-in for the Julia runtime, used only by tarvex's tests.
 *
 * It exports the Julia C API functions tarvex binds to, with Julia's C
 * signatures, over a tiny object model, and implements the TarvexSupport
 * module (layout, pin, unpin, min and max, error_text, share, unroot,
 * bound, frame_of, strings_of, frame_done) as the shipped Julia module does, reading and answering the same
 * structs at the addresses tarvex passes. Where tarvex can observe the
 * runtime, it behaves like Julia (checked against a real Julia by the
 * same tests):
 *
 * - jl_eval_string, jl_call1 catch every "throw": they return NULL and
 *   store the exception in a slot, and clear the slot on success;
 *   jl_exception_occurred only reads it.
 * - jl_eval_string resolves "TarvexSupport.<name>" in Main only when the
 *   module is loaded, and evaluates nothing else but the include of a
 *   module file. Loading the module again makes new function values over
 *   the same registries and bumps the load generation.
 * - References are made as the R bridge makes them: R gets the address of
 *   a Ref box. Its first word is the object for a mutable array or object,
 *   the wrapper's first field (its parent) for an immutable wrapper (a
 *   view, a transpose, a reinterpret), the value's bits for a number: only
 *   unwrapping the box (r[]) gives the object. With "rcall" set, the
 *   bridge's registry of live references is there, and pin refuses what it
 *   does not hold.
 * - Boxed values are garbage: freed at the next jl_call1 or jl_eval_string,
 *   so a caller that keeps one across calls reads freed memory (which
 *   AddressSanitizer and valgrind report).
 * - An array lives while R holds a reference to it, while it is pinned,
 *   while a wrapper of it lives, or while a share roots it; a pin counts
 *   the bytes of the array whose memory it keeps alive.
 * - A pinned Vector refuses to change size for the rest of the session
 *   (Julia 1.5-1.10 with the module's shared alias): standin_resize.
 * - unsafe_wrap refuses pointers not aligned to the element type, such as
 *   the (void *) 1 that R 4.5 and later give for an empty vector.
 * - Pin ids are above 2^63 and odd, so none survives a trip through a
 *   double.
 * - A table (a NamedTuple, or a type whose properties are its columns)
 *   keeps its columns alive; frame_of boxes each column it hands to R in a
 *   Ref of its own, which lives until frame_done.
 *
 * The .Call routines named standin_* let tests make arrays, read and write
 * the Julia-side memory, count calls and inject faults.
 */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- object model ------------------------------------------------------ */

/* Every value starts with a kind and one payload word, so that an unbox of
   the wrong kind reinterprets memory (as Julia does) without overrunning. */
enum kind { K_FLOAT64, K_INT64, K_UINT64, K_ARRAY, K_FUNC, K_EXC, K_STRING, K_OBJECT, K_TABLE };

typedef struct jl_value_t {
    int kind;
    union { double f; int64_t i; uint64_t u; void *p; } v;
} jl_value_t;

/* Element types: TarvexSupport's codes 1 to 12, and types it refuses
   (code 0), which tests make to see the refusal. String and Symbol
   elements are pointers to strings the array owns. */
enum eltype { EL_FLOAT64 = 1, EL_INT32, EL_FLOAT32, EL_INT64, EL_COMPLEXF64, EL_UINT8,
              EL_BOOL, EL_INT8, EL_INT16, EL_UINT16, EL_UINT32, EL_COMPLEXF32,
              EL_FLOAT16, EL_UINT64, EL_STRING, EL_SYMBOL, N_ELTYPES };
static const struct { const char *name; size_t size, align; int code; } eltypes[N_ELTYPES] = {
    {NULL, 0, 1, 0}, {"Float64", 8, 8, 1}, {"Int32", 4, 4, 2}, {"Float32", 4, 4, 3},
    {"Int64", 8, 8, 4}, {"ComplexF64", 16, 8, 5}, {"UInt8", 1, 1, 6}, {"Bool", 1, 1, 7},
    {"Int8", 1, 1, 8}, {"Int16", 2, 2, 9}, {"UInt16", 2, 2, 10}, {"UInt32", 4, 4, 11},
    {"ComplexF32", 8, 4, 12}, {"Float16", 2, 2, 0}, {"UInt64", 8, 8, 0}, {"String", 8, 8, 0},
    {"Symbol", 8, 8, 0}};

typedef struct array_t {
    jl_value_t hdr;         /* v.p: the first element, as in a Julia array */
    struct array_t *parent; /* a wrapper's: the array it looks into; or NULL */
    int eltype;
    int ndims;
    int strided;            /* a wrapper whose elements lie at fixed strides */
    uint8_t *tags;          /* Union{Missing, T}: a type tag per element (0 missing, 1 T) */
    int pinned_once;        /* pinned at least once: can no longer change size */
    int64_t *dims;
    int64_t *strides;       /* in elements; column-major for a plain array */
    int64_t length;
    size_t elsize;
    int roots;              /* references: R's, wrappers', shares' */
    int pins;               /* entries in the pin registry */
    struct mem_t *mem;      /* for an array over shared R memory: its Memory */
} array_t;

/* The Memory of a share of R memory: the arrays over it (the share and its
   aliases) and the words of R's its finalizer sets. */
typedef struct mem_t { uint64_t done, signal; int arrays; } mem_t;

/* A Ref box as Julia lays it out: a header R never sees, then the
   contents at the address R gets. */
enum content { C_OBJECT, C_WRAPPER, C_NUMBER };
typedef struct box_t {
    int content;
    SEXP extptr;            /* R's reference to the box, for the bridge's registry */
    union {
        void *object;                                  /* a mutable object */
        struct { array_t *parent; array_t *self; } w;  /* an immutable wrapper, inline */
        double number;                                 /* an isbits value, inline */
    } c;
} box_t;

static box_t *box_at(uint64_t address)
{
    return (box_t *)((char *)(uintptr_t)address - offsetof(box_t, c));
}

static uint64_t address_of_box(box_t *b) { return (uint64_t)(uintptr_t)&b->c; }

enum func { F_PIN, F_UNPIN, F_MINIMUM, F_MAXIMUM, F_ERROR_TEXT, F_LAYOUT, F_SHARE,
            F_UNROOT, F_BOUND, F_FRAME, F_STRINGS, F_FRAME_DONE, F_SHARE_TABLE, F_INCLUDE,
            N_FUNCS };
static const char *func_names[N_FUNCS] = {
    "pin", "unpin", "pinned_minimum", "pinned_maximum", "error_text", "layout", "share",
    "unroot", "bound", "frame_of", "strings_of", "frame_done", "share_table", NULL};
/* The function values of two loads of the module, in turn. */
static jl_value_t funcs[2][N_FUNCS];
static int module_loads;
/* TarvexSupportState.generation: grows at every load of the module. */
static int64_t generation = 1;

/* Exceptions: v.p is their showerror text. */
#define EXCEPTION(name, text) static jl_value_t name = {K_EXC, {.p = (void *)(text)}}
EXCEPTION(exc_undefvar, "UndefVarError: TarvexSupport not defined");
EXCEPTION(exc_error, "stand-in failure");
EXCEPTION(exc_key, "KeyError: key not found");
EXCEPTION(exc_method, "MethodError: no method matching");
EXCEPTION(exc_argument, "ArgumentError: an empty array has no extreme");
EXCEPTION(exc_interrupt, "InterruptException:");
static jl_value_t *exception_slot = NULL;

/* ---- call counting ----------------------------------------------------- */

enum counter {
    C_EVAL_STRING, C_CALL1, C_BOX_UINT64, C_UNBOX_INT64, C_UNBOX_UINT64,
    C_EXCEPTION_OCCURRED, C_UNBOX_FLOAT64, C_PIN, C_UNPIN, C_MINIMUM, C_MAXIMUM,
    C_ERROR_TEXT, C_LAYOUT, C_SHARE, C_UNROOT, C_BOUND, C_FRAME, C_STRINGS, C_FRAME_DONE,
    C_SHARE_TABLE, C_INCLUDE, C_UNKNOWN_UNPINS, C_FOREIGN, N_COUNTERS
};
static const char *counter_names[N_COUNTERS] = {
    "jl_eval_string", "jl_call1", "jl_box_uint64", "jl_unbox_int64", "jl_unbox_uint64",
    "jl_exception_occurred", "jl_unbox_float64", "pin", "unpin", "pinned_minimum",
    "pinned_maximum", "error_text", "layout", "share", "unroot", "bound", "frame_of",
    "strings_of", "frame_done", "share_table", "include",
    "unknown_unpins", "foreign_calls"};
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

/* *_throws: 1 throws an error, 2 an InterruptException (a Ctrl-C that
   Julia caught). share_throws 2 throws after the share has its id. */
static struct {
    int no_module, no_reductions, no_sharing, not_started, rcall, no_missing, no_frames;
    int pin_throws, unpin_throws, reduce_throws, unroot_throws, share_throws;
    int eltype_code, ndims, null_ptr, dim1_set, nbytes_set;
    int64_t dim1, nbytes;
    char layout_name[64];     /* a layout name answered 8 too high */
    char layout_missing[64];  /* a layout name answered as unknown */
} fault;

/* ---- garbage: values that only live until the next call ---------------- */

static jl_value_t **garbage;
static size_t n_garbage, cap_garbage;

static void free_value(jl_value_t *v)
{
    if (v->kind == K_STRING) free(v->v.p);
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

static jl_value_t *box_value(int kind, int64_t i, uint64_t u, double f)
{
    jl_value_t *b = new_garbage(sizeof(jl_value_t), kind);
    if (kind == K_INT64) b->v.i = i;
    else if (kind == K_UINT64) b->v.u = u;
    else b->v.f = f;
    return b;
}

static jl_value_t *text_value(const char *text)
{
    jl_value_t *s = new_garbage(sizeof(jl_value_t), K_STRING);
    s->v.p = strdup(text);
    if (!s->v.p) abort();
    return s;
}

/* Grows a list of n items of size bytes each to room for one more. */
static void *grow(void *list, size_t n, size_t size)
{
    if (n & (n - 1)) return list;       /* room left until the next power of 2 */
    list = realloc(list, (n ? 2 * n : 1) * size);
    if (!list) abort();
    return list;
}

/* ---- arrays ------------------------------------------------------------ */

/* An array header of the given type and dims, column-major strides, and no
   memory yet. */
static array_t *new_header(int eltype, int ndims, const int64_t *dims)
{
    array_t *a = calloc(1, sizeof *a);
    if (!a) abort();
    a->hdr.kind = K_ARRAY;
    a->eltype = eltype;
    a->ndims = ndims;
    a->strided = 1;
    a->elsize = eltypes[eltype].size;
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
    free(a->tags);
    if (!parent && (a->eltype == EL_STRING || a->eltype == EL_SYMBOL))
        for (int64_t i = 0; i < a->length; i++) free(((char **)a->hdr.v.p)[i]);
    /* Julia soon reuses what it frees: a stale read shows. */
    if (!parent) {
        memset(a->hdr.v.p, 0xAB, a->length > 0 ? (size_t)a->length * a->elsize : 1);
        free(a->hdr.v.p);
    }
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

/* A non-array object: a string or a Dict; v.p is its type's name. */
static jl_value_t *new_object(const char *type)
{
    jl_value_t *o = calloc(1, sizeof *o);
    if (!o) abort();
    o->kind = K_OBJECT;
    o->v.p = (void *)type;
    return o;
}

/* A table: a NamedTuple of vectors, or a type whose properties are its
   columns, which it keeps alive; v.p is its type's name. */
typedef struct table_t {
    jl_value_t hdr;
    int roots;              /* boxes holding it */
    int64_t ncol;
    char **names;
    array_t **cols;
} table_t;

static void drop_table(table_t *t)
{
    for (int64_t j = 0; j < t->ncol; j++) {
        free(t->names[j]);
        t->cols[j]->roots--;
        drop_array(t->cols[j]);
    }
    free(t->names);
    free(t->cols);
    free(t->hdr.v.p);
    free(t);
}

/* ---- references: boxes --------------------------------------------------- */

/* The bridge's registry of live references (RCall's), by R's external
   pointer. */
static box_t **registry;
static size_t n_registry;

static void unregister(box_t *b)
{
    for (size_t i = 0; i < n_registry; i++)
        if (registry[i] == b) { registry[i] = registry[--n_registry]; return; }
}

static array_t *box_array(box_t *b)
{
    if (b->content == C_WRAPPER) return b->c.w.self;
    if (b->content == C_OBJECT && ((jl_value_t *)b->c.object)->kind == K_ARRAY)
        return (array_t *)b->c.object;
    return NULL;
}

static box_t *new_box(array_t *a)
{
    box_t *b = calloc(1, sizeof *b);
    if (!b) abort();
    if (a->parent) {
        b->content = C_WRAPPER;
        b->c.w.parent = a->parent;
        b->c.w.self = a;
    } else {
        b->content = C_OBJECT;
        b->c.object = a;
    }
    a->roots++;
    return b;
}

/* A box of its own holding table t. */
static box_t *table_box(table_t *t)
{
    box_t *b = calloc(1, sizeof *b);
    if (!b) abort();
    b->content = C_OBJECT;
    b->c.object = t;
    t->roots++;
    return b;
}

static void free_box(box_t *b)
{
    array_t *a = box_array(b);
    if (b->content == C_OBJECT && !a) {
        jl_value_t *o = b->c.object;
        if (o->kind != K_TABLE) free(o);
        else if (--((table_t *)o)->roots == 0) drop_table((table_t *)o);
    }
    free(b);
    if (a) {
        a->roots--;
        drop_array(a);
    }
}

/* ---- TarvexSupport: the pin registry ---------------------------------- */

typedef struct { uint64_t id; array_t *a; int64_t nbytes; } pin_t;
static pin_t *pins;
static size_t n_pins, cap_pins;
/* The slot of each live pin in pins, by id: odd ids from 2^63 + 1 on, so
   (id - first) / 2 indexes it; pins are found in constant time. */
static int64_t *pin_slot;
static size_t cap_slots;
static const uint64_t first_id = UINT64_C(0x8000000000000001);
static uint64_t next_id = UINT64_C(0x8000000000000001);
static int64_t *layout_buffer;
static size_t cap_layout;
static char log_path[4096];

static int64_t *slot_of(uint64_t id)
{
    if (id < first_id || (id - first_id) % 2 != 0) return NULL;
    size_t k = (size_t)((id - first_id) / 2);
    return k < cap_slots ? &pin_slot[k] : NULL;
}

static pin_t *find_pin(uint64_t id)
{
    int64_t *slot = slot_of(id);
    return slot && *slot >= 0 ? &pins[*slot] : NULL;
}

static void remove_pin(pin_t *p)
{
    *slot_of(p->id) = -1;
    *p = pins[--n_pins];
    if (p != &pins[n_pins]) *slot_of(p->id) = p - pins;
}

static jl_value_t *thrown(int fault_value)
{
    return fault_value == 2 ? &exc_interrupt : &exc_error;
}

/* An ArgumentError with the text given. */
static jl_value_t *refusal(const char *fmt, const char *arg)
{
    static jl_value_t exc = {K_EXC, {0}};
    static char buf[512];
    char text[400];
    snprintf(text, sizeof text, fmt, arg);
    snprintf(buf, sizeof buf, "ArgumentError: %s", text);
    exc.v.p = buf;
    return &exc;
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

/* What tarvex and TarvexSupport exchange (TarvexSupport.PinCall, ...). */
typedef struct {
    uint64_t box, extptr;
    int64_t integer64;
    uint64_t id, data;
    int64_t nbytes, eltype, ndims;
    uint64_t layout, tags;
    int64_t missing_tag;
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
    int64_t ncol, nrow;
    uint64_t names, boxes, codes;
} frame_call;

typedef struct {
    int64_t column;
    uint64_t bytes, ends, missings;
} strings_call;

typedef struct {
    int64_t ncol, nrow;
    uint64_t names, ids, bytes, ends, missings, name, id, box;
} table_call;

/* Shares' roots: the boxes R's handles hold, by share id. */
typedef struct { uint64_t id; box_t *box; char name[128]; array_t *array; } root_t;
static root_t *roots;
static size_t n_roots;
static uint64_t next_share = 1;

/* The columns frame_of boxed for R, until frame_done. */
static box_t **frame_boxes;
static size_t n_frame_boxes;

static box_t *own_box(uint64_t address)
{
    for (size_t i = 0; i < n_roots; i++)
        if (roots[i].box && address_of_box(roots[i].box) == address) return roots[i].box;
    for (size_t i = 0; i < n_frame_boxes; i++)
        if (address_of_box(frame_boxes[i]) == address) return frame_boxes[i];
    return NULL;
}

/* The box a reference holds, as TarvexSupport.referenced finds it; or a
   refusal. */
static jl_value_t *find_box(uint64_t address, uint64_t extptr, box_t **out)
{
    box_t *b;
    if (extptr == 0) {
        b = own_box(address);
        if (!b) return refusal("this handle from tarvex_share() is no longer live%s", "");
    } else if (fault.rcall) {
        b = NULL;
        for (size_t i = 0; i < n_registry; i++)
            if ((uint64_t)(uintptr_t)registry[i]->extptr == extptr) b = registry[i];
        if (!b || address_of_box(b) != address)
            return refusal("this external pointer is not a live reference made by the R bridge%s", "");
    } else {
        b = box_at(address);
    }
    *out = b;
    return NULL;
}

/* The array a reference holds; or a refusal. */
static jl_value_t *referenced(uint64_t address, uint64_t extptr, array_t **array)
{
    box_t *b;
    *array = NULL;
    jl_value_t *refused = find_box(address, extptr, &b);
    if (refused) return refused;
    if (b->content == C_NUMBER)
        return refusal("tarvex cannot view a %s: it is not an array", "Float64");
    *array = box_array(b);
    if (!*array)
        return refusal("tarvex cannot view a %s: it is not an array",
                       (const char *)((jl_value_t *)b->c.object)->v.p);
    return NULL;
}

static size_t alignment_of(array_t *a) { return eltypes[a->eltype].align; }

static jl_value_t *support_pin(jl_value_t *arg)
{
    if (fault.pin_throws) return thrown(fault.pin_throws);
    pin_call *call = (pin_call *)(uintptr_t)arg->v.u;
    array_t *a;
    jl_value_t *refused = referenced(call->box, call->extptr, &a);
    if (refused) return refused;
    int with_missing = storage(a)->tags != NULL;
    char type[64];
    snprintf(type, sizeof type, with_missing ? "Union{Missing, %s}" : "%s", eltypes[a->eltype].name);
    if (eltypes[a->eltype].code == 0 || (with_missing && (a->eltype == EL_UINT8 || fault.no_missing)))
        return refusal("tarvex cannot view elements of type %s", type);
    if (with_missing && a->parent)
        return refusal("tarvex views arrays with missing values whole: a %s is part of one", "SubArray");
    if (call->integer64 == 1 && a->eltype != EL_INT64)
        return refusal("int64 = \"integer64\" is for arrays of Int64; this one holds %s", type);
    if (!a->strided) return refusal("the elements of a %s do not lie at fixed strides", "Adjoint");
    for (int k = 0; k < a->ndims && a->length > 0; k++)
        if (a->strides[k] == 0 && a->dims[k] > 1) return refusal("a %s has a zero stride", "SubArray");
    if ((uintptr_t)a->hdr.v.p % alignment_of(a) != 0)
        return refusal("the elements of a %s are not aligned to their size", "ReinterpretArray");
    if (!inside_storage(a))
        return refusal("the elements of a %s reach outside the memory of its parent", "SubArray");
    if (n_pins == cap_pins) {
        cap_pins = cap_pins ? 2 * cap_pins : 64;
        pins = realloc(pins, cap_pins * sizeof *pins);
        if (!pins) abort();
    }
    size_t k = (size_t)((next_id - first_id) / 2);
    if (k >= cap_slots) {
        size_t cap = cap_slots ? 2 * cap_slots : 1024;
        pin_slot = realloc(pin_slot, cap * sizeof *pin_slot);
        if (!pin_slot) abort();
        for (size_t i = cap_slots; i < cap; i++) pin_slot[i] = -1;
        cap_slots = cap;
    }
    int n = fault.ndims ? fault.ndims : a->ndims;
    if (n < 0) n = 0;
    if ((size_t)(2 * n) > cap_layout) {
        cap_layout = 2 * (size_t)n;
        layout_buffer = realloc(layout_buffer, cap_layout * sizeof *layout_buffer);
        if (!layout_buffer) abort();
    }
    /* extra dims read as 1, with stride 0 */
    for (int j = 0; j < n; j++) {
        layout_buffer[j] = j < a->ndims ? a->dims[j] : 1;
        layout_buffer[n + j] = j < a->ndims ? a->strides[j] : 0;
    }
    if (fault.dim1_set && n > 0) layout_buffer[0] = fault.dim1;

    pin_t *p = &pins[n_pins];
    p->id = next_id;
    p->a = a;
    p->nbytes = storage(a)->length * ((int64_t)storage(a)->elsize + (a->tags != NULL));
    pin_slot[k] = n_pins++;
    next_id += 2;
    a->pins++;
    storage(a)->pinned_once = 1;

    call->id = p->id;
    call->data = fault.null_ptr ? 0 : (uint64_t)(uintptr_t)a->hdr.v.p;
    call->nbytes = fault.nbytes_set ? fault.nbytes : p->nbytes;
    call->eltype = fault.eltype_code ? fault.eltype_code : eltypes[a->eltype].code;
    call->ndims = fault.ndims ? fault.ndims : a->ndims;
    call->layout = (uint64_t)(uintptr_t)layout_buffer;
    if (!fault.no_missing) {
        call->tags = (uint64_t)(uintptr_t)a->tags;
        call->missing_tag = 0;
    }
    return box_value(K_INT64, 0, 0, 0);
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
        return box_value(K_INT64, -1, 0, 0);
    }
    int64_t nbytes = p->nbytes;
    array_t *a = p->a;
    remove_pin(p);
    a->pins--;
    drop_array(a);
    log_unpin(id);
    return box_value(K_INT64, nbytes, 0, 0);
}

/* R's NA_real_: a NaN whose low word is 1954. */
static int is_r_na(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return isnan(x) && (uint32_t)bits == 1954;
}

/* TarvexSupport's min and max, by R's rules: NA if any element is NA;
   otherwise the last NaN if any is NaN; otherwise the first element
   strictly better than all before it (of 0.0 and -0.0, the first). */
static jl_value_t *support_reduce(int which, jl_value_t *arg)
{
    if (fault.reduce_throws) return thrown(fault.reduce_throws);
    pin_t *p = find_pin(arg->v.u);
    if (!p) return &exc_key;
    array_t *a = p->a;
    if ((a->eltype != EL_FLOAT64 && a->eltype != EL_FLOAT32) || storage(a)->tags) return &exc_method;
    int64_t n = a->length;
    if (n == 0) return &exc_argument;
    double s = 0.0;
    int seen = 0;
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
        } else if (!isnan(s) && (!seen || (which == F_MINIMUM ? x < s : x > s))) {
            s = x;
        }
        seen = 1;
    }
    return box_value(K_FLOAT64, 0, 0, s);
}

/* TarvexSupport.error_text: showerror's text of an exception. */
static jl_value_t *support_error_text(jl_value_t *arg)
{
    if (arg->kind != K_EXC) return &exc_method;
    return text_value((const char *)arg->v.p);
}

/* TarvexSupport.layout: the stand-in's own structs and codes. */
static void describe(const char *name, int64_t *a, int64_t *b)
{
#define STRUCT(T, jl) if (!strcmp(name, jl)) { *a = sizeof(T); *b = 0; return; }
#define FIELD(T, jl, f) if (!strcmp(name, jl "." #f)) { *a = offsetof(T, f); *b = sizeof(((T *)0)->f); return; }
    STRUCT(pin_call, "PinCall") STRUCT(share_call, "ShareCall") STRUCT(layout_call, "LayoutCall")
    FIELD(pin_call, "PinCall", box) FIELD(pin_call, "PinCall", extptr)
    FIELD(pin_call, "PinCall", integer64) FIELD(pin_call, "PinCall", id)
    FIELD(pin_call, "PinCall", data) FIELD(pin_call, "PinCall", nbytes)
    FIELD(pin_call, "PinCall", eltype) FIELD(pin_call, "PinCall", ndims)
    FIELD(pin_call, "PinCall", layout)
    if (fault.no_missing) {
        /* a module from before missing values: a PinCall of nine fields */
        if (!strcmp(name, "PinCall")) { *a = offsetof(pin_call, tags); *b = 0; return; }
        if (!strncmp(name, "PinCall.", 8) && (!strcmp(name + 8, "tags") || !strcmp(name + 8, "missing_tag"))) {
            *a = *b = -1;
            return;
        }
    }
    FIELD(pin_call, "PinCall", tags) FIELD(pin_call, "PinCall", missing_tag)
    FIELD(share_call, "ShareCall", data) FIELD(share_call, "ShareCall", pin)
    FIELD(share_call, "ShareCall", eltype) FIELD(share_call, "ShareCall", ndims)
    FIELD(share_call, "ShareCall", dims) FIELD(share_call, "ShareCall", name)
    FIELD(share_call, "ShareCall", done) FIELD(share_call, "ShareCall", signal)
    FIELD(share_call, "ShareCall", id) FIELD(share_call, "ShareCall", box)
    FIELD(layout_call, "LayoutCall", names) FIELD(layout_call, "LayoutCall", count)
    FIELD(layout_call, "LayoutCall", answers) FIELD(layout_call, "LayoutCall", generation)
    if (fault.no_frames && (!strncmp(name, "FrameCall", 9) || !strncmp(name, "StringsCall", 11) ||
                            !strncmp(name, "TableCall", 9))) {
        *a = *b = -1;   /* a module from before tables */
        return;
    }
    STRUCT(frame_call, "FrameCall") STRUCT(strings_call, "StringsCall")
    FIELD(frame_call, "FrameCall", box) FIELD(frame_call, "FrameCall", extptr)
    FIELD(frame_call, "FrameCall", ncol) FIELD(frame_call, "FrameCall", nrow)
    FIELD(frame_call, "FrameCall", names) FIELD(frame_call, "FrameCall", boxes)
    FIELD(frame_call, "FrameCall", codes)
    FIELD(strings_call, "StringsCall", column) FIELD(strings_call, "StringsCall", bytes)
    FIELD(strings_call, "StringsCall", ends) FIELD(strings_call, "StringsCall", missings)
    STRUCT(table_call, "TableCall")
    FIELD(table_call, "TableCall", ncol) FIELD(table_call, "TableCall", nrow)
    FIELD(table_call, "TableCall", names) FIELD(table_call, "TableCall", ids)
    FIELD(table_call, "TableCall", bytes) FIELD(table_call, "TableCall", ends)
    FIELD(table_call, "TableCall", missings) FIELD(table_call, "TableCall", name)
    FIELD(table_call, "TableCall", id) FIELD(table_call, "TableCall", box)
#undef STRUCT
#undef FIELD
    for (int k = 1; k < N_ELTYPES; k++)
        if (eltypes[k].code && !strcmp(name, eltypes[k].name)) {
            *a = eltypes[k].code;
            *b = (int64_t)eltypes[k].size;
            return;
        }
    *a = *b = -1;
}

static jl_value_t *support_layout(jl_value_t *arg)
{
    layout_call *call = (layout_call *)(uintptr_t)arg->v.u;
    const char *name = (const char *)(uintptr_t)call->names;
    int64_t *answers = (int64_t *)(uintptr_t)call->answers;
    for (int64_t k = 0; k < call->count; k++, name += strlen(name) + 1) {
        describe(name, &answers[2 * k], &answers[2 * k + 1]);
        if (!strcmp(name, fault.layout_name)) answers[2 * k] += 8;
        if (!strcmp(name, fault.layout_missing)) answers[2 * k] = answers[2 * k + 1] = -1;
    }
    call->generation = (uint64_t)(uintptr_t)&generation;
    return box_value(K_INT64, 0, 0, 0);
}

/* ---- TarvexSupport: shares of R memory -------------------------------- */

/* The arrays over shared R memory (for the collector), and the names bound
   in Main to shared arrays. */
static array_t **share_arrays;
static size_t n_share_arrays;

static void track_share_array(array_t *a)
{
    share_arrays = grow(share_arrays, n_share_arrays, sizeof *share_arrays);
    share_arrays[n_share_arrays++] = a;
}

static root_t *find_root(uint64_t id)
{
    for (size_t i = 0; i < n_roots; i++)
        if (roots[i].id == id) return &roots[i];
    return NULL;
}

/* Names Julia's Main must keep, among those the tests try. */
static int name_taken(const char *name)
{
    static const char *taken[] = {"Main", "Base", "Core", "TarvexSupport", "TarvexSupportState",
                                  "TarvexShareState", "sum", "println", "Int", NULL};
    for (int k = 0; taken[k]; k++)
        if (!strcmp(name, taken[k])) return 1;
    return 0;
}

/* The array R's vector is shared as; unsafe_wrap refuses a pointer not
   aligned to the element type. */
static jl_value_t *wrap(share_call *call, array_t **out)
{
    int eltype = (int)call->eltype;
    if (eltype != EL_FLOAT64 && eltype != EL_INT32 && eltype != EL_COMPLEXF64 && eltype != EL_UINT8)
        return &exc_key;
    const int64_t *dims = (const int64_t *)(uintptr_t)call->dims;
    if (call->data == 0) {
        *out = new_array(eltype, (int)call->ndims, dims);
        return NULL;
    }
    if (call->data % eltypes[eltype].align != 0) {
        static char text[128];
        snprintf(text, sizeof text, "unsafe_wrap: pointer %p is not properly aligned to %d bytes",
                 (void *)(uintptr_t)call->data, (int)eltypes[eltype].align);
        return refusal("%s", text);
    }
    array_t *a = new_header(eltype, (int)call->ndims, dims);
    a->hdr.v.p = (void *)(uintptr_t)call->data;
    a->mem = calloc(1, sizeof *a->mem);
    if (!a->mem) abort();
    a->mem->arrays = 1;
    a->mem->done = call->done;
    a->mem->signal = call->signal;
    track_share_array(a);
    *out = a;
    return NULL;
}

/* Main binds name to another object now: the shares it named (and the
   columns of a table it named) are no longer bound, but keep. */
static void release_name(const char *name, root_t *keep)
{
    size_t n = strlen(name);
    for (size_t i = 0; i < n_roots; i++)
        if (&roots[i] != keep && !strncmp(roots[i].name, name, n) &&
            (roots[i].name[n] == '\0' || roots[i].name[n] == '.'))
            roots[i].name[0] = '\0';
}

static jl_value_t *support_share(jl_value_t *arg)
{
    share_call *call = (share_call *)(uintptr_t)arg->v.u;
    const char *name = call->name ? (const char *)(uintptr_t)call->name : NULL;
    if (fault.share_throws == 1) return &exc_error;
    if (name && name_taken(name))
        return refusal("the name %s is taken in Julia's Main and must stay; choose another", name);
    array_t *a;
    if (call->pin) {
        pin_t *p = find_pin(call->pin);
        if (!p) return &exc_key;
        a = p->a;
    } else {
        jl_value_t *refused = wrap(call, &a);
        if (refused) return refused;
    }
    call->id = next_share++;
    if (fault.share_throws == 2) {
        /* The array is left to Julia's collector, its finalizer set. */
        if (!a->mem) drop_array(a);
        return &exc_error;
    }
    box_t *b = new_box(a);
    roots = grow(roots, n_roots, sizeof *roots);
    root_t *r = &roots[n_roots++];
    r->id = call->id;
    r->box = b;
    r->array = a;
    snprintf(r->name, sizeof r->name, "%s", name ? name : "");
    if (name) release_name(name, r);
    call->box = address_of_box(b);
    return box_value(K_INT64, 0, 0, 0);
}

static jl_value_t *support_unroot(jl_value_t *arg)
{
    if (fault.unroot_throws) return thrown(fault.unroot_throws);
    root_t *r = find_root(arg->v.u);
    int held = r && r->box;
    if (held) {
        free_box(r->box);
        r->box = NULL;
    }
    return box_value(K_INT64, held, 0, 0);
}

/* A share's name stays bound until another share takes it. */
static jl_value_t *support_bound(jl_value_t *arg)
{
    root_t *r = find_root(arg->v.u);
    return box_value(K_INT64, r && r->name[0], 0, 0);
}

/* ---- TarvexSupport: tables -------------------------------------------- */

/* What the last frame_of and strings_of answered, until frame_done. */
static struct {
    array_t **columns;
    int64_t ncol;
    char *names;
    uint64_t *refs;
    int64_t *codes;
    char *bytes;
    int64_t *ends;
    uint8_t *missings;
} frame;

/* The type of an array as Julia shows it: Vector{Float64},
   Matrix{Union{Missing, Int32}}, Array{Float64, 3}. */
static const char *array_type(array_t *a)
{
    static char out[128];
    char el[64];
    snprintf(el, sizeof el, storage(a)->tags ? "Union{Missing, %s}" : "%s", eltypes[a->eltype].name);
    if (a->ndims == 1) snprintf(out, sizeof out, "Vector{%s}", el);
    else if (a->ndims == 2) snprintf(out, sizeof out, "Matrix{%s}", el);
    else snprintf(out, sizeof out, "Array{%s, %d}", el, a->ndims);
    return out;
}

static int is_text(array_t *a) { return a->eltype == EL_STRING || a->eltype == EL_SYMBOL; }

static jl_value_t *support_frame_done(void)
{
    for (size_t i = 0; i < n_frame_boxes; i++) free_box(frame_boxes[i]);
    free(frame_boxes);
    frame_boxes = NULL;
    n_frame_boxes = 0;
    free(frame.columns); free(frame.names); free(frame.refs); free(frame.codes);
    free(frame.bytes); free(frame.ends); free(frame.missings);
    memset(&frame, 0, sizeof frame);
    return box_value(K_INT64, 0, 0, 0);
}

static jl_value_t *support_frame_of(jl_value_t *arg)
{
    frame_call *call = (frame_call *)(uintptr_t)arg->v.u;
    box_t *b;
    jl_value_t *refused = find_box(call->box, call->extptr, &b);
    if (refused) return refused;
    table_t *t = b->content == C_OBJECT && ((jl_value_t *)b->c.object)->kind == K_TABLE
                     ? (table_t *)b->c.object : NULL;
    if (!t) {
        array_t *a = box_array(b);
        const char *type = b->content == C_NUMBER ? "Float64"
                           : a ? array_type(a) : (const char *)((jl_value_t *)b->c.object)->v.p;
        return refusal("tarvex_frame() reads a NamedTuple of vectors or an object whose "
                       "properties are its columns (a DataFrame); this is a %s", type);
    }
    char text[400];
    for (int64_t j = 0; j < t->ncol; j++) {
        if (t->cols[j]->ndims == 1) continue;
        snprintf(text, sizeof text, "column %s holds a %s, not a vector", t->names[j], array_type(t->cols[j]));
        return refusal("%s", text);
    }
    for (int64_t j = 0; j < t->ncol; j++) {
        if (t->cols[j]->length == t->cols[0]->length) continue;
        snprintf(text, sizeof text, "the columns differ in length: %s has %lld rows, %s %lld",
                 t->names[0], (long long)t->cols[0]->length, t->names[j], (long long)t->cols[j]->length);
        return refusal("%s", text);
    }
    for (int64_t j = 0; j < t->ncol; j++) {
        array_t *c = t->cols[j];
        if (is_text(c) || (eltypes[c->eltype].code && !(c->tags && c->eltype == EL_UINT8))) continue;
        snprintf(text, sizeof text, "column %s holds a %s: tarvex views columns of Float64, "
                 "Float32, Int8 to Int64, UInt16, UInt32, Bool, ComplexF64 and ComplexF32 with or "
                 "without missing values, and of UInt8 without, and copies String and Symbol ones",
                 t->names[j], array_type(c));
        return refusal("%s", text);
    }
    support_frame_done();
    size_t n = (size_t)t->ncol, chars = 1;
    for (size_t j = 0; j < n; j++) chars += strlen(t->names[j]) + 1;
    frame.columns = calloc(n + 1, sizeof *frame.columns);
    frame.names = calloc(chars, 1);
    frame.refs = calloc(n + 1, sizeof *frame.refs);
    frame.codes = calloc(n + 1, sizeof *frame.codes);
    frame_boxes = calloc(n + 1, sizeof *frame_boxes);
    if (!frame.columns || !frame.names || !frame.refs || !frame.codes || !frame_boxes) abort();
    frame.ncol = t->ncol;
    char *name = frame.names;
    for (size_t j = 0; j < n; j++) {
        array_t *c = t->cols[j];
        frame.columns[j] = c;
        strcpy(name, t->names[j]);
        name += strlen(name) + 1;
        frame.codes[j] = is_text(c) ? 0 : eltypes[c->eltype].code;
        if (frame.codes[j] == 0) continue;
        box_t *cb = new_box(c);
        frame_boxes[n_frame_boxes++] = cb;
        frame.refs[j] = address_of_box(cb);
    }
    call->ncol = t->ncol;
    call->nrow = t->ncol ? t->cols[0]->length : 0;
    call->names = (uint64_t)(uintptr_t)frame.names;
    call->boxes = (uint64_t)(uintptr_t)frame.refs;
    call->codes = (uint64_t)(uintptr_t)frame.codes;
    return box_value(K_INT64, 0, 0, 0);
}

static jl_value_t *support_strings_of(jl_value_t *arg)
{
    strings_call *call = (strings_call *)(uintptr_t)arg->v.u;
    if (call->column < 1 || call->column > frame.ncol) return &exc_key;
    array_t *c = frame.columns[call->column - 1];
    size_t n = (size_t)c->length, total = 1;
    for (size_t i = 0; i < n; i++) {
        const char *text = *(char **)element(c, (int64_t)i);
        if (text) total += strlen(text);
    }
    free(frame.bytes); free(frame.ends); free(frame.missings);
    frame.bytes = malloc(total);
    frame.ends = calloc(n + 1, sizeof *frame.ends);
    frame.missings = calloc(n + 1, 1);
    if (!frame.bytes || !frame.ends || !frame.missings) abort();
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        frame.missings[i] = c->tags && !storage(c)->tags[i];
        const char *text = *(char **)element(c, (int64_t)i);
        if (text && !frame.missings[i]) {
            memcpy(frame.bytes + used, text, strlen(text));
            used += strlen(text);
        }
        frame.ends[i] = (int64_t)used;
    }
    call->bytes = (uint64_t)(uintptr_t)frame.bytes;
    call->ends = (uint64_t)(uintptr_t)frame.ends;
    call->missings = (uint64_t)(uintptr_t)frame.missings;
    return box_value(K_INT64, 0, 0, 0);
}

/* A NamedTuple of shared arrays and strings copied from R, rooted as a
   share is. */
static jl_value_t *support_share_table(jl_value_t *arg)
{
    table_call *call = (table_call *)(uintptr_t)arg->v.u;
    const char *name = call->name ? (const char *)(uintptr_t)call->name : NULL;
    if (name && name_taken(name))
        return refusal("the name %s is taken in Julia's Main and must stay; choose another", name);
    const uint64_t *ids = (const uint64_t *)(uintptr_t)call->ids;
    for (int64_t j = 0; j < call->ncol; j++)
        if (ids[j] && (!find_root(ids[j]) || !find_root(ids[j])->box)) return &exc_key;
    table_t *t = calloc(1, sizeof *t);
    if (!t) abort();
    t->hdr.kind = K_TABLE;
    t->hdr.v.p = strdup("NamedTuple");
    t->ncol = call->ncol;
    t->names = calloc((size_t)t->ncol + 1, sizeof *t->names);
    t->cols = calloc((size_t)t->ncol + 1, sizeof *t->cols);
    if (!t->hdr.v.p || !t->names || !t->cols) abort();
    const char *colname = (const char *)(uintptr_t)call->names;
    const char *bytes = (const char *)(uintptr_t)call->bytes;
    const int64_t *ends = (const int64_t *)(uintptr_t)call->ends;
    const uint8_t *missings = (const uint8_t *)(uintptr_t)call->missings;
    int64_t k = 0, start = 0;
    for (int64_t j = 0; j < t->ncol; j++, colname += strlen(colname) + 1) {
        t->names[j] = strdup(colname);
        if (!t->names[j]) abort();
        if (ids[j]) {
            t->cols[j] = find_root(ids[j])->array;
        } else {
            array_t *a = new_array(EL_STRING, 1, &call->nrow);
            for (int64_t i = 0; i < call->nrow; i++, k++) {
                if (missings[k] && !a->tags) {
                    a->tags = calloc((size_t)call->nrow, 1);
                    if (!a->tags) abort();
                    memset(a->tags, 1, (size_t)i);
                }
                if (a->tags) a->tags[i] = !missings[k];
                if (!missings[k]) {
                    char *text = strndup(bytes + start, (size_t)(ends[k] - start));
                    if (!text) abort();
                    memcpy((char *)a->hdr.v.p + i * 8, &text, sizeof text);
                }
                start = ends[k];
            }
            t->cols[j] = a;
        }
        t->cols[j]->roots++;
    }
    call->id = next_share++;
    box_t *b = table_box(t);
    roots = grow(roots, n_roots, sizeof *roots);
    root_t *r = &roots[n_roots++];
    memset(r, 0, sizeof *r);
    r->id = call->id;
    r->box = b;
    if (name) {
        release_name(name, NULL);
        colname = (const char *)(uintptr_t)call->names;
        for (int64_t j = 0; j < t->ncol; j++, colname += strlen(colname) + 1)
            if (ids[j]) snprintf(find_root(ids[j])->name, sizeof r->name, "%s.%s", name, colname);
    }
    call->box = address_of_box(b);
    return box_value(K_INT64, 0, 0, 0);
}

/* include(path) of a module file into Main, for a path at an address:
   returns "" or the reason as a String. A file that defines TarvexSupport
   loads the module. */
static jl_value_t *support_include(jl_value_t *arg)
{
    const char *path = (const char *)(uintptr_t)arg->v.u;
    char text[16384] = "";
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
        generation++;
    }
    return text_value(reason);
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
        if ((f == F_SHARE || f == F_UNROOT || f == F_BOUND) && fault.no_sharing) break;
        if ((f == F_FRAME || f == F_STRINGS || f == F_FRAME_DONE || f == F_SHARE_TABLE) &&
            fault.no_frames) break;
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
    if (which != F_INCLUDE && f != &funcs[module_loads % 2][which])
        return catch_throw(refusal("a function of a replaced TarvexSupport was called%s", ""));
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
    case F_STRINGS: return catch_throw(support_strings_of(a));
    case F_FRAME_DONE: return catch_throw(support_frame_done());
    case F_SHARE_TABLE: return catch_throw(support_share_table(a));
    case F_INCLUDE: return catch_throw(support_include(a));
    default: return catch_throw(support_reduce(which, a));
    }
}

jl_value_t *jl_box_uint64(uint64_t x)
{
    count(C_BOX_UINT64);
    return box_value(K_UINT64, 0, x, 0);
}

int64_t jl_unbox_int64(jl_value_t *v) { count(C_UNBOX_INT64); return v->v.i; }
uint64_t jl_unbox_uint64(jl_value_t *v) { count(C_UNBOX_UINT64); return v->v.u; }
double jl_unbox_float64(jl_value_t *v) { count(C_UNBOX_FLOAT64); return v->v.f; }
jl_value_t *jl_exception_occurred(void) { count(C_EXCEPTION_OCCURRED); return exception_slot; }
const char *jl_string_ptr(jl_value_t *s) { return (const char *)s->v.p; }
int jl_is_initialized(void) { return !fault.not_started; }

/* ---- .Call control routines for tests ---------------------------------- */

static void ref_finalizer(SEXP ref)
{
    void *address = R_ExternalPtrAddr(ref);
    if (!address) return;
    box_t *b = box_at((uint64_t)(uintptr_t)address);
    unregister(b);
    free_box(b);
    R_ClearExternalPtr(ref);
}

/* A reference as the bridge hands it over: an external pointer, without
   tag or protected value, to the contents of a Ref box, filed in the
   bridge's registry. */
static SEXP make_ref(box_t *b)
{
    SEXP ref = PROTECT(R_MakeExternalPtr(&b->c, R_NilValue, R_NilValue));
    b->extptr = ref;
    registry = grow(registry, n_registry, sizeof *registry);
    registry[n_registry++] = b;
    R_RegisterCFinalizer(ref, ref_finalizer);
    UNPROTECT(1);
    return ref;
}

static array_t *ref_array(SEXP ref)
{
    void *address = R_ExternalPtrAddr(ref);
    array_t *a = address ? box_array(box_at((uint64_t)(uintptr_t)address)) : NULL;
    if (!a) Rf_error("standin: not an array reference");
    return a;
}

/* The element type of a name; "Union{Missing, T}" is T, with missing. */
static int eltype_from_name(const char *name, int *with_missing)
{
    static const char prefix[] = "Union{Missing, ";
    *with_missing = strncmp(name, prefix, sizeof prefix - 1) == 0;
    const char *base = *with_missing ? name + sizeof prefix - 1 : name;
    for (int k = 1; k < N_ELTYPES; k++) {
        size_t n = strlen(eltypes[k].name);
        if (strncmp(base, eltypes[k].name, n) == 0 && base[n] == (*with_missing ? '}' : '\0'))
            return k;
    }
    Rf_error("standin: unknown element type '%s'", name);
}

static int plain_eltype(const char *name)
{
    int with_missing;
    int eltype = eltype_from_name(name, &with_missing);
    if (with_missing) Rf_error("standin: '%s' has missing values", name);
    return eltype;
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
    case EL_INT64: case EL_UINT64: { int64_t x = (int64_t)v; memcpy(p, &x, 8); break; }
    case EL_STRING: case EL_SYMBOL: {
        /* string(x) of a Float64, as Julia writes it */
        char text[40];
        snprintf(text, sizeof text, v == floor(v) && fabs(v) < 1e15 ? "%.1f" : "%.17g", v);
        char *old;
        memcpy(&old, p, sizeof old);
        free(old);
        char *x = strdup(text);
        if (!x) abort();
        memcpy(p, &x, sizeof x);
        break;
    }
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
    int with_missing;
    int eltype = eltype_from_name(CHAR(STRING_ELT(type, 0)), &with_missing);
    int nd = Rf_length(dims);
    int64_t d[64];
    if (nd > 64) Rf_error("standin: too many dimensions");
    for (int k = 0; k < nd; k++) d[k] = (int64_t)REAL(dims)[k];
    array_t *a = new_array(eltype, nd, d);
    R_xlen_t nv = XLENGTH(values);
    if (with_missing) {
        a->tags = calloc(a->length > 0 ? (size_t)a->length : 1, 1);
        if (!a->tags) abort();
    }
    for (int64_t i = 0; i < a->length && nv > 0; i++) {
        int missing = with_missing && (TYPEOF(values) == CPLXSXP ? ISNA(COMPLEX(values)[i % nv].r)
                                                                 : ISNA(REAL(values)[i % nv]));
        if (with_missing) a->tags[i] = !missing;
        if (!missing) store(eltype, (char *)a->hdr.v.p + i * (int64_t)a->elsize, values, i % nv);
    }
    return make_ref(new_box(a));
}

/* A Vector{String} (or of Symbol) of the strings of x, R's NA as missing
   (a Vector{Union{Missing, String}} then). */
SEXP standin_make_strings(SEXP x, SEXP symbol)
{
    int64_t n = XLENGTH(x);
    array_t *a = new_array(Rf_asLogical(symbol) == TRUE ? EL_SYMBOL : EL_STRING, 1, &n);
    int any_missing = 0;
    for (int64_t i = 0; i < n; i++) any_missing |= STRING_ELT(x, i) == NA_STRING;
    if (any_missing) {
        a->tags = calloc(n > 0 ? (size_t)n : 1, 1);
        if (!a->tags) abort();
    }
    for (int64_t i = 0; i < n; i++) {
        if (STRING_ELT(x, i) == NA_STRING) continue;
        if (a->tags) a->tags[i] = 1;
        char *text = strdup(Rf_translateCharUTF8(STRING_ELT(x, i)));
        if (!text) abort();
        memcpy((char *)a->hdr.v.p + i * 8, &text, sizeof text);
    }
    return make_ref(new_box(a));
}

/* A table of type type ("NamedTuple", or another) with the named columns,
   the arrays of the references cols. */
SEXP standin_make_table(SEXP names, SEXP cols, SEXP type)
{
    table_t *t = calloc(1, sizeof *t);
    if (!t) abort();
    t->hdr.kind = K_TABLE;
    t->hdr.v.p = strdup(CHAR(STRING_ELT(type, 0)));
    t->ncol = XLENGTH(cols);
    t->names = calloc((size_t)t->ncol + 1, sizeof *t->names);
    t->cols = calloc((size_t)t->ncol + 1, sizeof *t->cols);
    if (!t->hdr.v.p || !t->names || !t->cols) abort();
    for (int64_t j = 0; j < t->ncol; j++) {
        t->names[j] = strdup(Rf_translateCharUTF8(STRING_ELT(names, j)));
        if (!t->names[j]) abort();
        t->cols[j] = ref_array(VECTOR_ELT(cols, j));
        t->cols[j]->roots++;
    }
    return make_ref(table_box(t));
}

/* A reference to the column of a table (its handle from tarvex_share, or a
   reference), by name. */
SEXP standin_table_column(SEXP ref, SEXP name)
{
    void *address = R_ExternalPtrAddr(ref);
    box_t *b = address ? box_at((uint64_t)(uintptr_t)address) : NULL;
    table_t *t = b && b->content == C_OBJECT && ((jl_value_t *)b->c.object)->kind == K_TABLE
                     ? (table_t *)b->c.object : NULL;
    if (!t) Rf_error("standin: not a table reference");
    for (int64_t j = 0; j < t->ncol; j++)
        if (!strcmp(t->names[j], Rf_translateCharUTF8(STRING_ELT(name, 0))))
            return make_ref(new_box(t->cols[j]));
    Rf_error("standin: no such column");
}

/* A reference whose address is null. */
SEXP standin_null_ref(void) { return R_MakeExternalPtr(NULL, R_NilValue, R_NilValue); }

/* A reference to a value that is not an array: a number (an isbits value
   inline in the box) or a string (an object). */
SEXP standin_value(SEXP x)
{
    box_t *b = calloc(1, sizeof *b);
    if (!b) abort();
    if (TYPEOF(x) == STRSXP) {
        b->content = C_OBJECT;
        b->c.object = new_object("String");
    } else {
        b->content = C_NUMBER;
        b->c.number = Rf_asReal(x);
    }
    return make_ref(b);
}

/* A wrapper into the memory of the array ref (a view, a transpose, a
   reinterpret, ...), which keeps its parent alive: its first element at
   byte offset of the parent's first, the given dims and strides (in
   elements); the type is the parent's unless given (reinterpret). Not
   strided: Julia gives its elements no fixed strides. */
SEXP standin_view(SEXP ref, SEXP type, SEXP offset, SEXP dims, SEXP strides, SEXP strided)
{
    array_t *parent = ref_array(ref);
    int with_missing;   /* a wrapper shows its parent's missing values */
    int eltype = eltype_from_name(CHAR(STRING_ELT(type, 0)), &with_missing);
    int nd = Rf_length(dims);
    int64_t d[64];
    if (nd > 64 || Rf_length(strides) != nd) Rf_error("standin: bad dims or strides");
    for (int k = 0; k < nd; k++) d[k] = (int64_t)REAL(dims)[k];
    array_t *a = new_header(eltype, nd, d);
    for (int k = 0; k < nd; k++) a->strides[k] = (int64_t)REAL(strides)[k];
    a->hdr.v.p = (char *)parent->hdr.v.p + (int64_t)Rf_asReal(offset);
    a->parent = parent;
    a->strided = Rf_asLogical(strided) == TRUE;
    parent->roots++;
    return make_ref(new_box(a));
}

/* The element type, its size, the dims and strides of an array or wrapper. */
SEXP standin_shape(SEXP ref)
{
    array_t *a = ref_array(ref);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    char type[64];
    snprintf(type, sizeof type, a->tags ? "Union{Missing, %s}" : "%s", eltypes[a->eltype].name);
    SET_VECTOR_ELT(out, 0, Rf_mkString(type));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal((double)a->elsize));
    SEXP dims = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, a->ndims));
    SEXP strides = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, a->ndims));
    for (int k = 0; k < a->ndims; k++) {
        REAL(dims)[k] = (double)a->dims[k];
        REAL(strides)[k] = (double)a->strides[k];
    }
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char *n[] = {"type", "size", "dims", "strides"};
    for (int k = 0; k < 4; k++) SET_STRING_ELT(names, k, Rf_mkChar(n[k]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

SEXP standin_type_size(SEXP type)
{
    return Rf_ScalarReal((double)eltypes[plain_eltype(CHAR(STRING_ELT(type, 0)))].size);
}

/* Julia code changing the size of a Vector (push! and the like): refused
   for a vector that was ever pinned, as Julia refuses an array with a
   shared alias; returns Julia's message or "". */
SEXP standin_resize(SEXP ref)
{
    array_t *a = ref_array(ref);
    if (a->parent || a->ndims != 1) Rf_error("standin: only a Vector changes size");
    return Rf_mkString(a->pinned_once ? "cannot resize array with shared data" : "");
}

/* Loads the module again, as include() of the file would. */
SEXP standin_reload_module(void)
{
    module_loads++;
    generation++;
    return R_NilValue;
}

/* Empties the pin registry, as a Julia session that lost it would. */
SEXP standin_forget_pins(void)
{
    while (n_pins > 0) {
        array_t *a = pins[n_pins - 1].a;
        remove_pin(&pins[n_pins - 1]);
        a->pins--;
        drop_array(a);
    }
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
    for (int64_t i = 0; a->tags && i < a->length; i++) {
        if (a->tags[i]) continue;
        switch (TYPEOF(out)) {
        case REALSXP: REAL(out)[i] = NA_REAL; break;
        case INTSXP: INTEGER(out)[i] = NA_INTEGER; break;
        case LGLSXP: LOGICAL(out)[i] = NA_LOGICAL; break;
        default: COMPLEX(out)[i].r = COMPLEX(out)[i].i = NA_REAL; break;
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
    int missing = a->tags && (TYPEOF(v) == CPLXSXP ? ISNA(COMPLEX(v)[0].r) : ISNA(REAL(v)[0]));
    if (a->tags) a->tags[k] = !missing;
    if (!missing) store(a->eltype, element(a, k), v, 0);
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
    if (strcmp(n, "layout_name") == 0 || strcmp(n, "layout_missing") == 0) {
        char *field = n[7] == 'n' ? fault.layout_name : fault.layout_missing;
        snprintf(field, sizeof fault.layout_name, "%s", CHAR(STRING_ELT(value, 0)));
        return R_NilValue;
    }
    double v = Rf_asReal(value);
    if (strcmp(n, "clear") == 0) memset(&fault, 0, sizeof fault);
    else if (strcmp(n, "no_module") == 0) fault.no_module = (int)v;
    else if (strcmp(n, "not_started") == 0) fault.not_started = (int)v;
    else if (strcmp(n, "no_reductions") == 0) fault.no_reductions = (int)v;
    else if (strcmp(n, "no_sharing") == 0) fault.no_sharing = (int)v;
    else if (strcmp(n, "rcall") == 0) fault.rcall = (int)v;
    else if (strcmp(n, "no_missing") == 0) fault.no_missing = (int)v;
    else if (strcmp(n, "no_frames") == 0) fault.no_frames = (int)v;
    else if (strcmp(n, "pin_throws") == 0) fault.pin_throws = (int)v;
    else if (strcmp(n, "unpin_throws") == 0) fault.unpin_throws = (int)v;
    else if (strcmp(n, "reduce_throws") == 0) fault.reduce_throws = (int)v;
    else if (strcmp(n, "unroot_throws") == 0) fault.unroot_throws = (int)v;
    else if (strcmp(n, "share_throws") == 0) fault.share_throws = (int)v;
    else if (strcmp(n, "eltype_code") == 0) fault.eltype_code = (int)v;
    else if (strcmp(n, "ndims") == 0) fault.ndims = (int)v;
    else if (strcmp(n, "null_ptr") == 0) fault.null_ptr = (int)v;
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

/* Julia code keeping its own reference to the object of ref (a variable):
   an array or a table. */
SEXP standin_hold(SEXP ref)
{
    void *address = R_ExternalPtrAddr(ref);
    box_t *b = address ? box_at((uint64_t)(uintptr_t)address) : NULL;
    if (b && b->content == C_OBJECT && ((jl_value_t *)b->c.object)->kind == K_TABLE)
        return make_ref(table_box((table_t *)b->c.object));
    return make_ref(new_box(ref_array(ref)));
}

/* reshape(a, ...) or vec(a): a new Array over the same Memory of a shared
   array, which does not keep a alive. */
SEXP standin_alias(SEXP ref)
{
    array_t *a = ref_array(ref);
    if (!a->mem) Rf_error("standin: not a shared array");
    array_t *alias = new_header(a->eltype, 1, &a->length);
    alias->hdr.v.p = a->hdr.v.p;
    alias->mem = a->mem;
    a->mem->arrays++;
    track_share_array(alias);
    return make_ref(new_box(alias));
}

/* Julia code dropping its reference now. */
SEXP standin_drop(SEXP ref)
{
    ref_finalizer(ref);
    return R_NilValue;
}

/* Julia's collection: arrays over shared memory that nothing reaches are
   freed, and a Memory that no array reaches runs its finalizer, which sets
   R's words. */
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
            if (a->mem->done) *(volatile uint64_t *)(uintptr_t)a->mem->done = 1;
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            if (a->mem->signal) *(volatile uint64_t *)(uintptr_t)a->mem->signal = 1;
            free(a->mem);
        }
        free(a->dims);
        free(a->strides);
        free(a);
    }
    n_share_arrays = kept;
    return R_NilValue;
}
