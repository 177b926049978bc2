/* The .Call routines that make Julia objects as Julia code makes them, and
   hand them to R as the bridge does (controls.h). */
#include "faults.h"
#include "objects.h"
#include "module.h"
#include "api.h"
#include "controls.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void ref_finalizer(SEXP ref)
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
SEXP make_ref(box_t *b)
{
    SEXP ref = PROTECT(R_MakeExternalPtr(&b->c, R_NilValue, R_NilValue));
    b->extptr = ref;
    registry = grow(registry, n_registry, sizeof *registry);
    registry[n_registry++] = b;
    R_RegisterCFinalizer(ref, ref_finalizer);
    UNPROTECT(1);
    return ref;
}

array_t *ref_array(SEXP ref)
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
void store(int eltype, char *p, SEXP values, R_xlen_t k)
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
    case EL_INT64: case EL_UINT64: case EL_DATE: case EL_DATETIME: case EL_TIME: {
        int64_t x = (int64_t)v;
        memcpy(p, &x, 8);
        break;
    }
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
