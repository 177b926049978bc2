/* The .Call routines for Julia code at work on the objects tests made
   (controls.h): reading and writing their memory, changing their size,
   holding, dropping and collecting them. */
#include "faults.h"
#include "objects.h"
#include "module.h"
#include "controls.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Julia code changing the size of a Vector (push!): Julia's refusal, or
   "" when the vector changed size. */
SEXP standin_resize(SEXP ref)
{
    array_t *a = ref_array(ref);
    if (a->parent || a->ndims != 1) Rf_error("standin: only a Vector changes size");
    return Rf_mkString(a->shared ? "cannot resize array with shared data" : "");
}

static int is_text_array(array_t *a) { return a->eltype == EL_STRING || a->eltype == EL_SYMBOL; }

/* Makes Vector a of its own elements at positions from[0 .. n-1] (-1: a
   new element: zero, or missing) in a new block, and frees the old one
   filled with a pattern, as Julia frees the block a Vector moved from. */
static void rebuild(array_t *a, const int64_t *from, int64_t n)
{
    size_t es = a->elsize;
    char *old = a->hdr.v.p, *data = calloc(n > 0 ? (size_t)n : 1, es);
    uint8_t *tags = a->tags ? calloc(n > 0 ? (size_t)n : 1, 1) : NULL;
    if (!data || (a->tags && !tags)) abort();
    for (int64_t i = 0; i < n; i++) {
        if (from[i] < 0) continue;
        memcpy(data + i * (int64_t)es, old + from[i] * (int64_t)es, es);
        if (tags) tags[i] = a->tags[from[i]];
        char **s = (char **)(data + i * (int64_t)es);
        if (a->eltype == EL_STRING && is_jstring(*s)) *s = new_jstring(jstring_bytes(*s), jstring_len(*s));
        if (a->eltype == EL_SYMBOL && *s && !(*s = strdup(*s))) abort();
    }
    for (int64_t i = 0; i < a->length; i++) {
        if (a->eltype == EL_STRING) free_jstring(((char **)old)[i]);
        if (a->eltype == EL_SYMBOL) free(((char **)old)[i]);
    }
    memset(old, 0xAB, a->length > 0 ? (size_t)a->length * es : 1);
    free(old);
    free(a->tags);
    a->hdr.v.p = data;
    a->tags = tags;
    a->length = a->dims[0] = n;
}

/* Whether element i of a is y (its bytes, and its tag or -1). */
static int is_element(array_t *a, int64_t i, const char *y, int tag)
{
    if (a->tags && a->tags[i] != tag) return 0;
    if (a->tags && !a->tags[i]) return 1;                 /* missing, missing */
    return memcmp(element(a, i), y, a->elsize) == 0;
}

/* filter!(x -> !isequal(x, v[2]), v) (unique = 0) or unique!(v): Julia
   moves the elements it keeps to the front, in place, before it shrinks
   the Vector; returns how many it keeps. */
static int64_t compact(array_t *a, int unique)
{
    if (is_text_array(a)) Rf_error("standin: filter! and unique! of strings are not modelled");
    int64_t kept = 0;
    size_t es = a->elsize;
    char y[16];                       /* v[2], taken before anything moves */
    int ytag = a->length >= 2 && a->tags ? a->tags[1] : -1;
    if (a->length >= 2) memcpy(y, element(a, 1), es);
    for (int64_t i = 0; i < a->length; i++) {
        int keep = 1;
        if (!unique) keep = a->length < 2 || !is_element(a, i, y, ytag);
        else for (int64_t j = 0; j < kept && keep; j++)
            keep = !is_element(a, i, element(a, j), a->tags ? a->tags[j] : -1);
        if (!keep) continue;
        if (kept != i) {
            memmove(element(a, kept), element(a, i), es);
            if (a->tags) a->tags[kept] = a->tags[i];
        }
        kept++;
    }
    return kept;
}

/* Julia 1.5.3 changing the size of Vector a by the named operation (the
   tests' rt_vector_ops): Julia's refusal, or "". Julia refuses while the
   shared flag is set, except where the memory stays where it is
   (sizehint! to less; String(v), which empties v and leaves it the block);
   what it does moves the elements to a new block and frees the old one. */
