/* The .Call routines tests drive the stand-in runtime with (controls.h). */
#include "faults.h"
#include "objects.h"
#include "module.h"
#include "api.h"
#include "controls.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
        char *x = eltype == EL_STRING ? new_jstring(text, strlen(text)) : strdup(text);
        if (!x) abort();
        if (eltype == EL_STRING) free_jstring(old);
        else free(old);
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
        char *text;
        if (STRING_ELT(x, i) == NA_STRING) {
            if (a->eltype == EL_SYMBOL) continue;
            text = (char *)missing_object;
        } else {
            if (a->tags) a->tags[i] = 1;
            const char *utf8 = Rf_translateCharUTF8(STRING_ELT(x, i));
            text = a->eltype == EL_STRING ? new_jstring(utf8, strlen(utf8)) : strdup(utf8);
            if (!text) abort();
        }
        memcpy((char *)a->hdr.v.p + i * 8, &text, sizeof text);
    }
    return make_ref(new_box(a));
}

/* A Vector{String} of Strings of the bytes of each raw vector of the list
   x: NA is missing (a Vector{Union{Missing, String}} then), NULL #undef. */
SEXP standin_string_bytes(SEXP x)
{
    int64_t n = XLENGTH(x);
    array_t *a = new_array(EL_STRING, 1, &n);
    for (int64_t i = 0; i < n; i++)
        if (TYPEOF(VECTOR_ELT(x, i)) == LGLSXP) {
            a->tags = calloc(n > 0 ? (size_t)n : 1, 1);
            if (!a->tags) abort();
            break;
        }
    for (int64_t i = 0; i < n; i++) {
        SEXP e = VECTOR_ELT(x, i);
        char *s = NULL;
        if (TYPEOF(e) == LGLSXP) s = (char *)missing_object;
        else if (TYPEOF(e) == RAWSXP) s = new_jstring((const char *)RAW(e), (size_t)XLENGTH(e));
        if (a->tags) a->tags[i] = TYPEOF(e) == RAWSXP;
        memcpy((char *)a->hdr.v.p + i * 8, &s, sizeof s);
    }
    return make_ref(new_box(a));
}

static array_t *string_array(SEXP ref, SEXP i, int64_t *k)
{
    array_t *a = ref_array(ref);
    *k = (int64_t)Rf_asReal(i) - 1;
    if (a->eltype != EL_STRING || a->parent || *k < 0 || *k >= a->length)
        Rf_error("standin: not an element of a vector of strings");
    return a;
}

/* Julia's v[i] = value: a new String (NA: missing, into a
   Vector{Union{Missing, String}} only); the old one is collected at once. */
SEXP standin_set_string(SEXP ref, SEXP i, SEXP value)
{
    int64_t k;
    array_t *a = string_array(ref, i, &k);
    char *s;
    if (STRING_ELT(value, 0) == NA_STRING) {
        if (!a->tags) Rf_error("standin: a Vector{String} cannot hold missing");
        s = (char *)missing_object;
    } else {
        const char *utf8 = Rf_translateCharUTF8(STRING_ELT(value, 0));
        s = new_jstring(utf8, strlen(utf8));
    }
    char **slot = (char **)a->hdr.v.p + k;
    free_jstring(*slot);
    *slot = s;
    if (a->tags) a->tags[k] = is_jstring(s);
    return R_NilValue;
}

/* Julia's v[i]: its text, or NA for missing and #undef. */
SEXP standin_string_at(SEXP ref, SEXP i)
{
    int64_t k;
    array_t *a = string_array(ref, i, &k);
    const char *s = ((char **)a->hdr.v.p)[k];
    if (!is_jstring(s)) return Rf_ScalarString(NA_STRING);
    return Rf_ScalarString(Rf_mkCharLenCE(jstring_bytes(s), (int)jstring_len(s), CE_UTF8));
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
/* The address of the first element of the array of a reference. */
SEXP standin_element_address(SEXP ref)
{
    return Rf_ScalarReal((double)(uintptr_t)ref_array(ref)->hdr.v.p);
}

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

/* ---- the mirror, as the module file is compared with it ---------------- */

/* The functions the mirror defines. */
SEXP standin_functions(void)
{
    int n = 0;
    for (int f = 0; f < N_FUNCS; f++) n += func_names[f] != NULL;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (int f = 0, k = 0; f < N_FUNCS; f++)
        if (func_names[f]) SET_STRING_ELT(out, k++, Rf_mkChar(func_names[f]));
    UNPROTECT(1);
    return out;
}

/* The functions resolved by name (TarvexSupport.<name>) since the stand-in
   was loaded. */
SEXP standin_resolved(void)
{
    int n = 0;
    for (int f = 0; f < N_FUNCS; f++) n += (resolved_functions & (1u << f)) != 0;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
    for (int f = 0, k = 0; f < N_FUNCS; f++)
        if (resolved_functions & (1u << f)) SET_STRING_ELT(out, k++, Rf_mkChar(func_names[f]));
    UNPROTECT(1);
    return out;
}

/* The mirror's layout() answers for the names, two a name, asked through
   the C API as tarvex's bind asks. */
SEXP standin_layout(SEXP names)
{
    R_xlen_t n = XLENGTH(names);
    size_t chars = 1;
    for (R_xlen_t k = 0; k < n; k++) chars += strlen(CHAR(STRING_ELT(names, k))) + 1;
    char *text = R_alloc(chars, 1), *p = text;
    for (R_xlen_t k = 0; k < n; k++, p += strlen(p) + 1) strcpy(p, CHAR(STRING_ELT(names, k)));
    int64_t *answers = (int64_t *)(void *)R_alloc((size_t)(2 * n + 1), sizeof(int64_t));
    layout_call call = {(uint64_t)(uintptr_t)text, (int64_t)n, (uint64_t)(uintptr_t)answers, 0};
    jl_value_t *f = jl_eval_string("TarvexSupport.layout");
    if (!f || !jl_call1(f, jl_box_uint64((uint64_t)(uintptr_t)&call)))
        Rf_error("standin: layout failed: %s", (const char *)jl_exception_occurred()->v.p);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2 * n));
    for (R_xlen_t k = 0; k < 2 * n; k++) REAL(out)[k] = (double)answers[k];
    UNPROTECT(1);
    return out;
}
