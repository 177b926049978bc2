/* The stand-in's object model (objects.h). */
#include "objects.h"

#include <stdlib.h>
#include <string.h>

const struct eltype_info eltypes[N_ELTYPES] = {
    {NULL, 0, 1, 0}, {"Float64", 8, 8, 1}, {"Int32", 4, 4, 2}, {"Float32", 4, 4, 3},
    {"Int64", 8, 8, 4}, {"ComplexF64", 16, 8, 5}, {"UInt8", 1, 1, 6}, {"Bool", 1, 1, 7},
    {"Int8", 1, 1, 8}, {"Int16", 2, 2, 9}, {"UInt16", 2, 2, 10}, {"UInt32", 4, 4, 11},
    {"ComplexF32", 8, 4, 12}, {"Float16", 2, 2, 0}, {"UInt64", 8, 8, 0}, {"String", 8, 8, 13},
    {"Symbol", 8, 8, 0}, {"Date", 8, 8, 14}, {"DateTime", 8, 8, 15}, {"Time", 8, 8, 16}};

/* Exceptions: v.p is their showerror text. */
#define EXCEPTION(name, text) jl_value_t name = {K_EXC, {.p = (void *)(text)}}
EXCEPTION(exc_undefvar, "UndefVarError: TarvexSupport not defined");
EXCEPTION(exc_error, "stand-in failure");
EXCEPTION(exc_key, "KeyError: key not found");
EXCEPTION(exc_method, "MethodError: no method matching");
EXCEPTION(exc_argument, "ArgumentError: an empty array has no extreme");
EXCEPTION(exc_interrupt, "InterruptException:");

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
void collect(jl_value_t *keep)
{
    size_t kept = 0;
    for (size_t i = 0; i < n_garbage; i++) {
        if (garbage[i] == keep) garbage[kept++] = keep;
        else free_value(garbage[i]);
    }
    n_garbage = kept;
}

jl_value_t *box_value(int kind, int64_t i, uint64_t u, double f)
{
    jl_value_t *b = new_garbage(sizeof(jl_value_t), kind);
    if (kind == K_INT64) b->v.i = i;
    else if (kind == K_UINT64) b->v.u = u;
    else b->v.f = f;
    return b;
}

jl_value_t *text_value(const char *text)
{
    jl_value_t *s = new_garbage(sizeof(jl_value_t), K_STRING);
    s->v.p = strdup(text);
    if (!s->v.p) abort();
    return s;
}

/* Grows a list of n items of size bytes each to room for one more. */
void *grow(void *list, size_t n, size_t size)
{
    if (n & (n - 1)) return list;       /* room left until the next power of 2 */
    list = realloc(list, (n ? 2 * n : 1) * size);
    if (!list) abort();
    return list;
}

/* ---- arrays ------------------------------------------------------------ */

/* An array header of the given type and dims, column-major strides, and no
   memory yet. */
array_t *new_header(int eltype, int ndims, const int64_t *dims)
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
array_t *new_array(int eltype, int ndims, const int64_t *dims)
{
    array_t *a = new_header(eltype, ndims, dims);
    /* Julia gives even an empty array a non-null data pointer. */
    a->hdr.v.p = calloc(a->length > 0 ? (size_t)a->length : 1, a->elsize);
    if (!a->hdr.v.p) abort();
    return a;
}

/* The address of element i (0-based, column-major) of a. */
char *element(array_t *a, int64_t i)
{
    int64_t offset = 0;
    for (int k = 0; k < a->ndims; k++) {
        offset += (i % a->dims[k]) * a->strides[k];
        i /= a->dims[k];
    }
    return (char *)a->hdr.v.p + offset * (int64_t)a->elsize;
}

void drop_array(array_t *a)
{
    /* Julia frees arrays over shared memory only when it collects. */
    if (a->roots > 0 || a->pins > 0 || a->mem) return;
    array_t *parent = a->parent;
    free(a->dims);
    free(a->strides);
    free(a->tags);
    if (!parent && a->eltype == EL_SYMBOL)
        for (int64_t i = 0; i < a->length; i++) free(((char **)a->hdr.v.p)[i]);
    if (!parent && a->eltype == EL_STRING)
        for (int64_t i = 0; i < a->length; i++) free_jstring(((char **)a->hdr.v.p)[i]);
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

const int64_t missing_object[2] = {0, 0};

char *new_jstring(const char *bytes, size_t len)
{
    char *s = malloc(JSTRING_DATA + len + 1);
    if (!s) abort();
    int64_t n = (int64_t)len;
    memcpy(s, &n, sizeof n);
    if (len) memcpy(s + JSTRING_DATA, bytes, len);
    s[JSTRING_DATA + len] = '\0';
    return s;
}

void free_jstring(char *s)
{
    if (!is_jstring(s)) return;
    memset(s, 0xAB, JSTRING_DATA + jstring_len(s) + 1);
    free(s);
}

/* The array whose memory a pin of a keeps alive. */
array_t *storage(array_t *a)
{
    return a->parent ? storage(a->parent) : a;
}

/* A non-array object: a string or a Dict; v.p is its type's name. */
jl_value_t *new_object(const char *type)
{
    jl_value_t *o = calloc(1, sizeof *o);
    if (!o) abort();
    o->kind = K_OBJECT;
    o->v.p = (void *)type;
    return o;
}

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
box_t **registry;
size_t n_registry;

void unregister(box_t *b)
{
    for (size_t i = 0; i < n_registry; i++)
        if (registry[i] == b) { registry[i] = registry[--n_registry]; return; }
}

array_t *box_array(box_t *b)
{
    if (b->content == C_WRAPPER) return b->c.w.self;
    if (b->content == C_OBJECT && ((jl_value_t *)b->c.object)->kind == K_ARRAY)
        return (array_t *)b->c.object;
    return NULL;
}

box_t *new_box(array_t *a)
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
box_t *table_box(table_t *t)
{
    box_t *b = calloc(1, sizeof *b);
    if (!b) abort();
    b->content = C_OBJECT;
    b->c.object = t;
    t->roots++;
    return b;
}

void free_box(box_t *b)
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