static const char *change(array_t *a, const char *op)
{
    static const char shared_data[] = "cannot resize array with shared data";
    int64_t n = a->length;
    if (!strcmp(op, "sizehint! down")) return "";
    if (!strcmp(op, "String(v)")) {
        if (a->eltype != EL_UINT8 || a->tags) return "MethodError: no method matching String";
        a->length = a->dims[0] = 0;
        return "";
    }
    int64_t kept = n;
    if (!strcmp(op, "filter!") || !strcmp(op, "unique!")) {
        kept = compact(a, !strcmp(op, "unique!"));
        if (kept == n) return "";
    }
    if (a->shared) return shared_data;
    if ((!strcmp(op, "pop!") || !strcmp(op, "popfirst!") || !strcmp(op, "deleteat!")) && n == 0)
        return "ArgumentError: array must be non-empty";
    int64_t *from = malloc((size_t)(2 * n + 4) * sizeof *from), m = 0;
    if (!from) abort();
#define TAKE(k) (from[m++] = (k))
    if (!strcmp(op, "push!")) { for (int64_t i = 0; i < n; i++) TAKE(i); TAKE(0); }
    else if (!strcmp(op, "append!")) { for (int64_t i = 0; i < n; i++) TAKE(i); TAKE(0); TAKE(1); }
    else if (!strcmp(op, "prepend!")) { TAKE(0); TAKE(1); for (int64_t i = 0; i < n; i++) TAKE(i); }
    else if (!strcmp(op, "insert!")) { TAKE(0); TAKE(0); for (int64_t i = 1; i < n; i++) TAKE(i); }
    else if (!strcmp(op, "pushfirst!")) { TAKE(0); for (int64_t i = 0; i < n; i++) TAKE(i); }
    else if (!strcmp(op, "resize! up")) { for (int64_t i = 0; i < 2 * n; i++) TAKE(i < n ? i : -1); }
    else if (!strcmp(op, "resize! down")) { for (int64_t i = 0; i < 2 && i < n; i++) TAKE(i); }
    else if (!strcmp(op, "sizehint! up")) { for (int64_t i = 0; i < n; i++) TAKE(i); }
    else if (!strcmp(op, "deleteat!") || !strcmp(op, "popfirst!")) { for (int64_t i = 1; i < n; i++) TAKE(i); }
    else if (!strcmp(op, "splice!")) { TAKE(0); TAKE(1); TAKE(2); for (int64_t i = 2; i < n; i++) TAKE(i); }
    else if (!strcmp(op, "empty!")) {}
    else if (!strcmp(op, "pop!")) { for (int64_t i = 0; i + 1 < n; i++) TAKE(i); }
    else if (!strcmp(op, "filter!") || !strcmp(op, "unique!")) { for (int64_t i = 0; i < kept; i++) TAKE(i); }
    else { free(from); Rf_error("standin: no operation '%s'", op); }
#undef TAKE
    rebuild(a, from, m);
    free(from);
    return "";
}

static array_t *vector_of(SEXP ref)
{
    array_t *a = ref_array(ref);
    if (a->parent || a->ndims != 1) Rf_error("standin: only a Vector changes size");
    return a;
}

SEXP standin_change(SEXP ref, SEXP op)
{
    return Rf_mkString(change(vector_of(ref), CHAR(STRING_ELT(op, 0))));
}

/* TarvexSupport.allow_resize!(v). */
SEXP standin_allow_resize(SEXP ref)
{
    return Rf_mkString(support_allow_resize(vector_of(ref)));
}

/* push!(t, row) of the tests' table type (a copy of the first row), as a
   DataFrame does it: onto each column in turn, and when a column refuses,
   the columns already grown shrink back; Julia's refusal, or "". */
SEXP standin_table_push(SEXP ref)
{
    void *address = R_ExternalPtrAddr(ref);
    box_t *b = address ? box_at((uint64_t)(uintptr_t)address) : NULL;
    if (!b || b->content != C_OBJECT || ((jl_value_t *)b->c.object)->kind != K_TABLE)
        Rf_error("standin: not a table");
    table_t *t = b->c.object;
    for (int64_t j = 0; j < t->ncol; j++) {
        const char *refused = change(t->cols[j], "push!");
        if (!*refused) continue;
        for (int64_t k = 0; k < j; k++) {
            array_t *c = t->cols[k];
            int64_t n = c->length - 1, *from = malloc((size_t)(n + 1) * sizeof *from);
            if (!from) abort();
            for (int64_t i = 0; i < n; i++) from[i] = i;
            rebuild(c, from, n);
            free(from);
        }
        return Rf_mkString(refused);
    }
    return Rf_mkString("");
}

/* Julia's collection, then blocks filled with a pattern over whatever
   memory it freed, kept until the next call. */
SEXP standin_scribble(void)
{
    static void *blocks[160];
    standin_julia_gc();
    double size = 16;
    for (size_t k = 0; k < sizeof blocks / sizeof blocks[0]; k++, size *= 1.07) {
        free(blocks[k]);
        if (!(blocks[k] = malloc((size_t)size))) abort();
        memset(blocks[k], 0xA5, (size_t)size);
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
        case EL_INT64: case EL_DATE: case EL_DATETIME: case EL_TIME: {
            int64_t x;
            memcpy(&x, p, 8);
            REAL(out)[i] = (double)x;
            break;
        }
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
