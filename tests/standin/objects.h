/*
 * The stand-in Julia runtime's object model: values, element types,
 * arrays and their wrappers, tables, Ref boxes and the bridge's registry of
 * live references, and the garbage a call leaves.
 *
 * The stand-in is a C library that tarvex's tests load in place of Julia.
 * It is made of:
 *   objects.h   this object model
 *   faults.h    the faults tests inject, the calls they count, the unpin log
 *   module.h    TarvexSupport, mirrored in C (module.c, module_pins.c,
 *               module_shares.c, module_tables.c): a change to the contract
 *               of inst/julia/TarvexSupport.jl is made there too
 *   api.h       the Julia C API tarvex binds to (api.c)
 *   controls.h  the .Call routines tests drive it with (controls.c,
 *               controls_julia.c, controls_state.c)
 * Each file includes only the headers above its own in this list.
 *
 * Where tarvex can observe the runtime, the stand-in behaves like Julia:
 *
 * - References are made as the R bridge makes them: R gets the address of
 *   a Ref box. Its first word is the object for a mutable array or object,
 *   the wrapper's first field (its parent) for an immutable wrapper (a
 *   view, a transpose, a reinterpret), the value's bits for a number: only
 *   unwrapping the box (r[]) gives the object.
 * - Boxed values are garbage: freed at the next jl_call1 or jl_eval_string,
 *   so a caller that keeps one across calls reads freed memory (which
 *   AddressSanitizer and valgrind report).
 * - An array lives while R holds a reference to it, while it is pinned,
 *   while a wrapper of it lives, or while a share roots it.
 * - A table (a NamedTuple, or a type whose properties are its columns)
 *   keeps its columns alive.
 */
#ifndef STANDIN_OBJECTS_H
#define STANDIN_OBJECTS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <stddef.h>
#include <stdint.h>

/* Every value starts with a kind and one payload word, so that an unbox of
   the wrong kind reinterprets memory (as Julia does) without overrunning. */
enum kind { K_FLOAT64, K_INT64, K_UINT64, K_ARRAY, K_FUNC, K_EXC, K_STRING, K_OBJECT, K_TABLE };

typedef struct jl_value_t {
    int kind;
    union { double f; int64_t i; uint64_t u; void *p; } v;
} jl_value_t;

/* Element types: TarvexSupport's codes 1 to 16 (Date, DateTime and Time
   hold Julia's Int64 instants), and types it refuses (code 0), which
   tests make to see the refusal. String elements are Julia Strings
   (below); Symbol elements pointers to NUL-terminated strings. The array
   owns both. */
enum eltype { EL_FLOAT64 = 1, EL_INT32, EL_FLOAT32, EL_INT64, EL_COMPLEXF64, EL_UINT8,
              EL_BOOL, EL_INT8, EL_INT16, EL_UINT16, EL_UINT32, EL_COMPLEXF32,
              EL_FLOAT16, EL_UINT64, EL_STRING, EL_SYMBOL, EL_DATE, EL_DATETIME, EL_TIME,
              N_ELTYPES };
struct eltype_info { const char *name; size_t size, align; int code; };
extern const struct eltype_info eltypes[N_ELTYPES];

typedef struct array_t {
    jl_value_t hdr;         /* v.p: the first element, as in a Julia array */
    struct array_t *parent; /* a wrapper's: the array it looks into; or NULL */
    int eltype;
    int ndims;
    int strided;            /* a wrapper whose elements lie at fixed strides */
    uint8_t *tags;          /* Union{Missing, T}: a type tag per element (0 missing, 1 T) */
    int shared;             /* Julia's shared flag (1.5-1.10): Julia refuses to change
                               the size of a Vector that has it */
    int marked;             /* the flag was set by TarvexSupport's pin */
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

static inline box_t *box_at(uint64_t address)
{
    return (box_t *)((char *)(uintptr_t)address - offsetof(box_t, c));
}

static inline uint64_t address_of_box(box_t *b) { return (uint64_t)(uintptr_t)&b->c; }

/* A table: a NamedTuple of vectors, or a type whose properties are its
   columns, which it keeps alive; v.p is its type's name. */
typedef struct table_t {
    jl_value_t hdr;
    int roots;              /* boxes holding it */
    int64_t ncol;
    char **names;
    array_t **cols;
} table_t;

/* Exceptions: v.p is their showerror text. */
extern jl_value_t exc_undefvar, exc_error, exc_key, exc_method, exc_argument, exc_interrupt;

/* Julia's String: a length word, then the bytes (and a NUL after them);
   the value is the address of the length word. An array of String holds
   their addresses, NULL for #undef, and for a missing element of
   Union{Missing, String} the address of missing. */
enum { JSTRING_DATA = 8 };
extern const int64_t missing_object[2];
char *new_jstring(const char *bytes, size_t len);
static inline int is_jstring(const char *slot)
{
    return slot != NULL && slot != (const char *)missing_object;
}
static inline size_t jstring_len(const char *s) { return (size_t)*(const int64_t *)s; }
static inline const char *jstring_bytes(const char *s) { return s + JSTRING_DATA; }
/* Frees a String of Julia's: its bytes are written over first, as Julia
   soon reuses what it collects. */
void free_jstring(char *s);

/* Garbage: values that only live until the next call. */
void collect(jl_value_t *keep);
jl_value_t *box_value(int kind, int64_t i, uint64_t u, double f);
jl_value_t *text_value(const char *text);
void *grow(void *list, size_t n, size_t size);

/* Arrays, their wrappers, other objects. */
array_t *new_header(int eltype, int ndims, const int64_t *dims);
array_t *new_array(int eltype, int ndims, const int64_t *dims);
char *element(array_t *a, int64_t i);
void drop_array(array_t *a);
array_t *storage(array_t *a);
jl_value_t *new_object(const char *type);

/* References: boxes, and the bridge's registry of them. */
extern box_t **registry;
extern size_t n_registry;
void unregister(box_t *b);
array_t *box_array(box_t *b);
box_t *new_box(array_t *a);
box_t *table_box(table_t *t);
void free_box(box_t *b);

#endif
